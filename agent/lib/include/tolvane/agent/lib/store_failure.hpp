#pragma once
// A state-store error carried as the appliance error `Store`, with the store's text and its debug form.

#include <tolvane/appliance/error.hpp>
#include <tolvane/store/store.hpp>

namespace tolvane::agent {

[[nodiscard]] appliance::ApplianceError store_failure(const store::StoreError& error);

}  // namespace tolvane::agent
