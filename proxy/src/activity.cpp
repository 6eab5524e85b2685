/*
 * Decides when a connection has been idle too long or an answer has missed its write deadline.
 * begin_request counts a request in on the shared ConnectionWatch, arm_write_deadline can give it
 * an instant to end by, and releasing the RequestActivity takes both back. Arming and releasing
 * announce a change, which makes a watcher look again: the coroutine watch_connection, or
 * ConnectionWatcher with its timer and callbacks. Both look at request deadlines while a request
 * is in progress and at the idle limit only while none is. The file also picks the timeouts and
 * puts a deadline on the reading of an HTTP body.
 */
#include "activity.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "notification.hpp"

namespace tolvane::proxy {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::uint64_t kDefaultTlsTimeoutSeconds = 60;
constexpr std::uint16_t kHttpsPort = 443;
// Errors arrive as values in the result, so a cancelled wait ends normally instead of throwing out
// of the watch loop.
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace

// A configured value wins, zero included. Without one, a public listener on port 443 gets 60
// seconds, while port 8443 or any other kind of listener gets no timeout.
std::optional<std::uint64_t> effective_timeout(std::optional<std::uint64_t> configured_seconds,
                                               ListenerKind kind, std::uint16_t listen_port) {
  if (configured_seconds) return configured_seconds;
  if (kind == ListenerKind::Public && listen_port == kHttpsPort) return kDefaultTlsTimeoutSeconds;
  return std::nullopt;
}

std::optional<std::uint64_t> effective_read_timeout(const Tuning& tuning, ListenerKind kind,
                                                    std::uint16_t listen_port) {
  return effective_timeout(tuning.read_timeout_seconds, kind, listen_port);
}

std::optional<std::uint64_t> effective_write_timeout(const Tuning& tuning, ListenerKind kind,
                                                     std::uint16_t listen_port) {
  return effective_timeout(tuning.write_timeout_seconds, kind, listen_port);
}

// ---- ConnectionWatch ----

ConnectionWatch::ConnectionWatch(Private)
    : last_activity_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

ConnectionWatch::~ConnectionWatch() = default;

std::shared_ptr<ConnectionWatch> ConnectionWatch::create() {
  return std::make_shared<ConnectionWatch>(Private{});
}

// Scans the deadlines of all requests in progress; empty when none of them has one armed, even if
// requests are running.
std::optional<SteadyTime> ConnectionWatch::earliest_deadline() const {
  std::lock_guard lock(deadlines_mutex_);
  std::optional<SteadyTime> earliest;
  for (const auto& [id, at] : deadlines_) {
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

SteadyTime ConnectionWatch::last_activity() const {
  return SteadyTime(SteadyTime::duration(last_activity_.load(std::memory_order_acquire)));
}

void ConnectionWatch::set_observer(Observer* observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = observer;
}

// Created on first demand and then kept for the life of the watch, which is why release() and
// arm_write_deadline() may use the raw pointer after giving up the lock.
std::shared_ptr<detail::Notification> ConnectionWatch::notification() {
  std::lock_guard lock(deadlines_mutex_);
  if (!changed_) changed_ = std::make_shared<detail::Notification>();
  return changed_;
}

// Call it without deadlines_mutex_ held: the observer may evaluate right here, and
// earliest_deadline() takes that lock. The observer runs under observer_mutex_, so
// set_observer(nullptr) on another thread waits for a call in progress, and none starts after it.
void ConnectionWatch::changed(detail::Notification* notification) {
  if (notification != nullptr) notification->notify_all();
  std::lock_guard lock(observer_mutex_);
  if (observer_ != nullptr) observer_->watch_changed();
}

// ---- RequestActivity ----

RequestActivity::RequestActivity(RequestActivity&& other) noexcept
    : watch_(std::move(other.watch_)), id_(other.id_) {}

RequestActivity& RequestActivity::operator=(RequestActivity&& other) noexcept {
  if (this != &other) {
    // The request held so far ends first; otherwise its count would never come down and the
    // connection could not become idle.
    release();
    watch_ = std::move(other.watch_);
    id_ = other.id_;
  }
  return *this;
}

RequestActivity::~RequestActivity() {
  release();
}

void RequestActivity::release() noexcept {
  if (!watch_) return;
  // Emptying the member first makes a second release do nothing, and the local pointer keeps the
  // watch alive until the change has been announced.
  auto watch = std::move(watch_);
  detail::Notification* notification = nullptr;
  {
    std::lock_guard lock(watch->deadlines_mutex_);
    watch->deadlines_.erase(id_);
    // fetch_sub returns the count before the decrement, so 1 means that the last request has just
    // ended. With two in progress the first to end sees 2 and leaves the idle clock alone.
    if (watch->in_flight_.fetch_sub(1) == 1)
      watch->last_activity_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                  std::memory_order_release);
    notification = watch->changed_.get();
  }
  watch->changed(notification);
}

// Announces no change: an idle timer already set may fire during the request, and the watcher then
// finds the count above zero and closes nothing.
RequestActivity begin_request(const std::shared_ptr<ConnectionWatch>& watch) {
  const std::uint64_t id = watch->next_id_.fetch_add(1);
  watch->in_flight_.fetch_add(1);
  return RequestActivity(watch, id);
}

// Without a timeout, or with a zero one, no deadline is set. Arming again replaces the request's
// earlier deadline, so each request has at most one.
void arm_write_deadline(const RequestActivity& activity, std::optional<SteadyDuration> write_timeout) {
  if (!activity.watch_ || !write_timeout || *write_timeout <= SteadyDuration::zero()) return;
  const auto& watch = activity.watch_;
  const SteadyTime at = TuningSecond::add(std::chrono::steady_clock::now(), *write_timeout);
  detail::Notification* notification = nullptr;
  {
    std::lock_guard lock(watch->deadlines_mutex_);
    watch->deadlines_.insert_or_assign(activity.id_, at);
    notification = watch->changed_.get();
  }
  watch->changed(notification);
}

// ---- the watcher ----

namespace {

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Whether a handler dispatched through `executor` from here would run at once, for the executors the
// connections run on; for any other it is dispatched.
bool runs_here(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = executor.target<Plain>()) return plain->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<Plain>>()) return strand->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return strand->running_in_this_thread();
  return false;
}

}  // namespace

// Returns true when a write deadline has passed, false when the idle limit has passed or the watch
// was cancelled.
asio::awaitable<bool> watch_connection(std::shared_ptr<ConnectionWatch> watch, SteadyDuration idle_timeout) {
  const bool idle_limit = idle_timeout > SteadyDuration::zero();
  // A cancelled watch reports it through its cancellation state instead of an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto changed = watch->notification();
  for (;;) {
    // Taken before the state is read, so that a change made between the reading and the wait is
    // not lost.
    const auto ticket = changed->ticket();
    std::optional<SteadyTime> next;
    if (watch->in_flight_.load() > 0) {
      next = watch->earliest_deadline();
    } else if (idle_limit) {
      next = TuningSecond::add(watch->last_activity(), idle_timeout);
    }

    if (!next) {
      // Time alone can end nothing here: either requests run without a deadline, or there is no
      // idle limit. Only a change matters.
      co_await changed->async_wait(ticket, kTupleAwaitable);
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
      continue;
    }

    timer.expires_at(*next);
    const auto woke =
        co_await (changed->async_wait(ticket, kTupleAwaitable) || timer.async_wait(kTupleAwaitable));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    if (woke.index() == 0) continue;

    // The state is read again because it may have moved on without a wake-up. With a 180 second
    // limit and activity at 100, the timer fires at 280; a request begun at 270 makes the count 1,
    // and the loop goes on.
    const SteadyTime now = std::chrono::steady_clock::now();
    if (watch->in_flight_.load() > 0) {
      const auto earliest = watch->earliest_deadline();
      if (earliest && *earliest <= now) co_return true;
    } else if (idle_limit && TuningSecond::add(watch->last_activity(), idle_timeout) <= now) {
      co_return false;
    }
  }
}

// ---- the watcher driven by callbacks ----

// The timer is moved earlier only when the instant it must wake at comes before the one it is set to; a
// later instant (the idle deadline moving on with each request) is taken up when it fires.
class ConnectionWatcher::State final : public std::enable_shared_from_this<ConnectionWatcher::State>,
                                       public ConnectionWatch::Observer {
 public:
  State(std::shared_ptr<ConnectionWatch> watch, SteadyDuration idle_timeout, asio::steady_timer& timer,
        std::function<void()> on_late, std::function<void()> on_idle)
      : watch_(std::move(watch)),
        idle_timeout_(idle_timeout),
        timer_(timer),
        on_late_(std::move(on_late)),
        on_idle_(std::move(on_idle)) {}

  // Observing starts before the first evaluation, so no change can fall between the two.
  void start() {
    watch_->set_observer(this);
    evaluate();
  }

  void stop() {
    if (done_) return;
    done_ = true;
    // Must come before the state goes away, as the watch holds only a raw pointer to it.
    watch_->set_observer(nullptr);
    if (armed_at_) timer_.cancel();
  }

  // Called while the watch holds this state, so it is alive here; a change made on another thread is
  // taken up on the timer's executor, where the state may be gone by then.
  void watch_changed() override {
    const auto& executor = timer_.get_executor();
    if (runs_here(executor)) {
      evaluate();
      return;
    }
    asio::dispatch(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->evaluate();
    });
  }

 private:
  std::optional<SteadyTime> wanted() const {
    if (watch_->in_flight() > 0) return watch_->earliest_deadline();
    if (idle_timeout_ > SteadyDuration::zero())
      return TuningSecond::add(watch_->last_activity(), idle_timeout_);
    return std::nullopt;
  }

  // Armed for 280 and now wanting 300, it leaves the timer; at 280 nothing is due and fired()
  // comes back here to arm 300. It must not call stop(), since watch_changed() runs it with the
  // observer lock held.
  void evaluate() {
    if (done_) return;
    const auto next = wanted();
    if (next && (!armed_at_ || *next < *armed_at_)) arm(*next);
  }

  void arm(SteadyTime at) {
    armed_at_ = at;
    timer_.expires_at(at);
    // Moving the expiry cancels the earlier wait, but a handler already queued still arrives
    // without an error; its older generation number tells it apart.
    timer_.async_wait([weak = weak_from_this(), generation = ++generation_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->done_ || generation != self->generation_) return;
      self->armed_at_.reset();
      self->fired();
    });
  }

  void fired() {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (watch_->in_flight() > 0) {
      const auto earliest = watch_->earliest_deadline();
      if (earliest && *earliest <= now) {
        // Stopping first means at most one callback is ever made, and lets that callback destroy
        // the watcher: the timer handler's own reference keeps this state alive until it returns.
        stop();
        if (on_late_) on_late_();
        return;
      }
    } else if (idle_timeout_ > SteadyDuration::zero() &&
               TuningSecond::add(watch_->last_activity(), idle_timeout_) <= now) {
      stop();
      if (on_idle_) on_idle_();
      return;
    }
    evaluate();
  }

  std::shared_ptr<ConnectionWatch> watch_;
  SteadyDuration idle_timeout_;
  asio::steady_timer& timer_;
  std::function<void()> on_late_;
  std::function<void()> on_idle_;
  std::optional<SteadyTime> armed_at_;
  std::uint64_t generation_ = 0;
  bool done_ = false;
};

ConnectionWatcher::ConnectionWatcher(std::shared_ptr<ConnectionWatch> watch, SteadyDuration idle_timeout,
                                     asio::steady_timer& timer, std::function<void()> on_late,
                                     std::function<void()> on_idle)
    : state_(std::make_shared<State>(std::move(watch), idle_timeout, timer, std::move(on_late),
                                     std::move(on_idle))) {
  // Not done in the State constructor, where weak_from_this() would still be empty and the timer
  // handler could never reach the state.
  state_->start();
}

ConnectionWatcher::~ConnectionWatcher() {
  state_->stop();
}

// ---- with_deadline ----

namespace {

constexpr std::string_view kBodyDeadlineExceeded = "HTTP body deadline exceeded";

// The deadline is one instant for the whole body, not a limit per frame: with it 30 seconds away,
// a read begun after 25 waits at most 5.
class DeadlineBody final : public http::Body {
 public:
  DeadlineBody(http::BodyPtr inner, SteadyTime deadline) : inner_(std::move(inner)), deadline_(deadline) {}

  asio::awaitable<http::FrameResult> next_frame() override {
    if (std::chrono::steady_clock::now() >= deadline_) co_return exceeded();
    // A body held in memory answers at once: no timer to arm, no read to race.
    if (inner_->is_buffered()) co_return co_await inner_->next_frame();
    // Armed at the deadline while the inner body waits, so a stalled read is woken then. The timer lives
    // only for this read: a body may outlive the execution context it was last read on.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
    // The first to finish cancels the other and waits for it to end, so no read of the inner body
    // is still running when this returns.
    auto outcome = co_await (inner_->next_frame() || timer.async_wait(kTupleAwaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return exceeded();
  }

  bool is_end_stream() const override { return inner_->is_end_stream(); }
  std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }
  bool is_buffered() const override { return inner_->is_buffered(); }
  void limit_next_frame(std::size_t bytes) override { inner_->limit_next_frame(bytes); }

 private:
  static http::FrameResult exceeded() {
    return std::unexpected(http::HttpError::timed_out(std::string(kBodyDeadlineExceeded)));
  }

  http::BodyPtr inner_;
  SteadyTime deadline_;
};

}  // namespace

// A null body or a missing deadline comes back unwrapped.
http::BodyPtr with_deadline(http::BodyPtr body, std::optional<SteadyTime> deadline) {
  if (!deadline || !body) return body;
  return std::make_unique<DeadlineBody>(std::move(body), *deadline);
}

}  // namespace tolvane::proxy
