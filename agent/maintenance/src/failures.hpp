#pragma once
// The two ways a maintenance phase fails: a refusal with its fixed text, and a host effect whose own text
// is carried.

#include <expected>
#include <string>
#include <string_view>

#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/host/error.hpp>

namespace tolvane::agent {

inline std::unexpected<appliance::ApplianceError> refuse(std::string_view message) {
  return std::unexpected(appliance::ApplianceError::invalid(std::string(message)));
}

inline std::expected<void, appliance::ApplianceError> lift(std::expected<void, host::HostError> done) {
  if (!done) return std::unexpected(host_failure(done.error()));
  return {};
}

}  // namespace tolvane::agent
