// Outcome reporting on a real state database (bounded batches, the cursor, the once-per-session active
// outcome) and the telemetry sample's figures.
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>

#include <tolvane/agent/reporting/reporting.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-proto/codec.hpp>

namespace tolvane::agent {
namespace {

using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;

// The appliance the reports speak for.
constexpr std::string_view kAppliance = "shop-1";

store::Bytes bytes_of(const std::string& text) {
  return store::Bytes(text.begin(), text.end());
}

// Slot A is active and slot B the candidate, so a test can tell from the active slot whether the
// rollout completed. The start time ends in 123 ms to make the nanoseconds visible.
OperationJournal journal(Phase phase, std::int64_t operation, std::string revision = "rel-1") {
  OperationJournal j;
  j.rollout = {Slot::A, Slot::B, phase};
  j.operation_id = operation;
  j.revision = std::move(revision);
  j.phase_started_unix_ms = 1'700'000'000'123;
  return j;
}

// Gives each test its own database in a temporary directory. The identity has no state_dir,
// because collecting outcomes does not use it.
class Reporting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_.path() / "state.db", 200);
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // store_ unchecked.
    ASSERT_TRUE(opened) << opened.error().display();
    store_.emplace(std::move(*opened));
    identity_.cluster_uuid = "cluster-1";
    identity_.node_id = "node-1";
    identity_.appliance = std::string(kAppliance);
  }

  // Leaves the operation active until finished() or a test ends it. The command text fills several
  // request fields, so callers pass a different one for each operation. Fatal assertions need a
  // void function, hence EXPECT and a returned 0 on failure.
  std::int64_t admit(std::string_view command) {
    store::AdmissionRequest request{std::string(kAppliance), std::string(command), std::string(command),
                                    bytes_of(std::string(command)), bytes_of("sealed")};
    auto admitted = store::accept_operation(*store_, request);
    EXPECT_TRUE(admitted) << admitted.error().display();
    return admitted ? admitted->operation : 0;
  }

  // A finished operation whose journal lands in the outbox.
  std::int64_t finished(std::string_view command, const OperationJournal& j) {
    const std::int64_t id = admit(command);
    // Success follows from the phase: anything but Completed is finished as a failure, yet the
    // journal is stored as given. That lets a test put a RecoveryRequired journal into the outbox.
    auto done = store::finish_operation(*store_, id, j.rollout.phase == Phase::Completed,
                                        bytes_of(appliance::serialize_operation_journal(j)));
    EXPECT_TRUE(done) << done.error().display();
    return id;
  }

  // Declared before store_ and therefore destroyed after it, so the database is closed before its
  // directory goes away.
  harness::TempDir dir_;
  std::optional<store::Store> store_;
  ReportingIdentity identity_;
};

// Seventy rows come out as 64, then 6, then nothing, with an acknowledgement between the steps.
// The empty marker has no influence, as no operation is active once all have finished.
TEST_F(Reporting, BatchesOfSixtyFourAndTheCursorMovesOnlyWhenAcknowledged) {
  for (int i = 0; i < 70; ++i)
    (void)finished("c" + std::to_string(i), journal(Phase::Completed, i + 1));
  auto first = collect_outcome_events(*store_, identity_, {});
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->batch.events_size(), 64);
  const auto cursor = decode_cursor((*first)->batch.cursor());
  ASSERT_TRUE(cursor);
  EXPECT_EQ((*first)->batch.cluster_uuid(), "cluster-1");
  EXPECT_EQ((*first)->batch.node_id(), "node-1");
  // Not acknowledged: the same 64 again.
  auto again = collect_outcome_events(*store_, identity_, {});
  ASSERT_TRUE(again && *again);
  // The encoded bytes are compared, which covers ids, times and cursor as well as the number of
  // events.
  EXPECT_EQ(zor_proto::encode((*again)->batch), zor_proto::encode((*first)->batch));

  ASSERT_TRUE(store::acknowledge_events(*store_, kAppliance, *cursor));
  auto rest = collect_outcome_events(*store_, identity_, {});
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ((*rest)->batch.events_size(), 6);
  ASSERT_TRUE(store::acknowledge_events(*store_, kAppliance, *decode_cursor((*rest)->batch.cursor())));
  auto none = collect_outcome_events(*store_, identity_, {});
  // Having nothing to send is a success that holds an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The store takes the journal as it is; the phase is checked during collection, which then returns
// no batch at all.
TEST_F(Reporting, NonTerminalOutboxRowEndsTheCollection) {
  (void)finished("c1", journal(Phase::RecoveryRequired, 1));
  auto batch = collect_outcome_events(*store_, identity_, {});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "nonterminal journal in terminal event outbox");
}

TEST_F(Reporting, ActiveStallIsReportedOncePerStallAndAloneKeepsTheCursor) {
  // The expected event ids use this id from the store, as the collection does, and not the
  // operation id 1 written in the journal.
  const std::int64_t id = admit("c1");
  OperationJournal j = journal(Phase::Switching, 1);
  // The stall starts at 1000 ms, so the event must be dated second 1 and not the phase start of
  // 1'700'000'000.
  j.stalled = appliance::Stall{1000, "routes not observable"};
  ASSERT_TRUE(store::update_operation_phase(*store_, id, "switching",
                                            bytes_of(appliance::serialize_operation_journal(j))));

  auto batch = collect_outcome_events(*store_, identity_, {});
  ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error().display());
  ASSERT_EQ((*batch)->batch.events_size(), 1);
  EXPECT_EQ((*batch)->batch.events(0).id(),
            "tolvane2:cluster-1:node-1:shop-1:stalled-" + std::to_string(id) + "-1000");
  EXPECT_EQ((*batch)->batch.events(0).outcome().status(), "stalled");
  EXPECT_EQ((*batch)->batch.events(0).outcome().attributes().at("reason"), "routes not observable");
  EXPECT_EQ((*batch)->batch.events(0).occurred_at().seconds(), 1);
  // Nothing has finished or been acknowledged here, so the stored cursor is still 0.
  EXPECT_EQ(decode_cursor((*batch)->batch.cursor()), 0) << "a marker-only batch keeps the stored cursor";
  const OutcomeMarker marker = (*batch)->marker;
  EXPECT_EQ(marker, (OutcomeMarker{OutcomeMarker::Kind::Stalled, id, 1000}));

  // The same stall is not repeated while the marker holds it.
  auto repeat = collect_outcome_events(*store_, identity_, marker);
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);
  // A later stall of the same operation is.
  j.stalled = appliance::Stall{2000, "again"};
  ASSERT_TRUE(store::update_operation_phase(*store_, id, "switching",
                                            bytes_of(appliance::serialize_operation_journal(j))));
  // This passes the marker of the first stall. It differs from the new one only in the start, 1000
  // against 2000, and that is enough for another event.
  auto later = collect_outcome_events(*store_, identity_, marker);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->batch.events(0).id(),
            "tolvane2:cluster-1:node-1:shop-1:stalled-" + std::to_string(id) + "-2000");
  // A new session starts with no marker and reports it once more.
  auto next_session = collect_outcome_events(*store_, identity_, {});
  ASSERT_TRUE(next_session && *next_session);

  // Waiting for recovery is reported as blocked.
  j = journal(Phase::RecoveryRequired, 1);
  ASSERT_TRUE(store::update_operation_phase(*store_, id, "recovery-required",
                                            bytes_of(appliance::serialize_operation_journal(j))));
  // The marker still says Stalled for this operation, so the change of kind alone makes the
  // blocked outcome new.
  auto blocked = collect_outcome_events(*store_, identity_, (*later)->marker);
  ASSERT_TRUE(blocked && *blocked);
  EXPECT_EQ((*blocked)->batch.events(0).id(),
            "tolvane2:cluster-1:node-1:shop-1:blocked-" + std::to_string(id));
  EXPECT_EQ((*blocked)->marker.kind, OutcomeMarker::Kind::Blocked);
}

// Runs each kind of journal through describe_outcome and checks the texts, the slots and the time.
// The later checks cover the attribute order and the subject.
TEST(DescribeOutcome, TheOutcomeTable) {
  ReportingIdentity identity{"c", "n", "shop-1", std::string(kCompatibilityVersion), {}};
  struct Row {
    const char* label;
    OperationJournal journal;
    const char* source;
    const char* kind;
    const char* status;
    const char* level;
    const char* active_slot;
  };
  // The empty revision makes the subject fall back to the operation number, checked at the end as
  // "operation-4".
  OperationJournal postgres_done = journal(Phase::Completed, 4, "");
  // A default state is enough, because only the presence of postgres selects the database texts.
  postgres_done.postgres = appliance::PostgresMaintenanceState{};
  OperationJournal postgres_failed = journal(Phase::Failed, 5);
  postgres_failed.postgres = appliance::PostgresMaintenanceState{};
  // Starting stands for a phase that is neither Completed nor Failed, which a refresh reports as
  // recovery-required.
  OperationJournal postgres_pending = journal(Phase::Starting, 6);
  postgres_pending.postgres = appliance::PostgresMaintenanceState{};
  OperationJournal stalled_done = journal(Phase::Completed, 7);
  // If this leftover stall were used, the event would be dated 5 ms after the epoch, so the shared
  // time check below also proves that it is ignored.
  stalled_done.stalled = appliance::Stall{5, "late"};
  const std::vector<Row> rows = {
      {"completed release", journal(Phase::Completed, 1), "release", "appliance-replacement", "ready", "info",
       "app-b"},
      {"failed release", journal(Phase::Failed, 2), "release", "appliance-replacement", "failed", "error",
       "app-a"},
      {"release in recovery", journal(Phase::RecoveryRequired, 3), "release", "appliance-replacement",
       "recovery-required", "error", "app-a"},
      {"refresh completed", postgres_done, "database", "postgres-image-refresh", "ready", "info", "app-b"},
      {"refresh failed", postgres_failed, "database", "postgres-image-refresh", "failed", "error", "app-a"},
      {"refresh pending", postgres_pending, "database", "postgres-image-refresh", "recovery-required",
       "error", "app-a"},
      {"a stall of a completed rollout is not a stall", stalled_done, "release", "appliance-replacement",
       "ready", "info", "app-b"},
  };
  for (const Row& row : rows) {
    const auto event = describe_outcome(identity, row.journal, "9");
    EXPECT_EQ(event.id(), "tolvane2:c:n:shop-1:9") << row.label;
    EXPECT_EQ(event.source(), row.source) << row.label;
    EXPECT_EQ(event.outcome().operation(), row.kind) << row.label;
    EXPECT_EQ(event.outcome().status(), row.status) << row.label;
    EXPECT_EQ(event.outcome().severity(), row.level) << row.label;
    EXPECT_EQ(event.outcome().attributes().at("active_slot"), row.active_slot) << row.label;
    EXPECT_EQ(event.outcome().attributes().at("candidate_slot"), "app-b") << row.label;
    // The count holds for every row, since attributes without a value are still present as empty
    // strings.
    EXPECT_EQ(event.outcome().attributes().size(), 8u) << row.label;
    EXPECT_EQ(event.occurred_at().seconds(), 1'700'000'000) << row.label;
    EXPECT_EQ(event.occurred_at().nanos(), 123'000'000) << row.label;
  }
  // The attributes go out in ascending key order.
  const std::string encoded =
      zor_proto::encode(describe_outcome(identity, journal(Phase::Completed, 1), "1"));
  // Each search starts where the previous key was found, so a key that occurs only before its
  // predecessor is not found and the test fails.
  std::size_t at = 0;
  for (const char* key : {"active_slot", "appliance", "candidate_slot", "error_code", "failure_stage",
                          "operation_id", "reason", "revision"}) {
    const std::size_t found = encoded.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(describe_outcome(identity, postgres_done, "1").subject(), "operation-4");
  EXPECT_EQ(describe_outcome(identity, journal(Phase::Completed, 1), "1").subject(), "rel-1");
}

// Compares the resources as text. Fields with the value zero are left out of it, so an all-zero
// sample is the empty string.
TEST(Telemetry, SampleFigures) {
  ReportingIdentity identity{"c", "n", "shop-1", std::string(kCompatibilityVersion), {}};
  struct Row {
    const char* label;
    HostFigures figures;
    std::int64_t now_ms;
    std::string resources;
    std::int64_t seconds;
  };
  // In "free above total" the free memory of 300 is cut to the total of 100, leaving 0 used, and
  // the disk size of -5 becomes 0; three fields thus vanish from the text. The saturating row
  // would overflow if it were multiplied by 1000.
  const std::vector<Row> rows = {
      {"figures",
       {8000, 3000, 100000, 40000, 4},
       1'700'000'000'999,
       "cpu_millicores_total: 4000 memory_bytes_total: 8000 memory_bytes_used: 5000 disk_bytes_total: 100000 "
       "disk_bytes_used: 60000",
       1'700'000'000},
      {"zero host figures", {0, 0, 0, 0, 0}, 5000, "", 5},
      {"free above total", {100, 300, -5, 0, 1}, 0, "cpu_millicores_total: 1000 memory_bytes_total: 100", 0},
      {"clock before 1970", {0, 0, 0, 0, 1}, -1, "cpu_millicores_total: 1000", 0},
      {"processor count saturates",
       {0, 0, 0, 0, INT64_MAX / 10},
       0,
       "cpu_millicores_total: 9223372036854775807",
       0},
  };
  for (const Row& row : rows) {
    const auto report = build_telemetry_sample(identity, row.figures, row.now_ms);
    // Node and appliance resources must be equal, as both are filled from the same figures.
    EXPECT_EQ(report.node_resources().ShortDebugString(), row.resources) << row.label;
    EXPECT_EQ(report.appliance_resources().ShortDebugString(), row.resources) << row.label;
    EXPECT_EQ(report.sampled_at().seconds(), row.seconds) << row.label;
    EXPECT_EQ(report.compatibility_version(), "0.9.0+tolvane2.1.2.5");
  }
  // The remainder of 1'234 ms is 234 ms. A clock of -1 counts as 0 and leaves no negative
  // nanoseconds.
  EXPECT_EQ(build_telemetry_sample(identity, {}, 1'234).sampled_at().nanos(), 234'000'000);
  EXPECT_EQ(build_telemetry_sample(identity, {}, -1).sampled_at().nanos(), 0);
}

// The processor count is the one the process may run on: four pinned processors report 4000 millicores.
TEST(Telemetry, ProcessorsAvailableToTheProcess) {
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "fewer than 4 processors";
  harness::TempDir dir;
  HostFigures figures;
  // Affinity belongs to a thread, so the pinning and the sampling must happen in the same one.
  // Using a separate thread leaves the test runner's own mask alone.
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 4; ++cpu)
      CPU_SET(cpu, &set);
    // A failed assertion leaves only the lambda. The figures then keep their zeros, and the
    // processor check after the join fails as well.
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    figures = sample_host_figures(dir.path());
  });
  // The join must come before figures is read, since the other thread writes it without a lock.
  pinned.join();
  EXPECT_EQ(figures.processors, 4);
  ReportingIdentity identity{"c", "n", "shop-1", std::string(kCompatibilityVersion), {}};
  EXPECT_EQ(build_telemetry_sample(identity, figures, 0).node_resources().cpu_millicores_total(), 4000);
}

// Empties one name at a time, so each refusal has a single cause. The cursor encoding is checked
// here too.
TEST(ReportingIdentityCheck, NamesAndVersion) {
  EXPECT_TRUE(reporting_identity_valid({"c", "n", "a", std::string(kCompatibilityVersion), {}}));
  EXPECT_FALSE(reporting_identity_valid({"", "n", "a", std::string(kCompatibilityVersion), {}}));
  EXPECT_FALSE(reporting_identity_valid({"c", "", "a", std::string(kCompatibilityVersion), {}}));
  EXPECT_FALSE(reporting_identity_valid({"c", "n", "", std::string(kCompatibilityVersion), {}}));
  // The version must match in full; a shorter one that the expected version merely begins with is
  // refused.
  EXPECT_FALSE(reporting_identity_valid({"c", "n", "a", "0.9.0+tolvane2.1.2", {}}));
  EXPECT_EQ(kCompatibilityVersion.size(), 20u);
  // The distinct bytes show the order, with the highest first. The explicit length of 8 fixes the
  // size of the encoding.
  EXPECT_EQ(encode_cursor(0x0102030405060708), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // A cursor one byte short is refused with nullopt instead of being padded.
  EXPECT_EQ(decode_cursor(std::string(7, '\0')), std::nullopt);
}

}  // namespace
}  // namespace tolvane::agent
