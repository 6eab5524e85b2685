/*
 * Runs a worker's side of the supervisor link. `run_worker_link` connects, checks the peer and
 * blocks while `serve_worker_link` runs on the context: that coroutine builds the core from the
 * bootstrap, takes the listening sockets, answers ready and hands over to `LinkLoop`, which
 * carries out one command at a time and replies before it reads the next. The listener set holds
 * each socket in up to three forms: the retained descriptor, an idle listener prepared from it,
 * and a running accept loop. Accepting does not begin with the bootstrap; it takes a `Resume`.
 * Commands share the set and the core, so their order on the link is the order of the changes.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <future>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>
#include <sys/socket.h>

#include <tolvane/platform/pipe.hpp>
#include <tolvane/proxy-control/link/link.hpp>
#include <tolvane/proxy-control/worker/worker.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::proxy_control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using proxy::SocketAddress;

namespace {

// Completions arrive as a tuple holding the error code instead of being thrown, so a timer
// cancelled in a race ends as an ordinary value.
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
// While a shutdown drains, the worker looks this often whether its last connection has ended.
constexpr std::chrono::milliseconds kDrainPoll{100};

IoError from_proxy(const proxy::ProxyError& error) {
  return IoError{IoError::Kind::Other, error.display(), 0};
}

// The operating system's code and the text pass through unchanged. `kind` starts as `Other`, so a
// kind without a counterpart keeps that value, and both invalid kinds fold into `InvalidInput`.
IoError from_pipe(const platform::PipeError& error) {
  IoError::Kind kind = IoError::Kind::Other;
  switch (error.kind) {
    case platform::PipeError::Kind::NotFound:
      kind = IoError::Kind::NotFound;
      break;
    case platform::PipeError::Kind::AccessDenied:
      kind = IoError::Kind::PermissionDenied;
      break;
    case platform::PipeError::Kind::TimedOut:
      kind = IoError::Kind::TimedOut;
      break;
    case platform::PipeError::Kind::InvalidName:
    case platform::PipeError::Kind::InvalidInput:
      kind = IoError::Kind::InvalidInput;
      break;
    case platform::PipeError::Kind::Other:
      break;
  }
  return IoError{kind, error.message, error.os_error};
}

// Empty when the system call fails or the result cannot be turned into a `SocketAddress`;
// `receive_added` treats that like a wrong address.
std::optional<SocketAddress> local_address(int socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), length);
}

}  // namespace

// ---- the listener set ----

WorkerListenerSet::WorkerListenerSet(asio::io_context& io, std::shared_ptr<proxy::WorkerCore> core)
    : io_(io), core_(std::move(core)) {}

WorkerListenerSet::~WorkerListenerSet() {
  // Loops still running at the end of the process stop with it; nothing is awaited here.
  for (auto& [address, loop] : accept_loops_)
    loop.stop();
}

// Changes the retained map alone. `prepare_idle` has to follow once all sockets are adopted, since
// it builds the listeners from that map.
void WorkerListenerSet::adopt_bootstrap_socket(const SocketAddress& address, proxy::ListenerKind kind,
                                               platform::UniqueFd socket) {
  retained_[address] = Retained{kind, std::move(socket)};
}

// Works from descriptors that `sockets` goes on owning and collects into a local map, so a failure
// touches no member. `prepare_idle` and `pause_accepting` rely on this to keep their state when it
// fails.
std::expected<WorkerListenerSet::IdleMap, IoError> WorkerListenerSet::prepare_listeners(
    const RetainedMap& sockets) {
  IdleMap prepared;
  for (const auto& [address, entry] : sockets) {
    auto listener = proxy::PreparedListener::prepare(io_, entry.socket.get());
    if (!listener) return std::unexpected(from_proxy(listener.error()));
    prepared.insert_or_assign(address, Idle{entry.kind, std::move(*listener)});
  }
  return prepared;
}

std::expected<void, IoError> WorkerListenerSet::prepare_idle() {
  auto prepared = prepare_listeners(retained_);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  idle_ = std::move(*prepared);
  return {};
}

// Consumes the listeners but leaves `accepting_` to the caller. An address given here must have no
// loop still serving: its entry would be overwritten without being stopped or awaited.
void WorkerListenerSet::start_accept_loops(IdleMap listeners) {
  for (auto& [address, idle] : listeners)
    accept_loops_.insert_or_assign(address, core_->start_accept_loop(std::move(idle.listener), idle.kind));
}

awaitable<void> WorkerListenerSet::stop_accepting() {
  accepting_ = false;
  // The member is emptied before the first suspension, so the loops being awaited belong to this
  // call alone and a second call finds nothing to do.
  auto loops = std::exchange(accept_loops_, {});
  for (auto& [address, loop] : loops)
    loop.stop();
  // A separate pass after all stops: the loops wind down side by side instead of each one
  // accepting until those before it have ended.
  for (auto& [address, loop] : loops)
    co_await loop.wait();
}

// The replacements are prepared while the old loops still run. If that fails, accepting goes on as
// before; in the other order a failure would leave the worker with neither loops nor idle
// listeners.
awaitable<std::expected<void, IoError>> WorkerListenerSet::pause_accepting() {
  auto prepared = prepare_listeners(retained_);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_await stop_accepting();
  idle_ = std::move(*prepared);
  co_return std::expected<void, IoError>{};
}

std::expected<void, IoError> WorkerListenerSet::resume_accepting() {
  // An ended loop would otherwise count as present below and its address would get no new
  // listener. Example: with A serving, B ended and C idle, B is prepared afresh, C comes from
  // `idle_` and A is left alone.
  std::erase_if(accept_loops_, [](const auto& entry) { return entry.second.ended(); });
  IdleMap fresh;
  for (const auto& [address, entry] : retained_) {
    if (accept_loops_.contains(address) || idle_.contains(address)) continue;
    auto listener = proxy::PreparedListener::prepare(io_, entry.socket.get());
    if (!listener) return std::unexpected(from_proxy(listener.error()));
    fresh.insert_or_assign(address, Idle{entry.kind, std::move(*listener)});
  }
  // Merged after every preparation has succeeded, so a failure above leaves the idle listeners
  // already held in place.
  for (auto& [address, idle] : fresh)
    idle_.insert_or_assign(address, std::move(idle));
  start_accept_loops(std::exchange(idle_, {}));
  accepting_ = true;
  return {};
}

// Works in two halves: checks and preparations that can fail come first and change no member, then
// the route table, loops and sockets are switched with no failure return left.
awaitable<std::expected<void, IoError>> WorkerListenerSet::replace_listener_set(
    proxy::Snapshot snapshot, std::vector<std::pair<proxy::Listener, platform::UniqueFd>> received) {
  // Sockets of this install that are not kept are closed with `fresh` when this returns.
  RetainedMap fresh;
  for (auto& [listener, socket] : received)
    fresh.insert_or_assign(listener.address, Retained{listener.kind, std::move(socket)});

  // The size test finds surplus and repeated addresses, the loop finds missing ones and wrong
  // kinds. Two listeners with sockets for A, B and C give 3 against 2; A sent twice collapses to
  // one entry, 1 against 2. Both are refused.
  bool complete = fresh.size() == snapshot.listeners.size();
  for (const proxy::Listener& listener : snapshot.listeners) {
    auto it = fresh.find(listener.address);
    if (it == fresh.end() || it->second.kind != listener.kind) complete = false;
  }
  if (!complete) co_return std::unexpected(supervisor_error(messages::kIncompleteListeners));

  // A changed kind retires the address too, because a loop is given its kind when it starts. Such
  // an address is both stopped and prepared anew.
  std::vector<SocketAddress> retired;
  for (const auto& [address, entry] : retained_) {
    auto it = fresh.find(address);
    if (it == fresh.end() || it->second.kind != entry.kind) retired.push_back(address);
  }
  auto is_retired = [&](const SocketAddress& address) {
    return std::find(retired.begin(), retired.end(), address) != retired.end();
  };

  IdleMap prepared;
  for (const auto& [address, entry] : fresh) {
    auto loop = accept_loops_.find(address);
    // A loop that goes on serving keeps its own handle of the same listening socket.
    if (accepting_ && loop != accept_loops_.end() && !loop->second.ended() && !is_retired(address)) continue;
    // Reached for a new address, a changed kind, an ended loop, or any address while the worker is
    // paused.
    auto listener = proxy::PreparedListener::prepare(io_, entry.socket.get());
    if (!listener) co_return std::unexpected(from_proxy(listener.error()));
    prepared.insert_or_assign(address, Idle{entry.kind, std::move(*listener)});
  }

  // The last step that can fail, and the one that consumes the snapshot, so the checks against its
  // listeners must come before it.
  if (auto applied = core_->apply_route_generation(std::move(snapshot)); !applied)
    co_return std::unexpected(snapshot_rejected_error());

  for (const SocketAddress& address : retired) {
    auto loop = accept_loops_.find(address);
    if (loop == accept_loops_.end()) continue;
    // Taken out of the map before the wait, so no iterator is held across the suspension. The old
    // loop has ended before a new one for the same address is started below.
    proxy::AcceptLoop stopping = std::move(loop->second);
    accept_loops_.erase(loop);
    stopping.stop();
    co_await stopping.wait();
  }
  retained_ = std::move(fresh);
  idle_.clear();
  // A paused worker stays paused through an install: the listeners wait in `idle_` for the next
  // resume.
  if (accepting_) {
    start_accept_loops(std::move(prepared));
  } else {
    idle_ = std::move(prepared);
  }
  co_return std::expected<void, IoError>{};
}

// An ended loop stays listed as unhealthy until a resume or an install replaces or removes it.
// After a pause the list is empty, since stopping empties the map.
json::Value WorkerListenerSet::listener_health() const {
  json::Array listeners;
  for (const auto& [address, loop] : accept_loops_) {
    json::Object entry;
    entry.emplace("address", json::Value(address.to_string()));
    entry.emplace("healthy", json::Value(!loop.ended()));
    listeners.emplace_back(std::move(entry));
  }
  return json::Value(std::move(listeners));
}

void WorkerListenerSet::drop_idle_listeners() {
  idle_.clear();
}

// Stops no loop: each serves through its own handle of the socket. `teardown` therefore stops
// accepting before it calls this.
void WorkerListenerSet::close_retained_sockets() {
  retained_.clear();
}

json::Value worker_status(const WorkerListenerSet& set, proxy::WorkerCore& core) {
  json::Object active;
  for (const auto& [incarnation, count] : core.drain_statuses())
    active.emplace(incarnation, json::Value(count));
  json::Array certificates;
  for (const proxy::CertificateStatus& status : core.certificate_statuses())
    certificates.push_back(proxy::certificate_status_to_value(status));
  json::Object status;
  status.emplace("accepting", json::Value(set.accepting()));
  status.emplace("active", json::Value(std::move(active)));
  status.emplace("certificates", json::Value(std::move(certificates)));
  status.emplace("connections", json::Value(core.active_connection_count()));
  status.emplace("generation", json::Value(core.current_generation()));
  status.emplace("listeners", set.listener_health());
  return json::Value(std::move(status));
}

// ---- the link loop ----

namespace {

// A failed outcome is sent as `ok` false with the result left at its default. The return value
// tells whether the reply was written, so a refused command that was answered still counts as
// success here.
awaitable<std::expected<void, IoError>> send_worker_reply(LinkStream& link, std::uint64_t request_id,
                                                          std::expected<json::Value, IoError> outcome) {
  WorkerReply reply;
  reply.request_id = request_id;
  reply.ok = outcome.has_value();
  if (outcome) reply.result = std::move(*outcome);
  const std::string text = write_worker_reply_json(reply);
  co_return co_await write_ipc_frame(link, text);
}

// The sockets handed over after an envelope, each checked against its listener's address.
awaitable<std::expected<std::vector<std::pair<proxy::Listener, platform::UniqueFd>>, IoError>> receive_added(
    LinkStream& link, const std::vector<proxy::Listener>& added) {
  // Sockets are matched to listeners by position, one for each entry in the order of `added`. An
  // empty list reads nothing from the link.
  std::vector<std::pair<proxy::Listener, platform::UniqueFd>> received;
  for (const proxy::Listener& listener : added) {
    auto socket = co_await link.receive_listener();
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    const auto local = local_address(socket->get());
    if (!local || *local != listener.address)
      co_return std::unexpected(supervisor_error(messages::kListenerMismatch));
    received.emplace_back(listener, std::move(*socket));
  }
  co_return received;
}

// Borrows the link, set and core from the frame of `serve_worker_link`, which must outlive it.
// `shutdown_requested` is not reset once set, not even by a later resume.
struct LinkLoop {
  LinkStream& link;
  WorkerListenerSet& set;
  proxy::WorkerCore& core;
  bool shutdown_requested = false;

  // The outcome of one command after the bootstrap; a failure of the link itself ends the loop instead.
  awaitable<std::expected<std::expected<json::Value, IoError>, IoError>> carry_out(WorkerCommand& command) {
    using Outcome = std::expected<json::Value, IoError>;
    // The inner error is sent as a reply and the loop goes on; an outer one ends it.
    if (std::holds_alternative<Bootstrap>(command.value))
      co_return Outcome(std::unexpected(supervisor_error(messages::kDuplicateBootstrap)));
    if (auto* install = std::get_if<Install>(&command.value)) {
      // The sockets follow the envelope on the link, so they are taken off before the install is
      // judged. Refusing earlier would leave them in front of the next frame.
      auto received = co_await receive_added(link, install->added);
      if (!received) co_return std::unexpected(std::move(received.error()));
      auto replaced = co_await set.replace_listener_set(std::move(install->snapshot), std::move(*received));
      if (!replaced) co_return Outcome(std::unexpected(std::move(replaced.error())));
      co_return Outcome(json::Value());
    }
    if (std::holds_alternative<Pause>(command.value)) {
      auto paused = co_await set.pause_accepting();
      if (!paused) co_return Outcome(std::unexpected(std::move(paused.error())));
      co_return Outcome(json::Value());
    }
    if (std::holds_alternative<Resume>(command.value)) {
      auto resumed = set.resume_accepting();
      if (!resumed) co_return Outcome(std::unexpected(std::move(resumed.error())));
      co_return Outcome(json::Value());
    }
    if (std::holds_alternative<Status>(command.value)) co_return Outcome(worker_status(set, core));
    if (auto* drain = std::get_if<Drain>(&command.value))
      co_return Outcome(proxy::drain_status_to_value(core.fence_incarnation(drain->incarnation)));
    // Shutdown: no new connection, and no listener kept ready for a resume. The connections held are told
    // to finish soon: clients that keep theirs alive would otherwise hold this worker, and with it every
    // later replacement, for as long as they keep sending.
    co_await set.stop_accepting();
    // The retained sockets stay open until `teardown`, which is why a resume can still succeed
    // during the drain.
    set.drop_idle_listeners();
    core.retire();
    shutdown_requested = true;
    co_return Outcome(json::Value());
  }

  // Waits for the next frame's first bytes, or, while a shutdown drains, at most one poll period.
  awaitable<bool> wait_for_frame() {
    if (!shutdown_requested) {
      (void)co_await link.wait_readable();
      co_return true;
    }
    asio::steady_timer poll(co_await asio::this_coro::executor, kDrainPoll);
    // Whichever finishes first cancels the other. Index 0 is the link, index 1 the timer. The
    // frame itself is read later in `run`, so a cancelled wait cuts none short.
    auto raced = co_await (link.wait_readable() || poll.async_wait(kAsResult));
    co_return raced.index() == 0;
  }

  awaitable<std::expected<void, IoError>> run() {
    for (;;) {
      const bool readable = co_await wait_for_frame();
      // Happens only during a drain. If the last connection ends 250 ms after the polling began
      // and no frame arrives, the check at about 300 ms sees it.
      if (!readable) {
        if (core.active_connection_count() == 0) break;
        continue;
      }
      // Any failed read counts as the end of the link and leads to `teardown` and success, unlike
      // a bad envelope or a failed reply, which return an error.
      auto frame = co_await read_ipc_frame(link);
      if (!frame) {
        // The supervisor is gone: nothing may be left listening for it. The restarted service must be
        // able to bind its ports, and a backlog that nobody accepts from would only hold clients.
        co_await set.stop_accepting();
        set.drop_idle_listeners();
        break;
      }
      auto envelope = worker_envelope_from_json(*frame);
      if (!envelope) co_return std::unexpected(json_io_error(envelope.error()));
      if (envelope->major != 1) co_return std::unexpected(supervisor_error(messages::kVersionUnsupported));
      auto outcome = co_await carry_out(envelope->command);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      auto sent = co_await send_worker_reply(link, envelope->request_id, std::move(*outcome));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      // Checked after the reply, so the supervisor gets its answer to the shutdown first. Without
      // this check an unused worker would linger for one more poll period.
      if (shutdown_requested && core.active_connection_count() == 0) break;
    }
    co_await teardown();
    co_return std::expected<void, IoError>{};
  }

  awaitable<void> teardown() {
    // A resume after the shutdown may have started loops again; the end takes no new connection either.
    if (set.accepting()) co_await set.stop_accepting();
    set.close_retained_sockets();
    set.drop_idle_listeners();
    core.close_tasks();
    co_await core.wait_tasks();
  }
};

}  // namespace

// Declaration order matters: the set and the loop refer to the link and core declared before them,
// and locals are destroyed in reverse.
awaitable<std::expected<void, IoError>> serve_worker_link(asio::io_context& io, platform::UniqueFd fd) {
  auto opened = LinkStream::open(io, std::move(fd));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  LinkStream link = std::move(*opened);

  auto frame = co_await read_ipc_frame(link);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto envelope = worker_envelope_from_json(*frame);
  if (!envelope) co_return std::unexpected(json_io_error(envelope.error()));
  if (envelope->major != 1) co_return std::unexpected(supervisor_error(messages::kVersionUnsupported));
  // Points into `envelope`, which must stay alive and unmoved while `fenced` and `added` are read
  // below.
  auto* bootstrap = std::get_if<Bootstrap>(&envelope->command.value);
  if (bootstrap == nullptr) co_return std::unexpected(supervisor_error(messages::kBootstrapRequired));

  auto built = proxy::WorkerCore::build(std::move(bootstrap->snapshot));
  if (!built) co_return std::unexpected(snapshot_rejected_error());
  std::shared_ptr<proxy::WorkerCore> core = std::move(*built);
  // Done before any listener exists, so no connection can reach a fenced incarnation first.
  for (const std::string& incarnation : bootstrap->fenced)
    (void)core->fence_incarnation(incarnation);

  WorkerListenerSet set(io, core);
  core->start_memory_return(io);
  auto received = co_await receive_added(link, bootstrap->added);
  if (!received) co_return std::unexpected(std::move(received.error()));
  for (auto& [listener, socket] : *received)
    set.adopt_bootstrap_socket(listener.address, listener.kind, std::move(socket));
  // Comes before the ready reply, so a worker that reports ready has a listener prepared for every
  // retained socket.
  if (auto prepared = set.prepare_idle(); !prepared) co_return std::unexpected(std::move(prepared.error()));

  json::Object ready;
  ready.emplace("ready", json::Value(true));
  // Named first: a temporary inside a co_await expression is destroyed twice by g++ 12.
  std::expected<json::Value, IoError> ready_outcome = json::Value(std::move(ready));
  auto sent = co_await send_worker_reply(link, envelope->request_id, std::move(ready_outcome));
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  LinkLoop loop{link, set, *core};
  // Awaited here rather than returned as an awaitable, which keeps the link, set and core alive
  // until the loop ends.
  co_return co_await loop.run();
}

std::expected<void, IoError> run_worker_link(asio::io_context& io, std::string_view,
                                             std::string_view pipe_name, std::uint32_t supervisor_pid) {
  if (supervisor_pid == 0) return std::unexpected(supervisor_error(messages::kInvalidSupervisor));
  // A busy pipe is waited for without a time limit: the supervisor bounds the whole start from its side.
  auto connection = platform::connect_pipe(pipe_name, std::chrono::steady_clock::time_point::max());
  if (!connection) return std::unexpected(from_pipe(connection.error()));
  // The sign is tested before the cast: -1 would become 4294967295 and could equal a supervisor id
  // of that value.
  if (connection->peer_pid() <= 0 || static_cast<std::uint32_t>(connection->peer_pid()) != supervisor_pid)
    return std::unexpected(supervisor_error(messages::kSupervisorMismatch));
  platform::UniqueFd fd = std::move(*connection).release();
  try {
    // The strand keeps the steps of this coroutine from overlapping when several threads run `io`,
    // so `accepting_` and the maps need no lock between them. The future blocks the calling thread
    // and rethrows what the coroutine threw.
    auto done = asio::co_spawn(asio::make_strand(io), serve_worker_link(io, std::move(fd)), asio::use_future);
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(IoError{IoError::Kind::Other, e.what(), 0});
  }
}

void prepare_worker_process(asio::io_context& io, std::size_t runtime_threads) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // Raising the soft limit up to the hard one needs no privilege: 1024 with a hard limit of 4096
    // becomes 4096. If it fails, the worker runs with the old limit.
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Writing to a connection the peer has closed would otherwise end the process; ignored, it shows
  // up as an `EPIPE` error of that write.
  std::signal(SIGPIPE, SIG_IGN);
  // Must hold for the whole run: with a second thread on `io` the declaration would be false.
  if (runtime_threads == 1) proxy::WorkerCore::declare_single_threaded(io);
}

}  // namespace tolvane::proxy_control
