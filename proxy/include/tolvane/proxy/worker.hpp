#pragma once
// Running one proxy worker in this process: its runtime, its I/O threads and one accept task per listening
// socket it is given, all on its own threads. Whoever starts it (a test that serves a snapshot in its own
// process) owns the sockets, the commands and the process; the worker only serves. The supervisor's worker
// process steers its accept loops itself, on worker_core.hpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/proxy/error.hpp>
#include <tolvane/proxy/snapshot.hpp>

namespace tolvane::proxy {

// A bound, listening TCP socket and the kind of listener it serves. The worker accepts on a close-on-exec
// duplicate of `fd`: the caller keeps its own descriptor and closes it when it likes.
struct WorkerListener {
  int fd = -1;
  ListenerKind kind = ListenerKind::Public;
};

struct WorkerOptions {
  // I/O threads; 0 picks one per CPU this process may run on, at most four.
  unsigned threads = 0;
  // How long one second of the tuning's timeouts lasts: a real second, shorter only in tests that watch
  // deadlines pass (at least one millisecond).
  std::chrono::milliseconds tuning_second{std::chrono::seconds(1)};
  // The descriptors the worker may count on, which bound its requests in progress; none: the process's
  // own limit. Smaller only in tests that watch the bound.
  std::optional<std::uint64_t> descriptor_limit;
};

class Worker {
 public:
  // Validates the bootstrap snapshot (its certificates must be valid now), builds the runtime, and starts
  // the threads and an accept task on each listener. A listener that cannot be taken over refuses the start.
  [[nodiscard]] static std::expected<std::unique_ptr<Worker>, ProxyError> start(
      Snapshot snapshot, const std::vector<WorkerListener>& listeners, WorkerOptions options = {});

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Stops the worker and waits for its threads.
  ~Worker();

  // Installs `snapshot` as the next route generation; a refusal leaves the current one serving.
  [[nodiscard]] std::expected<void, ProxyError> install(Snapshot snapshot);
  // Refuses new uses of `incarnation` from now on; uses in progress go on to their end.
  DrainStatus fence_incarnation(std::string_view incarnation);
  // Every incarnation with a use in progress, with its count, in key order.
  [[nodiscard]] std::map<std::string, std::uint64_t> drain_statuses() const;
  [[nodiscard]] std::uint64_t current_generation() const;
  [[nodiscard]] std::uint64_t active_connection_count() const;
  [[nodiscard]] std::vector<CertificateStatus> certificate_statuses() const;
  // The number of I/O threads serving.
  [[nodiscard]] unsigned threads() const;

  // Stops accepting on every listener and ends the threads; connections still open are closed when the
  // worker is destroyed. Safe from any thread, more than once.
  void stop();
  // Returns once the threads have ended, that is after stop().
  void wait();

 private:
  struct State;
  explicit Worker(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace tolvane::proxy
