#pragma once
// The worker's end of its link: the listening sockets handed over by the supervisor with their accept loops
// (`WorkerListenerSet`), and `run_worker_link`, the whole life of a `proxy-worker` process after its
// command line was read. Of Asio only the awaitable type and the context's name appear here.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/proxy-control/link/messages.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/worker_core.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::proxy_control {

class WorkerListenerSet {
 public:
  struct Retained {
    proxy::ListenerKind kind = proxy::ListenerKind::Public;
    platform::UniqueFd socket;
  };
  struct Idle {
    proxy::ListenerKind kind = proxy::ListenerKind::Public;
    proxy::PreparedListener listener;
  };
  using RetainedMap = std::map<proxy::SocketAddress, Retained, AddressOrder>;
  using IdleMap = std::map<proxy::SocketAddress, Idle, AddressOrder>;

  WorkerListenerSet(boost::asio::io_context& io, std::shared_ptr<proxy::WorkerCore> core);
  WorkerListenerSet(const WorkerListenerSet&) = delete;
  WorkerListenerSet& operator=(const WorkerListenerSet&) = delete;
  ~WorkerListenerSet();

  // A socket of the bootstrap; a later one for the same address wins.
  void adopt_bootstrap_socket(const proxy::SocketAddress& address, proxy::ListenerKind kind,
                              platform::UniqueFd socket);
  // A registered duplicate of each socket, in address order; the first failure drops what was prepared.
  [[nodiscard]] std::expected<IdleMap, IoError> prepare_listeners(const RetainedMap& sockets);
  // After the bootstrap: an idle listener for every retained socket.
  [[nodiscard]] std::expected<void, IoError> prepare_idle();
  void start_accept_loops(IdleMap listeners);
  // Not accepting, every loop stopped and awaited; retained sockets and idle listeners are kept.
  [[nodiscard]] boost::asio::awaitable<void> stop_accepting();
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> pause_accepting();
  [[nodiscard]] std::expected<void, IoError> resume_accepting();
  // The install: the received sockets must cover the snapshot's listeners exactly; any failure leaves the
  // set, the loops and the route table as they were and closes the received sockets.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> replace_listener_set(
      proxy::Snapshot snapshot, std::vector<std::pair<proxy::Listener, platform::UniqueFd>> received);
  // {"address", "healthy"} per accept loop, in address order.
  [[nodiscard]] json::Value listener_health() const;
  void drop_idle_listeners();
  void close_retained_sockets();

  [[nodiscard]] bool accepting() const { return accepting_; }
  [[nodiscard]] proxy::WorkerCore& core() { return *core_; }
  [[nodiscard]] const RetainedMap& retained() const { return retained_; }
  [[nodiscard]] std::size_t idle_count() const { return idle_.size(); }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<proxy::WorkerCore> core_;
  RetainedMap retained_;
  std::map<proxy::SocketAddress, proxy::AcceptLoop, AddressOrder> accept_loops_;
  IdleMap idle_;
  bool accepting_ = false;
};

// The status object of the `status` command, keys in byte order.
[[nodiscard]] json::Value worker_status(const WorkerListenerSet& set, proxy::WorkerCore& core);

// Serves a connected link from its bootstrap to its orderly end (success) or a failure. The caller has
// checked the pipe's server.
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> serve_worker_link(
    boost::asio::io_context& io, platform::UniqueFd link);

// The whole worker process after its command line: refuses supervisor id 0, connects to the pipe (waiting
// while it is busy) on the calling thread, which must not be one that runs `io`, checks that the pipe's
// server is the supervisor, then serves the link on `io` and returns when it ends.
[[nodiscard]] std::expected<void, IoError> run_worker_link(boost::asio::io_context& io,
                                                           std::string_view state_dir,
                                                           std::string_view pipe_name,
                                                           std::uint32_t supervisor_pid);

// What a worker process sets up before it serves: the descriptor limit raised to its hard limit, SIGPIPE
// ignored, and, for a context run by one thread, the HTTP layer told so.
void prepare_worker_process(boost::asio::io_context& io, std::size_t runtime_threads);

}  // namespace tolvane::proxy_control
