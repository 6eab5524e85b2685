#pragma once
// The observed state of the application slots for the session's status report: which slot containers
// carry a managed release, with their ids, images and whether they answer ready.

#include <expected>
#include <string_view>

#include <tolvane/host/error.hpp>
#include <tolvane/host/wslc.hpp>

#include "tolvane/v1/channel.pb.h"

namespace tolvane::agent {

inline constexpr std::chrono::seconds kSlotInspectTimeout{2};
inline constexpr std::chrono::seconds kSlotReadinessTimeout{1};

// Refills the slot entries of the report's first service instance from "app-a", then "app-b" (a container
// without the release label is not the agent's and is left out). Only a probe client that cannot be built
// is an error; every other failure lowers an entry's state or drops the entry. Blocking: at most two
// inspections through `wslc` (whose timeout should be kSlotInspectTimeout) and two readiness requests.
[[nodiscard]] std::expected<tolvane::v1::StatusReport, host::HostError> probe_slot_readiness(
    tolvane::v1::StatusReport report, std::string_view node_id, const host::WslcClient& wslc);

}  // namespace tolvane::agent
