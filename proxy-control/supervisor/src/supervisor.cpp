/*
 * Starts worker processes, gives them snapshots and listening sockets, and moves traffic between
 * them. Operations take the one lock and keep it across their awaits, so the helpers below them
 * may move a worker out of the shared state and put it back. A worker goes from spawning to being
 * current, then to the retiring queue, where it stays until its process is found ended. Sockets
 * are bound into the retained map before a start or install and looked up there for the hand-off.
 * They are dropped once neither the applied snapshot nor a recorded worker names their address.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <tolvane/platform/log.hpp>
#include <tolvane/platform/pipe.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>
#include <tolvane/proxy-control/supervisor/supervisor.hpp>
#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/proxy/validate.hpp>
#include <tolvane/socket-handoff/handoff.hpp>

namespace tolvane::proxy_control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using proxy::SocketAddress;

namespace {

// Completions arrive as a tuple holding the error code instead of an exception. In the races
// below, whichever side completes first decides the outcome, even when it completed with an error.
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
// An SDDL string: a protected access list that grants full access to the system account, the
// administrators and the owner. spawn_worker parses it anew for each pipe.
constexpr std::string_view kPipeSecurity = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
constexpr std::string_view kWorkerPipePrefix = "\\\\.\\pipe\\tolvane-proxy-worker-";

// Only an operating system error carries a number worth keeping; the other kinds become Other with
// number 0. The message is set last, so the hand-off's own text replaces whatever os_io_error put
// there.
IoError from_handoff(const socket_handoff::HandoffError& error) {
  IoError io = error.kind == socket_handoff::HandoffError::Kind::Os ? os_io_error(error.os_error)
                                                                    : IoError{IoError::Kind::Other, {}, 0};
  io.message = error.message;
  return io;
}

// A pipe error number of 0 means that the failure did not come from the system, so it maps to
// Other. As in from_handoff, the original message wins.
IoError from_pipe(const platform::PipeError& error) {
  IoError io = error.os_error != 0 ? os_io_error(error.os_error) : IoError{IoError::Kind::Other, {}, 0};
  io.message = error.message;
  return io;
}

IoError decode_error(const json::Error& error) {
  return IoError{IoError::Kind::InvalidData, error.display(), 0};
}

// The refusal of a snapshot that does not validate. Its answer names no reason; the log does, so that a
// refused certificate chain or key is found without the snapshot (the reason is a fixed text of the
// validation, never part of the snapshot).
IoError rejected(const proxy::ProxyError& why) {
  platform::log_message(std::string(messages::kSnapshotRejected) + ": " + why.display());
  return snapshot_rejected_error();
}

// Decides between installing into the running worker and replacing it. These two limits alone
// count: raising max_connections from 1000 to 2000 needs a new worker process, while other tuning
// changes go in by an ordinary install.
bool same_resources(const proxy::Snapshot& a, const proxy::Snapshot& b) {
  return a.tuning.max_connections == b.tuning.max_connections &&
         a.tuning.max_spool_bytes == b.tuning.max_spool_bytes;
}

std::expected<void, IoError> validate(const proxy::Snapshot& snapshot) {
  if (auto valid = proxy::validate_snapshot_checked(snapshot); !valid)
    return std::unexpected(rejected(valid.error()));
  return {};
}

// Whether the worker's process has ended (reaping it), without waiting.
std::expected<bool, IoError> has_exited(Worker& worker) {
  // A process that has been reaped must not be waited for again, as its status is gone and its pid
  // may belong to another process by now.
  if (worker.process.reaped()) return true;
  auto status = worker.process.try_wait();
  if (!status)
    return std::unexpected(
        IoError{IoError::Kind::Other, status.error().display(), status.error().error_number});
  return status->has_value();
}

// Waits until the process has exited, on its pidfd; `limit` none means without bound.
awaitable<void> await_exit(platform::Child& child, std::optional<std::chrono::milliseconds> limit) {
  // Returns at once for a child that is already reaped or was not started. On return after a limit
  // the process may still be running, so a caller that passes one has to check.
  if (child.reaped() || child.pid() <= 0) co_return;
  // The descriptor is duplicated because stream_descriptor closes what it owns, while the child
  // keeps its own pidfd. A pidfd becomes readable when its process ends. If the duplication fails,
  // nothing is awaited and just the single try_wait below is made.
  platform::UniqueFd pidfd(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  if (pidfd) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exited(executor, pidfd.release());
    if (limit) {
      asio::steady_timer timer(executor, *limit);
      (void)co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, kAsResult) ||
                      timer.async_wait(kAsResult));
    } else {
      (void)co_await exited.async_wait(asio::posix::descriptor_base::wait_read, kAsResult);
    }
  }
  (void)child.try_wait();
}

// A starting worker that failed: terminated, and its exit awaited unless the order itself failed.
awaitable<void> kill_starting(platform::Child& child) {
  // With no time limit on the wait, SIGKILL is what makes it end: the process can neither catch
  // nor ignore it. If the signal could not be sent, waiting might last forever, hence the early
  // return.
  if (child.reaped()) co_return;
  if (!child.kill(SIGKILL)) co_return;
  co_await await_exit(child, std::nullopt);
}

// The result runs parallel to the listeners: entry i is the socket for listener i, so the order
// must not change. The descriptors are borrowed from the retained map, which must not drop them
// until the exchange is over.
std::vector<int> sockets_for(const Supervisor& state, const std::vector<proxy::Listener>& listeners) {
  std::vector<int> sockets;
  for (const proxy::Listener& listener : listeners) {
    auto it = state.retained.find(listener.address);
    // The reservation before every start and install binds each of these; -1 fails the hand-off.
    sockets.push_back(it == state.retained.end() ? -1 : it->second.get());
  }
  return sockets;
}

// The exchange of a bootstrap or an install, with the check that the process has not been reaped.
awaitable<std::expected<json::Value, IoError>> handoff_exchange(Worker& worker, std::uint64_t id,
                                                                const WorkerCommand& command,
                                                                std::vector<int> sockets,
                                                                std::string_view exited_message) {
  // The pid tells the hand-off which process receives the duplicated sockets. After reaping, that
  // number could name a stranger, so the exchange is refused with the caller's own wording for an
  // exited worker.
  if (worker.process.reaped() || worker.process.pid() <= 0)
    co_return std::unexpected(supervisor_error(exited_message));
  co_return co_await exchange_with_handoff(worker.link, id, command, sockets,
                                           static_cast<std::uint32_t>(worker.process.pid()));
}

// Forms the last part of a worker token. The pid and generation before it can recur after a
// restart of the supervisor, which counts from 1 again, so the time is what tells such tokens
// apart.
std::string decimal_nanoseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Builds a small answer object from copies of the members, as an initializer list cannot be moved
// from. If a key is given twice, the later value stays.
json::Value object_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members)
    object.insert_or_assign(key, value);
  return json::Value(std::move(object));
}

}  // namespace

proxy::Snapshot empty_snapshot() {
  return proxy::Snapshot{};
}

// Starts no worker: the handle comes back with a verified artifact and a validated snapshot, and
// the first process is spawned by the first apply. The handle stores the addresses of the context
// and the clock, so both must outlive it.
std::expected<SupervisorHandle, IoError> new_supervisor(asio::io_context& io, const fs::path& executable,
                                                        const fs::path& state_dir, proxy::Snapshot initial,
                                                        SupervisorTimings timings,
                                                        const platform::Clock& clock) {
  if (auto made = create_proxy_state_dir(state_dir); !made) return std::unexpected(std::move(made.error()));
  if (auto made = create_proxy_state_dir(state_dir / "spool"); !made)
    return std::unexpected(std::move(made.error()));
  Artifact artifact;
  const fs::path active = state_dir / "active-artifact.json";
  // Checked before the file is looked for or read, so a symlink in its place is refused instead of
  // followed.
  if (auto checked = reject_symlink_in_proxy_state(active); !checked)
    return std::unexpected(std::move(checked.error()));
  std::error_code ec;
  // The record written by the last successful activation decides which executable runs, so a
  // restart keeps an upgraded worker. Without a record, the given executable is used. A record
  // that does not parse or verify is an error and does not fall back to that executable.
  if (fs::exists(active, ec)) {
    auto text = read_whole_file(active);
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = artifact_from_json(*text);
    if (!parsed) return std::unexpected(json_io_error(parsed.error()));
    if (auto verified = verify_artifact(*parsed); !verified)
      return std::unexpected(std::move(verified.error()));
    artifact = std::move(*parsed);
  } else {
    auto own = artifact_for_executable(executable);
    if (!own) return std::unexpected(std::move(own.error()));
    artifact = std::move(*own);
  }
  // From here on the artifact in use is the copy in the state directory, so later changes to the
  // source file do not affect what is started.
  auto copy = copy_and_verify_artifact(artifact, state_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (auto valid = proxy::validate_snapshot_checked(initial); !valid)
    return std::unexpected(snapshot_rejected_error());

  auto cell = std::make_shared<SupervisorCell>();
  cell->state.snapshot = std::move(initial);
  cell->state.active_artifact = std::move(*copy);
  return SupervisorHandle{state_dir, std::move(cell), false, &io, timings, &clock};
}

// ---- listeners and reaping ----

void release_unused_listeners(Supervisor& state) {
  // An address is in use if the applied snapshot names it or if the current, staged or a retiring
  // worker has it recorded. An address that was merely reserved by bind_listeners is in none of
  // these sets, so the next call drops it unless a snapshot or worker has taken it up.
  std::set<SocketAddress, AddressOrder> used;
  for (const proxy::Listener& listener : state.snapshot.listeners)
    used.insert(listener.address);
  auto add = [&](const Worker& worker) { used.insert(worker.listeners.begin(), worker.listeners.end()); };
  if (state.current) add(*state.current);
  if (state.staged) add(*state.staged);
  for (const Worker& worker : state.retiring)
    add(worker);
  // Erasing an entry closes the supervisor's descriptor. Workers hold duplicates, so a listening
  // socket exists until its last duplicate is closed too.
  std::erase_if(state.retained, [&](const auto& entry) { return !used.contains(entry.first); });
}

// Reserves all the addresses or none: sockets are collected aside and enter the retained map only
// after the last check. On success each listener has an entry there, which sockets_for relies on.
// Unused entries go first so that they do not count against the capacity.
std::expected<void, IoError> bind_listeners(Supervisor& state,
                                            const std::vector<proxy::Listener>& listeners) {
  release_unused_listeners(state);
  if (listeners.size() > kMaxListenersPerRequest)
    return std::unexpected(supervisor_error(messages::kTooManyListeners));
  // Closed on every failure below: only the sockets bound in this call.
  std::map<SocketAddress, platform::UniqueFd, AddressOrder> fresh;
  // Retained addresses are reused, because an exclusive second bind of the same address would
  // fail. An address listed twice is bound once for the same reason.
  for (const proxy::Listener& listener : listeners) {
    if (state.retained.contains(listener.address) || fresh.contains(listener.address)) continue;
    auto socket = socket_handoff::bind_exclusive_listener(listener.address);
    if (!socket) return std::unexpected(from_handoff(socket.error()));
    fresh.emplace(listener.address, std::move(*socket));
  }
  // The two maps share no address, so their sizes add up to the new total. With 250 retained, 6
  // fresh sockets make 256 and pass; 7 are refused, and closed when the function returns.
  if (fresh.size() + state.retained.size() > kMaxRetainedListeners)
    return std::unexpected(supervisor_error(messages::kCapacityReached));
  for (auto& [address, socket] : fresh)
    state.retained.emplace(address, std::move(socket));
  return {};
}

// Takes the lock itself, so a caller that already holds it would wait for itself forever. It gives
// back sockets that a prepare reserved for a snapshot that was then not applied.
awaitable<void> release_reserved_listeners(const SupervisorHandle& handle) {
  auto guard = co_await handle.state->lock.lock();
  release_unused_listeners(handle.state->state);
}

// Stops at the first worker whose state cannot be read; those erased before it stay erased. The
// sockets of erased workers remain until the next release, which the caller has to request.
std::expected<void, IoError> reap_exited_workers(Supervisor& state) {
  for (auto it = state.retiring.begin(); it != state.retiring.end();) {
    auto exited = has_exited(*it);
    if (!exited) return std::unexpected(std::move(exited.error()));
    it = *exited ? state.retiring.erase(it) : std::next(it);
  }
  return {};
}

// The order matters: a worker still in the queue counts as a user of its addresses, so releasing
// before reaping would keep the sockets of ended workers.
std::expected<void, IoError> reap_retiring_workers(Supervisor& state) {
  if (auto reaped = reap_exited_workers(state); !reaped) return reaped;
  release_unused_listeners(state);
  return {};
}

// ---- workers ----

namespace {

// The worker's executable copied into the state directory and verified there, on a thread of its own: the
// copy and its hashing read the whole file (a second and more for a large one), and the proxy host's loop
// has a single thread that must go on serving meanwhile. The loop resumes with the verified copy, the file
// that is then started.
awaitable<std::expected<Artifact, IoError>> stage_artifact_off_the_loop(Artifact artifact,
                                                                        fs::path state_dir) {
  using Outcome = std::expected<Artifact, IoError>;
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Outcome>)>;
  // Room for one message lets the thread deliver before the coroutine starts to receive. The
  // channel is shared because the thread is detached and may finish after the coroutine's frame is
  // gone; the send then reaches a channel nobody reads.
  auto done = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  try {
    std::thread([done, artifact = std::move(artifact), state_dir = std::move(state_dir)] {
      auto outcome = std::make_shared<Outcome>(
          std::unexpected(IoError{IoError::Kind::Other, "artifact copy failed", 0}));
      try {
        *outcome = copy_and_verify_artifact(artifact, state_dir);
      } catch (const std::exception& e) {
        *outcome = std::unexpected(IoError{IoError::Kind::Other, e.what(), 0});
      }
      // Nobody joins this thread: its OpenSSL state goes now, not at an exit that may come first.
      OPENSSL_thread_stop();
      done->try_send(boost::system::error_code{}, std::move(outcome));
    }).detach();
  } catch (const std::system_error& e) {
    // Thrown when the system cannot create a thread. No sender exists then, so going on to the
    // receive would wait forever.
    co_return std::unexpected(IoError{IoError::Kind::Other, e.what(), 0});
  }
  auto [ec, outcome] = co_await done->async_receive(kAsResult);
  // An error code or a null pointer means that the receive ended without a result, for example by
  // cancellation. It is tested before the pointer is followed.
  if (ec || !outcome) co_return std::unexpected(IoError{IoError::Kind::Other, "artifact copy abandoned", 0});
  co_return std::move(*outcome);
}

}  // namespace

// Starts a process and brings it to the end of its bootstrap with the snapshot in the state. A
// caller that wants another snapshot must put it there first and have its listeners bound. The
// worker is not entered in the state, and callers send it Resume before it becomes current. From
// the process start on, failures go through kill_starting.
awaitable<std::expected<Worker, IoError>> spawn_worker(const SupervisorHandle& handle, Supervisor& state,
                                                       const Artifact& artifact) {
  auto staged = co_await stage_artifact_off_the_loop(artifact, handle.state_dir);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  // The last number handed out is one below the maximum, so the increment cannot wrap to 0. The
  // number is spent even if a later step fails, so two workers of one supervisor do not share an
  // id.
  if (state.next_generation == std::numeric_limits<std::uint64_t>::max())
    co_return std::unexpected(supervisor_error(messages::kGenerationOverflow));
  const std::uint64_t generation = state.next_generation++;
  if (handle.clock->wall_ms() < 0)
    co_return std::unexpected(IoError{IoError::Kind::Other, "system clock is before the Unix epoch", 0});
  const std::string supervisor_pid = std::to_string(::getpid());
  // For pid 812 and generation 3 the token is "812-3-" followed by the nanoseconds. It names the
  // pipe and the log file, and later identifies a staged worker to activate_worker.
  const std::string token = supervisor_pid + "-" + std::to_string(generation) + "-" + decimal_nanoseconds();
  const std::string pipe_name = std::string(kWorkerPipePrefix) + token;

  auto security = platform::PipeSecurity::from_sddl(kPipeSecurity);
  if (!security) co_return std::unexpected(from_pipe(security.error()));
  // The pipe must exist before the process starts, since the child gets its name as an argument
  // and connects to it.
  auto created = platform::PipeServer::create(pipe_name, *security);
  if (!created) co_return std::unexpected(from_pipe(created.error()));
  std::optional<platform::PipeServer> server(std::move(*created));

  const fs::path log_path = handle.state_dir / ("worker-" + token + ".log");
  // O_EXCL makes an existing file of this name an error instead of writing into it, and mode 0600
  // limits it to the owner. The descriptor closes on exec; the child gets the log as its standard
  // error through the spawn options.
  platform::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!log) co_return std::unexpected(os_io_error(errno));

  const std::string spool = (handle.state_dir / "spool").string();
  platform::SpawnOptions options;
  options.program = staged->path.string();
  options.args = {"proxy-worker", handle.state_dir.string(), pipe_name, supervisor_pid};
  // The three usual variables for temporary files all lead to the spool directory that
  // new_supervisor created.
  options.environment = platform::environment_with({}, {{"TMPDIR", spool}, {"TMP", spool}, {"TEMP", spool}});
  options.stdin_stream = platform::Stdio::null();
  options.stdout_stream = platform::Stdio::null();
  options.stderr_stream = platform::Stdio::fd(log.get());
  auto started = platform::spawn(options);
  if (!started)
    co_return std::unexpected(
        IoError{IoError::Kind::Other, started.error().display(), started.error().error_number});
  platform::Child child = std::move(*started);
  log.reset();

  // Connect: the pipe's listening socket is awaited on the I/O context, never polled.
  auto executor = co_await asio::this_coro::executor;
  std::optional<platform::PipeConnection> connection;
  {
    // Asio needs a descriptor of its own to close, so it watches a duplicate while the server
    // keeps the original for accepting.
    platform::UniqueFd watched(::fcntl(server->fd(), F_DUPFD_CLOEXEC, 0));
    asio::posix::stream_descriptor listening(executor, watched.release());
    const auto deadline = handle.clock->monotonic() + handle.timings.connect;
    // A wake-up may bring no connection, in which case the loop waits again for what is left. With
    // 15 seconds allowed and an empty wake-up after 4, the next timer runs for 11. The deadline is
    // fixed once, so repeated wake-ups cannot extend it.
    while (!connection && handle.clock->monotonic() < deadline) {
      asio::steady_timer timer(executor, deadline - handle.clock->monotonic());
      auto raced = co_await (listening.async_wait(asio::posix::descriptor_base::wait_read, kAsResult) ||
                             timer.async_wait(kAsResult));
      // Index 1 is the timer. This and a failed accept leave the connection empty, and both are
      // reported as a worker that did not connect.
      if (raced.index() == 1) break;
      auto accepted = server->try_accept();
      if (!accepted) break;
      if (*accepted) connection.emplace(std::move(**accepted));
    }
  }
  if (!connection) {
    co_await kill_starting(child);
    co_return std::unexpected(supervisor_error(messages::kDidNotConnect));
  }
  // Only the connected instance stays: nobody else can reach the worker's pipe from now on.
  server.reset();
  // The process at the other end must be the one started here; another process that got to the
  // pipe first is turned away before it is sent a snapshot or a socket.
  if (child.reaped() || connection->peer_pid() != child.pid()) {
    co_await kill_starting(child);
    co_return std::unexpected(supervisor_error(messages::kProcessMismatch));
  }
  auto link = LinkStream::open(*handle.io, std::move(*connection).release());
  if (!link) {
    co_await kill_starting(child);
    co_return std::unexpected(std::move(link.error()));
  }
  Worker worker(std::move(child), std::move(*link));

  // Fences outlive the workers that first received them. Passing the full set means that a worker
  // started after a drain still knows the drained incarnations.
  const std::vector<std::string> fenced(state.fenced.begin(), state.fenced.end());
  const WorkerCommand bootstrap{Bootstrap{state.snapshot, state.snapshot.listeners, fenced}};
  asio::steady_timer deadline(executor, handle.timings.bootstrap);
  auto raced = co_await (handoff_exchange(worker, 1, bootstrap, sockets_for(state, state.snapshot.listeners),
                                          messages::kProxyWorkerExited) ||
                         deadline.async_wait(kAsResult));
  // The index is tested first, because std::get<0> throws if the timer won. A timeout and a
  // refused bootstrap give the same error, and the process is ended in either case.
  if (raced.index() != 0 || !std::get<0>(raced)) {
    co_await kill_starting(worker.process);
    co_return std::unexpected(supervisor_error(messages::kBootstrapFailed));
  }

  worker.tuning = state.snapshot.tuning;
  worker.token = token;
  worker.pipe_name = pipe_name;
  worker.artifact = std::move(*staged);
  worker.worker_id = generation;
  // Records what the worker listens on, which keeps these sockets retained even after the applied
  // snapshot stops naming them.
  for (const proxy::Listener& listener : state.snapshot.listeners)
    worker.listeners.insert(listener.address);
  // The bootstrap used id 1. Later installs take their ids from this counter.
  worker.next_request_id = 2;
  worker.poisoned = false;
  co_return std::move(worker);
}

// On success the worker's recorded listeners and tuning follow the snapshot; on failure they stay
// as they were, so its old sockets remain retained. The snapshot in the state is left to the
// caller. The listeners must be bound beforehand.
awaitable<std::expected<void, IoError>> install_worker_snapshot(const SupervisorHandle& handle,
                                                                Worker& worker,
                                                                const proxy::Snapshot& snapshot,
                                                                Supervisor& state) {
  if (worker.poisoned)
    co_return std::unexpected(IoError{IoError::Kind::BrokenPipe, std::string(messages::kPoisoned), 0});
  // The id is spent before the outcome is known, so a late answer to a failed install cannot be
  // matched with the next one.
  const std::uint64_t id = worker.next_request_id++;
  const WorkerCommand install{Install{snapshot, snapshot.listeners}};
  asio::steady_timer deadline(co_await asio::this_coro::executor, handle.timings.install);
  auto raced = co_await (handoff_exchange(worker, id, install, sockets_for(state, snapshot.listeners),
                                          messages::kWorkerExited) ||
                         deadline.async_wait(kAsResult));
  // Starts out as the timeout and is replaced only if the exchange finished first.
  std::expected<json::Value, IoError> outcome =
      std::unexpected(IoError{IoError::Kind::TimedOut, std::string(messages::kInstallDeadline), 0});
  if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
  if (outcome) {
    worker.listeners.clear();
    for (const proxy::Listener& listener : snapshot.listeners)
      worker.listeners.insert(listener.address);
    worker.tuning = snapshot.tuning;
    co_return std::expected<void, IoError>{};
  }
  // InvalidInput is the one failure that leaves the worker running on its previous snapshot. After
  // others, such as a timeout, it is unknown whether the new snapshot took effect, so the process
  // is stopped unless it has already ended.
  if (outcome.error().kind == IoError::Kind::InvalidInput)
    co_return std::unexpected(std::move(outcome.error()));
  auto exited = has_exited(worker);
  if (!exited) co_return std::unexpected(std::move(exited.error()));
  if (!*exited) co_await stop_worker_process(worker, handle.timings.link);
  co_return std::unexpected(std::move(outcome.error()));
}

namespace {

awaitable<std::expected<json::Value, IoError>> ask(const SupervisorHandle& handle, Worker& worker,
                                                   const WorkerCommand& command) {
  co_return co_await await_worker_reply(worker, command, handle.timings.link);
}

// For steps of an undo or a shutdown, where the course is the same whether the worker answers or
// not.
awaitable<void> ask_ignored(const SupervisorHandle& handle, Worker& worker, const WorkerCommand& command) {
  (void)co_await await_worker_reply(worker, command, handle.timings.link);
}

const WorkerCommand kPause{Pause{}};
const WorkerCommand kResume{Resume{}};
const WorkerCommand kShutdown{Shutdown{}};
const WorkerCommand kStatus{Status{}};

}  // namespace

// Takes ownership of the new worker. The old one is paused before the new one is resumed, and is
// shut down only after the artifact record is written, so until then a failure can hand the
// traffic back. The failure paths put the new worker in the retiring queue, which keeps its
// process object until it is reaped.
awaitable<std::expected<WorkerActivatedResult, IoError>> switch_current_worker(const SupervisorHandle& handle,
                                                                               Supervisor& state,
                                                                               Worker worker) {
  if (state.current) {
    auto paused = co_await ask(handle, *state.current, kPause);
    if (!paused) {
      // A pause without a good reply may still have taken effect, so the old worker is told to
      // resume in any case.
      co_await ask_ignored(handle, *state.current, kResume);
      co_await stop_worker_process(worker, handle.timings.link);
      state.retiring.push_back(std::move(worker));
      co_return std::unexpected(std::move(paused.error()));
    }
  }
  // Undoes a failed switch: the new worker stops taking connections, the old one takes them again.
  auto give_back = [&]() -> awaitable<void> {
    // The new worker is paused, or killed if it does not confirm, before the old one resumes, so
    // that they do not both take connections. The lambda refers to the local worker and must be
    // awaited before that is moved away.
    auto paused = co_await ask(handle, worker, kPause);
    if (!paused) co_await kill_starting(worker.process);
    if (state.current) co_await ask_ignored(handle, *state.current, kResume);
  };
  auto resumed = co_await ask(handle, worker, kResume);
  if (!resumed) {
    co_await give_back();
    co_await ask_ignored(handle, worker, kShutdown);
    state.retiring.push_back(std::move(worker));
    co_return std::unexpected(std::move(resumed.error()));
  }
  // Written once the new worker has confirmed that it runs, so a restart does not pick an
  // executable that failed to resume. If writing fails, the record is written again with the old
  // artifact, which the state still holds at this point.
  if (auto written = write_active_artifact(handle.state_dir, worker.artifact); !written) {
    co_await give_back();
    (void)write_active_artifact(handle.state_dir, state.active_artifact);
    co_await ask_ignored(handle, worker, kShutdown);
    state.retiring.push_back(std::move(worker));
    co_return std::unexpected(std::move(written.error()));
  }
  if (state.current) {
    Worker previous = std::move(*state.current);
    state.current.reset();
    // The reply does not matter, as the switch already stands. The previous worker goes to the
    // retiring queue, where it still receives drains and is listed in the status until its process
    // ends.
    co_await ask_ignored(handle, previous, kShutdown);
    state.retiring.push_back(std::move(previous));
  }
  state.active_artifact = worker.artifact;
  // Read before the worker is moved into the state.
  const std::uint64_t id = worker.worker_id;
  state.current.emplace(std::move(worker));
  // Must follow the move into current, so that the new worker's addresses count as used. Those of
  // the previous worker count through the retiring queue.
  release_unused_listeners(state);
  co_return WorkerActivatedResult{.worker_id = id};
}

// ---- operations ----

awaitable<std::expected<void, IoError>> prepare_snapshot_check(const SupervisorHandle& handle,
                                                               const proxy::Snapshot& snapshot) {
  // Validation needs no shared state, so a bad snapshot is refused without waiting for the lock.
  if (auto valid = validate(snapshot); !valid) co_return valid;
  auto guard = co_await handle.state->lock.lock();
  Supervisor& state = handle.state->state;
  // With equal limits the snapshot can be installed in place, so staged and retiring workers are
  // no obstacle. With different limits the apply will replace the worker, which is allowed only
  // when nothing is staged or retiring.
  if (same_resources(snapshot, state.snapshot) || (!state.staged && state.retiring.empty()))
    co_return bind_listeners(state, snapshot.listeners);
  co_return std::unexpected(supervisor_error(messages::kPrepareMustWait));
}

namespace {

// The tail of every successful apply: reap, release, and bring the running retiring workers up to date.
awaitable<std::expected<void, IoError>> apply_tail(const SupervisorHandle& handle, Supervisor& state) {
  if (auto reaped = reap_exited_workers(state); !reaped) co_return reaped;
  release_unused_listeners(state);
  for (Worker& worker : state.retiring) {
    // Asked again although the queue was just reaped: the installs in this loop take time, and a
    // later worker may end meanwhile.
    auto exited = has_exited(worker);
    if (!exited) co_return std::unexpected(std::move(exited.error()));
    if (*exited) continue;
    // A worker retired by a replacement runs other resource limits than the applied snapshot's, which it
    // always refuses; it keeps serving its own routes until its connections end, and the commit that
    // replaced it stands.
    if (worker.tuning.max_connections != state.snapshot.tuning.max_connections ||
        worker.tuning.max_spool_bytes != state.snapshot.tuning.max_spool_bytes)
      continue;
    const proxy::Snapshot applied = state.snapshot;
    auto installed = co_await install_worker_snapshot(handle, worker, applied, state);
    if (installed) continue;
    // A worker that simply ended during its install is no failure of the apply. One that is
    // poisoned, or that refused and still runs, ends the loop with its error.
    if (!worker.poisoned) {
      auto now = has_exited(worker);
      if (!now) co_return std::unexpected(std::move(now.error()));
      if (*now) continue;
    }
    co_return installed;
  }
  // The installs above may have shrunk the recorded listeners. If a retiring worker had A and the
  // snapshot names B, the first release keeps A for it; after its install it records B alone, and
  // this second release closes A.
  release_unused_listeners(state);
  co_return std::expected<void, IoError>{};
}

}  // namespace

// Picks one of four courses. A current worker with equal limits gets an install; with no current
// worker one is started; with different limits the current one is replaced, or the call is refused
// while another worker is staged or retiring. Switching max_connections from 1000 to 2000
// therefore fails until the previous update has drained.
awaitable<std::expected<void, IoError>> apply_snapshot_to_workers(const SupervisorHandle& handle,
                                                                  std::uint64_t generation,
                                                                  proxy::Snapshot snapshot) {
  snapshot.generation = generation;
  if (auto valid = validate(snapshot); !valid) co_return valid;
  auto guard = co_await handle.state->lock.lock();
  Supervisor& state = handle.state->state;
  // Workers that have ended must leave the queue first, or they would make the replacement below
  // wait for a drain that is already over.
  if (auto reaped = reap_exited_workers(state); !reaped) co_return reaped;
  release_unused_listeners(state);
  if (auto bound = bind_listeners(state, snapshot.listeners); !bound) co_return bound;

  if (state.current && same_resources(snapshot, state.snapshot)) {
    // Moved out for the install and put back on success and failure alike. The gap is not seen by
    // other operations, since the lock is held throughout.
    Worker worker = std::move(*state.current);
    state.current.reset();
    auto installed = co_await install_worker_snapshot(handle, worker, snapshot, state);
    // A poisoned worker was given up: what it may have taken in is unknown, the new snapshot stands.
    if (installed || worker.poisoned) state.snapshot = snapshot;
    state.current.emplace(std::move(worker));
    if (!installed) co_return installed;
  } else if (!state.current) {
    // spawn_worker bootstraps from the snapshot in the state, so the new one goes in first and the
    // old one is kept to be restored if the start fails.
    proxy::Snapshot kept = std::exchange(state.snapshot, snapshot);
    const Artifact artifact = state.active_artifact;
    auto started = co_await spawn_worker(handle, state, artifact);
    if (!started) {
      state.snapshot = std::move(kept);
      co_return std::unexpected(std::move(started.error()));
    }
    Worker worker = std::move(*started);
    auto resumed = co_await ask(handle, worker, kResume);
    if (!resumed) co_return std::unexpected(std::move(resumed.error()));
    if (auto written = write_active_artifact(handle.state_dir, worker.artifact); !written) co_return written;
    state.active_artifact = worker.artifact;
    state.current.emplace(std::move(worker));
  } else if (state.staged || !state.retiring.empty()) {
    co_return std::unexpected(supervisor_error(messages::kCommitMustWait));
  } else {
    // The same exchange as for a first start, but the old snapshot must return after a failed
    // switch too, since the old worker then goes on serving it.
    proxy::Snapshot kept = std::exchange(state.snapshot, snapshot);
    const Artifact artifact = state.active_artifact;
    auto started = co_await spawn_worker(handle, state, artifact);
    if (!started) {
      state.snapshot = std::move(kept);
      co_return std::unexpected(std::move(started.error()));
    }
    auto switched = co_await switch_current_worker(handle, state, std::move(*started));
    if (!switched) {
      state.snapshot = std::move(kept);
      co_return std::unexpected(std::move(switched.error()));
    }
  }
  co_return co_await apply_tail(handle, state);
}

namespace {

// A false fence is a valid answer and is passed on. A reply that is no object, lacks the member or
// has a non-boolean there is an error, so a malformed reply does not pass for an unfenced worker.
std::expected<bool, IoError> drain_fence(const json::Value& reply) {
  const json::Object* object = reply.as_object();
  const json::Value* fenced = nullptr;
  if (object != nullptr) {
    auto it = object->find("fenced");
    if (it != object->end()) fenced = &it->second;
  }
  if (fenced == nullptr || !fenced->as_bool())
    return std::unexpected(supervisor_error(messages::kInvalidDrainFence));
  return *fenced->as_bool();
}

// Only an unsigned integer counts. A missing or otherwise typed value is an error instead of 0,
// which would read as fully drained.
std::expected<std::uint64_t, IoError> drain_count(const json::Value& reply) {
  const json::Object* object = reply.as_object();
  if (object != nullptr) {
    auto it = object->find("active");
    if (it != object->end())
      if (auto count = it->second.as_u64()) return *count;
  }
  return std::unexpected(supervisor_error(messages::kInvalidDrainCount));
}

}  // namespace

// Asks the workers in turn and combines their answers: counts are added, fences joined by "and".
// If the current worker reports 3 active and fenced, and a retiring one 2 and not fenced, the
// result is 5 and false. Without workers it is 0 and true.
awaitable<std::expected<DrainedResult, IoError>> drain_upstream(const SupervisorHandle& handle,
                                                                std::string incarnation) {
  auto guard = co_await handle.state->lock.lock();
  Supervisor& state = handle.state->state;
  std::uint64_t active = 0;
  bool fenced = true;
  // Recorded before the first question and kept even if a worker then fails to answer, so workers
  // started later are fenced as well. Repeating the call adds nothing to the set.
  state.fenced.insert(incarnation);
  const WorkerCommand drain{Drain{incarnation}};
  // The staged worker has to set the fence too, but its active count is not read.
  if (state.staged) {
    auto reply = co_await ask(handle, *state.staged, drain);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto f = drain_fence(*reply);
    if (!f) co_return std::unexpected(std::move(f.error()));
    fenced = fenced && *f;
  }
  auto counted = [&](Worker& worker) -> awaitable<std::expected<void, IoError>> {
    auto reply = co_await ask(handle, worker, drain);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto count = drain_count(*reply);
    if (!count) co_return std::unexpected(std::move(count.error()));
    // Compares with the room that is left, because the sum itself would wrap. With the total 2
    // below the maximum, a count of 2 is accepted and 3 is refused.
    if (*count > std::numeric_limits<std::uint64_t>::max() - active)
      co_return std::unexpected(supervisor_error(messages::kDrainOverflow));
    active += *count;
    auto f = drain_fence(*reply);
    if (!f) co_return std::unexpected(std::move(f.error()));
    fenced = fenced && *f;
    co_return std::expected<void, IoError>{};
  };
  if (state.current) {
    auto done = co_await counted(*state.current);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  for (Worker& worker : state.retiring) {
    auto exited = has_exited(worker);
    if (!exited) co_return std::unexpected(std::move(exited.error()));
    // A process that has ended cannot answer and holds no connections. It is skipped here and
    // stays in the queue for a later reap.
    if (*exited) continue;
    auto done = co_await counted(worker);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return DrainedResult{.active = active, .fenced = fenced, .incarnation = std::move(incarnation)};
}

// Takes no lock itself; the apply it calls does, so the caller must not hold it. A failed apply is
// returned as an error, without the list of excluded certificates.
awaitable<std::expected<json::Value, IoError>> inspect_applied_snapshot(const SupervisorHandle& handle,
                                                                        std::uint64_t generation,
                                                                        const json::Value& value) {
  // With an upgrade pending the stored value is not even decoded. The answer is a success whose
  // "complete" is false, so callers must look at that member.
  if (handle.upgrade_pending)
    co_return object_of(
        {{"code", json::Value("upgrade_requires_fresh_endpoints")}, {"complete", json::Value(false)}});
  auto snapshot = proxy::snapshot_from_value(value);
  if (!snapshot) co_return std::unexpected(decode_error(snapshot.error()));
  auto inspected = proxy::inspect_snapshot_certificates(*snapshot);
  if (!inspected) co_return std::unexpected(rejected(inspected.error()));
  auto applied = co_await apply_snapshot_to_workers(handle, generation, std::move(inspected->snapshot));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  json::Array removed;
  for (const proxy::CertificateStatus& status : inspected->excluded)
    removed.push_back(proxy::certificate_status_to_value(status));
  // Read before the array is moved into the answer. One excluded certificate gives a list of one
  // entry and "complete" false, although the rest of the snapshot was applied.
  const bool complete = removed.empty();
  co_return object_of(
      {{"certificates", json::Value(std::move(removed))}, {"complete", json::Value(complete)}});
}

// Workers are asked one after another under the lock, so the report waits for a running operation
// and delays the next one. A silent worker costs its own reply deadline but does not fail the
// report.
awaitable<RuntimeStatus> runtime_status(const SupervisorHandle& handle) {
  auto guard = co_await handle.state->lock.lock();
  Supervisor& state = handle.state->state;
  auto entry = [&](Worker& worker) -> awaitable<WorkerEntry> {
    auto status = co_await ask(handle, worker, kStatus);
    WorkerEntry out{.worker_id = worker.worker_id};
    // A worker that gave no answer is reported unhealthy; one whose answer is no report, with nothing.
    if (!status)
      out.status.healthy = false;
    else if (auto report = result_from_value<WorkerReport>(*status))
      out.status = std::move(*report);
    // The pid stays unset for a reaped process, whose number may be in use elsewhere.
    if (!worker.process.reaped() && worker.process.pid() > 0)
      out.pid = static_cast<std::int64_t>(worker.process.pid());
    co_return out;
  };
  RuntimeStatus runtime{.generation = state.snapshot.generation,
                        .supervisor_replacement = std::string(messages::kSupervisorReplacement)};
  if (state.current) runtime.current = co_await entry(*state.current);
  for (Worker& worker : state.retiring)
    runtime.retiring.push_back(co_await entry(worker));
  if (state.staged) runtime.staged_token = state.staged->token;
  co_return runtime;
}

// The value comes from a report of free form, so entries that are no objects or lack a member are
// skipped. With several entries for one address a single healthy one is enough. The string "true"
// does not count, only the boolean.
bool listener_reported_healthy(std::string_view address, const json::Value& listeners) {
  const json::Array* entries = listeners.as_array();
  if (entries == nullptr) return false;
  for (const json::Value& entry : *entries) {
    const json::Object* object = entry.as_object();
    if (object == nullptr) continue;
    auto a = object->find("address");
    auto h = object->find("healthy");
    if (a == object->end() || h == object->end()) continue;
    const std::string* text = a->second.as_string();
    if (text != nullptr && *text == address && h->second == json::Value(true)) return true;
  }
  return false;
}

// Starts a second worker next to the current one, without traffic, and returns the token that
// activates it. One update runs at a time: it is refused while a worker is staged or a retiring
// one is still alive, which is why ended ones are reaped first.
awaitable<std::expected<StagedResult, IoError>> stage_worker(const SupervisorHandle& handle,
                                                             std::string artifact_id) {
  auto guard = co_await handle.state->lock.lock();
  Supervisor& state = handle.state->state;
  if (auto reaped = reap_exited_workers(state); !reaped) co_return std::unexpected(std::move(reaped.error()));
  release_unused_listeners(state);
  if (state.staged || !state.retiring.empty())
    co_return std::unexpected(supervisor_error(messages::kUpdateInProgress));
  Artifact artifact;
  // "current" stages the executable already in use, which replaces the process without changing
  // the program. Other ids must be in the approved list, which is read on each call, so edits to
  // it apply without a restart.
  if (artifact_id == "current") {
    artifact = state.active_artifact;
  } else {
    auto text = read_whole_file(handle.state_dir / "approved-artifacts.json");
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto approved = approved_artifacts_from_json(*text);
    if (!approved) co_return std::unexpected(decode_error(approved.error()));
    auto it = approved->find(artifact_id);
    if (it == approved->end()) co_return std::unexpected(supervisor_error(messages::kNotApproved));
    artifact = it->second;
  }
  auto started = co_await spawn_worker(handle, state, artifact);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Copied out before the worker is moved into the state.
  std::string token = started->token;
  state.staged.emplace(std::move(*started));
  co_return StagedResult{.token = std::move(token)};
}

awaitable<std::expected<WorkerActivatedResult, IoError>> activate_worker(const SupervisorHandle& handle,
                                                                         std::string token) {
  auto guard = co_await handle.state->lock.lock();
  Supervisor& state = handle.state->state;
  if (!state.staged || state.staged->token != token)
    co_return std::unexpected(supervisor_error(messages::kTokenUnknown));
  // Taking the worker out spends the token: if the activation fails, the worker ends up retiring
  // and a new one has to be staged.
  Worker worker = std::move(*state.staged);
  state.staged.reset();
  // Applies made since the staging went to the current worker and not to the staged one, so the
  // snapshot is installed again before traffic moves over.
  const proxy::Snapshot applied = state.snapshot;
  auto installed = co_await install_worker_snapshot(handle, worker, applied, state);
  if (!installed) {
    // The current worker has not been touched yet and goes on serving, so no undo is needed beyond
    // retiring the new one.
    co_await ask_ignored(handle, worker, kShutdown);
    state.retiring.push_back(std::move(worker));
    co_return std::unexpected(std::move(installed.error()));
  }
  co_return co_await switch_current_worker(handle, state, std::move(worker));
}

}  // namespace tolvane::proxy_control
