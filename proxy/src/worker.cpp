/*
 * Runs the proxy on threads of its own. start() builds the shared runtime from a snapshot,
 * duplicates the listening sockets, spawns one accept task per socket and a task that returns
 * memory, and only then launches the threads that drive their io_context. Route updates, drain
 * queries and counters go straight to the runtime. stop() asks the tasks and the context to end
 * without blocking, and wait() joins the threads; the destructor does both in that order.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <tolvane/http/executor.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/proxy/worker.hpp>

#include "intake.hpp"
#include "memory_return.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Reads the affinity mask of the calling thread rather than the machine's CPU count, so a process
// pinned to 2 of 64 CPUs gets 2.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the mask cannot be read, for instance because the kernel's is larger than
  // cpu_set_t. hardware_concurrency() may return 0 for unknown, hence the floor of 1.
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

struct Worker::State {
  // One accept task: it runs on a strand of its own, so its cancellation is delivered where it runs.
  struct Accepting {
    explicit Accepting(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;
  };

  State(std::shared_ptr<WorkerRuntime> r, unsigned count)
      : runtime(std::move(r)), thread_count(count), io(static_cast<int>(count)), work(io.get_executor()) {}

  std::shared_ptr<WorkerRuntime> runtime;
  const unsigned thread_count;
  // Must stay declared before work, whose initializer takes this context's executor.
  asio::io_context io;
  // The threads run until stop(), whether or not there is anything to accept.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Held by pointer because a cancellation_signal cannot be moved, while its slot and the handlers
  // posted by stop() refer to it by address.
  std::vector<std::unique_ptr<Accepting>> accepting;
  // The task that returns freed memory, stopped as the accept tasks are.
  std::unique_ptr<Accepting> memory_return;
  std::vector<std::thread> threads;
  std::once_flag stopped;
  std::mutex join_mutex;
};

std::expected<std::unique_ptr<Worker>, ProxyError> Worker::start(Snapshot snapshot,
                                                                 const std::vector<WorkerListener>& listeners,
                                                                 WorkerOptions options) {
  // Comes first, so a rejected snapshot returns before any descriptor is duplicated.
  auto runtime = build_worker_runtime(std::move(snapshot), TuningSecond(options.tuning_second),
                                      options.descriptor_limit);
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  // More threads than CPUs only trade requests between threads that take turns on one core (a benchmark
  // pins the worker to a single core). A context run by one thread needs no strand per connection, and Asio
  // queues its own handlers without locking.
  const unsigned count = options.threads != 0 ? options.threads : std::min(4U, usable_cpus());
  // With options.threads at 0, 16 usable CPUs give min(4, 16) = 4 and 2 give 2; an explicit 8
  // stays 8 even on 2 CPUs.
  auto state = std::make_unique<State>(std::move(*runtime), count);
  if (count == 1) http::declare_single_threaded(state->io);

  // Gathers the acceptors before spawning anything, so a bad listener late in the list returns an
  // error with no task spawned and no thread running. Declared after state, the vector is
  // destroyed first, while the io_context its acceptors belong to still exists.
  std::vector<std::pair<tcp::acceptor, ListenerKind>> acceptors;
  for (const WorkerListener& listener : listeners) {
    // The duplicate refers to the same listening socket but is closed separately, so the caller
    // still owns listener.fd.
    platform::UniqueFd fd(::fcntl(listener.fd, F_DUPFD_CLOEXEC, 0));
    if (!fd)
      return std::unexpected(
          ProxyError::io("cannot take over a listener: " + platform::os_error_text(errno)));
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
      return std::unexpected(
          ProxyError::io("cannot take over a listener: " + platform::os_error_text(errno)));
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
      return std::unexpected(ProxyError::invalid_input("a listener must be a TCP socket"));
    tcp::acceptor acceptor(state->io);
    boost::system::error_code ec;
    // On failure the descriptor still belongs to fd, which closes it on return. On success the
    // acceptor owns it and release() must follow, or both would close the same number.
    acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return std::unexpected(ProxyError::io("cannot take over a listener: " + ec.message()));
    (void)fd.release();
    acceptors.emplace_back(std::move(acceptor), listener.kind);
  }

  for (auto& [acceptor, kind] : acceptors) {
    auto& accepting = state->accepting.emplace_back(std::make_unique<State::Accepting>(state->io));
    asio::co_spawn(accepting->strand, accept_listener(std::move(acceptor), state->runtime, kind),
                   asio::bind_cancellation_slot(accepting->cancel.slot(), [](std::exception_ptr, auto) {}));
  }
  state->memory_return = std::make_unique<State::Accepting>(state->io);
  asio::co_spawn(
      state->memory_return->strand, return_memory_now_and_then(state->runtime),
      asio::bind_cancellation_slot(state->memory_return->cancel.slot(), [](std::exception_ptr) {}));
  // Spawned tasks make no progress until a thread enters run(), so the setup above needs no
  // locking.
  for (unsigned i = 0; i < count; ++i)
    state->threads.emplace_back([io = &state->io] { io->run(); });
  return std::unique_ptr<Worker>(new Worker(std::move(state)));
}

Worker::Worker(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Destroying a joinable std::thread terminates the process, and the threads use the context inside
// state_, so they must be joined before the members go.
Worker::~Worker() {
  stop();
  wait();
}

std::expected<void, ProxyError> Worker::install(Snapshot snapshot) {
  return state_->runtime->apply_route_generation(std::move(snapshot));
}

DrainStatus Worker::fence_incarnation(std::string_view incarnation) {
  return state_->runtime->fence_incarnation(incarnation);
}

std::map<std::string, std::uint64_t> Worker::drain_statuses() const {
  return state_->runtime->drain_statuses();
}

std::uint64_t Worker::current_generation() const {
  return state_->runtime->current_generation();
}

std::uint64_t Worker::active_connection_count() const {
  return state_->runtime->active_connection_count();
}

std::vector<CertificateStatus> Worker::certificate_statuses() const {
  return state_->runtime->certificate_statuses();
}

unsigned Worker::threads() const {
  return state_->thread_count;
}

void Worker::stop() {
  std::call_once(state_->stopped, [this] {
    // Each accept task is cancelled on its own strand, then the threads leave the context.
    for (auto& accepting : state_->accepting)
      asio::post(accepting->strand,
                 [task = accepting.get()] { task->cancel.emit(asio::cancellation_type::terminal); });
    asio::post(state_->memory_return->strand, [task = state_->memory_return.get()] {
      task->cancel.emit(asio::cancellation_type::terminal);
    });
    // The work guard stays in place, so run() would not return merely because the tasks ended;
    // stopping the context releases the threads.
    asio::post(state_->io, [io = &state_->io] { io->stop(); });
  });
}

// Blocks until stop() has been called. A second caller waits for the mutex, then finds no thread
// joinable and returns.
void Worker::wait() {
  std::lock_guard lock(state_->join_mutex);
  for (auto& thread : state_->threads)
    if (thread.joinable()) thread.join();
}

}  // namespace tolvane::proxy
