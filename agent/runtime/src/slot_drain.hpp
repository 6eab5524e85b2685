#pragma once
// The proxy side of retiring the old slot, shared by the wslc and the Linux backends.
#include <chrono>
#include <expected>
#include <string_view>

#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/agent/runtime/rollout_action.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

// Fences the old slot's upstream incarnation `container_id` and says whether the slot may be retired:
// Done once nothing runs on it, or once the phase has waited as long as it may (after which a fence the
// proxy never confirmed fails the action, and connections still open are logged and cut); NotYet before.
[[nodiscard]] std::expected<ActionResult, appliance::ApplianceError> drain_old_slot(
    const ProxyClient& proxy, std::string_view container_id, const platform::Clock& clock,
    std::chrono::nanoseconds phase_deadline, const appliance::OperationJournal& journal);

}  // namespace tolvane::agent
