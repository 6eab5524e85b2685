#pragma once
// The proxy service host: owns the proxy state directory (through its `proxy-control.lock`), the worker
// supervisor with its sockets and workers, and the controller with `proxy-applied.json`, and serves the
// controller pipe until its stop signal. Asio stays out of this header: the host runs as coroutines on
// the given runtime while the calling thread waits.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/stop_signal.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/proxy-control/link/messages.hpp>

namespace tolvane::agent {

namespace messages {
inline constexpr std::string_view kStateDirTraversal =
    "proxy state directory must be absolute without traversal";
inline constexpr std::string_view kStateDirNotDirectory =
    "proxy state directory must not be a symlink or file";
inline constexpr std::string_view kNotInstalled =
    "proxy service state must be an installed private directory";
inline constexpr std::string_view kRecoveryFailed = "proxy supervisor recovery failed: ";
}  // namespace messages

struct ProxyHostOptions {
  std::chrono::milliseconds tick{1'000};
  // The least time from one replacement attempt of a dead worker to the next.
  std::chrono::milliseconds respawn_interval{5'000};
  // The executable workers are started from; empty: the running one.
  std::filesystem::path worker_executable;
  // The clock the respawn interval is measured on; null: the host's.
  const platform::Clock* clock = nullptr;
};

// Readies the configuration's proxy state directory for a host: the default one is created private; a
// configured one must already be a real directory and is left as it is.
[[nodiscard]] std::expected<void, proxy_control::IoError> prepare_proxy_state_dir(
    const host::CommandRunner& runner, const Config& config);

// Runs the host on `runtime` until `stop` completes; the first start-up error, or the pipe server's error.
[[nodiscard]] std::expected<void, proxy_control::IoError> run_proxy_host(
    AsyncRuntime& runtime, const host::CommandRunner& runner, const std::filesystem::path& state_dir,
    StopFuture stop, ProxyHostOptions options = {});

}  // namespace tolvane::agent
