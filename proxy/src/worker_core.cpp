/*
 * Offers the proxy in pieces for a caller that runs its own io_contexts; no thread is started
 * here. build() turns a snapshot into a core around a shared runtime, prepare() ties a duplicated
 * socket to a context, and start_accept_loop() consumes that listener and returns a handle for
 * stopping and awaiting the loop. Cancellation is posted to the strand of the task concerned, so
 * it takes effect only while the context is being run. For background work, close_tasks() begins
 * the shutdown and wait_tasks() awaits it.
 */
#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/socket.h>

#include <tolvane/http/executor.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/proxy/worker_core.hpp>

#include "intake.hpp"
#include "memory_return.hpp"
#include "notification.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct PreparedListener::State {
  explicit State(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

PreparedListener::PreparedListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and the destructor are defaulted here, not in the class, because unique_ptr
// needs the complete State to delete it.
PreparedListener::PreparedListener(PreparedListener&& other) noexcept = default;
PreparedListener& PreparedListener::operator=(PreparedListener&& other) noexcept = default;
PreparedListener::~PreparedListener() = default;

// The context chosen here also decides where the accept loop will run, since start_accept_loop()
// takes it back from the acceptor. The caller keeps ownership of socket, as only a duplicate goes
// into the acceptor.
std::expected<PreparedListener, ProxyError> PreparedListener::prepare(asio::io_context& io, int socket) {
  platform::UniqueFd fd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(ProxyError::io("cannot prepare a listener: " + platform::os_error_text(errno)));
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(ProxyError::io("cannot prepare a listener: " + platform::os_error_text(errno)));
  // The family is needed to pick v4 or v6 for assign() below; a Unix-domain socket, for example,
  // is refused here.
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
    return std::unexpected(ProxyError::invalid_input("a listener must be a TCP socket"));
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // Ownership passes to the acceptor only on success, so release() comes after the error check;
  // until then fd closes the duplicate on return.
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(ProxyError::io("cannot prepare a listener: " + ec.message()));
  (void)fd.release();
  return PreparedListener(std::make_unique<State>(std::move(acceptor)));
}

// Shared by the handle, the loop's coroutine and posted cancellations, so it outlives whichever of
// them goes first.
struct AcceptLoop::State {
  explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  // The loop runs on a strand of its own, so its cancellation is emitted where it runs.
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;
  // Atomic because ended() and wait() may read it from threads outside the strand. It is the
  // lasting record of the end; done only wakes waiters to look at it.
  std::atomic<bool> ended{false};
  std::shared_ptr<detail::Notification> done = std::make_shared<detail::Notification>();
};

// Returns at once, with the loop possibly still running; wait() tells when it has ended. The
// handler holds its own reference to the state, so the handle may be dropped before the strand
// runs it. An empty handle is ignored.
void AcceptLoop::stop() {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
}

// An empty handle counts as ended, in line with wait(), which returns immediately for one.
bool AcceptLoop::ended() const {
  return !state_ || state_->ended.load();
}

asio::awaitable<void> AcceptLoop::wait() const {
  // The copy in the coroutine frame keeps the state alive across suspensions, even if the handle
  // is moved or destroyed meanwhile.
  auto state = state_;
  if (!state) co_return;
  for (;;) {
    // The ticket is taken before the flag is read. A loop that ends between the two steps then
    // notifies after the ticket was issued; in the opposite order that notification would come
    // before the ticket and could be missed.
    const auto ticket = state->done->ticket();
    if (state->ended.load()) co_return;
    auto [ec] = co_await state->done->async_wait(ticket, asio::as_tuple(asio::use_awaitable));
    // as_tuple delivers a failed wait, such as a cancelled one, as a value instead of an
    // exception. The function then returns although the loop may still run, so a caller that needs
    // certainty checks ended().
    if (ec) co_return;
  }
}

WorkerCore::WorkerCore(std::shared_ptr<WorkerRuntime> runtime) : runtime_(std::move(runtime)) {}
WorkerCore::~WorkerCore() = default;

std::expected<std::shared_ptr<WorkerCore>, ProxyError> WorkerCore::build(Snapshot bootstrap) {
  // No tuning unit or descriptor limit is passed, unlike in Worker::start(), so the defaults of
  // build_worker_runtime() apply.
  auto runtime = build_worker_runtime(std::move(bootstrap));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return std::make_shared<WorkerCore>(std::move(*runtime));
}

// Meant for a context run by exactly one thread; Worker::start() makes the same declaration only
// when its count is 1, before spawning anything.
void WorkerCore::declare_single_threaded(asio::io_context& io) {
  http::declare_single_threaded(io);
}

std::expected<void, ProxyError> WorkerCore::apply_route_generation(Snapshot snapshot) {
  return runtime_->apply_route_generation(std::move(snapshot));
}

std::uint64_t WorkerCore::current_generation() const {
  return runtime_->current_generation();
}

std::uint64_t WorkerCore::active_connection_count() const {
  return runtime_->active_connection_count();
}

std::vector<CertificateStatus> WorkerCore::certificate_statuses() const {
  return runtime_->certificate_statuses();
}

std::map<std::string, std::uint64_t> WorkerCore::drain_statuses() const {
  return runtime_->drain_statuses();
}

DrainStatus WorkerCore::fence_incarnation(std::string_view incarnation) {
  return runtime_->fence_incarnation(incarnation);
}

namespace {

// Marks the loop ended when its frame goes, however the loop ended.
asio::awaitable<void> run_accept_loop(std::shared_ptr<AcceptLoop::State> state, tcp::acceptor acceptor,
                                      std::shared_ptr<WorkerRuntime> runtime, ListenerKind kind) {
  // A destructor covers a normal return, an exception and the destruction of a suspended frame
  // alike. The flag is stored before notifying, so a woken waiter finds it true and does not go
  // back to sleep.
  struct Ended {
    std::shared_ptr<AcceptLoop::State> state;
    ~Ended() {
      state->ended.store(true);
      state->done->notify_all();
    }
  } ended{std::move(state)};
  (void)co_await accept_listener(std::move(acceptor), std::move(runtime), kind);
}

}  // namespace

// Takes the acceptor out of the listener, which must not be empty or moved from, as its state is
// dereferenced unchecked. The loop gets its own reference to the runtime and so does not depend on
// the core staying alive.
AcceptLoop WorkerCore::start_accept_loop(PreparedListener listener, ListenerKind kind) {
  tcp::acceptor acceptor = std::move(listener.state_->acceptor);
  // The cast holds because prepare() constructs the acceptor directly on an io_context.
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  auto state = std::make_shared<AcceptLoop::State>(asio::make_strand(io));
  asio::co_spawn(state->strand, run_accept_loop(state, std::move(acceptor), runtime_, kind),
                 asio::bind_cancellation_slot(state->cancel.slot(), [](std::exception_ptr) {}));
  return AcceptLoop(std::move(state));
}

void WorkerCore::retire() {
  runtime_->retirement().begin();
}

struct WorkerCore::MemoryReturnTask {
  explicit MemoryReturnTask(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;
};

// Starts at most one task per core: a later call does nothing, even with another context or after
// close_tasks(), because the pointer is never reset. The pointer is not synchronized, so calls to
// this and close_tasks() must not overlap.
void WorkerCore::start_memory_return(asio::io_context& io) {
  if (memory_return_) return;
  memory_return_ = std::make_shared<MemoryReturnTask>(asio::make_strand(io));
  // The completion handler holds the task, so its cancellation signal lives until the loop has ended: the
  // loop's frame still touches the signal's slot as it resumes from the cancelled wait, which can be after
  // close_tasks' posted cancel and the worker core itself are gone.
  asio::co_spawn(memory_return_->strand, return_memory_now_and_then(runtime_),
                 asio::bind_cancellation_slot(memory_return_->cancel.slot(),
                                              [task = memory_return_](std::exception_ptr) {}));
}

// Only requests the end. The memory task, if it was started, is cancelled once its strand runs the
// handler, so its context must still be running.
void WorkerCore::close_tasks() {
  if (memory_return_) {
    asio::post(memory_return_->strand,
               [task = memory_return_] { task->cancel.emit(asio::cancellation_type::terminal); });
  }
  runtime_->tasks().close();
}

// The coroutine holds no reference to the core, so the caller keeps the core alive until the wait
// completes.
asio::awaitable<void> WorkerCore::wait_tasks() const {
  co_await runtime_->tasks().wait();
}

std::size_t WorkerCore::tracked_tasks() const {
  return runtime_->tasks().size();
}

}  // namespace tolvane::proxy
