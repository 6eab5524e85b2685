// One run of the tunnel: the main loop on the tunnel's strand owns the ProxyChannel call, the in-flight
// table and the upstream queue; each admitted request runs as its own task on the same strand and reaches
// the control plane only through the task channel. Being on one strand, the queues, the byte budget and the
// credits need no locks; the counters are atomic because the local API reads them from elsewhere.
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <tolvane/agent/proxy_pool/proxy_tunnel.hpp>
#include <tolvane/http/body.hpp>
#include <tolvane/http/headers.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/zor-client/proxy_stream.hpp>

#include "pool.hpp"

namespace tolvane::agent {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tunnel::PooledPtr;
using tunnel::ProxyPool;
using Strand = zor_client::TunnelStrand;
using Result = zor_client::SessionResult<void>;
using Code = std::optional<std::string>;

// Waits hand back their error code as a value, so a cancelled timer reads as a plain wake-up and
// the waiting loop checks its condition again.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// A timer set to this time does not expire by itself. It serves as a condition variable: cancel()
// wakes whoever waits on it.
constexpr auto kNever = asio::steady_timer::time_point::max();

// Messages the request tasks may have queued for the main loop; a task that finds the queue full
// waits.
constexpr std::size_t kTaskQueue = 64;
// Chunks one request may have queued. The main loop cannot wait for a slow request without
// stalling the others, so a chunk beyond this drops the request.
constexpr std::size_t kBodyQueue = 8;
// How long a finished exchange may take to see its request body's last write complete.
constexpr std::chrono::milliseconds kSettleLimit{1000};
// Frames in flight per direction under flow control. It equals kBodyQueue, so a sender that keeps
// to its credits cannot overflow the body queue.
constexpr std::uint32_t kWindow = 8;
// Largest chunk in bytes. A full window is 8 * 32768 = 262144 bytes, the same 256 KiB per request
// that run_proxy_channel budgets.
constexpr std::size_t kMaxPiece = 32768;

std::unexpected<zor_client::SessionError> fail(std::string text) {
  return std::unexpected(zor_client::SessionError{std::move(text)});
}

// Only the code tells failures apart, the message text is fixed. The request id is still empty
// here; MainLoop::send fills it in.
v1::ProxyUpstream proxy_error(std::string_view code) {
  v1::ProxyUpstream message;
  message.mutable_error()->set_code(std::string(code));
  message.mutable_error()->set_message(std::string(kProxyErrorMessage));
  return message;
}

v1::ProxyUpstream window_update(std::uint32_t frames) {
  v1::ProxyUpstream message;
  message.mutable_window_update()->set_frames(frames);
  return message;
}

// The permits of queued request bytes, shared by the requests of one run.
struct ByteBudget {
  // Bytes that may still be queued. run_proxy_channel sets it before the loop starts, downstream
  // lowers it and BudgetPermit raises it again.
  std::uint64_t available = 0;
};

// Gives its bytes back when destroyed. It does not take them: the caller must have checked and
// subtracted the amount first.
class BudgetPermit {
 public:
  BudgetPermit(std::shared_ptr<ByteBudget> budget, std::uint64_t amount)
      : budget_(std::move(budget)), amount_(amount) {}
  ~BudgetPermit() {
    if (budget_) budget_->available += amount_;
  }
  // The source is left without a budget, so its destructor returns nothing and the bytes come back
  // once, from the last holder.
  BudgetPermit(BudgetPermit&& other) noexcept
      : budget_(std::move(other.budget_)), amount_(std::exchange(other.amount_, 0)) {}
  // Assigning over a live permit would have to return its old bytes first; the queues need only
  // the move constructor.
  BudgetPermit& operator=(BudgetPermit&&) = delete;

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::uint64_t amount_;
};

// Permit and gauge live as long as the chunk, so popping, clearing or dropping the queue restores
// both without further code.
struct QueuedChunk {
  std::string data;
  BudgetPermit permit;
  GaugeHold hold;
};

// A request's body queue: the main loop puts, the local request takes. `closed` once the end marker came
// or the request left the table.
struct BodyQueue {
  explicit BodyQueue(const Strand& strand) : signal(strand, kNever) {}
  std::deque<QueuedChunk> chunks;
  bool closed = false;
  asio::steady_timer signal;
  // Queued chunks stay, so the reader still drains them before it sees the end.
  void close() {
    closed = true;
    signal.cancel();
  }
  // The request left the table: its queued bytes go back to the budget now.
  void drop() {
    chunks.clear();
    close();
  }
};

// The response credits of a request under flow control.
struct Credits {
  explicit Credits(const Strand& strand) : signal(strand, kNever) {}
  // Starts with a full window: eight chunks can go up before the first window update arrives.
  std::uint32_t available = kWindow;
  bool closed = false;
  asio::steady_timer signal;
};

struct TaskMessage {
  std::string request_id;
  v1::ProxyUpstream payload;
  // Names the table entry the message belongs to, since a request id can be used again after its
  // entry is gone.
  std::uint64_t generation = 0;
};

// What the request tasks send to the main loop, and what the main loop learns of their ends.
struct TaskChannel {
  explicit TaskChannel(const Strand& strand) : room(strand, kNever) {}
  std::deque<TaskMessage> messages;
  bool closed = false;
  asio::steady_timer room;
};

struct TaskHandle {
  asio::cancellation_signal signal;
  bool aborted = false;
  // The flag is set before the signal goes out, so the completion handler already sees the task as
  // aborted however soon it runs. Later calls do nothing.
  void abort() {
    if (aborted) return;
    aborted = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

struct InFlightRequest {
  std::shared_ptr<BodyQueue> body;  // closed once the end marker came
  bool body_open = true;
  std::shared_ptr<Credits> credits;
  std::shared_ptr<TaskHandle> task;
  std::uint64_t generation = 0;
  GaugeHold pending;
};

// What one run shares with its request tasks.
struct Run {
  // Members are initialised in declaration order: status before the metrics taken from it, config
  // before the pool that reads max_in_flight. By then `c` has been moved from, so the pool must
  // read the member. As many idle connections are kept as requests may be in flight.
  Run(Strand s, ConnectionStatusHandle st, zor_client::PrivateProxyConfig c, const TunnelTimings& t)
      : strand(s),
        status(std::move(st)),
        metrics(status->metrics()),
        config(std::move(c)),
        timings(t),
        tasks(s),
        wake(s, kNever),
        pool(status->metrics(), config.max_in_flight, t.idle_timeout, *t.clock) {}
  Strand strand;
  ConnectionStatusHandle status;
  ProxyMetrics& metrics;
  zor_client::PrivateProxyConfig config;
  TunnelTimings timings;
  std::shared_ptr<ByteBudget> budget = std::make_shared<ByteBudget>();
  TaskChannel tasks;
  asio::steady_timer wake;  // the main loop's one wait; every source cancels it
  std::deque<std::pair<std::exception_ptr, bool>> finished;  // (fault, aborted) of ended request tasks
  ProxyPool pool;
  // Set when the main loop is destroyed; completion handlers that run later then leave `finished`
  // alone.
  bool ended = false;
};

// ---- the request side ----

asio::awaitable<Code> send_upstream(Run& run, const std::string& request_id, std::uint64_t generation,
                                    v1::ProxyUpstream payload) {
  auto& channel = run.tasks;
  // One freed place wakes every waiting task, so each must check the size again before it pushes.
  while (!channel.closed && channel.messages.size() >= kTaskQueue)
    (void)co_await channel.room.async_wait(kUse);
  // The run has ended and nobody reads the queue any more, so the message is not added.
  if (channel.closed) co_return "internal";
  channel.messages.push_back(TaskMessage{request_id, std::move(payload), generation});
  run.wake.cancel();
  co_return std::nullopt;
}

asio::awaitable<Code> acquire_response_credit(Run& run, const std::shared_ptr<Credits>& credits) {
  // No credits object means the request runs without flow control and is held back only by the
  // task queue.
  if (!credits) co_return std::nullopt;
  if (credits->closed) co_return "internal";
  if (credits->available > 0) {
    --credits->available;
    co_return std::nullopt;
  }
  // A wait ended by the request's abort unwinds through here and counts as interrupted.
  CreditWait wait(run.metrics);
  // A wake-up means new credits, a closed request or an abort, so each round looks at all three.
  // With eight credits spent, the ninth chunk waits here until a window update arrives.
  while (credits->available == 0) {
    if (credits->closed) co_return "internal";
    (void)co_await credits->signal.async_wait(kUse);
    // The wait's own result is dropped, because an ordinary wake-up cancels the timer too. Only
    // the cancellation state tells an abort apart.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  --credits->available;
  wait.resumed();
  co_return std::nullopt;
}

// What the local request and the request task learn of each other.
struct RequestShared {
  std::shared_ptr<Run> keep;  // the body writer may outlive the request task
  // The same object that `keep` holds alive.
  Run& run;
  std::string request_id;
  std::uint64_t generation;
  // Null when the head asked for no flow control; the request then neither sends window updates
  // nor waits for credits.
  std::shared_ptr<Credits> credits;
  std::optional<std::uint64_t> declared;  // content-length of the head
  std::optional<std::string> body_code;   // why the body failed, when it did
};

// The body of a normal local request, taken from the request's body queue as the connection wants it.
class RequestBody final : public http::Body {
 public:
  RequestBody(std::shared_ptr<BodyQueue> queue, std::shared_ptr<RequestShared> shared)
      : queue_(std::move(queue)), shared_(std::move(shared)) {}

  // Waits for a chunk or the end of the queue. An empty optional ends the body, an error makes the
  // send fail, and body_code then carries the reason to forward_to_local_proxy.
  asio::awaitable<http::FrameResult> next_frame() override {
    auto queue = queue_;
    auto shared = shared_;
    while (queue->chunks.empty() && !queue->closed)
      (void)co_await queue->signal.async_wait(kUse);
    if (queue->chunks.empty()) {
      // The queue is closed and drained, so a total below the declared length is final.
      if (shared->declared && sent_ != *shared->declared) co_return mismatch();
      co_return std::optional<http::Frame>{};
    }
    std::string data;
    {
      // Taking the chunk gives its bytes back to the budget.
      QueuedChunk chunk = std::move(queue->chunks.front());
      // Popped before the window update goes out, so a place in the queue is free by the time the
      // control plane may send another chunk.
      queue->chunks.pop_front();
      data = std::move(chunk.data);
    }
    if (shared->credits) {
      if (auto code =
              co_await send_upstream(shared->run, shared->request_id, shared->generation, window_update(1))) {
        shared->body_code = *code;
        co_return std::unexpected(http::HttpError::io("request body window update failed"));
      }
    }
    sent_ += data.size();
    // Checked before the data is handed on. With 10 declared, chunks of 6 and 5 bytes pass the
    // first and fail the second at 11, so no byte beyond the length is sent.
    if (shared->declared && sent_ > *shared->declared) co_return mismatch();
    co_return std::optional<http::Frame>{http::Frame::of_data(std::move(data))};
  }

  // What remains, not the whole: 100 declared and 30 sent gives 70. The min keeps the subtraction
  // from wrapping once more than the declared length has come in.
  std::optional<std::uint64_t> exact_size() const override {
    if (!shared_->declared) return std::nullopt;
    return *shared_->declared - std::min(*shared_->declared, sent_);
  }

 private:
  // More or fewer bytes than the head declared: sent on, they would leave the proxy waiting or start a
  // request nobody made on a connection that others reuse.
  http::FrameResult mismatch() {
    shared_->body_code = "internal";
    return std::unexpected(http::HttpError::protocol("request body does not match its content-length"));
  }

  std::shared_ptr<BodyQueue> queue_;
  std::shared_ptr<RequestShared> shared_;
  std::uint64_t sent_ = 0;
};

// The declared content-length: none without the field; "internal" when it is no number or its values
// disagree.
std::expected<std::optional<std::uint64_t>, std::string> declared_length(const LocalRequestHead& request) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    // Nineteen digits at most: 9999999999999999999 is still below 2^64, so stoull cannot overflow.
    // Signs and spaces are refused too.
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(std::string("internal"));
    const std::uint64_t n = std::stoull(value);
    // Repeated fields are compared as numbers, so "5" and "05" agree while "5" and "6" fail.
    if (length && *length != n) return std::unexpected(std::string("internal"));
    length = n;
  }
  return length;
}

// Takes one credit per chunk whatever its size, so callers cut the data to kMaxPiece first. The
// credit comes before the queue place: a request without credit does not occupy the shared queue.
asio::awaitable<Code> send_chunk(RequestShared& shared, std::string data) {
  if (auto code = co_await acquire_response_credit(shared.run, shared.credits)) co_return code;
  v1::ProxyUpstream chunk;
  chunk.mutable_chunk()->set_data(std::move(data));
  co_return co_await send_upstream(shared.run, shared.request_id, shared.generation, std::move(chunk));
}

// Local answer to control plane, after a 101.
asio::awaitable<Code> pump_upgrade_response(RequestShared& shared, http::AnyStream& stream,
                                            std::string buffered) {
  // Bytes the connection had already read behind the 101 go first, or the stream would lose its
  // beginning. 70000 bytes become pieces of 32768, 32768 and 4464.
  if (!buffered.empty()) {
    for (std::size_t at = 0; at < buffered.size(); at += kMaxPiece)
      if (auto code = co_await send_chunk(shared, buffered.substr(at, kMaxPiece))) co_return code;
  }
  std::string buffer(kMaxPiece, '\0');
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUse);
    // The local side closing its end is the normal finish, and the caller then sends the end
    // message.
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) {
      // An abort also fails the read. It is thrown on as a cancellation so that it is not reported
      // as a failure of the target.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
      co_return "target_down";
    }
    if (auto code = co_await send_chunk(shared, buffer.substr(0, n))) co_return code;
  }
}

// Control plane to local connection, after a 101; once its side is done it waits for the answer's end.
asio::awaitable<Code> pump_upgrade_request(RequestShared& shared, http::AnyStream& stream,
                                           std::shared_ptr<BodyQueue> queue) {
  for (;;) {
    while (queue->chunks.empty() && !queue->closed)
      (void)co_await queue->signal.async_wait(kUse);
    if (queue->chunks.empty()) break;
    std::string data;
    {
      QueuedChunk chunk = std::move(queue->chunks.front());
      queue->chunks.pop_front();
      data = std::move(chunk.data);
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), kUse);
    if (ec) co_return "target_down";
    // The credit goes back only after the write has completed, so a local reader that is slow also
    // slows the control plane.
    if (shared.credits)
      if (auto code =
              co_await send_upstream(shared.run, shared.request_id, shared.generation, window_update(1)))
        co_return code;
  }
  // Closes only the sending half; the local side sees the end of input and can still finish its
  // answer.
  auto [ec] = co_await stream.async_shutdown_send(kUse);
  if (ec) co_return "target_down";
  // Returning here would win the race in forward_to_local_proxy and cancel the other pump, cutting
  // off the answer.
  asio::steady_timer forever(co_await asio::this_coro::executor, kNever);
  (void)co_await forever.async_wait(asio::use_awaitable);  // ends only by the answer's end
  co_return std::nullopt;
}

// Carries one request from head to end message. A returned code means it failed, and
// run_proxy_request turns that into the error message; nullopt means the end message has been
// queued. Returning early destroys a connection still held here, so only a fully completed
// exchange offers it to the pool.
asio::awaitable<Code> forward_to_local_proxy(v1::ProxyRequestHead head, std::shared_ptr<RequestShared> shared,
                                             std::shared_ptr<BodyQueue> queue) {
  Run& run = shared->run;
  // Grants the control plane its first eight frames; later ones are returned one by one as chunks
  // leave the queue.
  if (shared->credits)
    if (auto code =
            co_await send_upstream(run, shared->request_id, shared->generation, window_update(kWindow)))
      co_return code;
  auto request = rewrite_proxied_request_head(head);
  if (!request) co_return request.error();
  auto declared = declared_length(*request);
  if (!declared) co_return declared.error();
  // An upgrade's request sends no body before the answer: a length there announces bytes that never go.
  if (request->upgrade && declared->value_or(0) != 0) co_return "internal";
  shared->declared = *declared;
  const std::string key = pool_key(*request);

  auto checked_out = co_await run.pool.checkout(key, request->upgrade, run.config);
  if (!checked_out) co_return checked_out.error();
  PooledPtr connection = std::move(*checked_out);

  http::Request local;
  local.method = request->method;
  local.target = request->target;
  for (auto& [name, value] : request->headers)
    local.headers.append(name, value);
  if (request->upgrade)
    local.body = http::empty_body();
  else
    local.body = std::make_unique<RequestBody>(queue, shared);

  auto response = co_await connection->connection().send(std::move(local));
  if (!response) {
    // A body that failed makes the send fail as well, so its own code is the cause and comes
    // before the general ones.
    if (shared->body_code) co_return shared->body_code;
    if (response.error().kind == http::HttpError::Kind::InvalidInput) co_return "internal";
    co_return "target_down";
  }
  // Announced trailers are refused before the head goes up, so the control plane sees just the
  // error. Trailers that come unannounced are caught in the body loop.
  if (response->headers.contains("trailer")) co_return "unsupported_trailers";
  v1::ProxyUpstream head_up;
  auto* out = head_up.mutable_head();
  out->set_status(response->status);
  for (const auto& field : response->headers) {
    if (!http::is_visible_ascii_text(field.value)) co_return "internal";
    auto* h = out->add_headers();
    h->set_name(http::lower_header_name(field.name));
    h->set_value(field.value);
  }
  // The task queue keeps its order, so the head goes up before any chunk queued below.
  if (auto code = co_await send_upstream(run, shared->request_id, shared->generation, std::move(head_up)))
    co_return code;

  if (response->status == 101) {
    if (!response->upgrade) co_return "target_down";
    auto upgraded = co_await response->upgrade->wait();
    if (!upgraded) co_return "target_down";
    auto& stream = upgraded->stream;
    // The first pump to return ends the wait and cancels the other. The request pump returns only
    // with a code, so a clean finish always comes from the answer's side.
    auto ended = co_await (pump_upgrade_request(*shared, stream, queue) ||
                           pump_upgrade_response(*shared, stream, std::move(upgraded->buffered)));
    // Both alternatives hold the same type, so it does not matter here which pump ended.
    Code code = std::visit([](auto& c) { return c; }, ended);
    if (code) co_return code;
    v1::ProxyUpstream end;
    end.mutable_end();
    co_return co_await send_upstream(run, shared->request_id, shared->generation, std::move(end));
  }

  auto& body = *response->body;
  for (;;) {
    body.limit_next_frame(kMaxPiece);
    auto frame = co_await body.next_frame();
    if (!frame) {
      if (shared->body_code) co_return shared->body_code;
      co_return "target_down";
    }
    if (!frame->has_value()) break;
    if ((*frame)->is_trailers()) co_return "unsupported_trailers";
    std::string& data = (*frame)->data;
    // A short piece is filled from what has already arrived behind it; nothing waits for more.
    while (data.size() % kMaxPiece != 0) {
      // Asks only for what is missing: with 10000 bytes in hand the limit is 22768. At exactly
      // 32768 the remainder is 0 and the loop ends. An empty frame skips the loop and sends no
      // chunk.
      body.limit_next_frame(kMaxPiece - data.size() % kMaxPiece);
      auto more = body.ready_frame();
      if (!more) break;
      auto& result = *more;
      if (!result) {
        if (shared->body_code) co_return shared->body_code;
        co_return "target_down";
      }
      // Leaves only the filling loop; what was gathered still goes up, and the outer loop asks for
      // the end again.
      if (!result->has_value()) break;
      if ((*result)->is_trailers()) co_return "unsupported_trailers";
      data += (*result)->data;
    }
    for (std::size_t at = 0; at < data.size(); at += kMaxPiece)
      if (auto code = co_await send_chunk(*shared, data.substr(at, kMaxPiece))) co_return code;
  }
  // The body may have ended early with the answer already complete.
  if (shared->body_code) co_return shared->body_code;
  // Released before the connection changes hands; the reference `body` must not be used from here
  // on.
  response->body.reset();
  // An upgrade answered with something other than 101 also gets here, and its connection is closed
  // rather than pooled.
  if (!request->upgrade) {
    // The upstream answered the whole request, so the request body's last write has gone out, though its
    // completion may not have been seen yet. A writer still blocked after the settling time means the
    // upstream stopped reading: the connection is then not ready and is discarded.
    if (queue->closed && queue->chunks.empty()) (void)co_await connection->connection().settle(kSettleLimit);
    run.pool.return_connection(key, std::move(connection));
  }
  // Queued after the connection went back, so a request that follows the end message can already
  // find it idle.
  v1::ProxyUpstream end;
  end.mutable_end();
  co_return co_await send_upstream(run, shared->request_id, shared->generation, std::move(end));
}

// Takes its arguments by value, as the coroutine outlives the call that spawned it. Failures with
// a code become an error message; an exception passes to the completion handler in MainLoop::head.
asio::awaitable<void> run_proxy_request(std::shared_ptr<Run> run, v1::ProxyRequestHead head,
                                        std::string request_id, std::uint64_t generation,
                                        std::shared_ptr<BodyQueue> queue, std::shared_ptr<Credits> credits) {
  GaugeHold active(run->metrics, ProxyCounter::ActiveWorkers, 1);
  auto shared =
      std::make_shared<RequestShared>(RequestShared{run, *run, request_id, generation, credits, {}, {}});
  auto code = co_await forward_to_local_proxy(std::move(head), shared, queue);
  if (code) (void)co_await send_upstream(*run, request_id, generation, proxy_error(*code));
}

// ---- the main loop ----

class MainLoop {
 public:
  MainLoop(std::shared_ptr<Run> run, zor_client::ProxyStream stream)
      : run_(std::move(run)), stream_(std::move(stream)) {}

  ~MainLoop() {
    // Ending the run aborts every request and drops what it held.
    for (auto& [id, entry] : table_) {
      // The bytes return to the budget here and not when the task ends, which can be later.
      entry.body->drop();
      if (entry.credits) {
        entry.credits->closed = true;
        entry.credits->signal.cancel();
      }
      entry.task->abort();
    }
    table_.clear();
    // Tasks waiting for room wake up, find the channel closed and stop instead of waiting for a
    // reader that is gone.
    run_->tasks.closed = true;
    run_->tasks.room.cancel();
    run_->ended = true;
  }

  // Each pass visits the timer, the stream, the task messages and the ended tasks once, handling
  // at most one item of each, so a busy source cannot starve the others. The loop waits only after
  // a pass that found nothing. An engaged Ended from a handler ends the run with that result.
  asio::awaitable<Result> run() {
    Run& run = *run_;
    std::minstd_rand random(std::random_device{}());
    auto next_tick = asio::steady_timer::clock_type::now() + run.timings.maintenance_period;
    for (;;) {
      bool any = false;
      // The random start favours no source: 2 gives the order 2, 3, 0, 1.
      const unsigned start = random() % 4;
      for (unsigned i = 0; i < 4; ++i) {
        switch ((start + i) % 4) {
          case 0:
            if (asio::steady_timer::clock_type::now() >= next_tick) {
              run.pool.prune_idle_connections();
              // Counted from now, not from the missed tick, so a long busy spell is not followed
              // by a burst of prunings.
              next_tick = asio::steady_timer::clock_type::now() + run.timings.maintenance_period;
              any = true;
            }
            break;
          case 1:
            if (stream_.readable()) {
              any = true;
              auto message = co_await stream_.read();
              if (!message) {
                // A stream that ends without a status was closed in order, so the run succeeds.
                if (!message.error().status) co_return Result{};
                co_return fail(message.error().status->display());
              }
              if (auto ended = co_await downstream(std::move(*message)); ended) co_return std::move(*ended);
            }
            break;
          case 2:
            if (!run.tasks.messages.empty()) {
              any = true;
              TaskMessage message = std::move(run.tasks.messages.front());
              run.tasks.messages.pop_front();
              // Wakes the tasks that wait for the place just freed.
              run.tasks.room.cancel();
              if (auto ended = co_await task_message(std::move(message)); ended) co_return std::move(*ended);
            }
            break;
          case 3:
            if (!run.finished.empty()) {
              any = true;
              auto [fault, aborted] = run.finished.front();
              run.finished.pop_front();
              // An aborted task ends with its cancellation as the fault, which is expected. Any
              // other exception ends the whole run, not just its request.
              if (fault && !aborted) {
                try {
                  std::rethrow_exception(fault);
                } catch (const std::exception& e) {
                  platform::log_message(fmt::format("proxy request task failed: {}", e.what()));
                } catch (...) {
                }
                co_return fail(std::string(kProxyWorkerPanicked));
              }
            }
            break;
        }
      }
      if (any) continue;
      // One timer covers both the next pruning and wake-ups by the tasks, which cancel it; the
      // stream's own wait runs beside it.
      run.wake.expires_at(next_tick);
      (void)co_await (stream_.wait_readable() || run.wake.async_wait(kUse));
    }
  }

 private:
  using Ended = std::optional<Result>;

  // The one way out to the stream, where the request id is filled in. A failed send ends the run.
  asio::awaitable<Ended> send(const std::string& request_id, v1::ProxyUpstream payload) {
    payload.set_request_id(request_id);
    auto sent = co_await stream_.send(payload);
    if (!sent)
      co_return Ended{fail(sent.error().status ? sent.error().status->display()
                                               : std::string("the tunnel's upstream queue is closed"))};
    co_return std::nullopt;
  }

  // Removes R's entry and aborts its task; the error goes straight upstream.
  asio::awaitable<Ended> drop(const std::string& request_id, std::optional<std::string_view> code) {
    // The entry goes first: messages the task has already queued then fail the lookup in
    // task_message, and nothing for this request follows the error.
    remove(request_id, true);
    if (!code) co_return std::nullopt;
    co_return co_await send(request_id, proxy_error(*code));
  }

  // With `abort` the queued chunks are discarded and the task cancelled. Without it the task has
  // sent its last message and is left to finish. An unknown id does nothing.
  void remove(const std::string& request_id, bool abort) {
    auto it = table_.find(request_id);
    if (it == table_.end()) return;
    if (abort)
      it->second.body->drop();
    else
      it->second.body->close();
    if (it->second.credits) {
      it->second.credits->closed = true;
      it->second.credits->signal.cancel();
    }
    if (abort) it->second.task->abort();
    // Erasing also releases the pending gauge and frees a place under max_in_flight.
    table_.erase(it);
  }

  asio::awaitable<Ended> task_message(TaskMessage message) {
    auto it = table_.find(message.request_id);
    // Drops messages of a request that is gone. If an id with generation 3 was cancelled and came
    // back as 5, a message still queued with 3 must not reach the new request's stream.
    if (it == table_.end() || it->second.generation != message.generation) co_return std::nullopt;
    // An end or error is the last message, so the entry is removed before it is sent and the id is
    // free once the control plane sees it.
    if (message.payload.has_error() || message.payload.has_end()) remove(message.request_id, false);
    co_return co_await send(message.request_id, std::move(message.payload));
  }

  // Chunks, ends, cancels and window updates for an unknown id are ignored: the request may have
  // finished while they were on their way.
  asio::awaitable<Ended> downstream(v1::ProxyDownstream message) {
    const std::string& id = message.request_id();
    auto it = table_.find(id);
    switch (message.payload_case()) {
      case v1::ProxyDownstream::kHead:
        co_return co_await head(id, std::move(*message.mutable_head()));
      case v1::ProxyDownstream::kChunk: {
        if (it == table_.end()) co_return std::nullopt;
        auto& entry = it->second;
        std::string* data = message.mutable_chunk()->mutable_data();
        const std::size_t length = data->size();
        // The size rule holds only under flow control; other requests are bounded by the budget
        // and the queue length.
        if (entry.credits && (length < 1 || length > kMaxPiece))
          co_return co_await drop(id, "flow_control_violation");
        if (!entry.body_open || run_->budget->available < length) co_return co_await drop(id, "rate_limited");
        if (entry.body->chunks.size() >= kBodyQueue || entry.body->closed)
          co_return co_await drop(id, "rate_limited");
        // Nothing suspends between the check above and this line, so the unsigned budget cannot go
        // below zero.
        run_->budget->available -= length;
        entry.body->chunks.push_back(
            QueuedChunk{std::move(*data), BudgetPermit(run_->budget, length),
                        GaugeHold(run_->metrics, ProxyCounter::QueuedRequestBodyBytes, length)});
        entry.body->signal.cancel();
        co_return std::nullopt;
      }
      case v1::ProxyDownstream::kEnd:
        if (it != table_.end() && it->second.body_open) {
          // Chunks after the end marker are refused from here on, while those already queued are
          // still delivered.
          it->second.body_open = false;
          it->second.body->close();
        }
        co_return std::nullopt;
      case v1::ProxyDownstream::kCancel:
        remove(id, true);
        co_return std::nullopt;
      case v1::ProxyDownstream::kWindowUpdate: {
        if (it == table_.end() || !it->second.credits) co_return std::nullopt;
        auto& credits = *it->second.credits;
        const std::uint32_t frames = message.window_update().frames();
        // `frames` is bounded first, so the sum is at most 16 and cannot wrap. With 6 credits left
        // an update of 3 makes 9, more than the window, and drops the request.
        if (frames < 1 || frames > kWindow || credits.available + frames > kWindow)
          co_return co_await drop(id, "flow_control_violation");
        credits.available += frames;
        credits.signal.cancel();
        co_return std::nullopt;
      }
      case v1::ProxyDownstream::PAYLOAD_NOT_SET:
        co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  // Admits a request or refuses it. An id still in use also ends the request that holds it, as the
  // two could not be told apart; the other refusals leave the table as it was.
  asio::awaitable<Ended> head(const std::string& id, v1::ProxyRequestHead head) {
    if (table_.contains(id)) co_return co_await drop(id, "internal");
    if (table_.size() >= run_->config.max_in_flight) co_return co_await send(id, proxy_error("rate_limited"));
    if (head.flow_control_version() >= 2)
      co_return co_await send(id, proxy_error("unsupported_flow_control"));
    // Stays null for version 0, which every later step reads as no flow control.
    std::shared_ptr<Credits> credits;
    if (head.flow_control_version() == 1) credits = std::make_shared<Credits>(run_->strand);
    if (generation_ == std::numeric_limits<std::uint64_t>::max())
      co_return Ended{fail(std::string(kGenerationExhausted))};
    const std::uint64_t generation = ++generation_;
    auto body = std::make_shared<BodyQueue>(run_->strand);
    auto task = std::make_shared<TaskHandle>();
    // A weak reference, so the handler does not prolong the run. It does hold `task`, because the
    // coroutine is bound to that signal's slot and needs it until it completes.
    std::weak_ptr<Run> weak = run_;
    asio::co_spawn(run_->strand, run_proxy_request(run_, std::move(head), id, generation, body, credits),
                   asio::bind_cancellation_slot(task->signal.slot(), [weak, task](std::exception_ptr fault) {
                     auto run = weak.lock();
                     if (!run || run->ended) return;
                     run->finished.emplace_back(fault, task->aborted);
                     run->wake.cancel();
                   }));
    // Only this loop reads the task messages, so the entry is in place before any message of the
    // new task is looked up.
    table_.emplace(id, InFlightRequest{body, true, credits, task, generation,
                                       GaugeHold(run_->metrics, ProxyCounter::PendingRequests, 1)});
    co_return std::nullopt;
  }

  std::shared_ptr<Run> run_;
  zor_client::ProxyStream stream_;
  std::unordered_map<std::string, InFlightRequest> table_;
  std::uint64_t generation_ = 0;
};

asio::awaitable<Result> run_proxy_channel(std::shared_ptr<Run> run, zor_client::ProxyStream stream) {
  // The status is open before the call is answered: the control plane's answer comes with its first
  // message, and a run that never gets one is still a tunnel the session has opened.
  run->status->set_proxy_channel_status();
  // Cancels the call on every way out, exceptions included. Being declared before the loop it is
  // destroyed after it, so the requests are aborted first.
  struct CancelCall {
    zor_client::ProxyStream& stream;
    ~CancelCall() { stream.cancel(); }
  } cancel_call{stream};
  if (!run->config.valid()) co_return fail(std::string(kInvalidPrivateProxyConfig));
  const std::uint64_t per_request = 256 * 1024;
  // 256 KiB per request but never under 8 MiB: up to 32 requests the floor holds, and 40 give
  // 10485760 bytes. Must be set before the loop admits a chunk.
  run->budget->available = std::max<std::uint64_t>(8 * 1024 * 1024, run->config.max_in_flight * per_request);
  MainLoop loop(run, stream);
  co_return co_await loop.run();
}

class ProxyTunnelSlot final : public zor_client::TunnelSlot {
 public:
  ProxyTunnelSlot(asio::io_context& io, ConnectionStatusHandle status, TunnelTimings timings)
      : io_(io), status_(std::move(status)), timings_(timings) {}

  // Starts a run on a strand of its own. `done` is called on that strand when the run ends by
  // itself, with a result or an error, but not after a cancellation.
  void start(const zor_client::ControlPlaneClient& client, const zor_client::PrivateProxyConfig& config,
             std::function<void(Result)> done) override {
    Strand strand = asio::make_strand(io_);
    // The cancellation signal lives as long as the run's coroutine, which holds its slot.
    auto control = std::make_shared<Control>(strand, zor_client::ProxyStream::open(strand, client));
    control_ = control;
    auto run = std::make_shared<Run>(strand, status_, config, timings_);
    asio::co_spawn(
        strand, run_proxy_channel(run, control->stream),
        asio::bind_cancellation_slot(control->signal.slot(), [control, done = std::move(done)](
                                                                 std::exception_ptr fault, Result result) {
          if (fault) {
            try {
              std::rethrow_exception(fault);
            } catch (const boost::system::system_error& e) {
              // Whoever cancelled the run expects no report, so neither the log line nor `done`
              // follows.
              if (e.code() == asio::error::operation_aborted) return;  // cancelled
              result = fail(std::string(kProxyWorkerPanicked));
            } catch (...) {
              result = fail(std::string(kProxyWorkerPanicked));
            }
          }
          platform::log_message(
              fmt::format("proxy tunnel ended: {}",
                          result ? std::string("the control plane closed it") : result.error().display()));
          done(std::move(result));
        }));
  }

  // May be called off the run's strand, so the work is posted there, where the signal and stream
  // are used. The posted handler shares ownership of the control and does not need the slot to
  // live on.
  void cancel() override {
    if (!control_) return;
    asio::post(control_->strand, [control = control_] {
      control->signal.emit(asio::cancellation_type::terminal);
      control->stream.cancel();
    });
  }

 private:
  // Shared by the slot, the completion handler and posted cancels, so the signal outlasts the
  // coroutine bound to it.
  struct Control {
    Control(Strand s, zor_client::ProxyStream t) : strand(std::move(s)), stream(std::move(t)) {}
    Strand strand;
    zor_client::ProxyStream stream;
    asio::cancellation_signal signal;
  };
  asio::io_context& io_;
  ConnectionStatusHandle status_;
  TunnelTimings timings_;
  // Null until the first start, and cancel does nothing then. Each start replaces it, so cancel
  // reaches the latest run.
  std::shared_ptr<Control> control_;
};

}  // namespace

std::shared_ptr<zor_client::TunnelSlot> new_proxy_tunnel_slot(asio::io_context& io,
                                                              ConnectionStatusHandle status,
                                                              TunnelTimings timings) {
  return std::make_shared<ProxyTunnelSlot>(io, std::move(status), timings);
}

}  // namespace tolvane::agent
