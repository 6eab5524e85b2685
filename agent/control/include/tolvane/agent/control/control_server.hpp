#pragma once
// The pipe server of the local API and the snapshot refresher beside it.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/stop_signal.hpp>
#include <tolvane/local-api/endpoint.hpp>
#include <tolvane/local-api/grpc_server.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::agent {

inline constexpr std::string_view kControlPipeSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::chrono::milliseconds kRefreshPeriod{5000};

// A stop request: starts false, is set once; setting it wakes every wait.
class WatchedFlag {
 public:
  void set();
  [[nodiscard]] bool is_set() const;
  // Waits until the flag is set or `timeout` passes; whether it is set.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void wait() const;
  // Sets `follower` too when this flag is set, at once when it already is, so one wait can end on the
  // first of several flags. The follower is held weakly: one that is gone is skipped and dropped.
  void forward_to(const std::shared_ptr<WatchedFlag>& follower) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
  mutable std::vector<std::weak_ptr<WatchedFlag>> followers_;
};

// Creates the pipe and serves `methods` on it with the runtime's I/O context until `shutdown` completes,
// then lets the calls in progress finish (GOAWAY) and returns. Blocks the calling thread, which must not
// be one of the context's. Io for the endpoint, the security descriptor, the pipe's creation and a
// listener that fails for good.
[[nodiscard]] std::expected<void, local_api::LocalApiError> serve_on_pipe(
    boost::asio::io_context& io, std::string_view endpoint, std::vector<local_api::Method> methods,
    StopFuture& shutdown, local_api::ServerOptions options = {});

// The refresher: runs `build` at once, then again `period` after each build ended, until `stop` is set;
// a build that fails or throws is ignored. Ends within one build of the flag. Blocks the calling thread
// (run it on the blocking pool).
void control_task(const std::function<void()>& build, const WatchedFlag& stop,
                  std::chrono::milliseconds period = kRefreshPeriod);

}  // namespace tolvane::agent
