// The operator's restart and backup actions against the wslc simulator's real PostgreSQL 15 and
// redis-server, phase by phase as the operation worker calls them.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/agent/maintenance/unit_actions.hpp>
#include <tolvane/harness/harness.hpp>

#include "maintenance_fixture.hpp"
#include "s3_fixture.hpp"

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using appliance::OperationJournal;

// Used only to list a dump's table of contents, which shows that the archive can be read without
// restoring it into a server.
constexpr const char* kPgRestore = "/usr/lib/postgresql/15/bin/pg_restore";

// Fixture that calls the local actions one phase at a time. Each call gets a fresh, empty journal,
// so nothing passes from one phase to the next except the state of the simulated host: its
// containers, their data and the files in the state directory.
class UnitActions : public testing::DatabaseHost {
 protected:
  // The release is a parameter so that a test can pass one with a database removed or with other
  // settings; restart() below passes the fixture's own.
  std::expected<ActionResult, ApplianceError> act(std::string_view action, std::string_view target,
                                                  std::string_view phase, const Intent& intent) {
    return run_local_unit_action(context_, action, target, phase, intent, OperationJournal{});
  }
  std::expected<ActionResult, ApplianceError> restart(std::string_view target, std::string_view phase) {
    return act(kRestartAction, target, phase, release_);
  }
  // Calls "local-ready" until it reports done; whether it was pending at first.
  bool ready_after_waiting(std::string_view target, bool& pending_first) {
    // Cleared before polling, so the caller's value is defined even when the wait runs out.
    pending_first = false;
    bool first = true;
    return harness::wait_until(
        [&] {
          auto ready = restart(target, kLocalReady);
          // An error is recorded as a test failure but does not end the polling: it is not Done,
          // so the wait goes on until a later call succeeds or 120 seconds have passed.
          EXPECT_TRUE(ready) << ready.error().display();
          // Only the first answer counts. Later polls may also be pending, and that says nothing
          // about the state the phase found when it was first called.
          if (first) pending_first = ready && *ready == ActionResult::NotYet;
          first = false;
          return ready && *ready == ActionResult::Done;
        },
        120s);
  }
};

// Table of refused requests, followed by two refusals that belong to backup alone. The message is
// compared as well as the kind, because every row has kind Invalid and only the text tells which
// check refused it.
TEST_F(UnitActions, RequestsAreCheckedBeforeAnyWork) {
  Intent without_valkey = release_;
  // The release lists this database as "valkey", while the restart target and the container are
  // called "redis"; erasing the first makes the second an unavailable target.
  without_valkey.databases.erase("valkey");
  struct Row {
    const char* action;
    const char* target;
    const char* phase;
    // Whether the release passed in still has its valkey entry.
    bool valkey;
    const char* refusal;
  };
  const char* kUnsupported = "unsupported restart target";
  const char* kNoValkey = "Valkey is not installed on this appliance";
  // No container is defined while these rows run, so a row refused for its target, its release or
  // its phase also shows that this check comes before the lookup of the definition, which would
  // have refused the request too. The match is exact: "Postgres" with a capital is unsupported,
  // not another spelling of "postgres".
  const Row rows[] = {
      {"backup", "postgres", "local-stop", true, kUnsupported},
      {"backup", "postgres", "local-ready", true, kUnsupported},
      {"backup", "redis", "local-prepare", true, kUnsupported},
      {"backup", "app", "local-prepare", true, kUnsupported},
      {"restart", "app", "local-prepare", true, kUnsupported},
      {"restart", "Postgres", "local-prepare", true, kUnsupported},
      {"replace-app", "app", "local-prepare", true, kUnsupported},
      {"restart", "redis", "local-prepare", false, kNoValkey},
      {"restart", "redis", "local-ready", false, kNoValkey},
      // The target is looked at before the phase.
      {"restart", "redis", "switching", false, kNoValkey},
      {"restart", "postgres", "switching", true, "invalid restart phase"},
      {"restart", "redis", "accepted", true, "invalid restart phase"},
      // Nothing is defined on this host yet.
      {"restart", "postgres", "local-prepare", true, "container not defined"},
      {"restart", "redis", "local-prepare", true, "container not defined"},
  };
  // Drops what the fixture's set-up may have recorded, so the empty list expected after the loop
  // speaks for these rows alone.
  clear_calls();
  for (const Row& row : rows) {
    auto refused = act(row.action, row.target, row.phase, row.valkey ? release_ : without_valkey);
    ASSERT_FALSE(refused) << row.action << " " << row.target << " " << row.phase;
    EXPECT_EQ(refused.error().kind(), ApplianceError::Kind::Invalid) << row.action << " " << row.target;
    EXPECT_EQ(refused.error().message(), row.refusal) << row.action << " " << row.target << " " << row.phase;
  }
  // The definitions are files of the agent's own; no refusal ran the container program.
  EXPECT_EQ(calls(), std::vector<testing::Argv>{});

  // A backup needs the release's postgres entry for its settings, and its absence has a message of
  // its own, unlike the unsupported targets above.
  Intent no_postgres = release_;
  no_postgres.databases.erase("postgres");
  auto missing = act(kBackupAction, "postgres", kLocalPrepare, no_postgres);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Postgres missing");
  Intent bad_settings = release_;
  bad_settings.databases["postgres"].config = {{"_backup_retention", "0"}};
  auto unparsed = act(kBackupAction, "postgres", kLocalPrepare, bad_settings);
  ASSERT_FALSE(unparsed);
  // The expected text is taken from the settings parser itself: the action must pass the parser's
  // message on unchanged, whatever its wording.
  EXPECT_EQ(unparsed.error().message(),
            parse_backup_settings(bad_settings.databases["postgres"].config).error().message());
}

// Checks the predicate on made-up command outcomes, without a container. The whole output must
// equal "PONG\n" and the command must have succeeded, so neither correct text with a failed exit
// nor a successful exit with other text counts as an answer.
TEST(ValkeyPing, OnlyPongAndALineFeed) {
  struct Row {
    const char* name;
    std::expected<host::CommandOutput, host::HostError> outcome;
    bool answers;
  };
  // Builds the outcome of a command that did run, with empty standard error. Commands that timed
  // out or could not start are the unexpected values at the end of the table.
  const auto ran = [](std::string out, bool success) {
    return std::expected<host::CommandOutput, host::HostError>(
        host::CommandOutput{std::move(out), "", success});
  };
  const Row rows[] = {
      {"pong", ran("PONG\n", true), true},
      {"no line feed", ran("PONG", true), false},
      {"carriage return", ran("PONG\r\n", true), false},
      {"lower case", ran("pong\n", true), false},
      {"two lines", ran("PONG\nPONG\n", true), false},
      {"loading", ran("LOADING Valkey is loading the dataset in memory\n", true), false},
      {"failed exit", ran("PONG\n", false), false},
      {"deadline", std::unexpected(host::HostError{host::HostError::Kind::TimedOut, "command timed out", 0}),
       false},
      {"not started", std::unexpected(host::HostError::from_errno(ENOENT)), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(valkey_answers_ping(row.outcome), row.answers) << row.name;
}

// Covers the three outcomes of the probe: the right answer, a successful psql with the wrong
// output, and a failing psql. The last two differ in kind, Invalid against Host, so a caller can
// tell a server that is not ready from a command that failed.
TEST_F(UnitActions, SqlProbeWantsTheSingleLineOne) {
  install_databases();
  EXPECT_TRUE(probe_postgres_sql(context_));
  // The probe's exact command.
  const std::vector<testing::Argv> all = calls();
  // The option -X skips any psqlrc file, and -A with -t leaves out alignment, headers and the row
  // count, so a healthy server prints just "1" and a line feed. Without them the single-line
  // comparison would depend on psql's formatting.
  const testing::Argv expected = {"exec", "postgres", "psql", "-U", "postgres",
                                  "-d",   "postgres", "-XAt", "-c", "SELECT 1"};
  EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end());

  // psql exits successfully but prints nothing.
  fault({"--verb", "exec", "--program", "psql", "--exit-code", "0"});
  auto wrong = probe_postgres_sql(context_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ApplianceError::Kind::Invalid);
  EXPECT_EQ(wrong.error().message(), "PostgreSQL readiness query failed");

  // The text on standard error stands for something that must not leak; the message expected below
  // is a fixed one that says the output was withheld.
  fault({"--verb", "exec", "--program", "psql", "--exit-code", "2", "--stderr", "FATAL: secret detail"});
  auto failed = probe_postgres_sql(context_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ApplianceError::Kind::Host);
  EXPECT_EQ(failed.error().message(), "runtime command failed (output withheld)");
  // A fault without --persistent hits one matching call. Both have been used up by now, so the
  // real psql answers again without clear_faults().
  EXPECT_TRUE(probe_postgres_sql(context_));
}

// Takes the restart through all its phases and looks at the host between them: the stop must be a
// fast shutdown, must hold against the boot set, and must leave the table intact for the server
// that comes up afterwards.
TEST_F(UnitActions, RestartOfPostgresKeepsItsDataAndStaysDownUntilStarted) {
  install_databases();
  // The unit has to be in the boot set for the later check to mean anything; otherwise
  // start_boot_set() would have no reason to start it and the unit would stay down anyway.
  ASSERT_TRUE(host::write_boot_set(*context_.wslc, {"postgres", "redis"}));
  (void)sql("create table kept (id int primary key, name text)");
  (void)sql("insert into kept values (1, 'written before the restart')");

  // From here the record holds only the calls of the two phases, so the search below cannot match
  // a command from the installation.
  clear_calls();
  for (const std::string_view phase : {kLocalPrepare, kLocalStop}) {
    auto done = restart("postgres", phase);
    ASSERT_TRUE(done) << phase << ": " << done.error().display();
    EXPECT_EQ(*done, ActionResult::Done) << phase;
  }
  EXPECT_FALSE(running("postgres"));
  // The interrupt first; the stop after it finds the server ended or waits for it.
  const std::vector<testing::Argv> all = calls();
  // PostgreSQL takes SIGINT to its main process as a fast shutdown: it ends the open sessions and
  // closes cleanly, where SIGTERM would wait for clients to leave. The signal is sent to process 1
  // inside the container.
  const auto interrupt =
      std::find(all.begin(), all.end(), testing::Argv{"exec", "postgres", "sh", "-c", "kill -INT 1"});
  ASSERT_NE(interrupt, all.end());
  // find_if returns the end of its range when nothing matches, so equality with interrupt means
  // that no stop was issued before the signal.
  EXPECT_EQ(std::find_if(all.begin(), interrupt, [](const testing::Argv& argv) { return argv[0] == "stop"; }),
            interrupt);
  // A real SIGINT: the server logged the fast shutdown it was asked for.
  auto logs = host::container_logs(*context_.wslc, "postgres", 200);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->stdout_bytes.find("received fast shutdown request") != std::string::npos ||
              logs->stderr_bytes.find("received fast shutdown request") != std::string::npos)
      << logs->stdout_bytes << logs->stderr_bytes;
  // The boot set's pass leaves a unit the operator's stop holds down.
  ASSERT_TRUE(host::start_boot_set(*context_.wslc));
  EXPECT_FALSE(running("postgres"));

  auto started = restart("postgres", kLocalStart);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(*started, ActionResult::Done);
  // Whether the first poll is pending depends on how quickly the server comes up, so the value is
  // collected here but not checked.
  bool pending_first = false;
  ASSERT_TRUE(ready_after_waiting("postgres", pending_first));
  // The row was inserted before the stop, so reading it back shows that the restart reused the
  // data directory instead of creating a new one.
  EXPECT_EQ(sql("select name from kept where id = 1"), "written before the restart\n");
}

// Checks that the stop phase can be called again after a failure, and that its two commands fail
// differently: a failed stop gives a fixed sentence of kind Invalid, a failed interrupt gives kind
// Host.
TEST_F(UnitActions, AFailedStopIsTheFixedSentenceAndTheNextCallCompletesIt) {
  install_databases();
  // The interrupt is swallowed, so the server still runs when the stop comes, and the stop fails.
  fault({"--verb", "exec", "--program", "sh", "--exit-code", "0"});
  fault({"--verb", "stop", "--name", "postgres", "--exit-code", "1", "--stderr", "Error: disk detail 42"});
  auto failed = restart("postgres", kLocalStop);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ApplianceError::Kind::Invalid);
  EXPECT_EQ(failed.error().message(), "PostgreSQL fast shutdown did not complete");
  // display() is searched as well as message() being compared, because it is the longer form that
  // could carry the container program's output.
  EXPECT_EQ(failed.error().display().find("disk detail"), std::string::npos);

  // Both faults are spent, so the same phase now sends a real interrupt and completes. No separate
  // recovery call is needed between the two.
  auto again = restart("postgres", kLocalStop);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, ActionResult::Done);
  EXPECT_FALSE(running("postgres"));

  // The interrupt itself failing is the container program's failure.
  ASSERT_TRUE(host::start_unit(*context_.wslc, "postgres"));
  // The server must be up before the next fault, so that finding it running at the end shows the
  // failed interrupt left it alone.
  ASSERT_TRUE(postgres_answers());
  fault({"--verb", "exec", "--program", "sh", "--exit-code", "1", "--stderr", "Error: exec refused"});
  auto interrupt = restart("postgres", kLocalStop);
  ASSERT_FALSE(interrupt);
  EXPECT_EQ(interrupt.error().kind(), ApplianceError::Kind::Host);
  EXPECT_TRUE(running("postgres"));
}

// The ready phase does more than look: it starts a unit that it finds stopped, then reports NotYet
// until the database answers.
TEST_F(UnitActions, ReadyStartsAStoppedUnitAndWaitsForItsAnswer) {
  install_databases();
  // The unit is stopped through the host call and not through the restart action, so the start
  // phase has not run and ready has to do the starting itself.
  ASSERT_TRUE(host::stop_container(*context_.wslc, "postgres"));
  bool pending_first = false;
  ASSERT_TRUE(ready_after_waiting("postgres", pending_first));
  EXPECT_TRUE(pending_first) << "a stopped unit is started and the phase waits";
  EXPECT_TRUE(running("postgres"));

  // Any answer but the single line 1 keeps the phase waiting, without an error and without a deadline.
  clock_.advance(24h);
  // This is the case that the probe alone reports as an error of kind Invalid; the phase turns it
  // into NotYet. The fault is persistent because it has to outlast the three polls below.
  fault({"--verb", "exec", "--program", "psql", "--exit-code", "0", "--persistent"});
  for (int turn = 0; turn < 3; ++turn) {
    auto waiting = restart("postgres", kLocalReady);
    ASSERT_TRUE(waiting) << waiting.error().display();
    EXPECT_EQ(*waiting, ActionResult::NotYet);
  }
  // A persistent fault stays until it is cleared; without this the next call would be pending too.
  clear_faults();
  auto done = restart("postgres", kLocalReady);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, ActionResult::Done);

  // A failed inspect is the container program's failure.
  fault({"--verb", "inspect", "--name", "postgres", "--malformed-json"});
  // Unlike a wrong answer from the database, container state that cannot be read is returned as an
  // error, so the caller does not go on waiting on it.
  auto broken = restart("postgres", kLocalReady);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ApplianceError::Kind::Host);
}

// The same phases for the redis target, where readiness is decided by valkey-cli ping instead of
// an SQL query.
TEST_F(UnitActions, RestartOfValkeyEndsWithPong) {
  install_databases();
  // Waits until the server has answered once, so the restart begins from a working unit and not
  // from one still loading.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return valkey_answers_ping(host::exec_in_container(*context_.wslc, "redis", {"valkey-cli", "ping"}));
      },
      60s));
  for (const std::string_view phase : {kLocalPrepare, kLocalStop}) {
    auto done = restart("redis", phase);
    ASSERT_TRUE(done) << phase << ": " << done.error().display();
    EXPECT_EQ(*done, ActionResult::Done);
  }
  EXPECT_FALSE(running("redis"));
  // As with PostgreSQL, the unit is put in the boot set first, so that staying down after the pass
  // is due to the stop and not to its being left out.
  ASSERT_TRUE(host::write_boot_set(*context_.wslc, {"postgres", "redis"}));
  ASSERT_TRUE(host::start_boot_set(*context_.wslc));
  EXPECT_FALSE(running("redis"));
  auto started = restart("redis", kLocalStart);
  ASSERT_TRUE(started) << started.error().display();
  bool pending_first = false;
  ASSERT_TRUE(ready_after_waiting("redis", pending_first));
  EXPECT_TRUE(valkey_answers_ping(host::exec_in_container(*context_.wslc, "redis", {"valkey-cli", "ping"})));
}

// A backup does all its work in the one local-prepare call; the table above shows that its other
// phases are refused.
TEST_F(UnitActions, BackupNowLeavesADumpTheRestoreToolReads) {
  install_databases();
  (void)sql("create table orders (id int primary key)");
  clear_calls();
  auto done = act(kBackupAction, "postgres", kLocalPrepare, release_);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, ActionResult::Done);
  // The record names the dump file, so the test finds the dump through it and does not have to
  // know how files are named.
  auto record = parse_backup_record(harness::read_file(state_dir_ / "backups" / "last-success.json"));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_FALSE(record->uploaded);
  // The time comes from the fixture's clock, which stands still during the call, so an exact
  // comparison works.
  EXPECT_EQ(record->completed_unix_ms, static_cast<std::uint64_t>(clock_.wall_ms()));
  auto listed =
      harness::run_program({kPgRestore, "--list", (state_dir_ / "backups" / record->filename).string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // The table was created only for this test, so its entry shows that the dump holds the
  // database's real contents and is more than a well-formed empty archive.
  EXPECT_NE(listed.out.find("TABLE public orders"), std::string::npos) << listed.out;
  // A backup leaves the containers alone.
  for (const auto& argv : calls())
    EXPECT_TRUE(argv[0] == "exec" || argv[0] == "inspect") << argv[0];
  EXPECT_TRUE(running("postgres"));
}

TEST_F(UnitActions, BackupNowUploadsWhenTheSettingsNameADestination) {
  install_databases();
  testing::S3StandIn s3(root_.path() / "s3");
  // The earlier value of each variable, with nullopt for one that was not set, so that it can be
  // unset again instead of being left as an empty string.
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : s3.environment(std::getenv("PATH"))) {
    const char* before = std::getenv(name.c_str());
    saved[name] = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  Intent intent = release_;
  intent.databases["postgres"].config = {
      {std::string(kBackupDestinationKey), "s3://backups/now"},
      {std::string(kBackupEndpointKey), s3.endpoint()},
      {std::string(kBackupAccessKeyKey), std::string(testing::kAccessKey)},
      {std::string(kBackupSecretKeyKey), std::string(testing::kSecretKey)}};
  auto done = act(kBackupAction, "postgres", kLocalPrepare, intent);
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(done) << done.error().display();
  auto record = parse_backup_record(harness::read_file(state_dir_ / "backups" / "last-success.json"));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_TRUE(record->uploaded);
  auto object = s3.object("now/" + record->filename);
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, harness::read_file(state_dir_ / "backups" / record->filename));
}

}  // namespace
}  // namespace tolvane::agent
