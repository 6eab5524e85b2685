#pragma once
// The state one proxy worker shares among all its tasks: the current route generation, the accounting of
// upstream uses and fences, the per-upstream HTTP clients, the two resource quotas, the task tracker and
// the error page.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <tolvane/http/client.hpp>
#include <tolvane/proxy/error.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/validate.hpp>

#include "tuning_second.hpp"

namespace tolvane::proxy {

namespace messages {
inline constexpr std::string_view kTooManyRequests = "too many requests in progress";
inline constexpr std::string_view kStaleGeneration = "stale route generation";
inline constexpr std::string_view kGenerationContentDiffers = "generation already has different content";
inline constexpr std::string_view kLimitsRequireReplacement = "worker resource limits require replacement";
}  // namespace messages

namespace detail {
struct SemaphoreState;
struct DrainState;
struct UseCount;
struct TaskTrackerState;
struct RetirementState;
}  // namespace detail

// Permits taken from a Semaphore; they go back when the permit is destroyed. An empty permit (the default)
// holds none and belongs to no semaphore until something is merged into it.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  [[nodiscard]] std::uint64_t count() const { return count_; }
  // Takes over the permits of `other`, which is left empty. Permits of two different semaphores cannot be
  // merged: then nothing changes and the result is false.
  [[nodiscard]] bool merge(Permit&& other);
  // Returns every permit held now.
  void release();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::uint64_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<detail::SemaphoreState> state_;
  std::uint64_t count_ = 0;
};

// A counting semaphore whose acquisitions never wait: too few free permits is a refusal, so a full quota
// sheds load instead of queueing it.
class Semaphore {
 public:
  // The most permits a semaphore holds (2^61 - 1); larger capacities are cut to it.
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  explicit Semaphore(std::uint64_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // `n` permits at once, or nothing when fewer are free. Zero permits always succeed (an empty permit).
  [[nodiscard]] std::optional<Permit> try_acquire(std::uint64_t n = 1);
  // As try_acquire, but only while at least `keep` permits stay free after it.
  [[nodiscard]] std::optional<Permit> try_acquire_leaving(std::uint64_t n, std::uint64_t keep);
  [[nodiscard]] std::uint64_t available() const;
  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::uint64_t capacity_;
};

// Runs coroutine tasks detached from their starter while keeping count of them, so that shutdown can wait
// until every one has ended. A task's outcome is discarded; an exception escaping it is dropped with it.
class TaskTracker {
 public:
  TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;
  ~TaskTracker();

  // One running task, counted for as long as the ticket exists. A task that waits with no coroutine of its
  // own and goes on later in one it starts itself (a connection between two requests) holds one meanwhile.
  // A default ticket counts nothing.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class TaskTracker;
    explicit Ticket(std::shared_ptr<detail::TaskTrackerState> state);
    void release() noexcept;

    std::shared_ptr<detail::TaskTrackerState> state_;
  };

  // Starts `task` on `executor`; it counts from now until its coroutine frame is gone (ended, or destroyed
  // with its execution context). A closed tracker with no task left drops `task` unstarted (false).
  bool spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  // Counts one more running task until the ticket is destroyed; a closed tracker with no task left gives
  // an empty ticket.
  [[nodiscard]] Ticket ticket();
  // From now on a task is counted only while another one still runs (a connection handing its work to a
  // task of its own); once none runs, nothing is tracked any more, so wait() ends for good and whoever
  // waited may tear the context down.
  void close();
  [[nodiscard]] bool closed() const;
  // Tasks running now.
  [[nodiscard]] std::size_t size() const;
  // Completes once no tracked task is running.
  [[nodiscard]] boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::TaskTrackerState> state_;
};

// The end of a worker that a newer one replaces: from its beginning every connection is told to finish
// (HTTP/1.1 answers with Connection: close and idle connections close, HTTP/2 sends GOAWAY, relays get a
// bounded grace), while requests in progress go on to their end.
class Retirement {
 public:
  Retirement();
  Retirement(const Retirement&) = delete;
  Retirement& operator=(const Retirement&) = delete;
  ~Retirement();

  // What a connection is told when the retirement begins, for as long as the enrolment exists. An empty
  // enrolment (the default, or one made after the beginning) holds nothing.
  class Enrolment {
   public:
    Enrolment() = default;
    Enrolment(Enrolment&& other) noexcept;
    Enrolment& operator=(Enrolment&& other) noexcept;
    Enrolment(const Enrolment&) = delete;
    Enrolment& operator=(const Enrolment&) = delete;
    ~Enrolment();

   private:
    friend class Retirement;
    void release() noexcept;
    std::shared_ptr<detail::RetirementState> state_;
    std::list<std::function<void()>>::iterator place_;
  };

  // `tell` runs once, on the thread that begins the retirement (at once, here, when it has begun already):
  // it must only hand its work on (post it, set a flag) and never enrol or drop an enrolment itself.
  [[nodiscard]] Enrolment enrol(std::function<void()> tell);
  void begin();
  [[nodiscard]] bool begun() const;

 private:
  std::shared_ptr<detail::RetirementState> state_;
};

// One counted use of an upstream incarnation. A copy counts one more use (whether or not the incarnation has
// been fenced since); destroying a guard counts one use less. A moved-from guard counts nothing.
class UpstreamGuard {
 public:
  UpstreamGuard(const UpstreamGuard& other);
  UpstreamGuard& operator=(const UpstreamGuard& other);
  UpstreamGuard(UpstreamGuard&& other) noexcept = default;
  UpstreamGuard& operator=(UpstreamGuard&& other) noexcept;
  ~UpstreamGuard();

  [[nodiscard]] const std::string& incarnation() const { return incarnation_; }

 private:
  friend class WorkerRuntime;
  UpstreamGuard(std::string incarnation, std::shared_ptr<detail::UseCount> count)
      : incarnation_(std::move(incarnation)), count_(std::move(count)) {}
  void release() noexcept;

  std::string incarnation_;
  // The uses of the incarnation, counted without the runtime's lock.
  std::shared_ptr<detail::UseCount> count_;
};

// The rendered error page, shared by every themed response of the worker.
using PageBytes = std::shared_ptr<const std::string>;

class WorkerRuntime {
 public:
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;
  ~WorkerRuntime();

  // Validates `snapshot` and installs it as the new current generation. Refusals leave the table, the
  // clients and the counts as they were.
  [[nodiscard]] std::expected<void, ProxyError> apply_route_generation(Snapshot snapshot);

  // The current route table; the caller keeps it alive for as long as it uses it. Never locks.
  [[nodiscard]] std::shared_ptr<const RouteTable> routes() const;
  [[nodiscard]] std::uint64_t current_generation() const;
  // Client connections open now: the connection quota minus its free permits.
  [[nodiscard]] std::uint64_t active_connection_count() const;
  // Of every certificate of the current table, in list order, the ones whose status can be read.
  [[nodiscard]] std::vector<CertificateStatus> certificate_statuses() const;
  // Every incarnation with at least one use in progress, with its count, in key order.
  [[nodiscard]] std::map<std::string, std::uint64_t> drain_statuses() const;

  // Refuses new uses of `incarnation` for the rest of the process and drops its HTTP client; uses already
  // counted go on until their guards are released.
  DrainStatus fence_incarnation(std::string_view incarnation);
  // A counted use, or nothing when the incarnation is fenced.
  [[nodiscard]] std::optional<UpstreamGuard> acquire_upstream(std::string_view incarnation);
  // The incarnation's HTTP client, built with this connect timeout (in tuning seconds) when there is none
  // yet.
  [[nodiscard]] std::shared_ptr<http::Client> upstream_client(std::string_view incarnation,
                                                              std::uint64_t connect_timeout_seconds);
  // What one second of the tuning lasts in this worker: a real second but in tests.
  [[nodiscard]] const TuningSecond& tuning_second() const { return tuning_second_; }

  [[nodiscard]] Semaphore& connection_permits() { return connection_permits_; }
  // One permit per request in progress, from its admission until its answer is delivered or dropped: each
  // may hold an upstream connection and a spool file, and HTTP/2 lets one client connection carry many,
  // so the worker bounds them as a whole, within its descriptors.
  [[nodiscard]] Semaphore& request_permits() { return request_permits_; }
  // A permit for a request, or none when too many are in progress. A later request of a connection that
  // has one in progress already is admitted only while a quarter of the bound stays free after it: a few
  // connections with many streams each then leave room for the first request of everyone else.
  [[nodiscard]] std::optional<Permit> admit_request(bool later);
  [[nodiscard]] Semaphore& spool_permits() { return spool_permits_; }
  [[nodiscard]] TaskTracker& tasks() { return tasks_; }
  [[nodiscard]] Retirement& retirement() { return retirement_; }
  [[nodiscard]] bool retiring() const { return retirement_.begun(); }
  [[nodiscard]] const PageBytes& error_page() const { return error_page_; }

 private:
  friend std::expected<std::shared_ptr<WorkerRuntime>, ProxyError> build_worker_runtime(
      Snapshot, TuningSecond, std::optional<std::uint64_t>);
  WorkerRuntime(PageBytes error_page, const Tuning& tuning, std::shared_ptr<const RouteTable> routes,
                TuningSecond tuning_second, std::uint64_t descriptor_limit);

  const PageBytes error_page_;
  const TuningSecond tuning_second_;
  std::shared_ptr<detail::DrainState> drain_;
  TaskTracker tasks_;
  Retirement retirement_;
  Semaphore connection_permits_;
  Semaphore spool_permits_;
  Semaphore request_permits_;
  std::atomic<std::shared_ptr<const RouteTable>> routes_;
  mutable std::mutex clients_mutex_;
  std::map<std::string, std::shared_ptr<http::Client>, std::less<>> upstream_clients_;
  std::mutex install_lock_;
};

// The most requests a worker keeps in progress with `descriptor_limit` descriptors: every client
// connection the limit admits (but at most half the descriptors) and 64 for the worker's own files come
// first, then each request may hold two (its upstream connection and a spool file). At least one.
[[nodiscard]] std::uint64_t request_bound(std::uint64_t descriptor_limit, std::uint64_t max_connections);

// Validates the bootstrap snapshot (certificates must be valid now), renders the error page and creates
// the runtime serving it, whose tuning's seconds last `tuning_second` each. Its bound on requests in
// progress comes from `descriptor_limit`, by default the process's own (RLIMIT_NOFILE).
[[nodiscard]] std::expected<std::shared_ptr<WorkerRuntime>, ProxyError> build_worker_runtime(
    Snapshot snapshot, TuningSecond tuning_second = {},
    std::optional<std::uint64_t> descriptor_limit = std::nullopt);

}  // namespace tolvane::proxy
