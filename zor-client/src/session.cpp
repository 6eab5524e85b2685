// The session on Asio coroutines, all on one strand of the runtime's I/O context: the driver's steps, then
// the command loop, the reporting loop and the tunnel side by side until the first of them ends. Blocking
// work goes to the blocking pool as one job at a time and is awaited; a cancelled wait leaves the job to
// finish on its own and drops its result.
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/zor-client/cursor.hpp>
#include <tolvane/zor-client/session.hpp>
#include <tolvane/zor-proto/service.hpp>

#include "channel_impl.hpp"
#include "stream.hpp"

namespace tolvane::zor_client {

namespace {

using namespace detail;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = asio::steady_timer::time_point::max();

// Not fixed by the protocol; the text of a wait for an acknowledgement that ran out.
constexpr std::string_view kAckTimeoutText = "deadline has elapsed";

std::unexpected<SessionError> fail(std::string_view text) {
  return std::unexpected(SessionError{std::string(text)});
}

// How a stream's end reads as the session's error: its status, or the fixed text of a normal end.
std::unexpected<SessionError> end_error(const StreamEnd& end, std::string_view closed_text) {
  if (end.status) return fail(end.status->display());
  return fail(closed_text);
}

// Sleeps until `when`; false when cancelled first.
asio::awaitable<bool> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  auto [ec] = co_await timer.async_wait(kUse);
  co_return !ec;
}

template <class R>
struct JobResult {
  explicit JobResult(Strand s) : timer(std::move(s), kNever) {}
  std::optional<R> result;
  asio::steady_timer timer;
};

template <class R>
asio::awaitable<std::optional<R>> await_job(std::shared_ptr<JobResult<R>> shared) {
  while (!shared->result) {
    (void)co_await shared->timer.async_wait(kUse);
    if (shared->result) break;
    auto state = co_await asio::this_coro::cancellation_state;
    const bool stop = state.cancelled() != asio::cancellation_type::none;
    if (stop) co_return std::nullopt;
  }
  co_return std::move(shared->result);
}

struct Context {
  Strand strand;
  BlockingPoster post_blocking;
  SessionSettings settings;
  std::shared_ptr<SessionHost> host;
  std::shared_ptr<TunnelSlot> tunnel;
  std::optional<ControlPlaneClient> client;
  std::vector<std::shared_ptr<Stream>> streams;  // every call opened, to cancel and await at the end

  // Opens a stream of the session (one of the stream functions) and keeps it for the end.
  std::shared_ptr<Stream> open(std::shared_ptr<Stream> (*opener)(Strand, ClientImpl)) {
    auto stream = opener(strand, client->impl());
    streams.push_back(stream);
    return stream;
  }

  // Runs `job` on the blocking pool now; the returned awaitable gives its result, or none when the wait
  // was cancelled. Not a coroutine itself, so the job is handed over before anything suspends.
  template <class F>
  asio::awaitable<std::optional<std::invoke_result_t<F>>> blocking(F job) {
    using R = std::invoke_result_t<F>;
    auto shared = std::make_shared<JobResult<R>>(strand);
    post_blocking([shared, job = std::move(job), strand = strand]() mutable {
      R result = job();
      asio::post(strand, [shared, result = std::move(result)]() mutable {
        shared->result.emplace(std::move(result));
        shared->timer.cancel();
      });
    });
    return await_job(std::move(shared));
  }
};

const SessionError kStopped{std::string(kSessionStoppedText)};

// The wait of an acknowledgement: its read, or none after `timeout`.
template <class M>
asio::awaitable<std::optional<std::expected<M, StreamEnd>>> with_call_timeout(
    Stream& stream, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first = co_await (stream.read<M>() || timer.async_wait(kUse));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// One telemetry sample: the host's figures on the blocking pool, the send, and its acknowledgement.
asio::awaitable<SessionResult<void>> send_telemetry_sample(Context& ctx, Stream& telemetry, bool record) {
  auto host = ctx.host;
  auto job1 = ctx.blocking([host] { return host->telemetry_sample(); });
  auto sample = co_await std::move(job1);
  if (!sample) co_return std::unexpected(kStopped);
  std::string bytes = zor_proto::encode(*sample);
  auto sent = co_await telemetry.send(std::move(bytes));
  if (!sent) co_return end_error(sent.error(), "telemetry queue closed");
  auto ack = co_await with_call_timeout<v1::TelemetryAck>(telemetry, ctx.settings.timings.ack_timeout);
  if (!ack) co_return fail(kAckTimeoutText);
  if (!*ack) co_return end_error(ack->error(), kTelemetryStreamClosedText);
  if (!(*ack)->ok()) co_return fail(kTelemetryRejectedText);
  if (record) ctx.host->record_telemetry_ack();
  co_return SessionResult<void>{};
}

// ---- the command loop ----

struct CommandLoop {
  Context& ctx;
  Stream& commands;
  v1::StatusReport cached;
  std::optional<v1::DownstreamMessage> held;
  std::minstd_rand random{std::random_device{}()};

  // The loop's end when `end` is how the command stream ended: a normal end is success.
  static SessionResult<void> stream_end(const StreamEnd& end) {
    if (end.status) return fail(end.status->display());
    return {};
  }

  static v1::UpstreamMessage status_message(const v1::StatusReport& report) {
    v1::UpstreamMessage m;
    *m.mutable_status_report() = report;
    return m;
  }

  v1::UpstreamMessage heartbeat() const {
    v1::UpstreamMessage m;
    m.mutable_heartbeat()->set_node_id(ctx.settings.node_id);
    m.mutable_heartbeat()->set_field_3(1);
    return m;
  }

  // None when sent; otherwise the loop's end.
  asio::awaitable<std::optional<SessionResult<void>>> send(const v1::UpstreamMessage& message) {
    std::string bytes = zor_proto::encode(message);
    auto sent = co_await commands.send(std::move(bytes));
    if (sent) co_return std::nullopt;
    co_return stream_end(sent.error());
  }

  asio::awaitable<SessionResult<void>> run() {
    const Timings& timings = ctx.settings.timings;
    auto host = ctx.host;
    // The report exactly as the driver collected it.
    const v1::UpstreamMessage first = status_message(cached);
    auto end = co_await send(first);
    if (end) co_return *end;

    auto job2 = ctx.blocking([host] { return host->pending_responses(); });
    auto pending = co_await std::move(job2);
    if (!pending) co_return std::unexpected(kStopped);
    if (!*pending) co_return std::unexpected(pending->error());

    // The backlog, watching the stream meanwhile: the first message that arrives is held, the stream is
    // not read again until the backlog is out, and an end of the stream ends the loop at once.
    commands.start_read();
    for (const auto& response : **pending) {
      const std::string bytes = zor_proto::encode(response);
      while (true) {
        auto end = co_await take_arrival();
        if (end) co_return *end;
        if (commands.try_send(bytes)) break;
        if (commands.ended()) co_return stream_end(*commands.ended());
        if (held)
          co_await commands.wait_writable();
        else
          (void)co_await (commands.wait_writable() || commands.wait_readable());
        auto state = co_await asio::this_coro::cancellation_state;
        const bool stop = state.cancelled() != asio::cancellation_type::none;
        if (stop) co_return std::unexpected(kStopped);
      }
    }
    auto arrived = co_await take_arrival();
    if (arrived) co_return *arrived;

    // Deadline-based intervals: every tick is the previous deadline plus the period, so ticks that fell
    // due during a long step follow one after another.
    auto next_heartbeat = Clock::now();
    auto next_status = next_heartbeat + timings.status_period;
    enum Event { Downstream, StatusTick, HeartbeatTick };
    while (true) {
      const auto now = Clock::now();
      const bool ready[3] = {held.has_value() || commands.readable(), now >= next_status,
                             now >= next_heartbeat};
      if (!ready[0] && !ready[1] && !ready[2]) {
        asio::steady_timer timer(ctx.strand, std::min(next_status, next_heartbeat));
        (void)co_await (commands.wait_readable() || timer.async_wait(kUse));
        auto state = co_await asio::this_coro::cancellation_state;
        const bool stop = state.cancelled() != asio::cancellation_type::none;
        if (stop) co_return std::unexpected(kStopped);
        continue;
      }
      // Several ready at once: the first one checked is chosen at random, so none is starved.
      const int start = static_cast<int>(random() % 3);
      int event = start;
      for (int i = 0; i < 3; ++i)
        if (ready[(start + i) % 3]) {
          event = (start + i) % 3;
          break;
        }
      std::optional<SessionResult<void>> end;
      switch (event) {
        case Downstream:
          end = co_await downstream();
          break;
        case StatusTick:
          next_status += timings.status_period;
          end = co_await status_tick();
          break;
        case HeartbeatTick:
          next_heartbeat += timings.heartbeat_period;
          const v1::UpstreamMessage beat = heartbeat();
          end = co_await send(beat);
          break;
      }
      if (end) co_return *end;
    }
  }

  // A message that arrived while the backlog goes is held; an end of the stream meanwhile ends the loop.
  asio::awaitable<std::optional<SessionResult<void>>> take_arrival() {
    if (held || !commands.readable()) co_return std::nullopt;
    auto message = co_await commands.read<v1::DownstreamMessage>();
    if (!message) co_return stream_end(message.error());
    held = std::move(*message);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SessionResult<void>>> downstream() {
    v1::DownstreamMessage message;
    if (held) {
      message = std::move(*held);
      held.reset();
    } else {
      auto read = co_await commands.read<v1::DownstreamMessage>();
      if (!read) co_return stream_end(read.error());
      message = std::move(*read);
    }
    auto host = ctx.host;
    auto job3 = ctx.blocking(
        [host, message = std::move(message), cached = cached] { return host->answer(message, cached); });
    auto answer = co_await std::move(job3);
    if (!answer) co_return std::unexpected(kStopped);
    if (!*answer) co_return std::unexpected(answer->error());
    co_return co_await send(**answer);
  }

  asio::awaitable<std::optional<SessionResult<void>>> status_tick() {
    auto host = ctx.host;
    auto job4 = ctx.blocking([host] { return host->collect_status(); });
    auto collected = co_await std::move(job4);
    if (!collected) co_return std::unexpected(kStopped);
    if (!*collected) co_return std::unexpected(collected->error());
    auto job5 = ctx.blocking(
        [host, report = std::move(**collected)]() mutable { return host->probe_slots(std::move(report)); });
    auto probed = co_await std::move(job5);
    if (!probed) co_return std::unexpected(kStopped);
    if (!*probed) co_return std::unexpected(probed->error());
    cached = std::move(**probed);
    const v1::UpstreamMessage report = status_message(cached);
    co_return co_await send(report);
  }
};

// ---- the reporting loop ----

asio::awaitable<SessionResult<void>> reporting_loop(Context& ctx, Stream& events, Stream& telemetry) {
  const Timings& timings = ctx.settings.timings;
  auto host = ctx.host;
  auto next = Clock::now();  // the first tick at once
  int ticks = 0;
  while (true) {
    const bool slept = co_await sleep_until(next);
    if (!slept) co_return std::unexpected(kStopped);
    next += timings.report_period;

    auto job6 = ctx.blocking([host] { return host->collect_events(); });
    auto batch = co_await std::move(job6);
    if (!batch) co_return std::unexpected(kStopped);
    if (!*batch) co_return std::unexpected(batch->error());
    if (**batch) {
      const std::string cursor = (**batch)->cursor();
      std::string bytes = zor_proto::encode(***batch);
      auto sent = co_await events.send(std::move(bytes));
      if (!sent) co_return end_error(sent.error(), "event queue closed");
      auto ack = co_await with_call_timeout<v1::EventAck>(events, timings.ack_timeout);
      if (!ack) co_return fail(kAckTimeoutText);
      if (!*ack) co_return end_error(ack->error(), kEventStreamClosedText);
      // Byte for byte: the stored cursor moves only past what the control plane confirmed.
      if ((*ack)->acked_cursor() != cursor) co_return fail(kAckMismatchText);
      auto position = decode_cursor(cursor);
      if (!position) co_return fail("event cursor is not 8 bytes");
      auto job7 = ctx.blocking([host, p = *position] { return host->acknowledge_events(p); });
      auto acknowledged = co_await std::move(job7);
      if (!acknowledged) co_return std::unexpected(kStopped);
      if (!*acknowledged) co_return std::unexpected(acknowledged->error());
    }

    if (++ticks == kTelemetryEveryTicks) {
      auto sent = co_await send_telemetry_sample(ctx, telemetry, true);
      if (!sent) co_return sent;
      ticks = 0;
    }
  }
}

// ---- the tunnel slot ----

asio::awaitable<SessionResult<void>> tunnel_activity(Context& ctx, PrivateProxyConfig settings) {
  struct Shared {
    explicit Shared(Strand s) : timer(std::move(s), kNever) {}
    std::optional<SessionResult<void>> result;
    asio::steady_timer timer;
  };
  auto shared = std::make_shared<Shared>(ctx.strand);
  ctx.tunnel->start(*ctx.client, settings, [shared, strand = ctx.strand](SessionResult<void> result) {
    asio::post(strand, [shared, result = std::move(result)]() mutable {
      if (shared->result) return;
      shared->result.emplace(std::move(result));
      shared->timer.cancel();
    });
  });
  // However this activity ends early (cancelled, or by an exception), the slot is told.
  struct CancelUnlessDone {
    Shared& shared;
    TunnelSlot& tunnel;
    ~CancelUnlessDone() {
      if (!shared.result) tunnel.cancel();
    }
  } guard{*shared, *ctx.tunnel};
  while (!shared->result) {
    (void)co_await shared->timer.async_wait(kUse);
    if (shared->result) break;
    auto state = co_await asio::this_coro::cancellation_state;
    const bool stop = state.cancelled() != asio::cancellation_type::none;
    if (stop) co_return std::unexpected(kStopped);
  }
  co_return std::move(*shared->result);
}

// ---- the driver ----

// An empty member of the answer is no conflict; a set one must equal the bundle's byte for byte.
SessionResult<void> check_resync_identity(const v1::ClusterMetadata& answer, const SessionSettings& bundle) {
  if (!answer.cluster_uuid().empty() && answer.cluster_uuid() != bundle.cluster_uuid)
    return fail(kIdentityConflictText);
  if (!answer.node_id().empty() && answer.node_id() != bundle.node_id) return fail(kIdentityConflictText);
  return {};
}

// The command loop, the reporting loop and the tunnel side by side: the first to end ends the loop with
// its result, and the other two are cancelled.
asio::awaitable<SessionResult<void>> run_session_loop(Context& ctx, Stream& commands, Stream& events,
                                                      Stream& telemetry, v1::StatusReport first,
                                                      PrivateProxyConfig tunnel) {
  CommandLoop command_loop{ctx, commands, std::move(first)};
  auto ended = co_await (command_loop.run() || reporting_loop(ctx, events, telemetry) ||
                         tunnel_activity(ctx, std::move(tunnel)));
  co_return std::visit([](auto& result) { return std::move(result); }, ended);
}

asio::awaitable<SessionResult<void>> drive(Context& ctx) {
  const Timings& timings = ctx.settings.timings;
  auto host = ctx.host;

  // 1. The channel with the node identity.
  auto job8 = ctx.blocking([channel = ctx.settings.channel] { return connect_channel(channel); });
  auto connected = co_await std::move(job8);
  if (!connected) co_return std::unexpected(kStopped);
  if (!*connected) co_return fail(connected->error().display());
  ctx.client.emplace(std::move(**connected));

  // 2, 3, 4. Resync, and the control plane must agree on who this appliance is.
  host->set_connection_state("synchronizing");
  v1::ResyncRequest request;
  request.set_cluster_uuid(ctx.settings.cluster_uuid);
  request.set_node_id(ctx.settings.node_id);
  auto job9 = ctx.blocking([client = *ctx.client, request, deadline = timings.resync_deadline] {
    return client.resync(request, deadline);
  });
  auto metadata = co_await std::move(job9);
  if (!metadata) co_return std::unexpected(kStopped);
  if (!*metadata) co_return fail(metadata->error().display());
  if (auto agreed = check_resync_identity(**metadata, ctx.settings); !agreed) co_return agreed;

  // 5. The reporting side: identity, then the telemetry and event streams.
  if (!host->reporting_identity_valid()) co_return fail(kInvalidIdentityText);
  auto telemetry = ctx.open(&push_telemetry);
  auto events = ctx.open(&push_events);

  // 6, 7. The telemetry path proven by one acknowledged sample, recorded once the status is attached.
  auto sent = co_await send_telemetry_sample(ctx, *telemetry, false);
  if (!sent) co_return sent;
  host->record_telemetry_ack();

  // 8. The upgrade gate: the streams stay open and silent meanwhile.
  if (host->upgrade_pending()) {
    host->set_connection_state("upgrade-pending");
    while (host->upgrade_pending()) {
      const bool slept = co_await sleep_until(Clock::now() + timings.upgrade_poll);
      if (!slept) co_return std::unexpected(kStopped);
    }
  }

  // 9. The command stream.
  auto commands = ctx.open(&command_channel);

  // 10, 11. The first status report and the key the loop keeps.
  auto job10 = ctx.blocking([host] { return host->open_status(); });
  auto first = co_await std::move(job10);
  if (!first) co_return std::unexpected(kStopped);
  if (!*first) co_return std::unexpected(first->error());

  // 12, 13, 14.
  host->set_connection_state("operational");
  PrivateProxyConfig tunnel;
  tunnel.port = ctx.settings.tunnel_port;
  host->mark_operational(Clock::now());

  // 15.
  co_return co_await run_session_loop(ctx, *commands, *events, *telemetry, std::move(**first),
                                      std::move(tunnel));
}

}  // namespace

struct SessionRun::State {
  explicit State(Strand s) : strand(s), stop_timer(s, kNever) {}
  Strand strand;
  asio::steady_timer stop_timer;
  bool stopped = false;
};

void SessionRun::stop() const {
  asio::post(state_->strand, [state = state_] {
    state->stopped = true;
    state->stop_timer.cancel();
  });
}

namespace {

asio::awaitable<void> wait_stop(std::shared_ptr<SessionRun::State> run) {
  while (!run->stopped) {
    (void)co_await run->stop_timer.async_wait(kUse);
    auto state = co_await asio::this_coro::cancellation_state;
    const bool stop = state.cancelled() != asio::cancellation_type::none;
    if (stop) co_return;
  }
}

asio::awaitable<void> session_main(std::shared_ptr<Context> ctx, std::shared_ptr<SessionRun::State> run,
                                   std::function<void(SessionResult<void>)> done) {
  SessionResult<void> result;
  try {
    auto first = co_await (drive(*ctx) || wait_stop(run));
    if (first.index() == 0)
      result = std::move(std::get<0>(first));
    else
      result = std::unexpected(kStopped);
  } catch (const std::exception& e) {
    result = fail(std::string("session failed: ") + e.what());
  }
  // Every call is cancelled and released by grpc before the channel goes.
  for (auto& stream : ctx->streams)
    stream->cancel();
  for (auto& stream : ctx->streams)
    co_await stream->released();
  ctx->streams.clear();
  // The last reference to the channel may stop grpc's threads: that waits, so it is not done here. Nor
  // is the wait for grpc's threads to be out of the calls' last posts: once `done` is told, the session's
  // owner may destroy the I/O context those posts went to.
  if (ctx->client) {
    auto client = std::make_shared<std::optional<ControlPlaneClient>>(std::move(ctx->client));
    ctx->client.reset();
    auto job11 = ctx->blocking([client] {
      (*client)->impl()->calls->wait_idle();
      client->reset();
      return true;
    });
    (void)co_await std::move(job11);
  }
  ctx->host.reset();
  ctx->tunnel.reset();
  done(std::move(result));
}

}  // namespace

SessionRun start_session(boost::asio::io_context& io, BlockingPoster post_blocking, SessionSettings settings,
                         std::shared_ptr<SessionHost> host, std::shared_ptr<TunnelSlot> tunnel,
                         std::function<void(SessionResult<void>)> done) {
  Strand strand = asio::make_strand(io);
  auto ctx = std::make_shared<Context>(Context{strand,
                                               std::move(post_blocking),
                                               std::move(settings),
                                               std::move(host),
                                               std::move(tunnel),
                                               std::nullopt,
                                               {}});
  auto run = std::make_shared<SessionRun::State>(strand);
  asio::co_spawn(strand, session_main(ctx, run, std::move(done)), [](std::exception_ptr) {});
  return SessionRun(run);
}

}  // namespace tolvane::zor_client

namespace tolvane::zor_client {

bool PrivateProxyConfig::valid() const {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return false;
  const bool loopback =
      ip.is_v4() ? (ip.to_v4().to_uint() >> 24) == 127 : ip.to_v6() == asio::ip::address_v6::loopback();
  return loopback && max_in_flight >= 1 && max_in_flight <= 256 && connect_timeout.count() > 0;
}

}  // namespace tolvane::zor_client
