#pragma once
// The operator's actions from the console: replace-app, restart and backup admitted as local commands that
// the operation worker carries out later, and network-config applied to the configuration file at once.

#include <string_view>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/frame.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kNetworkConfigAction = "network-config";
inline constexpr std::string_view kNotEnrolledMessage = "appliance is not enrolled";
inline constexpr std::string_view kRequestConflictMessage =
    "request conflicts with its recorded operation or installed state changed";
inline constexpr std::string_view kOperationActiveMessage =
    "another operation is active; retry after it completes";

// {duplicate, operation_id, request_id} of an admitted (or repeated) request, or the refusal's status.
// Blocking: its own store connection, closed when it returns.
[[nodiscard]] BodyResult admit_local_operation(const ControlState& state, std::string_view request_id,
                                               std::string_view action, std::string_view target);

// {restart_required, saved} of a checked and saved settings change; the running configuration stays.
// Blocking.
[[nodiscard]] BodyResult apply_network_change(const ControlState& state, std::string_view target);

// The Operate method. A network change first waits for `setup_lock` (no thread held) and keeps it until
// its work has ended, also when the call ends first; a call that has ended before the lock came applies
// nothing.
[[nodiscard]] local_api::Method operate_method(ControlState state, BlockingPoster post);

}  // namespace tolvane::agent
