#pragma once
// The parts of a proxy worker for a process that steers the worker itself (the supervisor's worker
// process): the shared runtime, listening sockets made ready on an I/O context, and accept loops that are
// started, stopped and awaited one by one. Of Asio only the awaitable type and the context's name appear.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tolvane/proxy/error.hpp>
#include <tolvane/proxy/snapshot.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::proxy {

class WorkerRuntime;

// A listening socket registered with an I/O context, ready for an accept loop. It is a close-on-exec
// duplicate of the socket it was made from, which stays its owner's; dropping it closes only the duplicate.
class PreparedListener {
 public:
  [[nodiscard]] static std::expected<PreparedListener, ProxyError> prepare(boost::asio::io_context& io,
                                                                           int socket);
  PreparedListener(PreparedListener&& other) noexcept;
  PreparedListener& operator=(PreparedListener&& other) noexcept;
  PreparedListener(const PreparedListener&) = delete;
  PreparedListener& operator=(const PreparedListener&) = delete;
  ~PreparedListener();

 private:
  friend class WorkerCore;
  struct State;
  explicit PreparedListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The handle of one accept loop. Releasing it leaves the loop alone.
class AcceptLoop {
 public:
  AcceptLoop() = default;
  // The loop ends at its next wait; a connection it has just been handed is still served.
  void stop();
  [[nodiscard]] bool ended() const;
  // Completes once the loop has ended, however it ended.
  [[nodiscard]] boost::asio::awaitable<void> wait() const;

  struct State;

 private:
  friend class WorkerCore;
  explicit AcceptLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class WorkerCore {
 public:
  // Validates the bootstrap snapshot (certificates valid now included) and builds the runtime.
  [[nodiscard]] static std::expected<std::shared_ptr<WorkerCore>, ProxyError> build(Snapshot bootstrap);
  // Tells the HTTP layer that only one thread runs `io`, so connections need no strands.
  static void declare_single_threaded(boost::asio::io_context& io);

  explicit WorkerCore(std::shared_ptr<WorkerRuntime> runtime);
  WorkerCore(const WorkerCore&) = delete;
  WorkerCore& operator=(const WorkerCore&) = delete;
  ~WorkerCore();

  // The next route generation; a refusal leaves the live table as it was.
  [[nodiscard]] std::expected<void, ProxyError> apply_route_generation(Snapshot snapshot);
  [[nodiscard]] std::uint64_t current_generation() const;
  [[nodiscard]] std::uint64_t active_connection_count() const;
  [[nodiscard]] std::vector<CertificateStatus> certificate_statuses() const;
  [[nodiscard]] std::map<std::string, std::uint64_t> drain_statuses() const;
  DrainStatus fence_incarnation(std::string_view incarnation);

  // Runs an accept loop on `listener`, each connection it accepts a tracked task of the runtime.
  [[nodiscard]] AcceptLoop start_accept_loop(PreparedListener listener, ListenerKind kind);

  // Tells every connection to finish soon, as a worker replaced by a newer one does: requests in progress
  // go on, HTTP/1.1 answers close their connections and idle ones close, HTTP/2 connections get GOAWAY,
  // relays a short grace. Connections served from now on are told at once.
  void retire();

  // Gives freed memory back to the system now and then, on `io`, once connections have closed in bulk:
  // the allocator would keep what a burst of them held. Until close_tasks().
  void start_memory_return(boost::asio::io_context& io);

  // From now on no new task is tracked once the tracked ones have ended.
  void close_tasks();
  // Completes once no tracked task (served connection) runs.
  [[nodiscard]] boost::asio::awaitable<void> wait_tasks() const;
  [[nodiscard]] std::size_t tracked_tasks() const;

  struct MemoryReturnTask;

 private:
  std::shared_ptr<WorkerRuntime> runtime_;
  std::shared_ptr<MemoryReturnTask> memory_return_;
};

}  // namespace tolvane::proxy
