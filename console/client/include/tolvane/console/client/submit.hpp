#pragma once
// The console's only way to change the appliance: one Setup or Operate call on a channel of its own,
// turned into one line for the status line.
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/console/lib/app.hpp>
#include <tolvane/local-api/client/channel.hpp>
#include <tolvane/local-api/messages.hpp>

namespace tolvane::console {

struct SubmissionResult {
  bool setup = false;
  bool ok = false;
  std::string text;  // the redacted reply as compact JSON, or the error
};

// "console-<pid>-<nanoseconds since the Unix epoch>".
[[nodiscard]] std::string new_request_id();

[[nodiscard]] std::optional<local_api::OperationRequest> build_operation_request(const ConsoleAction& action,
                                                                                 std::string_view request_id);
[[nodiscard]] std::optional<local_api::SetupRequest> build_setup_request(const ConsoleAction& action);

[[nodiscard]] SubmissionResult submit_request(std::string_view endpoint, std::string_view request_id,
                                              const ConsoleAction& action, bool setup,
                                              const local_api::client::ChannelOptions& options = {});

}  // namespace tolvane::console
