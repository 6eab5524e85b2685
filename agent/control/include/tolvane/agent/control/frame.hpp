#pragma once
// The common frame of the local API's calls: admission by a console permit, the body on the blocking
// pool, its JSON value answered as a compact Document, and every internal failure logged once and answered
// with one fixed status.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/messages.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kLocalFailureMessage = "local operation failed; inspect agent diagnostics";
inline constexpr std::string_view kPermitRefusedMessage = "console request limit reached";

// What a body gives: the document, or a status it chose.
using BodyResult = std::expected<json::Value, local_api::Status>;
using Body = std::function<BodyResult(const ControlState&)>;
// Runs a job on the runtime's blocking pool.
using BlockingPoster = std::function<void(std::function<void()>)>;

// Logs "local operation failed: " and the cause; the client sees only 13 INTERNAL and the fixed text.
[[nodiscard]] local_api::Status report_local_failure(std::string_view cause);

// One permit without waiting, or 8 RESOURCE_EXHAUSTED.
[[nodiscard]] std::expected<ConsolePermits::Permit, local_api::Status> acquire_console_permit(
    const ControlState& state);

// Takes a permit (refusing at once when none is free) and runs `body` on the blocking pool. The permit
// belongs to the job: it returns when the body has ended, whether the call still waits for it or not, and
// also when the body throws (then the answer is the internal failure and one log line).
void run_permitted_body(const ControlState& state, const BlockingPoster& post, Body body,
                        local_api::ReplySink reply);

[[nodiscard]] local_api::HelloReply handle_hello();

// What Setup runs that lives above this module: the enrolment with the enrollment document at the path,
// and the local provisioning. Each is blocking and fails with its text.
struct SetupServices {
  std::function<std::expected<void, std::string>(const Config&, const std::filesystem::path&)> enroll;
  std::function<std::expected<void, std::string>(const Config&)> provision;
};

// The six methods of tolvane.local.v1.Control. `setup` is what Setup runs from the program above
// (setup.hpp).
[[nodiscard]] std::vector<local_api::Method> control_methods(ControlState state, BlockingPoster post,
                                                             SetupServices setup);

}  // namespace tolvane::agent
