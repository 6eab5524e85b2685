#include "serve.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/set.hpp>
#include <fmt/format.h>

#include <tolvane/http/executor.hpp>
#include <tolvane/http/server.hpp>

#include "activity.hpp"
#include "forward.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {
namespace {

inline constexpr std::string_view kWriteDeadlineExceeded = "HTTP write deadline exceeded";

// What stays fixed for the whole of one connection, whichever request it serves: the timing is taken from
// the route table current when the connection began.
struct ConnectionFacts {
  std::shared_ptr<WorkerRuntime> runtime;
  // Of the route table the facts were taken from.
  std::uint64_t generation = 0;
  std::uint16_t listen_port = 0;
  bool tls = false;
  ListenerKind kind = ListenerKind::Public;
  // Zero: no idle limit.
  SteadyDuration idle_timeout{};
  std::optional<std::chrono::milliseconds> header_read_timeout;
  std::optional<SteadyDuration> write_timeout;
  // The HTTP/2 graceful shutdown's own waits: one second and two, of the worker's.
  std::chrono::milliseconds shutdown_ping_wait{};
  std::chrono::milliseconds linger_time{};
  // How long a retiring worker lets an idle HTTP/1.1 connection wait for a next request (one second of
  // the worker's): a keep-alive client sends it right after an answer, and then gets it answered.
  std::chrono::milliseconds shutdown_idle_grace{};
  // Of the facts of parked connections: their list's enrolment in the runtime's retirement.
  std::shared_ptr<Retirement::Enrolment> parked_retirement;
};

ConnectionFacts facts_of(std::shared_ptr<WorkerRuntime> runtime, const RouteTable& table,
                         std::uint16_t listen_port, bool tls, ListenerKind kind) {
  ConnectionFacts facts;
  const Tuning& tuning = table.snapshot().tuning;
  const TuningSecond& second = runtime->tuning_second();
  facts.generation = table.snapshot().generation;
  facts.idle_timeout = second.timeout(tuning.idle_timeout_seconds).value_or(SteadyDuration::zero());
  if (const auto read_timeout = second.timeout(effective_read_timeout(tuning, kind, listen_port)))
    facts.header_read_timeout = std::chrono::floor<std::chrono::milliseconds>(*read_timeout);
  facts.write_timeout = second.timeout(effective_write_timeout(tuning, kind, listen_port));
  facts.shutdown_ping_wait = second.of<std::chrono::milliseconds>(1);
  facts.linger_time = second.of<std::chrono::milliseconds>(2);
  facts.shutdown_idle_grace = second.of<std::chrono::milliseconds>(1);
  facts.runtime = std::move(runtime);
  facts.listen_port = listen_port;
  facts.tls = tls;
  facts.kind = kind;
  return facts;
}

ConnectionFacts facts_of(std::shared_ptr<WorkerRuntime> runtime, std::uint16_t listen_port, bool tls,
                         ListenerKind kind) {
  const std::shared_ptr<const RouteTable> table = runtime->routes();
  return facts_of(std::move(runtime), *table, listen_port, tls, kind);
}

// A connection between two requests, handed back by the HTTP server: the stream and the instant from
// which its idle time counts.
struct IdleConnection {
  http::AnyStream stream;
  SteadyTime idle_since;
};

http::ServerSettings settings_of(const ConnectionFacts& facts) {
  http::ServerSettings settings;
  settings.header_read_timeout = facts.header_read_timeout;
  // The HTTP/2 side advertises 200 concurrent streams, 1 MiB stream and connection windows, 16 KiB frames
  // and header lists (the defaults of Http2Settings). Its graceful shutdown waits a second for the PING's
  // answer and lingers two, in the worker's seconds.
  settings.http2 = http::Http2Settings{};
  settings.http2.shutdown_ping_wait = facts.shutdown_ping_wait;
  settings.http2.linger_time = facts.linger_time;
  settings.shutdown_idle_grace = facts.shutdown_idle_grace;
  return settings;
}

ConnectionContext context_of(const ConnectionFacts& facts, const SocketAddress& peer,
                             std::shared_ptr<ConnectionWatch> watch) {
  ConnectionContext context;
  context.write_timeout = facts.write_timeout;
  context.peer = peer;
  context.runtime = facts.runtime;
  context.watch = std::move(watch);
  context.listen_port = facts.listen_port;
  context.tls = facts.tls;
  context.kind = facts.kind;
  return context;
}

// Serves the connection, with its watcher beside it on `timer`, until it ends or (when `hand_back`) goes
// idle. `resumed_with` holds the bytes read from a connection handed back before.
boost::asio::awaitable<std::expected<std::optional<IdleConnection>, http::HttpError>> serve_until_idle(
    http::AnyStream stream, const ConnectionFacts& facts, const SocketAddress& peer,
    boost::asio::steady_timer& timer, bool hand_back, std::string_view resumed_with) {
  const http::ServerSettings settings = settings_of(facts);
  auto watch = ConnectionWatch::create();
  const ConnectionContext context = context_of(facts, peer, watch);

  auto shutdown = std::make_shared<http::GracefulShutdown>();
  // A retiring worker tells the connection to finish, for as long as this serving runs.
  const Retirement::Enrolment retiring =
      facts.runtime->retirement().enrol([told = shutdown.get()] { told->begin(); });
  // Served within this frame: the service may point at the context.
  http::Service service = proxy_service_for(context);
  auto executor = co_await boost::asio::this_coro::executor;
  // Served to its end: no stream to hand back.
  auto serving = [](http::AnyStream stream, http::ServerSettings settings, http::Service service,
                    std::shared_ptr<http::GracefulShutdown> shutdown)
      -> boost::asio::awaitable<std::expected<std::optional<http::AnyStream>, http::HttpError>> {
    auto served =
        co_await http::serve_connection(std::move(stream), settings, std::move(service), std::move(shutdown));
    if (!served) co_return std::unexpected(std::move(served.error()));
    co_return std::optional<http::AnyStream>{};
  };
  // A response past its write deadline drops the connection: the serving runs as a task whose cancellation
  // this coroutine holds, and a cancellation of this coroutine is passed on to it.
  boost::asio::cancellation_signal drop;
  bool late = false;
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  auto forward = cancellation.slot();
  if (forward.is_connected())
    forward.assign([&drop](boost::asio::cancellation_type type) { drop.emit(type); });
  std::exception_ptr failure;
  std::expected<std::optional<http::AnyStream>, http::HttpError> served;
  {
    const ConnectionWatcher watcher(
        watch, facts.idle_timeout, timer,
        [&drop, &late] {
          late = true;
          drop.emit(boost::asio::cancellation_type::terminal);
        },
        [shutdown = shutdown.get()] { shutdown->begin(); });
    auto task = hand_back ? http::serve_connection_until_idle(std::move(stream), settings, std::move(service),
                                                              shutdown, resumed_with)
                          : serving(std::move(stream), settings, std::move(service), shutdown);
    std::tie(failure, served) = co_await boost::asio::co_spawn(
        executor, std::move(task),
        boost::asio::bind_cancellation_slot(drop.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  }
  if (forward.is_connected()) forward.clear();
  if (late) co_return std::unexpected(http::HttpError::timed_out(std::string(kWriteDeadlineExceeded)));
  if (failure && cancellation.cancelled() != boost::asio::cancellation_type::none)
    co_return std::unexpected(http::HttpError::closed("HTTP connection cancelled"));
  if (failure) std::rethrow_exception(failure);
  if (!served) co_return std::unexpected(std::move(served.error()));
  if (!*served) co_return std::optional<IdleConnection>{};
  // A request still counted in progress (its response handed on elsewhere) keeps its deadline watched: the
  // connection is then served on to its end without being handed back again.
  if (watch->in_flight() > 0) {
    std::string none;
    auto rest = co_await serve_until_idle(std::move(**served), facts, peer, timer, false, none);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
    co_return std::optional<IdleConnection>{};
  }
  co_return IdleConnection{std::move(**served), watch->last_activity()};
}

// How a parked connection's wait ended.
struct Wake {
  enum class Kind : std::uint8_t { Bytes, ReadFailed, IdleTimeout, Cancelled } kind;
  boost::system::error_code ec;
  std::size_t size = 0;
};

// Waits for a parked connection's next bytes (read into `buffer`), its idle deadline or the cancellation of
// the awaiting coroutine, with nothing of the connection's serving alive meanwhile: one read on the socket
// and one timer, whose handlers run on the executor of the awaiting coroutine. A read rather than a mere
// readiness wait: the socket's reactor takes it without a system call, and a request that fits in `buffer`
// is then read once.
template <class Token>
auto async_wait_parked(http::AnyStream& stream, boost::asio::steady_timer& timer,
                       boost::asio::mutable_buffer buffer, std::optional<SteadyTime> deadline,
                       Token&& token) {
  return boost::asio::async_initiate<Token, void(Wake)>(
      [&stream, &timer, buffer, deadline](auto handler) {
        auto& socket = stream.lowest_layer();
        using Handler = decltype(handler);
        struct State {
          explicit State(Handler h) : handler(std::move(h)) {}
          Handler handler;
          bool done = false;
          bool cancelled = false;
          void finish(Wake wake) {
            if (done) return;
            done = true;
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(wake);
          }
        };
        auto state = std::make_shared<State>(std::move(handler));
        auto executor = boost::asio::get_associated_executor(state->handler, socket.get_executor());
        auto slot = boost::asio::get_associated_cancellation_slot(state->handler);
        if (slot.is_connected()) {
          slot.assign([state = state.get(), &socket, &timer](boost::asio::cancellation_type) {
            state->cancelled = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
            timer.cancel();
          });
        }
        stream.async_read_some(buffer,
                               boost::asio::bind_executor(
                                   executor, [state, &timer](boost::system::error_code ec, std::size_t n) {
                                     if (state->done) return;
                                     timer.cancel();
                                     if (state->cancelled || ec == boost::asio::error::operation_aborted)
                                       state->finish(Wake{Wake::Kind::Cancelled, ec, 0});
                                     else if (ec)
                                       state->finish(Wake{Wake::Kind::ReadFailed, ec, 0});
                                     else
                                       state->finish(Wake{Wake::Kind::Bytes, ec, n});
                                   }));
        if (deadline) {
          timer.expires_at(*deadline);
          timer.async_wait(
              boost::asio::bind_executor(executor, [state, &socket](boost::system::error_code ec) {
                if (state->done || ec) return;
                boost::system::error_code ignored;
                socket.cancel(ignored);
                state->finish(Wake{Wake::Kind::IdleTimeout, {}, 0});
              }));
        }
      },
      token);
}

// Bytes of a parked connection's next request read at once on waking; most request heads fit.
constexpr std::size_t kParkedReadSize = 256;
// What a connection half-closed by its worker's retirement reads and drops at most before it closes.
constexpr std::size_t kLingerBytes = 1024 * 1024;

}  // namespace

namespace {

namespace intrusive = boost::intrusive;

class IdleConnections;
struct Period;

// A connection's place among the idle connections of its execution context, ordered by deadline: while it
// is parked, and while it is served without write deadlines to watch, when the list watches its idle time.
struct IdleEntry : intrusive::set_base_hook<intrusive::optimize_size<true>> {
  IdleEntry() = default;
  IdleEntry(const IdleEntry&) = delete;
  IdleEntry& operator=(const IdleEntry&) = delete;
  ~IdleEntry();

  IdleConnections* list = nullptr;
  SteadyTime deadline;
  // Parked: cancelled when the deadline passes.
  boost::asio::ip::tcp::socket::lowest_layer_type* socket = nullptr;
  // Served: the period whose idle time passes at the deadline. Set under the list's lock.
  Period* serving = nullptr;
  // Set under the list's lock when the deadline took the entry out.
  bool expired = false;

  [[nodiscard]] bool owner_retiring() const { return owner->retiring(); }

  // Parked: the runtime it serves, since when it waits, and what its worker's retirement grants it: the
  // grace for a next request, then the linger of its half-close.
  const WorkerRuntime* owner = nullptr;
  SteadyTime idle_since;
  SteadyDuration retire_grace{};
  SteadyDuration linger{};
  // Parked while its worker retires: its deadline ends the wait gently (`retire_due`, for its read's
  // handler to decide), not with a close.
  bool retiring = false;
  bool retire_due = false;
  // Half-closed by a retirement: what the client still sends is dropped until the deadline.
  bool half_closed = false;
};

// What a parked connection's read that brought bytes may do with them.
enum class Claim : std::uint8_t { Serve, Drain, Closed };

// For a served entry whose deadline has come at `now`: the instant its period's idle time passes instead,
// when that is still to come, or none when it has passed.
std::optional<SteadyTime> idle_due(const Period& period, SteadyTime now);
// The graceful shutdown of the period, begun when its idle time passed.
std::shared_ptr<http::GracefulShutdown> shutdown_of(const Period& period);

struct ByDeadline {
  bool operator()(const IdleEntry& a, const IdleEntry& b) const { return a.deadline < b.deadline; }
};

// The idle HTTP/1.1 connections of one execution context waiting for their next request, each with its
// idle deadline, under one timer armed for the earliest of them: a connection's wait is then one pending
// read, not a read and a timer of its own. Connections of several threads share it, under its lock; a
// deadline ends its connection's wait by cancelling the socket, whose own handler then sees it expired.
class IdleConnections final : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;

  explicit IdleConnections(boost::asio::execution_context& context) : service(context) {}
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  ~IdleConnections() override = default;

  // Watches `entry` of a parked connection (its deadline and socket set) from now until remove(), in place
  // of what it was watched for before, and starts its connection's wait with `start_wait` while the
  // deadline cannot yet pass: a wait started after it would go uncancelled. `executor` runs the timer when
  // there is none yet.
  template <class StartWait>
  void add(IdleEntry& entry, const boost::asio::any_io_executor& executor, StartWait&& start_wait) {
    std::lock_guard lock(mutex_);
    if (entry.is_linked()) entries_.erase(entries_.iterator_to(entry));
    entry.serving = nullptr;
    entry.expired = false;
    entry.retire_due = false;
    entry.half_closed = false;
    // Checked under the lock that retire() takes: a connection parks either before the retirement
    // reaches this list or after its beginning is visible here.
    entry.retiring = entry.owner != nullptr && entry.owner_retiring();
    if (entry.retiring) entry.deadline = std::min(entry.deadline, retire_deadline(entry));
    // Deadlines mostly come in order: a hint at the end makes the insertion constant time.
    entries_.insert(entries_.end(), entry);
    if (!timer_) timer_.emplace(executor);
    watch(entry.deadline);
    std::forward<StartWait>(start_wait)();
  }

  // A retirement of `owner` has begun: each of its parked connections waits at most its grace (counted
  // from its last answer) for a next request.
  void retire(const WorkerRuntime* owner) {
    std::lock_guard lock(mutex_);
    std::vector<IdleEntry*> parked;
    for (IdleEntry& entry : entries_)
      if (entry.owner == owner && entry.serving == nullptr && !entry.retiring && !entry.half_closed)
        parked.push_back(&entry);
    for (IdleEntry* entry : parked) {
      entries_.erase(entries_.iterator_to(*entry));
      entry->retiring = true;
      entry->deadline = std::min(entry->deadline, retire_deadline(*entry));
      entries_.insert(*entry);
    }
    if (!entries_.empty()) watch(entries_.begin()->deadline);
  }

  // For the read of a parked connection that brought bytes: serve them, drop them (half-closed), or end
  // (its idle deadline passed first). A connection to be served leaves the list.
  Claim claim(IdleEntry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.half_closed) return Claim::Drain;
    if (entry.is_linked()) {
      entries_.erase(entries_.iterator_to(entry));
      return Claim::Serve;
    }
    return entry.expired ? Claim::Closed : Claim::Serve;
  }

  // Whether a retirement's deadline cancelled the entry's read; asked once.
  bool take_retire_due(IdleEntry& entry) {
    std::lock_guard lock(mutex_);
    return std::exchange(entry.retire_due, false);
  }

  // The entry of a connection just half-closed by a retirement, watched until its linger ends.
  void linger(IdleEntry& entry, const boost::asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (entry.is_linked()) entries_.erase(entries_.iterator_to(entry));
    entry.half_closed = true;
    entry.expired = false;
    entry.deadline = TuningSecond::add(std::chrono::steady_clock::now(), entry.linger);
    entries_.insert(entry);
    if (!timer_) timer_.emplace(executor);
    watch(entry.deadline);
  }

  // The facts of a connection beginning now on the listener of `listen_port` and `kind`, with TLS or
  // without: one copy for all such connections of the runtime's current route generation there, for as
  // long as one of them lives.
  std::shared_ptr<const ConnectionFacts> facts_for(std::shared_ptr<WorkerRuntime> runtime,
                                                   std::uint16_t listen_port, ListenerKind kind, bool tls) {
    const std::shared_ptr<const RouteTable> table = runtime->routes();
    const std::uint64_t generation = table->snapshot().generation;
    if (auto found = find_facts(runtime, generation, listen_port, kind, tls)) return found;
    ConnectionFacts fresh = facts_of(runtime, *table, listen_port, tls, kind);
    // The runtime's retirement reaches its parked connections through this list, for as long as some
    // connection of these facts lives. Enrolled without the list's lock, which the retirement takes.
    fresh.parked_retirement = std::make_shared<Retirement::Enrolment>(
        runtime->retirement().enrol([this, owner = runtime.get()] { retire(owner); }));
    auto made = std::make_shared<const ConnectionFacts>(std::move(fresh));
    std::lock_guard lock(mutex_);
    facts_.push_back(made);
    return made;
  }

  std::shared_ptr<const ConnectionFacts> find_facts(const std::shared_ptr<WorkerRuntime>& runtime,
                                                    std::uint64_t generation, std::uint16_t listen_port,
                                                    ListenerKind kind, bool tls) {
    // Facts whose last connection ends meanwhile go once the lock is let go: their enrolment takes the
    // retirement's lock, under which a retirement takes this one.
    std::vector<std::shared_ptr<const ConnectionFacts>> seen;
    std::shared_ptr<const ConnectionFacts> found;
    std::lock_guard lock(mutex_);
    std::erase_if(facts_, [&](const std::weak_ptr<const ConnectionFacts>& entry) {
      auto facts = entry.lock();
      if (!facts) return true;
      if (!found && facts->runtime == runtime && facts->generation == generation &&
          facts->listen_port == listen_port && facts->kind == kind && facts->tls == tls)
        found = facts;
      seen.push_back(std::move(facts));
      return false;
    });
    return found;
  }

  // Watches the idle time of `serving`, the period now serving the connection of `entry` (its deadline
  // set), in place of what the entry was watched for before; false when its deadline has passed and taken
  // it out first.
  bool serve(IdleEntry& entry, Period* serving, const boost::asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (entry.is_linked()) {
      entries_.erase(entries_.iterator_to(entry));
    } else if (entry.expired) {
      return false;
    }
    entry.serving = serving;
    entries_.insert(entries_.end(), entry);
    if (!timer_) timer_.emplace(executor);
    watch(entry.deadline);
    return true;
  }

  // Stops watching `entry`; false when its deadline has passed and taken it out first.
  bool remove(IdleEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.is_linked()) return !entry.expired;
    entries_.erase(entries_.iterator_to(entry));
    // A timer left pending with nothing to watch would keep the execution context running.
    if (entries_.empty() && armed_for_) {
      timer_->cancel();
      armed_for_.reset();
    }
    return true;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    // The connections themselves go with the operations their context destroys.
    entries_.clear();
    armed_for_.reset();
    timer_.reset();
  }

  static SteadyTime retire_deadline(const IdleEntry& entry) {
    return std::max(std::chrono::steady_clock::now(),
                    TuningSecond::add(entry.idle_since, entry.retire_grace));
  }

  // Arms the timer for `at` unless it fires before; a connection without an idle limit never arms it.
  void watch(SteadyTime at) {
    if (at == SteadyTime::max()) return;
    if (!armed_for_ || at < *armed_for_) arm(at);
  }

  void arm(SteadyTime at) {
    // Re-arming cancels the wait in place: its handler then sees operation_aborted.
    timer_->expires_at(at);
    ++waits_;
    armed_for_ = at;
    timer_->async_wait([this](boost::system::error_code ec) { fired(ec); });
  }

  void fired(boost::system::error_code ec) {
    std::unique_lock lock(mutex_);
    --waits_;
    if (ec) return;
    if (waits_ == 0) armed_for_.reset();
    const SteadyTime now = std::chrono::steady_clock::now();
    // Begun once the lock is let go: a shutdown's callback is the server's.
    std::vector<std::shared_ptr<http::GracefulShutdown>> idle_served;
    while (!entries_.empty() && entries_.begin()->deadline <= now) {
      IdleEntry& entry = *entries_.begin();
      entries_.erase(entries_.begin());
      if (entry.serving != nullptr) {
        // The idle time of a served connection counts from its last request's end, and not while one is
        // in progress: checked again when it may have passed.
        if (const auto due = idle_due(*entry.serving, now)) {
          entry.deadline = *due;
          entries_.insert(entry);
          continue;
        }
        entry.expired = true;
        idle_served.push_back(shutdown_of(*entry.serving));
        continue;
      }
      boost::system::error_code ignored;
      if (entry.retiring && !entry.half_closed) {
        // Whether a request has come after all is for the read's handler to tell: a read that completed
        // may be queued there already.
        entry.retire_due = true;
        entry.socket->cancel(ignored);
        continue;
      }
      entry.expired = true;
      entry.socket->cancel(ignored);
    }
    if (!entries_.empty()) watch(entries_.begin()->deadline);
    lock.unlock();
    for (const auto& shutdown : idle_served)
      shutdown->begin();
  }

  std::mutex mutex_;
  intrusive::multiset<IdleEntry, intrusive::compare<ByDeadline>> entries_;
  std::optional<boost::asio::steady_timer> timer_;
  // The deadline of the latest wait on the timer, while one is pending.
  std::optional<SteadyTime> armed_for_;
  std::uint32_t waits_ = 0;
  std::vector<std::weak_ptr<const ConnectionFacts>> facts_;
};

IdleEntry::~IdleEntry() {
  if (list != nullptr) (void)list->remove(*this);
}

// An HTTP/1.1 connection of the accept loop. Between two requests it is all that remains of the connection:
// no coroutine, one pending read of its next bytes and a place in the idle list. A read rather than a
// readiness wait: the reactor starts a wait by registering the socket again, one more system call on every
// park, while the read takes bytes the serving would read anyway. A TLS connection's read goes through its
// session, which hands out what it holds decrypted already and else waits on the socket with its record
// buffers given back. The ticket comes first so that
// it is released last, after the permit and the socket.
struct Connection {
  TaskTracker::Ticket ticket;
  Permit held;
  std::shared_ptr<const ConnectionFacts> facts;
  SocketAddress peer;
  http::AnyStream stream;
  IdleEntry idle;
  // One graceful shutdown for every period of the connection, which its worker's retirement begins.
  std::shared_ptr<http::GracefulShutdown> shutdown = std::make_shared<http::GracefulShutdown>();
  Retirement::Enrolment retiring;
  // Bytes dropped after a retirement's half-close.
  std::size_t drained = 0;
  std::array<char, kParkedReadSize> next_bytes;
};

void spawn_serving(const boost::asio::any_io_executor& executor, std::unique_ptr<Connection> connection,
                   std::size_t resumed);

// Allocates exactly what is asked for. A parked read lives long, and the I/O context's per-thread recycling
// of operation memory would give it whichever larger block an operation of the serving freed last.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  explicit(false) ExactAllocator(const ExactAllocator<U>& /*other*/) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) = default;
};

// Starts the read of a parked connection's next bytes, whose completion `resume` takes the connection
// with it. A plain connection's stream is a TCP socket itself, read here without the stream's type
// erasure; a TLS one is read through its session.
template <class Handler>
void read_parked(Connection& connection, Handler resume) {
  const auto buffer = boost::asio::buffer(connection.next_bytes);
  if (connection.facts->tls) {
    connection.stream.async_read_some(buffer, std::move(resume));
  } else {
    static_cast<boost::asio::ip::tcp::socket&>(connection.stream.lowest_layer())
        .async_read_some(buffer, std::move(resume));
  }
}

struct HalfClosed;

// A parked connection's read: it wakes the connection with its bytes, or ends it.
struct Resume {
  using allocator_type = ExactAllocator<void>;
  [[nodiscard]] allocator_type get_allocator() const noexcept { return {}; }

  std::unique_ptr<Connection> connection;

  void operator()(boost::system::error_code ec, std::size_t size) {
    IdleConnections& list = *connection->idle.list;
    auto& socket = static_cast<boost::asio::ip::tcp::socket&>(connection->stream.lowest_layer());
    if (!ec && size > 0) {
      switch (list.claim(connection->idle)) {
        case Claim::Serve: {
          // Unless its idle deadline has passed meanwhile: the serving takes its place in the list over.
          auto executor = connection->stream.get_executor();
          spawn_serving(executor, std::move(connection), size);
          return;
        }
        case Claim::Drain:
          connection->drained += size;
          if (connection->drained < kLingerBytes) {
            read_next();
            return;
          }
          break;
        case Claim::Closed:
          break;
      }
    } else if (ec == boost::asio::error::operation_aborted && list.take_retire_due(connection->idle)) {
      // The worker retires and the connection has waited its grace. Bytes that have arrived are a request
      // on its way: it is read and answered, and the answer closes. Otherwise the connection is
      // half-closed and lingers, reading what the client still sends, so that a request that crossed the
      // close meets a clean end of stream rather than a reset and can be sent again elsewhere.
      boost::system::error_code failed;
      if (socket.available(failed) > 0 && !failed) {
        read_next();
        return;
      }
      if (connection->facts->tls) {
        // The session's close_notify goes first, then the socket's half-close.
        half_close_tls();
        return;
      }
      socket.shutdown(boost::asio::socket_base::shutdown_send, failed);
      if (!failed) {
        list.linger(connection->idle, connection->stream.get_executor());
        read_next();
        return;
      }
    }
    (void)list.remove(connection->idle);
    // The idle deadline, the client closing or a failed read: the connection ends here, at once.
    connection->stream.close();
  }

  void read_next() {
    Connection& held = *connection;
    read_parked(held, Resume{std::move(connection)});
  }

  void half_close_tls();
};

// The end of a retiring TLS connection's close_notify, sent while the connection lingers already (so that a
// client that reads nothing cannot hold it): the socket is half-closed and the connection reads on as a
// plain one does, or it ends here.
struct HalfClosed {
  using allocator_type = ExactAllocator<void>;
  [[nodiscard]] allocator_type get_allocator() const noexcept { return {}; }

  std::unique_ptr<Connection> connection;

  void operator()(boost::system::error_code ec) {
    auto& socket = static_cast<boost::asio::ip::tcp::socket&>(connection->stream.lowest_layer());
    boost::system::error_code failed;
    if (!ec) socket.shutdown(boost::asio::socket_base::shutdown_send, failed);
    if (!ec && !failed) {
      Resume{std::move(connection)}.read_next();
      return;
    }
    (void)connection->idle.list->remove(connection->idle);
    connection->stream.close();
  }
};

void Resume::half_close_tls() {
  Connection& held = *connection;
  held.idle.list->linger(held.idle, held.stream.get_executor());
  held.stream.async_shutdown_send(HalfClosed{std::move(connection)});
}

// Parks `connection` until its next bytes arrive or its idle deadline passes. Every parked connection is
// in its context's idle list, with or without an idle limit: a retirement of its worker finds it there.
void park(std::unique_ptr<Connection> connection, const boost::asio::any_io_executor& executor,
          SteadyTime idle_since) {
  auto& socket = static_cast<boost::asio::ip::tcp::socket&>(connection->stream.lowest_layer());
  const ConnectionFacts& facts = *connection->facts;
  IdleEntry& idle = connection->idle;
  idle.deadline = facts.idle_timeout == SteadyDuration::zero()
                      ? SteadyTime::max()
                      : TuningSecond::add(idle_since, facts.idle_timeout);
  idle.socket = &socket;
  idle.owner = facts.runtime.get();
  idle.idle_since = idle_since;
  idle.retire_grace = facts.shutdown_idle_grace;
  idle.linger = facts.linger_time;
  idle.list->add(idle, executor, [&] {
    Connection& held = *connection;
    read_parked(held, Resume{std::move(connection)});
  });
}

// What one period of serving of a Connection holds, from its start or its waking to its end or its next
// park: the serving runs as a task of its own whose completion takes the period and the connection. With
// write deadlines to watch, a watcher on the period's timer watches them and the idle time; without, the
// connection's place in the idle list watches the idle time, and the period has no timer. The watcher goes
// first, as it uses the timer and the drop.
struct Period {
  explicit Period(boost::asio::any_io_executor on) : executor(std::move(on)) {}
  Period(const Period&) = delete;
  Period& operator=(const Period&) = delete;
  ~Period() = default;

  boost::asio::any_io_executor executor;
  ConnectionContext context;
  // The connection's own.
  std::shared_ptr<http::GracefulShutdown> shutdown;
  SteadyDuration idle_timeout{};
  std::optional<boost::asio::steady_timer> timer;
  // A response past its write deadline drops the connection: the serving task's cancellation.
  boost::asio::cancellation_signal drop;
  bool late = false;
  std::optional<ConnectionWatcher> watcher;
};

std::optional<SteadyTime> idle_due(const Period& period, SteadyTime now) {
  const ConnectionWatch& watch = *period.context.watch;
  if (watch.in_flight() > 0) return TuningSecond::add(now, period.idle_timeout);
  const SteadyTime due = TuningSecond::add(watch.last_activity(), period.idle_timeout);
  if (due > now) return due;
  return std::nullopt;
}

std::shared_ptr<http::GracefulShutdown> shutdown_of(const Period& period) {
  return period.shutdown;
}

// Serves a connection whose request is still counted in progress after its serving went idle (its response
// handed on elsewhere) on to its end, without handing it back again.
boost::asio::awaitable<void> serve_to_end(std::unique_ptr<Connection> connection) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::string none;
  (void)co_await serve_until_idle(std::move(connection->stream), *connection->facts, connection->peer, timer,
                                  false, none);
}

// The end of one period of serving: the connection parks, or ends here. The connection goes first: it
// takes its place out of the idle list, which may point at the period.
struct PeriodServed {
  std::unique_ptr<Period> period;
  std::unique_ptr<Connection> connection;

  void operator()(std::exception_ptr failure,
                  std::expected<std::optional<http::AnyStream>, http::HttpError> served) {
    period->watcher.reset();
    // Late, failed, or served to its end: the connection ends with this record.
    if (period->late || failure || !served || !*served) return;
    connection->stream = std::move(**served);
    if (period->context.watch->in_flight() > 0) {
      (void)connection->idle.list->remove(connection->idle);
      connection->idle.serving = nullptr;
      boost::asio::co_spawn(period->executor, serve_to_end(std::move(connection)), [](std::exception_ptr) {});
      return;
    }
    park(std::move(connection), period->executor, period->context.watch->last_activity());
  }
};

void spawn_serving(const boost::asio::any_io_executor& executor, std::unique_ptr<Connection> connection,
                   std::size_t resumed) {
  const ConnectionFacts& facts = *connection->facts;
  const bool watch_writes = facts.write_timeout.has_value();
  IdleEntry& idle = connection->idle;
  // A connection woken with its next bytes just as its idle deadline passed ends here.
  if (watch_writes && resumed > 0 && !idle.list->remove(idle)) {
    connection->stream.close();
    return;
  }
  auto period = std::make_unique<Period>(executor);
  Period& held = *period;
  held.shutdown = connection->shutdown;
  held.context = context_of(facts, connection->peer, ConnectionWatch::create());
  held.idle_timeout = facts.idle_timeout;
  if (watch_writes) {
    held.timer.emplace(executor);
    held.watcher.emplace(
        held.context.watch, facts.idle_timeout, *held.timer,
        [&held] {
          held.late = true;
          held.drop.emit(boost::asio::cancellation_type::terminal);
        },
        [shutdown = held.shutdown.get()] { shutdown->begin(); });
  } else if (facts.idle_timeout > SteadyDuration::zero()) {
    idle.deadline = TuningSecond::add(held.context.watch->last_activity(), facts.idle_timeout);
    if (!idle.list->serve(idle, &held, executor)) {
      connection->stream.close();
      return;
    }
  }
  // The service and the bytes read on waking point into the period and the connection, which the
  // serving's completion holds until the serving is over.
  auto task = http::serve_connection_until_idle(std::move(connection->stream), settings_of(facts),
                                                proxy_service_for(held.context), held.shutdown,
                                                std::string_view(connection->next_bytes.data(), resumed));
  PeriodServed served{std::move(period), std::move(connection)};
  // An exception escaping the serving ends the connection with its completion.
  if (watch_writes) {
    boost::asio::co_spawn(executor, std::move(task),
                          boost::asio::bind_cancellation_slot(held.drop.slot(), std::move(served)));
  } else {
    boost::asio::co_spawn(executor, std::move(task), std::move(served));
  }
}

void set_outcome(std::expected<void, http::HttpError>* outcome, std::expected<void, http::HttpError> value) {
  if (outcome != nullptr) *outcome = std::move(value);
}

// Serves one connection to its end for a caller that awaits its outcome (a connection of the accept loop
// parks as a Connection record instead). Between two HTTP/1.1 requests only this frame, the connection's
// timer and one read of its next bytes remain: the serving itself is handed back and started again when
// they arrive.
boost::asio::awaitable<void> serve_loop(http::AnyStream stream, ConnectionFacts facts, SocketAddress peer,
                                        std::expected<void, http::HttpError>* outcome) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::array<char, kParkedReadSize> next_bytes;
  std::size_t next_size = 0;
  for (;;) {
    // Bytes a TLS session has taken from the socket but not yet given out would never wake a parked wait:
    // such a connection is served to its end in one go.
    auto served = co_await serve_until_idle(std::move(stream), facts, peer, timer, !facts.tls,
                                            std::string_view(next_bytes.data(), next_size));
    if (!served) {
      set_outcome(outcome, std::unexpected(std::move(served.error())));
      co_return;
    }
    if (!*served) co_return;
    stream = std::move((*served)->stream);
    std::optional<SteadyTime> deadline;
    if (facts.idle_timeout > SteadyDuration::zero())
      deadline = TuningSecond::add((*served)->idle_since, facts.idle_timeout);
    const Wake wake = co_await async_wait_parked(stream, timer, boost::asio::buffer(next_bytes), deadline,
                                                 boost::asio::use_awaitable);
    if (wake.kind == Wake::Kind::Bytes) {
      next_size = wake.size;
      continue;
    }
    stream.close();
    switch (wake.kind) {
      case Wake::Kind::ReadFailed:
        // The client closing an idle connection is its normal end.
        if (wake.ec != boost::asio::error::eof)
          set_outcome(outcome,
                      std::unexpected(http::HttpError::io(fmt::format("read: {}", wake.ec.message()))));
        co_return;
      case Wake::Kind::Cancelled:
        set_outcome(outcome, std::unexpected(http::HttpError::closed("HTTP connection cancelled")));
        co_return;
      case Wake::Kind::IdleTimeout:
      case Wake::Kind::Bytes:
        // As an idle connection's graceful shutdown: closed at once, nothing more to say.
        co_return;
    }
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, http::HttpError>> serve_http_connection_on_strand(
    http::AnyStream stream, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
    std::uint16_t listen_port, bool tls, ListenerKind kind) {
  std::expected<void, http::HttpError> outcome;
  co_await serve_loop(std::move(stream), facts_of(std::move(runtime), listen_port, tls, kind), peer,
                      &outcome);
  co_return outcome;
}

void start_http_connection(const boost::asio::any_io_executor& executor, http::AnyStream stream,
                           SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
                           std::uint16_t listen_port, ListenerKind kind, bool tls, Permit held) {
  auto connection = std::make_unique<Connection>();
  connection->ticket = runtime->tasks().ticket();
  connection->held = std::move(held);
  auto& idle = boost::asio::use_service<IdleConnections>(
      boost::asio::query(executor, boost::asio::execution::context));
  connection->facts = idle.facts_for(std::move(runtime), listen_port, kind, tls);
  connection->peer = peer;
  connection->stream = std::move(stream);
  connection->idle.list = &idle;
  // Told once, whichever period serves the connection then; a parked one learns it from the idle list.
  connection->retiring =
      connection->facts->runtime->retirement().enrol([told = connection->shutdown.get()] { told->begin(); });
  spawn_serving(executor, std::move(connection), 0);
}

boost::asio::awaitable<std::expected<void, http::HttpError>> serve_http_connection(
    http::AnyStream stream, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
    std::uint16_t listen_port, bool tls, ListenerKind kind) {
  // Everything of one connection runs one handler at a time: the server, its watcher, the requests and
  // their races share cancellation state, which must never be touched from two threads at once. The
  // intake already gives each connection such an executor; a caller that does not gets a strand here.
  auto executor = co_await boost::asio::this_coro::executor;
  auto serving =
      serve_http_connection_on_strand(std::move(stream), peer, std::move(runtime), listen_port, tls, kind);
  if (http::is_serial(executor)) co_return co_await std::move(serving);
  co_return co_await boost::asio::co_spawn(http::serial_executor(executor), std::move(serving),
                                           boost::asio::use_awaitable);
}

}  // namespace tolvane::proxy
