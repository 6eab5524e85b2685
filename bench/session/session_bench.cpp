// The control-plane session side by side with plain peers, in one run:
//
// SessionStart: a whole session start on a store holding 10,000 unacknowledged responses (connect,
// Resync, the first telemetry sample, the backlog read from the store and sent, until the simulator has
// received the heartbeat that follows the backlog), beside PlainStream: a plain grpc++ bidirectional
// stream on a fresh channel writing the same 10,002 messages (the report, the responses, the heartbeat)
// to the same simulator until it has received them all.
//
// ReportingTick: one reporting collection over 100,000 pending outcome events (the bounded read of 64
// rows, their journals parsed, the batch built), beside Sqlite3Select: the sqlite3 program selecting the
// same 64 rows from the same file, and UnboundedRead: the store's unbounded read of every pending event
// that a collection without the bound would make on every tick. Memory: heap_kib is what our result holds
// on the heap (allocator statistics around one call); peak_rss_kib is the sqlite3 program's whole peak
// resident size.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include <benchmark/benchmark.h>
#include <control_plane.hpp>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/agent/bootstrap/zor_session.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/reporting/reporting.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-proto/codec.hpp>

extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
namespace sim = tolvane::sim::control_plane;
using namespace tolvane;
using namespace std::chrono_literals;

constexpr int kBacklog = 10'000;
constexpr int kPendingEvents = 100'000;
constexpr std::string_view kAppliance = "shop-1";

void sqlite(const fs::path& db, const std::string& sql) {
  harness::RunOptions options;
  options.input = sql;
  auto r = harness::run_program({"sqlite3", db.string()}, options);
  if (r.exit_code != 0) throw std::runtime_error("sqlite3: " + r.err);
}

// ---- session start ----

struct SessionFixture {
  harness::TempDir root;
  std::unique_ptr<sim::Simulator> simulator;
  std::shared_ptr<store::SharedStore> store;
  std::unique_ptr<agent::AsyncRuntime> runtime;
  agent::ZorSessionInputs inputs;
  std::vector<std::string> messages;  // what the plain stream writes

  SessionFixture() {
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
    fs::create_directories(root.path() / "state");
    simulator = std::move(*sim::Simulator::start({}));
    const fs::path db = root.path() / "state" / "state.db";
    {
      auto opened = store::open_store(db, 64);
      const std::string command = "r1";
      agent::Intent intent;
      intent.appliance = std::string(kAppliance);
      intent.app_name = "shop";
      intent.app = agent::App{.name = "web", .image = "registry.example/shop/web:1"};
      const std::vector<std::uint8_t> key_bytes(32, 0x5a);
      auto sealed = agent::seal_intent(*agent::get_cluster_key(key_bytes), kAppliance, intent);
      store::AdmissionRequest request{std::string(kAppliance), command, "c0", store::Bytes{1}, *sealed};
      (void)store::accept_operation(*opened, request);
    }
    sqlite(db,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kBacklog - 1) +
               ") INSERT INTO responses(operation, appliance, correlation) SELECT 1, 'shop-1', 'corr-' || i "
               "FROM n;");
    store = std::make_shared<store::SharedStore>(std::move(*store::open_store(db, 64)));
    runtime = std::move(*agent::AsyncRuntime::build({.worker_threads = 2, .max_blocking_threads = 8}));
    auto [certificate, key] = simulator->issue_client("127.0.0.1:9400");
    const std::string ca = simulator->ca_pem();
    inputs.config.endpoint = simulator->endpoint();
    inputs.config.tls_domain = "cp.tolvane.test";
    inputs.config.appliance = std::string(kAppliance);
    inputs.config.state_dir = root.path() / "state";
    inputs.bundle.node_id = "node-sim-1";
    inputs.bundle.cluster_uuid = "cluster-sim-1";
    inputs.bundle.certificate.assign(certificate.begin(), certificate.end());
    inputs.bundle.private_key.assign(key.begin(), key.end());
    inputs.bundle.ca_chain.assign(ca.begin(), ca.end());
    inputs.bundle.cluster_secret_key.assign(32, 0x5a);
    inputs.status = agent::new_connection_status();
    inputs.store = store;
    inputs.timings.report_period = 1h;
    inputs.timings.status_period = 1h;

    v1::UpstreamMessage report;
    report.mutable_status_report()->add_nodes()->set_node_id("node-sim-1");
    messages.push_back(zor_proto::encode(report));
    auto rows = store->with([&](store::Store& s) { return store::unacknowledged_responses(s, kAppliance); });
    for (const auto& row : **rows) {
      v1::UpstreamMessage m;
      m.set_correlation_id(row.correlation);
      m.mutable_command_result()->set_command_id(row.command);
      m.mutable_command_result()->set_accepted(true);
      m.mutable_command_result()->mutable_submit_release()->set_operation_id(std::to_string(row.operation));
      messages.push_back(zor_proto::encode(m));
    }
    v1::UpstreamMessage beat;
    beat.mutable_heartbeat()->set_node_id("node-sim-1");
    beat.mutable_heartbeat()->set_field_3(1);
    messages.push_back(zor_proto::encode(beat));
  }
  ~SessionFixture() { runtime.reset(); }

  // False when `ended` became ready first (the session failed).
  bool wait_received(std::size_t count, const std::shared_future<void>* ended = nullptr) const {
    while (simulator->received_count() < count) {
      if (ended && ended->wait_for(0s) == std::future_status::ready) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
};

SessionFixture& session_fixture() {
  static SessionFixture fixture;
  return fixture;
}

void SessionStart(benchmark::State& state) {
  auto& f = session_fixture();
  for (auto _ : state) {
    const std::size_t before = f.simulator->received_count();
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = promise->get_future().share();
    auto error = std::make_shared<std::string>();
    auto run = agent::start_zor_session(*f.runtime, f.inputs, [promise, error](auto result) {
      if (!result) *error = result.error().display();
      promise->set_value();
    });
    // Resync, the first sample, the report, the backlog and the heartbeat.
    if (!f.wait_received(before + 2 + kBacklog + 2, &ended)) {
      state.SkipWithError(("session ended: " + *error).c_str());
      break;
    }
    state.PauseTiming();
    run.stop();
    ended.wait();
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(kBacklog + 2);
}

// A stream that writes every message, one write in flight, then ends its side.
class Writer final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit Writer(const std::vector<std::string>& messages) : messages_(messages) {}
  grpc::ClientContext context;
  void begin() {
    StartRead(&in_);
    next();
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    if (ok) next();
  }
  void OnReadDone(bool) override {}
  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  void wait_done() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  void next() {
    if (at_ == messages_.size()) {
      StartWritesDone();
      return;
    }
    grpc::Slice slice(messages_[at_].data(), messages_[at_].size());
    out_ = grpc::ByteBuffer(&slice, 1);
    ++at_;
    StartWrite(&out_);
  }
  const std::vector<std::string>& messages_;
  std::size_t at_ = 0;
  grpc::ByteBuffer out_, in_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

void PlainStream(benchmark::State& state) {
  auto& f = session_fixture();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = f.simulator->ca_pem();
  auto [certificate, key] = f.simulator->issue_client("127.0.0.1:9400");
  ssl.pem_cert_chain = certificate;
  ssl.pem_private_key = key;
  for (auto _ : state) {
    const std::size_t before = f.simulator->received_count();
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("cp.tolvane.test");
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(f.simulator->port()),
                                             grpc::SslCredentials(ssl), args);
    grpc::GenericStub stub(channel);
    Writer writer(f.messages);
    stub.PrepareBidiStreamingCall(&writer.context, "/tolvane.v1.CloudControlPlane/CommandChannel",
                                  grpc::StubOptions(), &writer);
    writer.begin();
    f.wait_received(before + f.messages.size());
    state.PauseTiming();
    writer.context.TryCancel();
    writer.wait_done();
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(f.messages.size());
}

// ---- reporting tick ----

struct EventsFixture {
  harness::TempDir dir;
  fs::path db = dir.path() / "state.db";
  std::string journal;

  EventsFixture() {
    appliance::OperationJournal j;
    j.rollout = {appliance::Slot::A, appliance::Slot::B, appliance::Phase::Completed};
    j.operation_id = 7;
    j.revision = "rel-7";
    j.phase_started_unix_ms = 1'700'000'000'000;
    journal = appliance::serialize_operation_journal(j);
    { (void)store::open_store(db, 64); }
    std::string quoted;
    for (char c : journal) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    sqlite(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(kPendingEvents) +
                   ") INSERT INTO events(appliance, payload) SELECT 'shop-1', CAST('" + quoted +
                   "' AS BLOB) FROM n;");
  }
};

EventsFixture& events_fixture() {
  static EventsFixture fixture;
  return fixture;
}

// The bytes the allocator has handed out and not yet taken back: tcmalloc's count when the program is
// linked with it, else the C library's.
std::size_t heap_in_use() {
  std::size_t bytes = 0;
  if (&MallocExtension_GetNumericProperty != nullptr &&
      MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &bytes) != 0)
    return bytes;
  return ::mallinfo2().uordblks;
}

// Runs `body` in a child process and returns its peak resident size in KiB.
template <class Body>
long child_peak_kib(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

agent::ReportingIdentity identity() {
  agent::ReportingIdentity id;
  id.cluster_uuid = "cluster-sim-1";
  id.node_id = "node-sim-1";
  id.appliance = std::string(kAppliance);
  return id;
}

void ReportingTick(benchmark::State& state) {
  auto& f = events_fixture();
  auto opened = store::open_store(f.db, 64);
  const auto id = identity();
  std::size_t events = 0;
  for (auto _ : state) {
    auto batch = agent::collect_outcome_events(*opened, id, {});
    if (!batch || !*batch) state.SkipWithError("no batch");
    events = (*batch)->batch.events_size();
    benchmark::DoNotOptimize(batch);
  }
  const std::size_t before = heap_in_use();
  {
    auto batch = agent::collect_outcome_events(*opened, id, {});
    state.counters["heap_kib"] = static_cast<double>(heap_in_use() - before) / 1024;
  }
  state.counters["events"] = static_cast<double>(events);
}

void UnboundedRead(benchmark::State& state) {
  auto& f = events_fixture();
  auto opened = store::open_store(f.db, 64);
  for (auto _ : state) {
    auto rows = store::events_after_cursor(*opened, kAppliance);
    benchmark::DoNotOptimize(rows);
  }
  const std::size_t before = heap_in_use();
  {
    auto rows = store::events_after_cursor(*opened, kAppliance);
    state.counters["heap_kib"] = static_cast<double>(heap_in_use() - before) / 1024;
    state.counters["events"] = static_cast<double>(rows->size());
  }
}

void Sqlite3Select(benchmark::State& state) {
  auto& f = events_fixture();
  const std::string query =
      "SELECT id, payload FROM events WHERE appliance = 'shop-1' AND id > COALESCE((SELECT cursor FROM "
      "cursors "
      "WHERE appliance = 'shop-1'), 0) ORDER BY id LIMIT 64;";
  for (auto _ : state) {
    auto r = harness::run_program({"sqlite3", f.db.string(), query});
    if (r.exit_code != 0) state.SkipWithError("sqlite3 failed");
  }
  // The program's whole peak, as it has no baseline of its own.
  const long peak = child_peak_kib([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("sqlite3", "sqlite3", f.db.c_str(), query.c_str(), static_cast<char*>(nullptr));
  });
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

}  // namespace

// The event rows first: their peak sizes are taken in forked children, before any grpc or runtime thread
// exists in this process.
BENCHMARK(ReportingTick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sqlite3Select)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UnboundedRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SessionStart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(PlainStream)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
