#pragma once
// The timing of HTTP connections: the effective read and write timeouts, the requests in progress on one
// connection with their write deadlines, the watcher that ends a connection whose response is late or that
// has been idle too long, and the body wrapper that bounds the reading or streaming of a body.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <tolvane/http/body.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/socket_address.hpp>
#include <tolvane/proxy/tuning.hpp>

#include "tuning_second.hpp"

namespace tolvane::proxy {

class WorkerRuntime;
class RequestActivity;

namespace detail {
class Notification;
}  // namespace detail

// The configured timeout when set; otherwise 60 seconds on the public listener of port 443; otherwise
// none. A result of 0 acts as none wherever a timeout is applied (see `TuningSecond::deadline_after`).
[[nodiscard]] std::optional<std::uint64_t> effective_timeout(std::optional<std::uint64_t> configured_seconds,
                                                             ListenerKind kind, std::uint16_t listen_port);
[[nodiscard]] std::optional<std::uint64_t> effective_read_timeout(const Tuning& tuning, ListenerKind kind,
                                                                  std::uint16_t listen_port);
[[nodiscard]] std::optional<std::uint64_t> effective_write_timeout(const Tuning& tuning, ListenerKind kind,
                                                                   std::uint16_t listen_port);

// The requests in progress on one connection. Shared by the connection and all its requests.
class ConnectionWatch {
 public:
  // Told of every change of the requests' deadlines or of the activity, on the thread that made it, while
  // the watch holds it: `set_observer` waits for a call in progress, so that after it the observer it
  // replaced is free to go.
  class Observer {
   public:
    virtual void watch_changed() = 0;

   protected:
    Observer() = default;
    Observer(const Observer&) = default;
    Observer& operator=(const Observer&) = default;
    ~Observer() = default;
  };

  // No request in progress; idle since now.
  [[nodiscard]] static std::shared_ptr<ConnectionWatch> create();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  ~ConnectionWatch();

  [[nodiscard]] std::uint64_t in_flight() const { return in_flight_.load(); }
  // The earliest armed write deadline, if any.
  [[nodiscard]] std::optional<SteadyTime> earliest_deadline() const;
  [[nodiscard]] SteadyTime last_activity() const;
  // Replaces the observer; none to stop.
  void set_observer(Observer* observer);

 private:
  struct Private {};

 public:
  explicit ConnectionWatch(Private);

 private:
  friend class RequestActivity;
  friend RequestActivity begin_request(const std::shared_ptr<ConnectionWatch>& watch);
  friend void arm_write_deadline(const RequestActivity& activity,
                                 std::optional<SteadyDuration> write_timeout);
  friend boost::asio::awaitable<bool> watch_connection(std::shared_ptr<ConnectionWatch> watch,
                                                       SteadyDuration idle_timeout);

  // Guards the deadlines and the notification: a change is made and the notification to send for it read
  // in one go, so that a waiter that makes the notification after the change sees the change itself.
  mutable std::mutex deadlines_mutex_;
  std::map<std::uint64_t, SteadyTime> deadlines_;
  // Made by the first coroutine that waits for changes; most connections never have one.
  std::shared_ptr<detail::Notification> changed_;
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<SteadyTime::rep> last_activity_;
  std::mutex observer_mutex_;
  Observer* observer_ = nullptr;

  [[nodiscard]] std::shared_ptr<detail::Notification> notification();
  void changed(detail::Notification* notification);
};

// One request in progress on a connection; destroying it ends the request's activity.
class RequestActivity {
 public:
  RequestActivity(RequestActivity&& other) noexcept;
  RequestActivity& operator=(RequestActivity&& other) noexcept;
  RequestActivity(const RequestActivity&) = delete;
  RequestActivity& operator=(const RequestActivity&) = delete;
  ~RequestActivity();

  [[nodiscard]] std::uint64_t id() const { return id_; }

 private:
  friend RequestActivity begin_request(const std::shared_ptr<ConnectionWatch>& watch);
  friend void arm_write_deadline(const RequestActivity& activity,
                                 std::optional<SteadyDuration> write_timeout);
  RequestActivity(std::shared_ptr<ConnectionWatch> watch, std::uint64_t id)
      : watch_(std::move(watch)), id_(id) {}
  void release() noexcept;

  std::shared_ptr<ConnectionWatch> watch_;
  std::uint64_t id_ = 0;
};

// What the connection server gives every request of one connection.
struct ConnectionContext {
  std::optional<SteadyDuration> write_timeout;
  SocketAddress peer;
  std::shared_ptr<WorkerRuntime> runtime;
  std::shared_ptr<ConnectionWatch> watch;
  std::uint16_t listen_port = 0;
  bool tls = false;
  ListenerKind kind = ListenerKind::Public;
};

// Counts a new request in progress; arms no deadline.
[[nodiscard]] RequestActivity begin_request(const std::shared_ptr<ConnectionWatch>& watch);
// Sets the request's write deadline to now + `write_timeout`; none and 0 arm nothing.
void arm_write_deadline(const RequestActivity& activity, std::optional<SteadyDuration> write_timeout);

// Runs until a write deadline of a request in progress has passed (true) or, with no request in progress,
// the connection has been idle for `idle_timeout` (false; 0 disables the idle limit). A cancelled watch
// ends at once with false.
[[nodiscard]] boost::asio::awaitable<bool> watch_connection(std::shared_ptr<ConnectionWatch> watch,
                                                            SteadyDuration idle_timeout);

// The watch of watch_connection driven by callbacks on `timer` instead of a coroutine, on the timer's
// executor: `on_late` is called when a write deadline of a request in progress has passed, `on_idle` when
// the connection has been idle for `idle_timeout` (0: never). After either the watch is over; it
// ends at the latest with the watcher, which must be destroyed on the timer's executor.
class ConnectionWatcher {
 public:
  ConnectionWatcher(std::shared_ptr<ConnectionWatch> watch, SteadyDuration idle_timeout,
                    boost::asio::steady_timer& timer, std::function<void()> on_late,
                    std::function<void()> on_idle);
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;
  ~ConnectionWatcher();

  class State;

 private:
  std::shared_ptr<State> state_;
};

// Bounds the reading of `body` by `deadline`: past it, the next frame is the error "HTTP body deadline
// exceeded" (kind timed_out), also while the inner body is still waiting. Without a deadline the body is
// returned as it is.
[[nodiscard]] http::BodyPtr with_deadline(http::BodyPtr body, std::optional<SteadyTime> deadline);

}  // namespace tolvane::proxy
