// The PostgreSQL image refresh: what each phase's result leaves in a real state.db, and the six phases
// against the wslc simulator's real PostgreSQL 15 on an appliance installed by the runtime's own actions.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/agent/maintenance/postgres_refresh.hpp>
#include <tolvane/agent/runtime/database_digests.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/store/queue.hpp>

#include "refresh_fixture.hpp"

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using appliance::OperationJournal;
using appliance::Phase;
using appliance::PostgresMaintenancePhase;
using appliance::Slot;
using testing::admit;
using testing::digest_of;
using testing::journal_of;
using testing::operation;

const std::string kInstalledPostgres = "docker.io/library/postgres@sha256:" + digest_of('b');
const std::string kNewerPostgres = "docker.io/library/postgres@sha256:" + digest_of('c');

// ---- what follows from a phase's result -----------------------------------------------------------------

TEST(RefreshPhaseResult, EveryPhaseDonePendingAndFailed) {
  // Declared ahead of the store, so the directory outlives it: locals are destroyed in reverse
  // order, and state.db is closed before its directory is removed.
  harness::TempDir dir;
  auto store = store::open_store(dir.path() / "state.db", store::kDefaultCapacity);
  ASSERT_TRUE(store) << store.error().display();
  // The clock reads 1,000,000,000 ms later than kEarlier, so a phase that was stamped anew can't
  // be mistaken for one whose old stamp was kept.
  platform::FakeClock clock(1'800'000'000'000);
  constexpr std::uint64_t kEarlier = 1'799'000'000'000;

  // What a successful step must leave: the phase in the maintenance state, the phase of the
  // rollout and the word in the operation's row. The three are stored separately and have to move
  // together.
  struct Next {
    PostgresMaintenancePhase phase;
    Phase rollout;
    const char* word;  // the stored phase word after the step
  };
  struct PhaseRow {
    PostgresMaintenancePhase phase;
    Next done;
    // True for prepare and backup: their failure closes the operation for good. From stop onwards
    // the failed phase stays open, since the host may be half changed and has to be brought
    // forward by a retry.
    bool fails_operation;  // nothing on the host has changed yet
  };
  // Each row's success leads into the next row's phase. Prepare goes on with the rollout at
  // Pulling, and the later ones with Starting. Commit has no successor: the maintenance state
  // stays at Commit, and the end shows in the rollout phase and the word "completed".
  const PhaseRow phases[] = {
      {PostgresMaintenancePhase::Prepare,
       {PostgresMaintenancePhase::Backup, Phase::Pulling, "postgres-backup"},
       true},
      {PostgresMaintenancePhase::Backup,
       {PostgresMaintenancePhase::Stop, Phase::Starting, "postgres-stop"},
       true},
      {PostgresMaintenancePhase::Stop,
       {PostgresMaintenancePhase::Start, Phase::Starting, "postgres-start"},
       false},
      {PostgresMaintenancePhase::Start,
       {PostgresMaintenancePhase::Ready, Phase::Starting, "postgres-ready"},
       false},
      {PostgresMaintenancePhase::Ready,
       {PostgresMaintenancePhase::Commit, Phase::Starting, "postgres-commit"},
       false},
      {PostgresMaintenancePhase::Commit,
       {PostgresMaintenancePhase::Commit, Phase::Completed, "completed"},
       false},
  };
  // Refused and HostFailure leave the same state behind except for error_code, so they share one
  // branch in the checks below.
  enum class Outcome { Done, Pending, Refused, HostFailure };
  int serial = 0;
  for (const PhaseRow& row : phases) {
    for (const Outcome outcome : {Outcome::Done, Outcome::Pending, Outcome::Refused, Outcome::HostFailure}) {
      const std::string word(appliance::postgres_phase_word(row.phase));
      // Six phases times four outcomes give refresh-1 to refresh-24. Each case gets an operation
      // of its own and can't inherit a journal from the case before.
      const std::string command = "refresh-" + std::to_string(++serial);
      SCOPED_TRACE(word + " outcome " + std::to_string(static_cast<int>(outcome)));
      const std::int64_t id = admit(*store, "shop-1", command);
      OperationJournal journal;
      journal.operation_id = id;
      // Active and candidate are the same slot, because a refresh replaces the database image and
      // doesn't switch the app over. The phase is Starting in every row, so the Pulling expected
      // after prepare can only come from the recording step.
      journal.rollout = appliance::Rollout{Slot::A, Slot::A, Phase::Starting};
      journal.postgres = appliance::PostgresMaintenanceState{row.phase, kInstalledPostgres, "rel-1"};
      journal.phase_started_unix_ms = kEarlier;
      // A failure of an earlier turn, which a success clears.
      journal.failure_stage = word;
      journal.error_code = "postgres-host-effect-failed";
      // Stored first, as an earlier turn would have left it. The record read back next is then a
      // true baseline for the outcome that must write nothing.
      ASSERT_TRUE(persist_postgres_phase(*store, id, journal));
      const store::OperationRecord before = *operation(*store, "shop-1", command);

      // The three lines below replace this default for the other outcomes. NotYet is a value and
      // not an error: a phase that is still waiting has not failed.
      std::expected<ActionResult, ApplianceError> result = ActionResult::Done;
      if (outcome == Outcome::Pending) result = ActionResult::NotYet;
      if (outcome == Outcome::Refused) result = std::unexpected(ApplianceError::invalid("a fixed refusal"));
      if (outcome == Outcome::HostFailure)
        result = std::unexpected(ApplianceError::host("wslc start failed: x"));
      auto recorded = record_refresh_phase_result(*store, id, journal, result, clock);
      ASSERT_TRUE(recorded) << recorded.error().display();
      const store::OperationRecord after = *operation(*store, "shop-1", command);
      // The checks use the journal decoded from the stored row and not the local one, so a change
      // that never reached the database would be noticed.
      const OperationJournal written = journal_of(after);

      switch (outcome) {
        case Outcome::Pending:
          // The whole record is compared, so waiting also keeps the earlier failure and the old
          // stamp. Were the stamp renewed on every waiting turn, the phase's deadline would never
          // come.
          EXPECT_EQ(after, before) << "a waiting phase writes nothing";
          break;
        case Outcome::Done:
          EXPECT_EQ(after.phase, row.done.word);
          EXPECT_EQ(written.postgres->phase, row.done.phase);
          EXPECT_EQ(written.rollout.phase, row.done.rollout);
          // The next phase's deadline counts from this stamp. Had kEarlier been kept, the new
          // phase would start with the time of the old one already spent.
          EXPECT_EQ(written.phase_started_unix_ms, static_cast<std::uint64_t>(clock.wall_ms()));
          EXPECT_EQ(written.failure_stage, "");
          EXPECT_EQ(written.error_code, "");
          break;
        case Outcome::Refused:
        case Outcome::HostFailure:
          EXPECT_EQ(written.failure_stage, word);
          // A refusal is stored with its own text, here "a fixed refusal". A host failure is
          // stored under one fixed code, and its message "wslc start failed: x" does not become
          // the error code.
          EXPECT_EQ(written.error_code,
                    outcome == Outcome::Refused ? "a fixed refusal" : "postgres-host-effect-failed");
          // Never stamped after a failure: a phase that ran out of time fails again at once.
          EXPECT_EQ(written.phase_started_unix_ms, kEarlier);
          EXPECT_EQ(written.postgres->phase, row.phase);
          // For example, a failed backup ends with the word "failed", while a failed start keeps
          // "postgres-start" and marks the rollout RecoveryRequired, so the next turn runs the
          // same phase again.
          if (row.fails_operation) {
            EXPECT_EQ(after.phase, "failed");
            EXPECT_EQ(written.rollout.phase, Phase::Failed);
          } else {
            EXPECT_EQ(after.phase, word) << "the phase runs again next turn";
            EXPECT_EQ(written.rollout.phase, Phase::RecoveryRequired);
          }
          break;
      }
    }
  }
  // A journal that is not a refresh's is refused, whatever the result.
  OperationJournal plain;
  auto refused =
      record_refresh_phase_result(*store, admit(*store, "shop-1", "plain"), plain, ActionResult::Done, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "maintenance state missing");
}

// ---- against the simulator ------------------------------------------------------------------------------

// Catalogue images beside the fixture's 15.14 (installed) and 15.15: another major and a lower minor.
std::string refresh_catalogue() {
  std::string text = testing::catalogue_json();
  // The new entries go in front of this key. If the fixture's catalogue no longer held it, find
  // would return npos and the insert would throw std::out_of_range instead of leaving the images
  // out unnoticed.
  const std::string anchor = R"("docker.io/valkey/valkey:8")";
  // Each entry ends with a comma, the last one included, because the valkey entry follows
  // directly; without it the catalogue would not be valid JSON. postgres:15.0 reports 15.13, one
  // minor below the installed 15.14.
  const std::string extra =
      R"("docker.io/library/postgres:16": {"kind": "postgres", "version": "postgres (PostgreSQL) 16.4",
      "digest": "sha256:)" +
      digest_of('6') + R"(", "repo_digests": ["postgres@sha256:)" + digest_of('6') + R"("]},
    "docker.io/library/postgres:15.0": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.13",
      "digest": "sha256:)" +
      digest_of('7') + R"(", "repo_digests": ["postgres@sha256:)" + digest_of('7') + R"("]},
    )";
  text.insert(text.find(anchor), extra);
  return text;
}

// The appliance on which the refresh phases run, with a catalogue that also offers images a
// refresh has to refuse. The catalogue is written after the base set-up, so this text is the one
// left in the file when a test begins.
class PostgresRefresh : public testing::RefreshHost {
 protected:
  void SetUp() override {
    RefreshHost::SetUp();
    harness::write_stand_in_file(root_.path(), "wslc/catalogue.json", refresh_catalogue());
  }
};

// Takes one refresh from admission to "completed", then checks each place it leaves a trace: the
// operation's journal, the running container, the data, the recorded infrastructure, the backup
// and the calls made to wslc. A second refresh is opened at the end to see what it takes over from
// the first.
TEST_F(PostgresRefresh, AHigherMinorRunsAllSixPhases) {
  install();
  // The serving app and its routes through the proxy service are the end-to-end test's; here PostgreSQL
  // alone is refreshed.
  ASSERT_TRUE(host::remove_unit(*context_.wslc, "app-a"));
  (void)sql("create table kept (id int primary key, name text)");
  (void)sql("insert into kept values (1, 'written before the refresh')");
  // Backup settings that would upload: the refresh's backup stays on the appliance all the same (no aws
  // program is on PATH, so an upload could not even start).
  Intent intent = refresh_release("postgres:15.1");
  intent.databases["postgres"].config["_backup_destination"] = "s3://offsite-bucket/db";
  admit(*store_, appliance(), "refresh-1");
  // Emptied after the installation, so the version queries looked for at the end can't be ones
  // that installing the appliance made.
  clear_calls();

  const std::vector<std::string> words = run_to_end(intent, "refresh-1");
  const std::vector<std::string> expected = {"postgres-prepare", "postgres-backup", "postgres-stop",
                                             "postgres-start",   "postgres-ready",  "postgres-commit",
                                             "completed"};
  // Compared as a whole list, so a phase left out or run in another order fails here even if the
  // operation still completes. Backup has to come before stop, as it needs a database that
  // answers.
  EXPECT_EQ(words, expected);

  const store::OperationRecord done = *operation(*store_, appliance(), "refresh-1");
  const OperationJournal journal = journal_of(done);
  EXPECT_EQ(journal.rollout.phase, Phase::Completed);
  EXPECT_EQ(journal.rollout.active, Slot::A);
  EXPECT_EQ(journal.rollout.candidate, Slot::A);
  // The journal now names the new digest under postgres, while the app keeps the image it was
  // installed with. The replaced digest stays in previous_image.
  EXPECT_EQ(journal.resolved_images.at("postgres"), kNewerPostgres);
  EXPECT_EQ(journal.resolved_images.at("app"), release_.app->image);
  EXPECT_EQ(journal.postgres->previous_image, kInstalledPostgres);
  // The operation itself carries rel-2, but the app that serves still comes from rel-1. A refresh
  // must not claim a revision for an app it did not roll out.
  EXPECT_EQ(journal.postgres->app_revision, "rel-1");
  EXPECT_EQ(journal.revision, "rel-2");

  EXPECT_EQ(running_image("postgres"), kNewerPostgres);
  // The row was inserted under the old image. Reading it through the new one shows that the data
  // outlived the change of container.
  EXPECT_EQ(sql("select name from kept where id = 1"), "written before the refresh\n");
  Intent recorded = release_;
  recorded.databases["postgres"].image = kNewerPostgres;
  // The expected text is built from the installed release with the postgres image alone replaced,
  // not from the refresh's intent. The comparison thus also fails if anything else in the recorded
  // infrastructure had changed.
  EXPECT_EQ(harness::read_file(state_dir_ / "infrastructure.json"),
            serialize_infrastructure(*desired_infrastructure(recorded)));

  // The backup phase leaves this record. It names the file in the same directory, and uploaded
  // stays false although the intent names an s3 destination.
  auto backup = parse_backup_record(harness::read_file(state_dir_ / "backups" / "last-success.json"));
  ASSERT_TRUE(backup) << backup.error().display();
  EXPECT_FALSE(backup->uploaded);
  EXPECT_TRUE(fs::exists(state_dir_ / "backups" / backup->filename));
  // The next refresh starts from this one: the app's revision is still the one that serves.
  admit(*store_, appliance(), "refresh-2");
  // The first step on an accepted operation opens it: it writes the journal, the stamp and the
  // word, and leaves the work of prepare to the next step. Other tests rely on this to change the
  // host between the two.
  EXPECT_EQ(step(refresh_release("postgres:15.1")), "postgres-prepare");
  const OperationJournal next = journal_of(*operation(*store_, appliance(), "refresh-2"));
  EXPECT_EQ(next.postgres->app_revision, "rel-1");
  // Taken from what is installed now and not from the first refresh's starting point: that one
  // went from 'b' to 'c', so this one starts from 'c'.
  EXPECT_EQ(next.postgres->previous_image, kNewerPostgres);
  EXPECT_EQ(next.postgres->phase, PostgresMaintenancePhase::Prepare);
  EXPECT_EQ(next.rollout.phase, Phase::Pulling);
  EXPECT_EQ(next.phase_started_unix_ms, static_cast<std::uint64_t>(clock_.wall_ms()));
  // Both version texts came from the images themselves.
  const std::vector<testing::Argv> all = calls();
  // The installed version is asked of the running container. The candidate's comes from a
  // throwaway container named by digest: --rm leaves nothing behind, and --pull never means that
  // the image has to be on the host already.
  EXPECT_NE(std::find(all.begin(), all.end(), testing::Argv{"exec", "postgres", "postgres", "--version"}),
            all.end());
  EXPECT_NE(std::find(all.begin(), all.end(),
                      testing::Argv{"run", "--rm", "--network", "none", "--pull", "never", "--entrypoint",
                                    "postgres", kNewerPostgres, "--version"}),
            all.end());
}

// Every row opens an operation of its own, changes something and lets prepare meet it. Prepare
// must end the operation with the row's code and leave the running database, the recorded
// infrastructure and the app as they were.
TEST_F(PostgresRefresh, PrepareRefusesAndChangesNothing) {
  install();
  // Serves twice: as the text every row must find unchanged at its end, and to put the file back
  // in the row that deletes it.
  const std::string recorded = harness::read_file(state_dir_ / "infrastructure.json");
  struct Row {
    const char* name;
    Intent intent;
    // Runs between the opening step and the step that does the work of prepare; its counterpart
    // undoes the change before the row's last checks.
    std::function<void()> before;
    std::function<void()> after;
    const char* code;
  };
  // The image is an allowed one in this intent and the next. What makes them refusable is the
  // version text changed along with it, once for postgres and once for valkey.
  Intent new_version = refresh_release("postgres:15.1");
  new_version.databases["postgres"].version = "15.1";
  Intent valkey_version = refresh_release("postgres:15.1");
  valkey_version.databases["valkey"].version = "9";
  const fs::path infrastructure = state_dir_ / "infrastructure.json";
  const auto nothing = [] {};
  std::vector<Row> rows;
  rows.push_back({"major 16", refresh_release("postgres:16"), nothing, nothing,
                  "PostgreSQL refresh does not support major version upgrades"});
  rows.push_back({"lower minor", refresh_release("postgres:15.0"), nothing, nothing,
                  "PostgreSQL refresh does not support minor version downgrades"});
  rows.push_back({"version text too", new_version, nothing, nothing,
                  "PostgreSQL refresh only permits image replacement"});
  rows.push_back({"valkey changed too", valkey_version, nothing, nothing,
                  "PostgreSQL refresh only permits image replacement"});
  rows.push_back({"no recorded infrastructure", refresh_release("postgres:15.1"),
                  [&] { fs::remove(infrastructure); }, [&] { harness::write_file(infrastructure, recorded); },
                  "postgres-host-effect-failed"});
  // The unit's definition names the newer image while the recorded infrastructure still names the
  // installed one. Prepare can't tell which of the two to go back to, so it refuses even though
  // the candidate itself is acceptable.
  rows.push_back(
      {"unit off its baseline", refresh_release("postgres:15.1"),
       [&] { ASSERT_TRUE(host::set_definition_image(*context_.wslc, "postgres", kNewerPostgres)); },
       [&] { ASSERT_TRUE(host::set_definition_image(*context_.wslc, "postgres", kInstalledPostgres)); },
       "installed PostgreSQL unit differs from baseline"});
  // psql is made to end with exit code 0 and prepare still refuses, so a successful exit alone
  // does not count as an answer from the database.
  rows.push_back({"database not answering", refresh_release("postgres:15.1"),
                  [&] {
                    fault({"--verb", "exec", "--program", "psql", "--exit-code", "0"});
                  },
                  nothing, "PostgreSQL readiness query failed"});
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string command = "refresh-" + std::to_string(++serial);
    admit(*store_, appliance(), command);
    // The operation is opened before the row's change is made, so it is the prepare phase that
    // runs into the change and not the opening step.
    EXPECT_EQ(step(row.intent), "postgres-prepare");
    row.before();
    // The row's own preparation may call wslc as well, for instance to set the definition's image.
    // Those calls must not be counted as prepare's.
    clear_calls();
    EXPECT_EQ(step(row.intent), "failed");
    const OperationJournal journal = journal_of(*operation(*store_, appliance(), command));
    EXPECT_EQ(journal.failure_stage, "postgres-prepare");
    EXPECT_EQ(journal.error_code, row.code);
    EXPECT_EQ(journal.rollout.phase, Phase::Failed);
    // The candidate does not enter the journal when prepare fails, not even in the rows where it
    // had to be pulled to learn its version.
    EXPECT_EQ(journal.resolved_images.at("postgres"), kInstalledPostgres);
    // Only looks, and the pull of the candidate: nothing that runs changed.
    for (const std::string& verb : verbs())
      EXPECT_TRUE(verb == "inspect" || verb == "exec" || verb == "image inspect" || verb == "pull" ||
                  verb == "run")
          << verb;
    // "run" is allowed above for the version query alone. Each such call must carry --rm, or a
    // refused refresh would leave a container behind.
    for (const testing::Argv& argv : calls())
      if (argv[0] == "run") {
        EXPECT_EQ(argv[1], "--rm");
      }
    // Has to come before the checks below: the row that deletes the infrastructure file would
    // otherwise have nothing to read and compare.
    row.after();
    EXPECT_EQ(running_image("postgres"), kInstalledPostgres);
    EXPECT_EQ(harness::read_file(infrastructure), recorded);
    EXPECT_TRUE(running("app-a"));
  }
}

// Covers the refusals that come back as errors of the step itself, in contrast to a failed phase,
// which is recorded in the journal. First an appliance that was never installed, then journals
// that don't fit their operation or the intent.
TEST_F(PostgresRefresh, RefusalsBeforeAnyPhaseWorkWriteNothing) {
  admit(*store_, appliance(), "refresh-1");
  auto active = store::active_operation(*store_);
  // Two layers are checked: whether the query worked, and whether it found an active operation.
  // The step below dereferences both.
  ASSERT_TRUE(active && *active);
  auto refused = run_postgres_refresh_step(*store_, **active, refresh_release("postgres:15.1"), context_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "PostgreSQL refresh requires installed appliance");
  const store::OperationRecord after = *operation(*store_, appliance(), "refresh-1");
  EXPECT_EQ(after.phase, "accepted");
  // The operation is still as it was admitted, without even an opened journal, so the same refresh
  // can be tried again later.
  EXPECT_TRUE(after.journal.empty());

  // A journal the step cannot stand on is refused before any phase work, and nothing is written.
  struct Row {
    const char* name;
    const char* word;
    // Breaks one thing in a journal and an intent that otherwise agree. The phase word beside it
    // is what gets stored in the operation's row.
    std::function<void(OperationJournal&, Intent&)> change;
    const char* refusal;
  };
  // The stored word must name the journal's phase: the second row leaves the journal at Backup and
  // stores "postgres-ready". The images must match the intent both ways: valkey in the journal but
  // not in the intent is unknown, and valkey in the intent but not in the journal is incomplete.
  const Row rows[] = {
      {"no maintenance state", "postgres-prepare", [](OperationJournal& j, Intent&) { j.postgres.reset(); },
       "maintenance state missing"},
      {"another phase word", "postgres-ready", [](OperationJournal&, Intent&) {},
       "maintenance phase mismatch"},
      {"an unpinned image", "postgres-backup",
       [](OperationJournal& j, Intent&) { j.resolved_images["postgres"] = "docker.io/library/postgres:15"; },
       "host returned unpinned image"},
      // The journal's images are the installed ones: a refresh cannot add or drop Valkey.
      {"valkey dropped", "postgres-backup", [](OperationJournal&, Intent& i) { i.databases.erase("valkey"); },
       "unknown resolved image"},
      {"valkey added", "postgres-backup",
       [](OperationJournal& j, Intent&) { j.resolved_images.erase("valkey"); }, "incomplete resolved images"},
  };
  // All rows share this one operation. Each overwrites its word and journal, which works because
  // the refusals before it wrote nothing and left it open.
  const std::int64_t id = after.id;
  for (const Row& row : rows) {
    OperationJournal journal;
    journal.operation_id = id;
    journal.rollout = appliance::Rollout{Slot::A, Slot::A, Phase::Pulling};
    journal.postgres =
        appliance::PostgresMaintenanceState{PostgresMaintenancePhase::Backup, kInstalledPostgres, "rel-1"};
    journal.resolved_images = {{"app", release_.app->image},
                               {"postgres", kInstalledPostgres},
                               {"valkey", release_.databases["valkey"].image}};
    Intent intent = refresh_release("postgres:15.1");
    row.change(journal, intent);
    const std::string text = serialize_journal(journal);
    // Written straight to the store, past the code that keeps word and journal in step, since that
    // code would not produce these combinations.
    ASSERT_TRUE(store::update_operation_phase(*store_, id, row.word, store::bytes_of(text))) << row.name;
    const store::OperationRecord before = *operation(*store_, appliance(), "refresh-1");
    clear_calls();
    auto checked = run_postgres_refresh_step(*store_, before, intent, context_);
    ASSERT_FALSE(checked) << row.name;
    EXPECT_EQ(checked.error().message(), row.refusal) << row.name;
    EXPECT_EQ(*operation(*store_, appliance(), "refresh-1"), before) << row.name;
    // No call reached wslc, not even an inspect: the journal is checked before the host is looked
    // at.
    EXPECT_EQ(calls(), std::vector<testing::Argv>{}) << row.name;
  }
}

// Follows a phase that fails after the host was changed: it waits, runs out of time, stays open
// over several turns and completes once the cause is gone. With app-a removed, the ready phase
// depends on PostgreSQL alone.
TEST_F(PostgresRefresh, AReadyThatNeverAnswersIsRecoveredOnALaterTurn) {
  install();
  ASSERT_TRUE(host::remove_unit(*context_.wslc, "app-a"));
  const Intent intent = refresh_release("postgres:15.1");
  admit(*store_, appliance(), "refresh-1");
  std::string word;
  // Each try is one turn of the refresh. The word is kept outside the lambda so that a timeout
  // reports the phase in which the refresh got stuck.
  ASSERT_TRUE(harness::wait_until([&] { return (word = step(intent)) == "postgres-ready"; }, 60s)) << word;
  const std::uint64_t stamped =
      journal_of(*operation(*store_, appliance(), "refresh-1")).phase_started_unix_ms;

  // PostgreSQL never answers: the phase waits until its deadline, then stays open as recovery-required.
  fault({"--verb", "exec", "--program", "psql", "--exit-code", "2", "--persistent"});
  // Within the deadline a silent database is no failure: the word stays and no error code is
  // recorded.
  EXPECT_EQ(step(intent), "postgres-ready");
  EXPECT_EQ(journal_of(*operation(*store_, appliance(), "refresh-1")).error_code, "");
  clock_.advance(context_.settings.phase_deadline);
  // Two turns, because the second shows what the kept stamp is for: the phase is over its deadline
  // again at once and does not get a fresh period to wait through.
  for (int turn = 0; turn < 2; ++turn) {
    EXPECT_EQ(step(intent), "postgres-ready");
    const OperationJournal journal = journal_of(*operation(*store_, appliance(), "refresh-1"));
    EXPECT_EQ(journal.rollout.phase, Phase::RecoveryRequired);
    EXPECT_EQ(journal.failure_stage, "postgres-ready");
    EXPECT_EQ(journal.error_code, "postgres-host-effect-failed");
    EXPECT_EQ(journal.phase_started_unix_ms, stamped);
  }
  // The recorded infrastructure still names the image that was installed.
  Intent before = release_;
  // The start phase has already switched the unit to the newer image, but the file must not follow
  // while the refresh can't finish ready.
  EXPECT_EQ(harness::read_file(state_dir_ / "infrastructure.json"),
            serialize_infrastructure(*desired_infrastructure(before)));

  clear_faults();
  // The stamp is still the old one, so the deadline is long past when this resumes. A database
  // that answers ends the phase all the same; the deadline matters only while it doesn't.
  const std::vector<std::string> words = run_to_end(intent, "refresh-1");
  EXPECT_EQ(words.back(), "completed");
  const OperationJournal journal = journal_of(*operation(*store_, appliance(), "refresh-1"));
  EXPECT_EQ(journal.failure_stage, "");
  EXPECT_EQ(journal.error_code, "");
  EXPECT_EQ(running_image("postgres"), kNewerPostgres);
}

// Calls the start phase directly with a journal made by hand. Start may be cut off at any point,
// so it has to accept a unit on either the previous or the new image, and must refuse one that
// matches neither.
TEST_F(PostgresRefresh, StartAcceptsBothImagesAndRunsAgainSafely) {
  install();
  OperationJournal journal;
  journal.rollout = appliance::Rollout{Slot::A, Slot::A, Phase::Starting};
  journal.postgres =
      appliance::PostgresMaintenanceState{PostgresMaintenancePhase::Start, kInstalledPostgres, "rel-1"};
  journal.resolved_images = {{"app", release_.app->image},
                             {"postgres", kNewerPostgres},
                             {"valkey", release_.databases["valkey"].image}};
  // In a full refresh prepare has pulled the candidate by now. That phase doesn't run here, so the
  // image is fetched by hand.
  ASSERT_TRUE(host::pull_image(*context_.wslc, "postgres:15.1", std::nullopt));
  auto pinned = check_resolved_images(journal.resolved_images, release_);
  ASSERT_TRUE(pinned);

  // PostgreSQL still runs the previous image: it is shut down, switched and started.
  auto first = refresh_postgres_image(context_, PostgresMaintenancePhase::Start, *pinned, journal);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, ActionResult::Done);
  // Waited for here because Done from start says that the unit was switched and started; whether
  // the database answers is left to the ready phase.
  ASSERT_TRUE(postgres_answers());
  EXPECT_EQ(running_image("postgres"), kNewerPostgres);
  // Again, as after a restart of the agent half-way: every check passes and nothing is restarted.
  clear_calls();
  auto again = refresh_postgres_image(context_, PostgresMaintenancePhase::Start, *pinned, journal);
  ASSERT_TRUE(again) << again.error().display();
  for (const std::string& verb : verbs())
    EXPECT_TRUE(verb == "inspect") << verb;

  struct Row {
    const char* name;
    std::function<void(OperationJournal&)> change;
    const char* refusal;
  };
  const Row rows[] = {
      {"no maintenance state", [](OperationJournal& j) { j.postgres.reset(); },
       "PostgreSQL maintenance state missing"},
      {"no new image", [](OperationJournal& j) { j.resolved_images.erase("postgres"); },
       "PostgreSQL image missing"},
      // The unit runs the new image, which this journal knows as neither of its two.
      {"a third image",
       [](OperationJournal& j) {
         // Both names are replaced. If one still matched 'c', the image the unit now has, start
         // would take the unit for one of its own and go on.
         j.postgres->previous_image = "docker.io/library/postgres@sha256:" + digest_of('1');
         j.resolved_images["postgres"] = "docker.io/library/postgres@sha256:" + digest_of('2');
       },
       "PostgreSQL unit image differs from maintenance journal"},
  };
  for (const Row& row : rows) {
    // Each row changes a copy; the good journal is needed again by the next rows and by the checks
    // after the loop.
    OperationJournal changed = journal;
    row.change(changed);
    auto refused = refresh_postgres_image(context_, PostgresMaintenancePhase::Start, *pinned, changed);
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().message(), row.refusal) << row.name;
  }
  // The definition names a known image but a third one runs.
  OperationJournal running_other = journal;
  running_other.postgres->previous_image = "docker.io/library/postgres@sha256:" + digest_of('1');
  running_other.resolved_images["postgres"] = "docker.io/library/postgres@sha256:" + digest_of('2');
  ASSERT_TRUE(host::stop_container(*context_.wslc, "postgres"));
  ASSERT_TRUE(host::start_unit(*context_.wslc, "postgres"));
  // Set after the start, so the container keeps running 'c' while its definition names '1', one of
  // the two images the journal knows. The check of the definition passes, and the one of the
  // running container has to catch the difference.
  ASSERT_TRUE(host::set_definition_image(*context_.wslc, "postgres", running_other.postgres->previous_image));
  auto third = refresh_postgres_image(context_, PostgresMaintenancePhase::Start, *pinned, running_other);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "running PostgreSQL image differs from maintenance journal");

  // The phase passed in decides what is done. Prepare has no work in this function and is refused,
  // although the journal is one that start accepts.
  auto prepare = refresh_postgres_image(context_, PostgresMaintenancePhase::Prepare, *pinned, journal);
  ASSERT_FALSE(prepare);
  EXPECT_EQ(prepare.error().message(), "unexpected PostgreSQL maintenance phase");
}

// ensure_postgres_running has three answers: true when the right image runs and answers, false
// when a later turn has to look again, and an error when going on would be wrong. The time of the
// last start is kept in a file, so the limit also holds across a restart of the agent.
TEST_F(PostgresRefresh, StartsAreThrottledOnTheWallClock) {
  install();
  const ResolvedImages resolved = {{"postgres", kInstalledPostgres}};
  const fs::path retry = postgres_start_retry_path(state_dir_);
  auto answering = ensure_postgres_running(context_, resolved);
  ASSERT_TRUE(answering) << answering.error().display();
  EXPECT_TRUE(*answering);
  EXPECT_FALSE(fs::exists(retry)) << "a running, answering database needs no start";

  // Running another image: not ours to stop here.
  auto other = ensure_postgres_running(context_, {{"postgres", kNewerPostgres}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  ASSERT_TRUE(host::stop_container(*context_.wslc, "postgres"));
  // The same difference that gave false while the container ran is an error once it is stopped:
  // starting the unit now would bring up an image that isn't the desired one.
  auto mismatch = ensure_postgres_running(context_, {{"postgres", kNewerPostgres}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "PostgreSQL recovery unit differs from desired image");
  auto missing = ensure_postgres_running(context_, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "PostgreSQL image missing");

  const std::int64_t now = clock_.wall_ms();
  // The file holds the wall time of the last attempt in milliseconds as plain digits. After 3000
  // ms another start is still held back, and after 5000 ms, further down, it is allowed.
  harness::write_file(retry, std::to_string(now - 3000));
  clear_calls();
  auto throttled = ensure_postgres_running(context_, resolved);
  ASSERT_TRUE(throttled) << throttled.error().display();
  EXPECT_FALSE(*throttled);
  const std::vector<std::string> throttled_verbs = verbs();
  EXPECT_EQ(std::count(throttled_verbs.begin(), throttled_verbs.end(), "start"), 0);
  EXPECT_FALSE(running("postgres"));
  // A clock set back behind the last attempt: no time has passed.
  harness::write_file(retry, std::to_string(now + 60'000));
  // The stamp lies 60,000 ms ahead, which counts as zero time passed. The call succeeds without
  // starting anything, and the clock set back is not treated as an error.
  ASSERT_TRUE(ensure_postgres_running(context_, resolved));
  EXPECT_FALSE(running("postgres"));

  harness::write_file(retry, std::to_string(now - 5000));
  auto started = ensure_postgres_running(context_, resolved);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_FALSE(*started) << "readiness is seen on a later turn";
  // The attempt is stamped with the current time, so a database that goes down again right after
  // its start is not started in a tight loop.
  EXPECT_EQ(harness::read_file(retry), std::to_string(now));
  EXPECT_TRUE(running("postgres"));
  // The fake clock stands still, so no second start falls due during this wait. The container
  // already runs, and the answer turns true as soon as the database responds.
  ASSERT_TRUE(
      harness::wait_until([&] { return ensure_postgres_running(context_, resolved).value_or(false); }, 120s));

  // Stopped again because a running, answering database needs no start, and the retry file would
  // not matter.
  ASSERT_TRUE(host::stop_container(*context_.wslc, "postgres"));
  harness::write_file(retry, "17e3");
  auto unreadable = ensure_postgres_running(context_, resolved);
  // "17e3" is a number but not the plain digits written there. It is reported as an error and not
  // taken for a missing stamp, which would have allowed a start at once.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ApplianceError::Kind::Json);
}

TEST_F(PostgresRefresh, ReadyWithoutAnAppSlotEndsWhenPostgresAnswers) {
  install();
  ASSERT_TRUE(host::remove_unit(*context_.wslc, "app-a"));
  OperationJournal journal;
  journal.rollout = appliance::Rollout{Slot::A, Slot::A, Phase::Starting};
  journal.postgres =
      appliance::PostgresMaintenanceState{PostgresMaintenancePhase::Ready, kInstalledPostgres, "rel-1"};
  // Previous and resolved image are the same, the one already running, so nothing needs switching
  // and the ready phase is tried by itself.
  journal.resolved_images = {{"app", release_.app->image},
                             {"postgres", kInstalledPostgres},
                             {"valkey", release_.databases["valkey"].image}};
  journal.phase_started_unix_ms = static_cast<std::uint64_t>(clock_.wall_ms());
  auto pinned = check_resolved_images(journal.resolved_images, release_);
  ASSERT_TRUE(pinned);
  auto done = refresh_postgres_image(context_, PostgresMaintenancePhase::Ready, *pinned, journal);
  ASSERT_TRUE(done) << done.error().display();
  // Without an app-a unit there is no app to start or wait for, and PostgreSQL's answer is enough
  // to end the phase.
  EXPECT_EQ(*done, ActionResult::Done);
}

// Goes through the ready phase with an app slot present: app down, app answering, app down past
// the deadline and PostgreSQL down past the deadline. All calls share one journal and so one
// stamp, which lets moving the clock once put the later ones over the deadline.
TEST_F(PostgresRefresh, ReadyStartsTheAppAndGivesItThePhaseDeadline) {
  install();
  OperationJournal journal;
  journal.rollout = appliance::Rollout{Slot::A, Slot::A, Phase::Starting};
  journal.postgres =
      appliance::PostgresMaintenanceState{PostgresMaintenancePhase::Ready, kInstalledPostgres, "rel-1"};
  journal.resolved_images = {{"app", release_.app->image},
                             {"postgres", kInstalledPostgres},
                             {"valkey", release_.databases["valkey"].image}};
  journal.phase_started_unix_ms = static_cast<std::uint64_t>(clock_.wall_ms());
  auto pinned = check_resolved_images(journal.resolved_images, release_);
  ASSERT_TRUE(pinned);
  const auto ready = [&](const Intent& intent) {
    return refresh_postgres_image(context_, PostgresMaintenancePhase::Ready, intent, journal);
  };

  // The app held down by the stop phase is started, and waited for.
  ASSERT_TRUE(host::stop_container(*context_.wslc, "app-a"));
  auto started = ready(*pinned);
  ASSERT_TRUE(started) << started.error().display();
  // The start is issued within the call, but its effect is not awaited there: the turn ends with
  // NotYet and a later one looks again.
  EXPECT_EQ(*started, ActionResult::NotYet);
  EXPECT_TRUE(running("app-a"));

  // Answering, it gets its routes republished: this context has no controller client to do it with.
  Intent no_app = *pinned;
  no_app.app.reset();
  auto missing = ready(no_app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "app missing");
  // While the app comes up, the phase returns NotYet, which is a value. The first error therefore
  // means that the app has answered and the phase went on to publish its routes.
  ASSERT_TRUE(harness::wait_until([&] { return !ready(*pinned).has_value(); }, 60s));
  auto unpublished = ready(*pinned);
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().kind(), ApplianceError::Kind::Host);

  // A slot that stays down past the deadline.
  ASSERT_TRUE(host::stop_container(*context_.wslc, "app-a"));
  // Moves exactly one deadline past the stamp, which is already enough: the limit counts as
  // exceeded when the elapsed time equals it.
  clock_.advance(context_.settings.phase_deadline);
  auto late = ready(*pinned);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "application did not become ready after PostgreSQL refresh");
  EXPECT_TRUE(running("app-a")) << "started all the same, for the turn that retries";

  // PostgreSQL down at the deadline: the throttled start, then the deadline's own text.
  ASSERT_TRUE(host::stop_container(*context_.wslc, "postgres"));
  auto down = ready(*pinned);
  // PostgreSQL is looked at before the app, so its deadline text comes back and not the one about
  // the application. The retry file below carries the current time, which shows that a start was
  // tried before the phase gave up.
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), ApplianceError::Kind::Host);
  EXPECT_EQ(down.error().message(), "deployment phase deadline exceeded");
  EXPECT_EQ(harness::read_file(postgres_start_retry_path(state_dir_)), std::to_string(clock_.wall_ms()));
}

}  // namespace
}  // namespace tolvane::agent
