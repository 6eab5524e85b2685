/*
 * Keeps the accounts of one proxy worker: permits taken, tasks running, uses of upstreams and the
 * current route table. The counts live in shared state blocks, so a permit, ticket or guard may
 * outlive the object that issued it; taking one counts it, destroying it counts it back, and
 * moving it hands that duty on. The runtime is built from a validated snapshot and later swaps in
 * newer tables under an install lock, while readers load the table atomically. The client map and
 * the drain accounts have a mutex each, and no method holds both at once.
 */
#include "runtime.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/resource.h>

#include <tolvane/proxy/tls.hpp>

#include "error_page.hpp"
#include "notification.hpp"

namespace tolvane::proxy {

namespace detail {

struct SemaphoreState {
  std::atomic<std::uint64_t> available;
  explicit SemaphoreState(std::uint64_t n) : available(n) {}
  // The release order pairs with the acquire in try_acquire, so whoever takes these permits next
  // sees what their last holder wrote.
  void give_back(std::uint64_t n) { available.fetch_add(n, std::memory_order_release); }
};

// The uses in progress of one incarnation. New uses are counted under the drain lock, where they are
// checked against the fences; copies and releases of a use already counted need no lock.
struct UseCount {
  std::atomic<std::uint64_t> active{0};
};

// One mutex covers both the uses and the fences: a new use is either counted before a fence is set
// or refused after it.
struct DrainState {
  std::mutex mutex;
  // Every incarnation used since the last clean-up; an entry counting nothing stays until then.
  std::map<std::string, std::shared_ptr<UseCount>, std::less<>> uses;
  std::set<std::string, std::less<>> fenced;

  // Forgets the incarnations with no use in progress; under the lock.
  void forget_unused() {
    // Zero is final here: new uses need the lock, and a copy needs a guard that is itself still
    // counted.
    std::erase_if(uses, [](const auto& entry) { return entry.second->active.load() == 0; });
  }
};

struct TaskTrackerState {
  // The count of running tasks, with kClosed set once the tracker is closed: one word, so that "closed and
  // none running" is decided in one step against a ticket being taken.
  static constexpr std::size_t kClosed = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  std::atomic<std::size_t> running{0};
  std::shared_ptr<Notification> ended = std::make_shared<Notification>();
};

// The callbacks sit in a list because each enrolment keeps an iterator to its own entry, which
// must stay valid while others come and go.
struct RetirementState {
  std::mutex mutex;
  std::atomic<bool> begun{false};
  std::list<std::function<void()>> told;
};

}  // namespace detail

// ---- Retirement ----

Retirement::Retirement() : state_(std::make_shared<detail::RetirementState>()) {}
Retirement::~Retirement() = default;

// The source's state is null afterwards, so its destructor does nothing although its iterator was
// only copied.
Retirement::Enrolment::Enrolment(Enrolment&& other) noexcept
    : state_(std::move(other.state_)), place_(other.place_) {}

Retirement::Enrolment& Retirement::Enrolment::operator=(Enrolment&& other) noexcept {
  if (this != &other) {
    // The old entry has to leave the list first; once `place_` is overwritten nothing could find
    // it again.
    release();
    state_ = std::move(other.state_);
    place_ = other.place_;
  }
  return *this;
}

Retirement::Enrolment::~Enrolment() {
  release();
}

void Retirement::Enrolment::release() noexcept {
  if (!state_) return;
  // Waits for a beginning that is telling the enrolled right now: what `tell` points at stays alive.
  std::lock_guard lock(state_->mutex);
  state_->told.erase(place_);
  state_.reset();
}

Retirement::Enrolment Retirement::enrol(std::function<void()> tell) {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the lock that begin() holds, so a callback is either in the list before the
    // telling starts or told below, not both and not neither. The mutex gives the ordering, hence
    // the relaxed load.
    if (!state_->begun.load(std::memory_order_relaxed)) {
      Enrolment enrolment;
      // The state is set after the insertion: should that throw, the enrolment is still empty and
      // its destructor does not lock the mutex held here.
      enrolment.place_ = state_->told.insert(state_->told.end(), std::move(tell));
      enrolment.state_ = state_;
      return enrolment;
    }
  }
  // Outside the lock, and `tell` is still intact: it is moved from only in the branch that
  // returns.
  tell();
  return Enrolment();
}

void Retirement::begin() {
  std::lock_guard lock(state_->mutex);
  // A second call finds the flag set and tells nobody again.
  if (state_->begun.exchange(true)) return;
  // Under the lock: an enrolment dropped meanwhile waits, so nothing told has gone away.
  for (const auto& tell : state_->told)
    tell();
}

bool Retirement::begun() const {
  return state_->begun.load(std::memory_order_acquire);
}

// ---- Permit and Semaphore ----

Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() {
  release();
}

// An empty `other` always merges, and a permit without a semaphore takes on the one of `other`.
// With 3 permits here and 2 there, this one ends with 5 and `other` with none.
bool Permit::merge(Permit&& other) {
  if (this == &other || other.count_ == 0) {
    if (this != &other && !state_) state_ = std::move(other.state_);
    return true;
  }
  // A released permit keeps its state, so even with a count of zero it still refuses permits of
  // another semaphore.
  if (state_ && state_ != other.state_) return false;
  if (!state_) state_ = other.state_;
  count_ += std::exchange(other.count_, 0);
  other.state_.reset();
  return true;
}

// Zeroing the count makes a second release, or the destructor after it, give nothing back.
void Permit::release() {
  if (state_ && count_ > 0) state_->give_back(count_);
  count_ = 0;
}

Semaphore::Semaphore(std::uint64_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(std::min(permits, kMaxPermits))),
      capacity_(std::min(permits, kMaxPermits)) {}

Semaphore::~Semaphore() = default;

std::optional<Permit> Semaphore::try_acquire(std::uint64_t n) {
  if (n == 0) return Permit(state_, 0);
  std::uint64_t current = state_->available.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the check is repeated against the fresh value and two
  // callers cannot both take the last permits.
  do {
    if (current < n) return std::nullopt;
  } while (!state_->available.compare_exchange_weak(current, current - n, std::memory_order_acquire,
                                                    std::memory_order_relaxed));
  return Permit(state_, n);
}

std::optional<Permit> Semaphore::try_acquire_leaving(std::uint64_t n, std::uint64_t keep) {
  if (n == 0) return Permit(state_, 0);
  std::uint64_t current = state_->available.load(std::memory_order_relaxed);
  do {
    // The first test must come first, as the unsigned difference would wrap. With 10 free, n = 1
    // and keep = 10, 9 would remain, so the request is refused; with keep = 9 it passes.
    if (current < n || current - n < keep) return std::nullopt;
  } while (!state_->available.compare_exchange_weak(current, current - n, std::memory_order_acquire,
                                                    std::memory_order_relaxed));
  return Permit(state_, n);
}

std::uint64_t Semaphore::available() const {
  return state_->available.load(std::memory_order_acquire);
}

// ---- TaskTracker ----

namespace {

// The ticket lies in the coroutine's frame from the call on, so the task counts even before the
// executor first resumes it.
boost::asio::awaitable<void> run_tracked(boost::asio::awaitable<void> task, TaskTracker::Ticket ticket) {
  // Released when this frame ends, after the task's own frame is gone.
  [[maybe_unused]] TaskTracker::Ticket held = std::move(ticket);
  co_await std::move(task);
}

}  // namespace

TaskTracker::TaskTracker() : state_(std::make_shared<detail::TaskTrackerState>()) {}

TaskTracker::~TaskTracker() = default;

bool TaskTracker::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  Ticket counted = ticket();
  // An empty ticket is the refusal; `task` is then destroyed without having run.
  if (!counted.state_) return false;
  boost::asio::co_spawn(executor, run_tracked(std::move(task), std::move(counted)),
                        [](std::exception_ptr) {});
  return true;
}

TaskTracker::Ticket TaskTracker::ticket() {
  using detail::TaskTrackerState;
  std::size_t seen = state_->running.load();
  for (;;) {
    // Closed with none running is final. Closed with one running still lets the count go to two,
    // because that task may be handing its work on.
    if ((seen & TaskTrackerState::kClosed) != 0 && (seen & ~TaskTrackerState::kClosed) == 0) return Ticket();
    if (state_->running.compare_exchange_weak(seen, seen + 1)) return Ticket(state_);
  }
}

// Needs no notification: a waiter sleeps only after seeing a count above zero, and the last ticket
// released wakes it.
void TaskTracker::close() {
  state_->running.fetch_or(detail::TaskTrackerState::kClosed);
}

bool TaskTracker::closed() const {
  return (state_->running.load() & detail::TaskTrackerState::kClosed) != 0;
}

// The state's count already includes this ticket.
TaskTracker::Ticket::Ticket(std::shared_ptr<detail::TaskTrackerState> state) : state_(std::move(state)) {}

TaskTracker::Ticket& TaskTracker::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskTracker::Ticket::~Ticket() {
  release();
}

void TaskTracker::Ticket::release() noexcept {
  // fetch_sub returns the count before the decrement, so 1, with the closed bit masked off, means
  // this was the last task.
  if (state_ && (state_->running.fetch_sub(1) & ~detail::TaskTrackerState::kClosed) == 1)
    state_->ended->notify_all();
  state_.reset();
}

std::size_t TaskTracker::size() const {
  return state_->running.load() & ~detail::TaskTrackerState::kClosed;
}

boost::asio::awaitable<void> TaskTracker::wait() const {
  // The coroutine's own reference keeps the state alive if the tracker is destroyed during the
  // wait.
  auto state = state_;
  for (;;) {
    // Taken before the count is read, so that a last task ending between that read and the wait
    // notifies after this ticket. The loop reads the count again after a wake, since an open
    // tracker may have gained tasks meanwhile.
    const auto ticket = state->ended->ticket();
    if ((state->running.load() & ~detail::TaskTrackerState::kClosed) == 0) co_return;
    auto [ec] = co_await state->ended->async_wait(ticket, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

// ---- UpstreamGuard ----

UpstreamGuard::UpstreamGuard(const UpstreamGuard& other)
    : incarnation_(other.incarnation_), count_(other.count_) {
  // Needs no lock: `other` holds a use already, so the count is above zero and its entry cannot be
  // forgotten.
  if (count_) count_->active.fetch_add(1, std::memory_order_relaxed);
}

UpstreamGuard& UpstreamGuard::operator=(const UpstreamGuard& other) {
  if (this != &other) {
    // The new use is counted before the old one is given back, so assigning between guards of the
    // same incarnation goes from 2 to 3 to 2 and does not dip.
    UpstreamGuard copy(other);
    *this = std::move(copy);
  }
  return *this;
}

UpstreamGuard& UpstreamGuard::operator=(UpstreamGuard&& other) noexcept {
  if (this != &other) {
    release();
    incarnation_ = std::move(other.incarnation_);
    count_ = std::move(other.count_);
  }
  return *this;
}

UpstreamGuard::~UpstreamGuard() {
  release();
}

void UpstreamGuard::release() noexcept {
  // The entry stays in the drain map even at zero; a later apply_route_generation clears it out.
  if (count_) count_->active.fetch_sub(1, std::memory_order_acq_rel);
  count_.reset();
}

// ---- WorkerRuntime ----

WorkerRuntime::WorkerRuntime(PageBytes error_page, const Tuning& tuning,
                             std::shared_ptr<const RouteTable> routes, TuningSecond tuning_second,
                             std::uint64_t descriptor_limit)
    : error_page_(std::move(error_page)),
      tuning_second_(tuning_second),
      drain_(std::make_shared<detail::DrainState>()),
      connection_permits_(tuning.max_connections),
      spool_permits_(tuning.max_spool_bytes),
      request_permits_(request_bound(descriptor_limit, tuning.max_connections)),
      routes_(std::move(routes)) {}

std::uint64_t request_bound(std::uint64_t descriptor_limit, std::uint64_t max_connections) {
  // With 1024 descriptors and 200 connections, 264 are reserved and (1024 - 264) / 2 = 380
  // requests fit. With 1000 connections the share is cut to 512, 576 are reserved and 224 fit.
  const std::uint64_t reserved = 64 + std::min(max_connections, descriptor_limit / 2);
  // Also keeps the subtraction below from wrapping: 100 descriptors and 100 connections reserve 64
  // + 50 = 114, which gives 1.
  if (descriptor_limit <= reserved) return 1;
  return std::max<std::uint64_t>(1, (descriptor_limit - reserved) / 2);
}

std::optional<Permit> WorkerRuntime::admit_request(bool later) {
  // A bound of 380 keeps 95 free from later requests. Below a bound of 4 the quarter rounds to
  // zero and both kinds are treated alike.
  return request_permits_.try_acquire_leaving(1, later ? request_permits_.capacity() / 4 : 0);
}

WorkerRuntime::~WorkerRuntime() = default;

std::expected<std::shared_ptr<WorkerRuntime>, ProxyError> build_worker_runtime(
    Snapshot snapshot, TuningSecond tuning_second, std::optional<std::uint64_t> descriptor_limit) {
  if (!descriptor_limit) {
    rlimit files{};
    // An unlimited or unreadable limit becomes the largest semaphore capacity.
    descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<std::uint64_t>(files.rlim_cur)
                           : Semaphore::kMaxPermits;
  }
  auto table = validate_snapshot(std::move(snapshot), true);
  if (!table) return std::unexpected(std::move(table.error()));
  auto page = render_error_page();
  // Copied out before the table is moved from in the next step.
  const Tuning tuning = table->snapshot().tuning;
  auto routes = std::make_shared<const RouteTable>(std::move(*table));
  // Plain `new`, because the constructor is private and open to this friend function but not to
  // std::make_shared.
  return std::shared_ptr<WorkerRuntime>(
      new WorkerRuntime(std::move(page), tuning, std::move(routes), tuning_second, *descriptor_limit));
}

std::expected<void, ProxyError> WorkerRuntime::apply_route_generation(Snapshot snapshot) {
  auto validated = validate_snapshot(std::move(snapshot), true);
  if (!validated) return std::unexpected(std::move(validated.error()));

  // Held from reading the current table to storing the next, so two installs cannot both compare
  // against the same old generation and let the older one win. Validation is done before it,
  // outside the lock.
  std::lock_guard install(install_lock_);
  const auto current = routes_.load();
  const Snapshot& now = current->snapshot();
  const Snapshot& next = validated->snapshot();
  if (next.generation < now.generation) {
    return std::unexpected(ProxyError::invalid_input(std::string(messages::kStaleGeneration)));
  }
  if (next.generation == now.generation) {
    // Sending the current generation again unchanged succeeds without touching anything, so a
    // caller may repeat an install.
    if (next == now) return {};
    return std::unexpected(ProxyError::invalid_input(std::string(messages::kGenerationContentDiffers)));
  }
  // The semaphores got their sizes at construction and are not resized. This is the last refusal;
  // the clean-up starts after it.
  if (next.tuning.max_connections != now.tuning.max_connections ||
      next.tuning.max_spool_bytes != now.tuning.max_spool_bytes) {
    return std::unexpected(ProxyError::invalid_input(std::string(messages::kLimitsRequireReplacement)));
  }

  // These views point into the validated snapshot, so they must be used before it is moved into
  // the new table below.
  std::set<std::string_view> routed;
  if (next.probe) routed.insert(next.probe->target.incarnation);
  for (const auto& route : next.http)
    routed.insert(route.target.incarnation);
  {
    std::lock_guard lock(clients_mutex_);
    // Dropping the map's reference does not destroy a client that a caller still holds.
    std::erase_if(upstream_clients_, [&](const auto& entry) { return !routed.contains(entry.first); });
  }
  {
    std::lock_guard lock(drain_->mutex);
    drain_->forget_unused();
  }

  routes_.store(std::make_shared<const RouteTable>(std::move(*validated)));
  return {};
}

std::shared_ptr<const RouteTable> WorkerRuntime::routes() const {
  return routes_.load(std::memory_order_acquire);
}

std::uint64_t WorkerRuntime::current_generation() const {
  return routes()->snapshot().generation;
}

std::uint64_t WorkerRuntime::active_connection_count() const {
  // apply_route_generation refuses a changed limit, so the current table still carries the number
  // the quota was built from.
  const std::uint64_t max = routes()->snapshot().tuning.max_connections;
  const std::uint64_t free = connection_permits_.available();
  return max > free ? max - free : 0;
}

std::vector<CertificateStatus> WorkerRuntime::certificate_statuses() const {
  // Holding the table keeps the whole list to one generation, even if another is installed
  // meanwhile.
  const auto table = routes();
  std::vector<CertificateStatus> out;
  for (const auto& certificate : table->snapshot().certificates) {
    if (auto status = certificate_status(certificate)) out.push_back(std::move(*status));
  }
  return out;
}

std::map<std::string, std::uint64_t> WorkerRuntime::drain_statuses() const {
  std::lock_guard lock(drain_->mutex);
  std::map<std::string, std::uint64_t> out;
  for (const auto& [incarnation, uses] : drain_->uses) {
    if (const std::uint64_t active = uses->active.load(std::memory_order_acquire); active > 0)
      out.emplace_hint(out.end(), incarnation, active);
  }
  return out;
}

DrainStatus WorkerRuntime::fence_incarnation(std::string_view incarnation) {
  {
    std::lock_guard lock(clients_mutex_);
    if (auto it = upstream_clients_.find(incarnation); it != upstream_clients_.end())
      upstream_clients_.erase(it);
  }
  std::lock_guard lock(drain_->mutex);
  // An incarnation without any use so far can be fenced too, and nothing takes it out of the set
  // again. The number returned may still grow through copies of existing guards.
  drain_->fenced.emplace(incarnation);
  std::uint64_t active = 0;
  if (auto it = drain_->uses.find(incarnation); it != drain_->uses.end())
    active = it->second->active.load(std::memory_order_acquire);
  return DrainStatus{std::string(incarnation), true, active};
}

std::optional<UpstreamGuard> WorkerRuntime::acquire_upstream(std::string_view incarnation) {
  std::shared_ptr<detail::UseCount> uses;
  {
    std::lock_guard lock(drain_->mutex);
    if (drain_->fenced.contains(incarnation)) return std::nullopt;
    auto it = drain_->uses.find(incarnation);
    if (it == drain_->uses.end())
      it = drain_->uses.emplace(std::string(incarnation), std::make_shared<detail::UseCount>()).first;
    // Counted before the lock is let go; otherwise forget_unused could drop the fresh entry at
    // zero, and drain_statuses would miss this use.
    it->second->active.fetch_add(1, std::memory_order_relaxed);
    uses = it->second;
  }
  return UpstreamGuard(std::string(incarnation), std::move(uses));
}

std::shared_ptr<http::Client> WorkerRuntime::upstream_client(std::string_view incarnation,
                                                             std::uint64_t connect_timeout_seconds) {
  // Held through the creation, so simultaneous first callers share one client. The first caller's
  // timeout stays in force until the client is dropped; a different one passed later has no
  // effect.
  std::lock_guard lock(clients_mutex_);
  if (auto it = upstream_clients_.find(incarnation); it != upstream_clients_.end()) return it->second;
  http::ClientSettings settings;
  // Beyond what the clock counts means "no practical limit", not a wrapped small one.
  settings.connect_timeout = tuning_second_.of<std::chrono::milliseconds>(connect_timeout_seconds);
  auto client = http::Client::create(settings);
  upstream_clients_.emplace(std::string(incarnation), client);
  return client;
}

}  // namespace tolvane::proxy
