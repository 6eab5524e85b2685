#pragma once
// The agent's long-running body: the local control API on its pipe with the snapshot refresher and the
// run task beside it, from the start until the stop signal, in the agent service and in the `run` and
// `serve` commands alike.

#include <expected>
#include <string>
#include <string_view>

#include <tolvane/agent/bootstrap/run_task.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/stop_signal.hpp>

namespace tolvane::agent {

class AsyncRuntime;

inline constexpr std::string_view kDefaultControlEndpoint = R"(\\.\pipe\tolvane-control)";

struct ServeError {
  std::string text;
  bool refusal = false;  // a fixed sentence of the agent (the migration hold), not a lower error's text
  [[nodiscard]] const std::string& display() const { return text; }
};

// Refuses while the migration hold exists; then serves until `stop` completes, lets the calls in progress
// finish, stops the refresher and the run task and waits for both. The result, first match wins: the
// refresher's or the run task's abnormal end, the run task's error, the pipe server's error, success.
// Call it from a thread that is not one of the runtime's. Empty hooks take the agent's own.
[[nodiscard]] std::expected<void, ServeError> serve_local_api(AsyncRuntime& runtime, const Config& config,
                                                              std::string_view endpoint, StopFuture stop,
                                                              RunTaskHooks hooks = {});

}  // namespace tolvane::agent
