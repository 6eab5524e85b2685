#pragma once
// The agent's handle on the proxy controller, which runs inside the proxy service behind the controller
// pipe. Every change of the proxy is one exchange through a ProxyClient: the client's in-process lock, then
// the lock file `controller-client.lock` in the proxy state directory (shared with every other process that
// talks to the controller), then the reads the exchange needs, the acquisition of the controller (a new
// epoch, operation ids that only grow) and its mutating requests. All calls block their thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>
#include <tolvane/proxy-control/lib/results.hpp>
#include <tolvane/proxy-control/link/messages.hpp>
#include <tolvane/proxy-control/transport/control_pipe.hpp>

namespace tolvane::agent {

using proxy_control::IoError;

inline constexpr std::string_view kControllerLockFileName = "controller-client.lock";

// How long an exchange waits for another process's lock file, and how often it tries again.
struct LockPolling {
  std::chrono::milliseconds interval{20};
  std::chrono::milliseconds limit{30'000};
};

struct ProxyClientOptions {
  // The transport's deadline and owner check (the running TolvaneProxy service).
  proxy_control::ClientOptions transport;
  LockPolling lock_polling;
  // The wall clock the operation ids are numbered from, and the monotonic one of the lock polling's limit;
  // it must outlive every client made with these options.
  const platform::Clock* clock = &platform::system_clock();
};

// The in-process lock of a client and its copies. A holder that leaves by an exception marks it poisoned,
// since the exchange it interrupted may have left the controller half way; later exchanges then refuse.
class ClientLock {
 public:
  class Guard {
   public:
    explicit Guard(ClientLock& owner);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    ClientLock& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits for the lock; `poisoned_text` names the exchange in the refusal of a poisoned lock.
  [[nodiscard]] std::expected<std::unique_ptr<Guard>, IoError> lock(std::string_view poisoned_text);
  [[nodiscard]] bool poisoned() const;

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
};

class ProxyClient {
 public:
  ProxyClient(std::filesystem::path state_dir, ProxyClientOptions options)
      : state_dir_(std::move(state_dir)),
        options_(std::move(options)),
        lock_(std::make_shared<ClientLock>()) {}

  [[nodiscard]] const std::filesystem::path& state_dir() const { return state_dir_; }
  [[nodiscard]] const ProxyClientOptions& options() const { return options_; }
  // Shared by every copy of this client.
  [[nodiscard]] ClientLock& lock() const { return *lock_; }

 private:
  std::filesystem::path state_dir_;
  ProxyClientOptions options_;
  std::shared_ptr<ClientLock> lock_;
};

// A client for the proxy state directory (taken as it is: nothing is checked or created) with a lock of
// its own.
[[nodiscard]] ProxyClient new_proxy_client(std::filesystem::path state_dir, ProxyClientOptions options = {});

// The lock file of the directory, opened (created when missing, never written) with its exclusive lock,
// which goes when the result is dropped. Another process's lock is waited for as `polling` says, its limit
// on `clock`'s monotonic time. Errors:
// "invalid proxy controller lock file" (a directory or link in its place), "lock acquisition failed because
// the operation would block", "lock acquisition failed due to I/O error", or the open's own error.
[[nodiscard]] std::expected<platform::FileLock, IoError> lock_controller_client(
    const std::filesystem::path& state_dir, LockPolling polling = {},
    const platform::Clock& clock = platform::system_clock());

// One request on the controller pipe: the result of an ok response (null when it has none); a refusal is
// "proxy rejected operation: CODE"; transport errors as they come.
[[nodiscard]] std::expected<json::Value, IoError> call_proxy_controller(const ProxyClient& client,
                                                                        std::uint64_t controller_epoch,
                                                                        std::uint64_t expected_generation,
                                                                        std::uint64_t operation_id,
                                                                        proxy_control::Command command);

struct AcquiredController {
  std::uint64_t epoch = 0;                // every later request of the exchange carries it
  std::uint64_t expected_generation = 0;  // the accepted generation that `hello` reported
  std::uint64_t next_operation_id = 0;    // for the first mutating request; one more for each further one
  proxy_control::ControllerStatus hello;  // the status that `hello` answered
};

// `hello`, then `acquire_controller` for the next epoch, numbering operations from the wall clock in
// microseconds but never at or below the controller's highest operation. The caller holds both locks.
[[nodiscard]] std::expected<AcquiredController, IoError> acquire_proxy_controller(const ProxyClient& client);

// One `get_status`, taking neither lock (for display: it may see an exchange half way).
[[nodiscard]] std::expected<json::Value, IoError> query_proxy_status(const std::filesystem::path& state_dir);
[[nodiscard]] std::expected<json::Value, IoError> query_proxy_status(const ProxyClient& client);

}  // namespace tolvane::agent
