#pragma once
// Enrolment from the console: the request checked under `setup_lock`, the configuration and the setup
// marker written, the enrolment run through the control-plane client, the local provisioning, the marker
// removed. The run task waits for the bundle and for the marker's absence before it starts.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/messages.hpp>
#include <tolvane/platform/durable_file.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kSetupRunningMessage = "setup already running";
inline constexpr std::string_view kSetupMarkerContent = "provision";
inline constexpr std::string_view kEnrollmentFailedState =
    "enrollment failed; check pending enrollment before retrying";
inline constexpr std::string_view kEnrollmentFailedMessage =
    "enrollment failed; inspect setup state before retrying token";
inline constexpr std::size_t kMaxJoinTokenBytes = 16384;

// The setup marker's path in the configuration's state directory.
[[nodiscard]] std::filesystem::path setup_marker_path(const Config& config);

// A new ".tmp" file with six random characters in `dir` (0600, exclusive, close-on-exec) holding `bytes`,
// flushed to disk; deleted when the handle goes. A failure leaves no file.
[[nodiscard]] std::expected<platform::TemporaryFile, platform::FileError> write_temp_file(
    const std::filesystem::path& dir, std::string_view bytes);

// The whole Setup; {"state": "enrolled"} or the status of the step that refused or failed. Blocking, for
// a job of its own: it runs to its end whether or not the call still waits.
[[nodiscard]] BodyResult handle_setup(const ControlState& state, const local_api::SetupRequest& request,
                                      const SetupServices& services);

// The Setup method: `handle_setup` as a job of the blocking pool, without a console permit.
[[nodiscard]] local_api::Method setup_method(ControlState state, BlockingPoster post, SetupServices services);

}  // namespace tolvane::agent
