// The coordinator on scripted steps: the phase machine row by row, the startup corrections, the retry
// arithmetic at its limits, offers, the installer lock against a scripted lock program (a real process
// holding a real lock file, so a coordinator killed outright shows what it leaves behind), and whole
// loops with supersession and handoff.
#include <csignal>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/agent/proxy_upgrade/coordinator.hpp>
#include <tolvane/agent/proxy_upgrade/fallback.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/sha256.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using P = UpgradePhase;

// The two ceilings feed the retry table below, which checks that both the attempt count and the
// retry time stop at the largest value of their type instead of wrapping round to a small one.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// A lock program as the recovery script's installer-lock action behaves, chosen by the file lock-mode
// beside it: it holds a real flock on `mutex` while it runs and records its pid, its descriptors and how
// often it was started.
constexpr std::string_view kLockScript = R"(dir=$(dirname "$0")
echo $$ > "$dir/lock.pid"
n=$(cat "$dir/lock-count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$dir/lock-count"
mode=$(cat "$dir/lock-mode")
case "$mode" in
  busy-first-*) k=${mode#busy-first-}; if [ $n -le $k ]; then exit 75; fi; mode=locked;;
esac
case "$mode" in
  locked|READY|spaced)
    exec 9>"$dir/mutex"; flock -n 9 || exit 75
    ls -l /proc/$$/fd > "$dir/lock-fds"
    if [ "$mode" = spaced ]; then echo "  READY  "; else echo "$mode"; fi
    read x; exit 0;;
  busy) exit 75;;
  fail) exit 3;;
  silent) exit 0;;
  other) echo nonsense; read x; exit 0;;
esac
exit 9
)";

// Stands in for the real upgrade steps. The overrides drop their preparation and path arguments
// and funnel into `run`, so a test sees just the ordered step names. `platform_step` and
// `locked_step` record under the name they are given, so `calls` cannot tell which of the two was
// used.
struct ScriptedSteps final : UpgradeSteps {
  std::vector<std::string> calls;
  std::map<std::string, int> failures;  // step -> times it fails (-1: always)
  // Runs after the step is recorded and before its scripted outcome is decided, so a test can
  // change the disk or kill a process in the middle of a step, even one that then fails.
  std::function<void(const std::string&)> hook;

  std::expected<void, UpgradeError> run(const std::string& step) {
    calls.push_back(step);
    if (hook) hook(step);
    auto found = failures.find(step);
    // A count of 1 fails the first call and lets the second succeed, because it is used up on the
    // way. A count of -1 is not decremented and so fails for good, while 0 or a missing entry
    // means success.
    if (found != failures.end() && found->second != 0) {
      if (found->second > 0) --found->second;
      return std::unexpected(UpgradeError{UpgradeError::Kind::Message, step + " scripted failure"});
    }
    return {};
  }
  std::expected<void, UpgradeError> prepare(const Preparation&, const fs::path&) override {
    return run("prepare");
  }
  std::expected<void, UpgradeError> platform_step(const Preparation&, const fs::path&,
                                                  std::string_view step) override {
    return run(std::string(step));
  }
  std::expected<void, UpgradeError> locked_step(const Preparation&, const fs::path&,
                                                std::string_view step) override {
    return run(std::string(step));
  }
  std::expected<void, UpgradeError> verify(const Preparation&, const fs::path&) override {
    return run("verify");
  }
};

// Each test gets its own directory, clock and counters. `tmp` has to be declared first, because
// the initializers of `dir` and `running` read it and members are initialized in declaration
// order; `manifest` depends on `dir` in the same way.
class UpgradeCoordinator : public ::testing::Test {
 protected:
  harness::TempDir tmp;
  fs::path dir = tmp.path() / "up";
  // The other files that the coordinator works with here, namely `journal.json`, `offer.json`,
  // `pending` and `coordinator.lock`, lie beside this one, which is why the calls under test take
  // just the manifest path.
  fs::path manifest = dir / "preparation.json";
  platform::FakeClock clock{1'000'000'000'000};
  ScriptedSteps steps;
  std::vector<std::string> printed;
  int waits = 0;
  // High enough not to matter in a normal run, yet it ends a loop that would otherwise wait for
  // ever. Tests lower it to stop a coordinator at a known wait.
  int stop_after_waits = 1000;
  fs::path running = tmp.path() / "running.exe";

  // The starting state is a valid preparation with its `pending` marker and no journal, so a first
  // open begins at `preparing`. The candidate directory is left empty: a test that needs an
  // executable's bytes checked has to write them itself.
  void SetUp() override {
    fs::create_directories(dir / "previous");
    fs::create_directories(dir / "candidate");
    harness::write_file(dir / "lock.sh", kLockScript);
    set_lock_mode("locked");
    harness::write_file(running, "old agent");
    harness::write_file(dir / "pending", "pending");
    write_preparation(preparation());
  }

  // Passing "offer" changes just the candidate paths and the candidate digest. The rollback copy,
  // live configuration and proxy state stay equal, which an offer must keep in order to be
  // accepted. The digests are taken from fixed strings: an executable holding "candidate offer"
  // matches `preparation("offer")`, and files holding "previous" and "previous config" match the
  // rollback half.
  Preparation preparation(std::string_view candidate = "candidate") const {
    Preparation p;
    p.source_config = tmp.path() / "agent.json";
    p.previous_binary = dir / "previous" / "tolvane-agent.exe";
    p.previous_binary_sha256 = platform::sha256_hex("previous");
    p.previous_config = dir / "previous" / "agent.json";
    p.previous_config_sha256 = platform::sha256_hex("previous config");
    p.candidate_binary = dir / candidate / "tolvane-agent.exe";
    p.candidate_binary_sha256 = platform::sha256_hex("candidate " + std::string(candidate));
    p.candidate_config = dir / candidate / "agent.json";
    p.proxy_state_dir = tmp.path() / "proxy";
    // The shell is the helper and the script its first argument, so `$0` inside the script is the
    // path of `lock.sh`, and its `dirname` is the directory where it finds `lock-mode` and leaves
    // its records.
    p.platform_helper = "/bin/sh";
    p.platform_arguments = {(dir / "lock.sh").string()};
    return p;
  }
  void write_preparation(const Preparation& p) { harness::write_file(manifest, *encode_preparation(p)); }
  void set_lock_mode(std::string_view mode) { harness::write_file(dir / "lock-mode", mode); }
  // A missing count file means that the lock program has not been started yet. The script adds to
  // the count before it looks at its mode, so starts that end as busy or failed are included.
  int lock_starts() const {
    return fs::exists(dir / "lock-count") ? std::stoi(harness::read_file(dir / "lock-count")) : 0;
  }

  // The callbacks capture the fixture, so several hosts made in one test share the same clock,
  // steps, wait count and output, as successive runs of the coordinator need. `running` is read
  // when the callback is called, so assigning to it changes which executable a later run believes
  // itself to be.
  CoordinatorHost host() {
    return CoordinatorHost{
        .steps = steps,
        .clock = clock,
        .running_executable = [this]() -> std::expected<fs::path, UpgradeError> { return running; },
        .wait_second =
            [this] {
              // Waiting moves the fake clock by one second and takes no real time. The result is
              // the stop signal: with `stop_after_waits` at 3, the first two waits return false
              // and the third returns true. The count runs on across hosts within a test.
              ++waits;
              clock.advance(std::chrono::seconds(1));
              return waits >= stop_after_waits;
            },
        .print = [this](std::string_view line) { printed.emplace_back(line); },
    };
  }

  UpgradeJournal journal_on_disk() const { return *decode_journal(harness::read_file(dir / "journal.json")); }
  void write_journal(const UpgradeJournal& j) {
    harness::write_file(dir / "journal.json", *encode_journal(j));
  }
  // Binds the journal to the manifest bytes on disk at this moment. A test that wants a mismatch
  // has to call this first and change the manifest afterwards.
  UpgradeJournal journal_for_current(P phase) const {
    UpgradeJournal j = new_journal(harness::read_file(manifest));
    j.phase = phase;
    return j;
  }
  // Whether another holder could take the installer mutex now.
  bool mutex_free() const {
    // The probe opens the file on its own descriptor and gives up at once if the lock is taken. If
    // it gets the lock, the lock goes away again when the shell exits, so asking does not disturb
    // a later holder.
    const std::string command = "exec 9>'" + (dir / "mutex").string() + "'; flock -n 9";
    return std::system(command.c_str()) == 0;
  }
  // Whole seconds, the unit of `retry_after_unix`; one `wait_second` raises this by exactly one.
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wall_ms() / 1000); }
};

// ---- the phase machine, one row per phase, outcome and marker ----

TEST_F(UpgradeCoordinator, PhaseMachineTable) {
  // One expected transition: the phase and marker going in, the step made to fail, and what must
  // be seen afterwards in the journal and in the list of calls.
  struct Row {
    const char* name;
    P phase;
    std::string failing;  // the step that fails, empty: none
    bool pending;
    P expected;
    std::vector<std::string> calls;
    std::optional<std::string> diagnostic;  // expected afterwards
    std::uint32_t attempts = 2;             // each row starts at 2
    std::uint64_t retry_after = 0;          // offset from now, when a retry is scheduled
  };
  const std::string prior = "prior";
  // A failed `prepare` goes straight to `retry` without a rollback, while a failure from
  // `old-stop` up to `commit` goes to `recovering`. In `finalizing` the marker decides: while it
  // exists a failed cleanup still rolls back, once it is gone the phase stays put. Recovery stops
  // at its first failure, so `old-restore` is not tried after a failed `candidate-stop`. The
  // offset 40 follows from the starting count: 2 attempts give 10 * 2 * 2 seconds, and the count
  // becomes 3.
  const std::vector<Row> rows = {
      {"prepared", P::Preparing, "", true, P::StoppingOld, {"prepare"}, std::nullopt},
      {"preparation deferred",
       P::Preparing,
       "prepare",
       true,
       P::Retry,
       {"prepare"},
       std::string(kDiagnosticPreparationDeferred),
       3,
       40},
      {"old stopped", P::StoppingOld, "", true, P::StartingCandidate, {"old-stop"}, prior},
      {"old stop failed", P::StoppingOld, "old-stop", true, P::Recovering, {"old-stop"}, prior},
      {"candidate started", P::StartingCandidate, "", true, P::Verifying, {"candidate-start"}, prior},
      {"candidate start failed",
       P::StartingCandidate,
       "candidate-start",
       true,
       P::Recovering,
       {"candidate-start"},
       prior},
      {"verified", P::Verifying, "", true, P::Committing, {"verify"}, prior},
      {"verification failed", P::Verifying, "verify", true, P::Recovering, {"verify"}, prior},
      {"committed", P::Committing, "", true, P::Finalizing, {"commit"}, prior},
      {"commit failed", P::Committing, "commit", true, P::Recovering, {"commit"}, prior},
      {"cleaned up", P::Finalizing, "", false, P::Committed, {"cleanup"}, prior},
      {"cleanup failed before the marker went",
       P::Finalizing,
       "cleanup",
       true,
       P::Recovering,
       {"cleanup"},
       prior},
      {"cleanup failed after the marker went",
       P::Finalizing,
       "cleanup",
       false,
       P::Finalizing,
       {"cleanup"},
       prior},
      {"handed off",
       P::Superseding,
       "",
       true,
       P::Superseding,
       {"handoff"},
       std::string(kDiagnosticHandoffReady)},
      {"handoff failed", P::Superseding, "handoff", true, P::Superseding, {"handoff"}, prior},
      {"recovered",
       P::Recovering,
       "",
       true,
       P::Retry,
       {"candidate-stop", "old-restore"},
       std::string(kDiagnosticRecovered),
       3,
       40},
      {"candidate stop failed",
       P::Recovering,
       "candidate-stop",
       true,
       P::Recovering,
       {"candidate-stop"},
       prior},
      {"old restore failed",
       P::Recovering,
       "old-restore",
       true,
       P::Recovering,
       {"candidate-stop", "old-restore"},
       prior},
      {"retry due", P::Retry, "", true, P::Preparing, {}, prior},
      {"committed and pending", P::Committed, "", true, P::Committed, {"cleanup"}, prior},
      {"committed, its cleanup failed", P::Committed, "cleanup", true, P::Recovering, {"cleanup"}, prior},
      {"committed and clean", P::Committed, "", false, P::Committed, {}, prior},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh object clears the calls, failures and hook of the previous row, so that each list of
    // calls compared below belongs to one row alone.
    steps = ScriptedSteps{};
    if (!row.failing.empty()) steps.failures[row.failing] = -1;
    if (row.pending) {
      harness::write_file(dir / "pending", "pending");
    } else {
      fs::remove(dir / "pending");
    }
    // The lock is moved into the journal handle below and goes with it at the end of the
    // iteration. Taking it again for the next row depends on that release.
    auto lock = platform::FileLock::try_acquire(dir / "coordinator.lock");
    ASSERT_TRUE(lock);
    UpgradeJournal record = journal_for_current(row.phase);
    record.attempts = 2;
    // A recognisable old diagnostic lets the rows tell three cases apart: kept as "prior",
    // replaced by a code of the phase's own, or cleared, as a successful `prepare` does.
    record.diagnostic = prior;
    // Starting without the file makes its mere existence after the call show whether the phase
    // machine wrote the journal.
    fs::remove(dir / "journal.json");
    JournalHandle journal(record, dir, std::move(*lock), row.phase);
    auto phase = advance_upgrade_phase(journal, preparation(), manifest, now(), steps);
    ASSERT_TRUE(phase) << phase.error().display();
    // The returned phase and the one in the record must agree, since callers may go by either.
    EXPECT_EQ(*phase, row.expected);
    EXPECT_EQ(journal.record.phase, row.expected);
    EXPECT_EQ(steps.calls, row.calls);
    EXPECT_EQ(journal.record.diagnostic, row.diagnostic);
    EXPECT_EQ(journal.record.attempts, row.attempts);
    if (row.retry_after != 0) {
      EXPECT_EQ(journal.record.retry_after_unix, now() + row.retry_after);
    }
    // Every change is on disk before the next step; an unchanged phase writes nothing.
    const bool changed = row.expected != row.phase || journal.record.diagnostic != record.diagnostic;
    // The handoff rows show why the diagnostic counts too: a successful handoff keeps the phase
    // `superseding` but changes the diagnostic and must be written, while a failed one changes
    // neither and must leave no file.
    ASSERT_EQ(fs::exists(dir / "journal.json"), changed);
    if (changed) {
      EXPECT_EQ(journal_on_disk(), journal.record);
    }
  }
}

TEST_F(UpgradeCoordinator, RetryWaitsForItsTime) {
  auto lock = platform::FileLock::try_acquire(dir / "coordinator.lock");
  ASSERT_TRUE(lock);
  UpgradeJournal record = journal_for_current(P::Retry);
  // The retry lies one second ahead, so the two calls below test both sides of the boundary: at
  // `now()` it is too early, and at `now() + 1`, equal to the stored time, it already counts as
  // due.
  record.retry_after_unix = now() + 1;
  JournalHandle journal(record, dir, std::move(*lock), P::Retry);
  EXPECT_EQ(advance_upgrade_phase(journal, preparation(), manifest, now(), steps), P::Retry);
  EXPECT_EQ(advance_upgrade_phase(journal, preparation(), manifest, now() + 1, steps), P::Preparing);
  // Neither waiting nor becoming due runs a step; `prepare` belongs to the turn after the move to
  // `preparing`.
  EXPECT_TRUE(steps.calls.empty());
}

// ---- the retry arithmetic ----

TEST(UpgradeJournalRetry, DelaysAndSaturation) {
  // `attempts` is the count before the call, and it alone picks the delay. The other two fields
  // are the count and the absolute time expected in the journal afterwards.
  struct Row {
    std::uint32_t attempts;
    std::uint64_t now;
    std::uint32_t attempts_after;
    std::uint64_t retry_after;
  };
  const std::uint64_t t = 1'700'000'000;
  // The delay is 10 seconds doubled once per earlier attempt, with at most five doublings: 3
  // attempts give 80, 5 give 320, and 100 still give 320. The row at 0xFFFFFFFF needs a sum wider
  // than 32 bits. Near the top, `kMax64 - 320` plus 320 lands exactly on the limit, `kMax64 - 319`
  // would pass it by one and is held there, and a count at `kMax32` stays where it is.
  const std::vector<Row> rows = {
      {0, t, 1, t + 10},
      {1, t, 2, t + 20},
      {2, t, 3, t + 40},
      {3, t, 4, t + 80},
      {4, t, 5, t + 160},
      {5, t, 6, t + 320},
      {6, t, 7, t + 320},
      {100, t, 101, t + 320},
      {kMax32 - 1, t, kMax32, t + 320},
      {kMax32, t, kMax32, t + 320},
      {0, 0, 1, 10},
      {0, 0xFFFFFFFFull, 1, 0xFFFFFFFFull + 10},
      {5, kMax64 - 320, 6, kMax64},
      {5, kMax64 - 319, 6, kMax64},
      {0, kMax64 - 5, 1, kMax64},
      {kMax32, kMax64, kMax32, kMax64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "attempts " << row.attempts << " now " << row.now);
    UpgradeJournal journal;
    journal.attempts = row.attempts;
    schedule_retry(journal, row.now, "preparation-deferred");
    EXPECT_EQ(journal.attempts, row.attempts_after);
    EXPECT_EQ(journal.retry_after_unix, row.retry_after);
    EXPECT_EQ(journal.phase, P::Retry);
    EXPECT_EQ(journal.diagnostic, "preparation-deferred");
  }
  // Deferred preparations in a row from 0: 10, 20, 40, 80, 160, then 320 for ever.
  UpgradeJournal journal;
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 8; ++i) {
    // The time passed in stays at `t`, so just the attempt count stored by the round before can
    // change the delay.
    schedule_retry(journal, t, "preparation-deferred");
    delays.push_back(journal.retry_after_unix - t);
  }
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{10, 20, 40, 80, 160, 320, 320, 320}));
}

// ---- startup corrections ----

TEST(UpgradeJournalStartup, Corrections) {
  const std::string candidate_sha = platform::sha256_hex("offered");
  // A journal as a restarted coordinator finds it, together with the marker and the digest of the
  // running executable, and the phase it must continue from.
  struct Row {
    const char* name;
    P phase;
    std::optional<std::string> diagnostic;
    bool pending;
    std::optional<std::string> running;  // the running executable's digest; none: its read fails
    P expected;
    bool reset = false;  // attempts, retry time and next preparation reset by a completed handoff
    bool fails = false;
  };
  const std::string handoff(kDiagnosticHandoffReady);
  const std::string superseding(kDiagnosticSuperseding);
  // A coordinator that died in `stopping_old`, `starting_candidate`, `verifying` or `committing`
  // cannot know how far the step got, so those phases roll back. A missing marker also sends
  // `preparing` and `retry` to `recovering`, but leaves `finalizing` and `committed` alone, where
  // it is expected to be gone. When a handoff completes, the marker rule still applies afterwards:
  // with the marker gone, the result is `recovering` instead of `preparing`, and the reset is made
  // all the same.
  const std::vector<Row> rows = {
      {"fresh start", P::Preparing, std::nullopt, true, "x", P::Preparing},
      {"started without the marker", P::Preparing, std::nullopt, false, "x", P::Recovering},
      {"died stopping the old", P::StoppingOld, std::nullopt, true, "x", P::Recovering},
      {"died starting the candidate", P::StartingCandidate, std::nullopt, true, "x", P::Recovering},
      {"died verifying", P::Verifying, std::nullopt, true, "x", P::Recovering},
      {"died committing", P::Committing, std::nullopt, true, "x", P::Recovering},
      {"died finalizing before the marker went", P::Finalizing, std::nullopt, true, "x", P::Recovering},
      {"died finalizing after the marker went", P::Finalizing, std::nullopt, false, "x", P::Finalizing},
      {"committed", P::Committed, std::nullopt, false, "x", P::Committed},
      {"committed, cleanup unfinished", P::Committed, std::nullopt, true, "x", P::Committed},
      {"retry", P::Retry, std::nullopt, true, "x", P::Retry},
      {"retry without the marker", P::Retry, std::nullopt, false, "x", P::Recovering},
      {"recovering", P::Recovering, std::nullopt, true, "x", P::Recovering},
      {"superseding, handoff not yet ready", P::Superseding, superseding, true, std::nullopt, P::Superseding},
      {"handoff ready, old executable", P::Superseding, handoff, true, "old", P::Superseding},
      {"handoff ready, offered executable", P::Superseding, handoff, true, candidate_sha, P::Preparing, true},
      {"handoff ready, offered executable, marker gone", P::Superseding, handoff, false, candidate_sha,
       P::Recovering, true},
      {"handoff ready, executable unreadable", P::Superseding, handoff, true, std::nullopt, P::Superseding,
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpgradeJournal journal;
    journal.phase = row.phase;
    journal.diagnostic = row.diagnostic;
    // The count, the time and the next preparation all start at values other than their defaults,
    // so that a missing reset and an unwanted one both show up below.
    journal.attempts = 4;
    journal.retry_after_unix = 99;
    journal.next_preparation = Preparation{};
    Preparation preparation;
    preparation.candidate_binary_sha256 = candidate_sha;
    int asked = 0;
    // The digest is passed as a callback rather than a value, so the executable is read on demand
    // and an unreadable one can fail just the journals that depend on it. `asked` counts those
    // reads.
    auto corrected = apply_startup_corrections(
        journal, preparation, row.pending, [&]() -> std::expected<std::string, UpgradeError> {
          ++asked;
          if (!row.running) return std::unexpected(UpgradeError{UpgradeError::Kind::Io, "unreadable"});
          return *row.running;
        });
    ASSERT_EQ(corrected.has_value(), !row.fails);
    // A row that fails ends here: there is no corrected journal to compare.
    if (row.fails) continue;
    EXPECT_EQ(journal.phase, row.expected);
    // Only a journal waiting for its handoff looks at the running executable.
    EXPECT_EQ(asked, row.phase == P::Superseding && row.diagnostic == handoff ? 1 : 0);
    EXPECT_EQ(journal.attempts, row.reset ? 0u : 4u);
    EXPECT_EQ(journal.retry_after_unix, row.reset ? 0u : 99u);
    EXPECT_EQ(journal.next_preparation.has_value(), !row.reset);
    // The diagnostic survives even the reset of a completed handoff. It is cleared later, when
    // `prepare` succeeds.
    EXPECT_EQ(journal.diagnostic, row.diagnostic);
  }
}

// ---- opening the journal ----

TEST_F(UpgradeCoordinator, OpenWritesTheJournalAndHoldsTheLock) {
  {
    auto opened = open_upgrade_journal(manifest, host());
    ASSERT_TRUE(opened) << opened.error().display();
    // With no journal on disk, open must create the one that `new_journal` derives from the
    // manifest text, and hold the same record in memory.
    const UpgradeJournal expected = new_journal(harness::read_file(manifest));
    EXPECT_EQ(journal_on_disk(), expected);
    EXPECT_EQ(opened->journal.record, expected);
    // A second coordinator fails at once while the first holds the lock.
    auto second = open_upgrade_journal(manifest, host());
    // The loser gets an error at once instead of waiting, so two coordinators cannot both write
    // the journal. The enclosing block then ends and releases the lock, which the reopening below
    // needs.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, UpgradeError::Kind::Io);
  }
  // Without the marker the attempt rolls back first.
  fs::remove(dir / "pending");
  auto opened = open_upgrade_journal(manifest, host());
  ASSERT_TRUE(opened) << opened.error().display();
  // The journal written by the first open says `preparing`; the correction for the missing marker
  // must reach the disk as part of opening, before a step has run.
  EXPECT_EQ(journal_on_disk().phase, P::Recovering);
}

// Each row spoils one thing in an otherwise valid state and names the error it must produce.
TEST_F(UpgradeCoordinator, OpenRefusals) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Builds an `arrange` action that edits the default preparation and writes it out. `change` is
  // captured by copy, because the returned action is called long after this lambda has returned.
  auto with = [this](auto change) {
    return [this, change] {
      Preparation p = preparation();
      change(p);
      write_preparation(p);
    };
  };
  const std::vector<Row> rows = {
      {"relative path", with([](Preparation& p) { p.previous_config = "previous/agent.json"; }),
       std::string(kAbsolutePathsRequired)},
      {"parent component", with([this](Preparation& p) { p.platform_helper = dir / ".." / "sh"; }),
       std::string(kAbsolutePathsRequired)},
      {"candidate beside the rollback copy",
       with([this](Preparation& p) { p.candidate_config = dir / "previous" / "candidate.json"; }),
       std::string(kSeparateDirectoriesRequired)},
      {"candidate beside the live configuration",
       with([this](Preparation& p) { p.candidate_config = tmp.path() / "candidate.json"; }),
       std::string(kSeparateDirectoriesRequired)},
      {"one executable for both", with([](Preparation& p) { p.candidate_binary = p.previous_binary; }),
       std::string(kSeparateDirectoriesRequired)},
      {"version 2", with([](Preparation& p) { p.version = 2; }), std::string(kUnsupportedPreparationVersion)},
      {"changed preparation",
       [this] {
         // The order matters: the journal is first bound to the intact manifest, and then a
         // trailing space is added. The JSON still means the same, but the bytes no longer match
         // the recorded digest, and that is enough for a refusal.
         write_journal(journal_for_current(P::Verifying));
         harness::write_file(manifest, harness::read_file(manifest) + " ");
       },
       std::string(kJournalMismatch)},
      {"journal of another version",
       [this] {
         UpgradeJournal j = journal_for_current(P::Preparing);
         j.version = 2;
         write_journal(j);
       },
       std::string(kJournalMismatch)},
      {"superseding journal of another version",
       [this] {
         // Under `superseding` a wrong version gets an error of its own instead of the general
         // mismatch. The next preparation is filled in so that its absence cannot be the reason
         // for the refusal.
         UpgradeJournal j = journal_for_current(P::Superseding);
         j.version = 2;
         j.next_preparation = preparation("offer");
         write_journal(j);
       },
       std::string(kUnsupportedJournalVersion)},
      {"superseding without its preparation", [this] { write_journal(journal_for_current(P::Superseding)); },
       std::string(kSupersessionPreparationMissing)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both files are put back before each row, since the rows before it may have left a journal or
    // a spoiled manifest.
    fs::remove(dir / "journal.json");
    write_preparation(preparation());
    row.arrange();
    // An absent journal is recorded as empty text, so the comparison after the call catches a
    // newly created journal as well as a rewritten one.
    const std::string journal_before =
        fs::exists(dir / "journal.json") ? harness::read_file(dir / "journal.json") : "";
    auto opened = open_upgrade_journal(manifest, host());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), row.error);
    // A refused open changes nothing.
    EXPECT_EQ(fs::exists(dir / "journal.json") ? harness::read_file(dir / "journal.json") : "",
              journal_before);
  }
  // The root has no directory above it in which the journal and the marker could lie, so the path
  // itself is refused with its own error.
  EXPECT_EQ(open_upgrade_journal("/", host()).error().display(), kPreparationParentRequired);
}

// A changed preparation is accepted under `superseding`: the recorded next preparation is installed.
TEST_F(UpgradeCoordinator, OpenInstallsTheRecordedSupersession) {
  Preparation offered = preparation("offer");
  fs::create_directories(dir / "offer");
  // These bytes hash to the candidate digest in `preparation("offer")`, so the offered executable
  // passes as genuine.
  harness::write_file(offered.candidate_binary, "candidate offer");
  UpgradeJournal j = journal_for_current(P::Superseding);
  j.next_preparation = offered;
  j.diagnostic = std::string(kDiagnosticSuperseding);
  write_journal(j);
  auto opened = open_upgrade_journal(manifest, host());
  ASSERT_TRUE(opened) << opened.error().display();
  // The manifest and the digest in the journal have to move together. If just one of them changed,
  // the next open would find a journal that does not belong to its preparation.
  EXPECT_EQ(harness::read_file(manifest), *encode_preparation(offered));
  EXPECT_EQ(opened->preparation, offered);
  EXPECT_EQ(journal_on_disk().preparation_sha256, platform::sha256_hex(*encode_preparation(offered)));
  // Opening installs the preparation but does not hand over: the phase stays `superseding`, and
  // the `handoff` step is left to the phase machine.
  EXPECT_EQ(journal_on_disk().phase, P::Superseding);
}

// ---- offers ----

TEST_F(UpgradeCoordinator, OfferTable) {
  fs::create_directories(dir / "offer");
  // The executable is the one offered artifact written here. The offered `agent.json` does not
  // exist, and the valid row is still accepted.
  harness::write_file(dir / "offer" / "tolvane-agent.exe", "candidate offer");
  struct Row {
    const char* name;
    std::function<void(Offer&)> change;
    std::string outcome;  // "none", "offer" or the error
  };
  // Each row changes one field of a valid offer. The repeated current preparation yields "none"
  // although its candidate executable is not on disk, so equality has to be settled before the
  // executable's bytes are looked at. The last row keeps the file and changes the digest, so the
  // paths are fine and just the integrity check can refuse.
  const std::vector<Row> rows = {
      {"a valid offer", [](Offer&) {}, "offer"},
      {"the current preparation again", [this](Offer& o) { o.preparation = preparation(); }, "none"},
      {"another rollback digest",
       [](Offer& o) { o.preparation.previous_config_sha256 = platform::sha256_hex("other"); },
       std::string(kOfferVersionRefusal)},
      {"another live configuration", [](Offer& o) { o.preparation.source_config = "/elsewhere.json"; },
       std::string(kOfferVersionRefusal)},
      {"another proxy state", [](Offer& o) { o.preparation.proxy_state_dir = "/other-proxy"; },
       std::string(kOfferVersionRefusal)},
      {"offer version 2", [](Offer& o) { o.version = 2; }, std::string(kOfferVersionRefusal)},
      {"relative candidate", [](Offer& o) { o.preparation.candidate_config = "agent.json"; },
       std::string(kOfferPathsRequired)},
      {"traversing helper", [](Offer& o) { o.preparation.platform_helper = "/bin/../bin/sh"; },
       std::string(kOfferPathsRequired)},
      {"candidate beside the rollback copy",
       [this](Offer& o) { o.preparation.candidate_config = dir / "previous" / "x.json"; },
       std::string(kOfferArtifactsSeparate)},
      {"candidate executable is the rollback one",
       [](Offer& o) { o.preparation.candidate_binary = o.preparation.previous_binary; },
       std::string(kOfferArtifactsSeparate)},
      {"candidate bytes differ",
       [](Offer& o) { o.preparation.candidate_binary_sha256 = platform::sha256_hex("else"); },
       std::string(kArtifactIntegrityFailure)},
  };
  auto lock = platform::FileLock::try_acquire(dir / "coordinator.lock");
  ASSERT_TRUE(lock);
  JournalHandle journal(journal_for_current(P::Preparing), dir, std::move(*lock), P::Preparing);
  // With no `offer.json` at all the answer is a success holding nothing, not an error.
  auto nothing = read_upgrade_offer(journal, preparation());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Offer offer{1, preparation("offer")};
    row.change(offer);
    harness::write_file(dir / "offer.json", *encode_offer(offer));
    auto read = read_upgrade_offer(journal, preparation());
    // The result has two layers: the outer one says whether the offer could be read and accepted,
    // the inner one whether there is anything to take up. "none" is a success with an empty inner
    // value.
    if (row.outcome == "none") {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_FALSE(*read);
    } else if (row.outcome == "offer") {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, offer.preparation);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), row.outcome);
    }
  }
}

// ---- the installer lock ----

TEST_F(UpgradeCoordinator, InstallerLockAnswers) {
  struct Row {
    const char* mode;
    std::string outcome;  // "held", "busy" or the error
  };
  // The lock counts as held once the program prints `locked` or `READY`, with surrounding blanks
  // ignored. Exit status 75 before such a line means busy. Another status, an end without output,
  // or an unknown word is a failure, even where the program exits with 0 or is still running.
  const std::vector<Row> rows = {
      {"locked", "held"},
      {"READY", "held"},
      {"spaced", "held"},
      {"busy", "busy"},
      {"fail", std::string(kInstallerGuardFailed)},
      {"silent", std::string(kInstallerGuardFailed)},
      {"other", std::string(kInstallerGuardFailed)},
  };
  // Held during the whole test so that there is a descriptor of ours that the lock program could
  // inherit; the check of `lock-fds` below would prove nothing without it.
  auto coordinator_lock = platform::FileLock::try_acquire(dir / "coordinator.lock");
  ASSERT_TRUE(coordinator_lock);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    set_lock_mode(row.mode);
    auto acquired = acquire_installer_lock_for(preparation(), manifest);
    if (row.outcome == "held") {
      ASSERT_TRUE(acquired) << acquired.error().display();
      ASSERT_TRUE(*acquired);
      // Asks the real file lock instead of trusting the program's answer.
      EXPECT_FALSE(mutex_free());
      EXPECT_EQ((*acquired)->exited(), false);
      // The lock program holds only what it opened itself: nothing of ours, coordinator.lock included.
      EXPECT_EQ(harness::read_file(dir / "lock-fds").find("coordinator.lock"), std::string::npos);
      // Dropping the lock has to end the program and wait until it is gone. The next line probes
      // the mutex without a grace period, so a release that returned early would show up here.
      acquired->reset();
      EXPECT_TRUE(mutex_free());
    } else if (row.outcome == "busy") {
      ASSERT_TRUE(acquired) << acquired.error().display();
      // Busy is an ordinary answer, a success without a lock, because the caller is expected to
      // wait and ask again.
      EXPECT_FALSE(*acquired);
    } else {
      ASSERT_FALSE(acquired);
      EXPECT_EQ(acquired.error().display(), row.outcome);
    }
  }
  Preparation missing = preparation();
  // A helper that cannot be started has to be reported as an error and not be mistaken for a busy
  // installer.
  missing.platform_helper = dir / "no-such-helper";
  EXPECT_FALSE(acquire_installer_lock_for(missing, manifest));
}

// A coordinator killed outright leaves neither its lock program holding the mutex nor coordinator.lock:
// the next coordinator starts at once and can take the installer lock.
TEST_F(UpgradeCoordinator, AKilledCoordinatorLeavesNoLockBehind) {
  // The child sends one byte through this pipe once it has tried for both locks, so that the
  // parent does not kill it too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t coordinator = ::fork();
  ASSERT_GE(coordinator, 0);
  // The child must not return into the test framework, which would go on running tests in a second
  // process. It therefore stays in `pause` holding both locks, with `_exit` as the way out.
  if (coordinator == 0) {
    ::close(ready[0]);
    auto opened = open_upgrade_journal(manifest, host());
    auto lock = acquire_installer_lock_for(preparation(), manifest);
    // Reports 'y' only if the journal was opened and the installer lock is really held; a busy
    // answer counts as 'n'.
    const char ok = opened && lock && *lock ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent has closed its own writing end, so a child that dies early makes this read return 0
  // and fail the test instead of blocking for ever.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  // The script writes its pid before it tries for the mutex, so the file is complete once the
  // child has reported a held lock.
  const int lock_pid = std::stoi(harness::read_file(dir / "lock.pid"));
  EXPECT_FALSE(mutex_free());
  ::kill(coordinator, SIGKILL);
  ASSERT_EQ(::waitpid(coordinator, nullptr, 0), coordinator);
  // SIGKILL lets no destructor run, so the lock program has to notice the loss by itself: it sits
  // in `read x` and ends when its input closes. That happens some time after the kill, hence the
  // wait of up to ten seconds.
  EXPECT_TRUE(harness::wait_until([&] { return ::kill(lock_pid, 0) != 0 || mutex_free(); },
                                  std::chrono::seconds(10)));
  EXPECT_TRUE(mutex_free());
  // The file `coordinator.lock` may still exist; what counts is that the lock on it died with its
  // holder.
  auto opened = open_upgrade_journal(manifest, host());
  EXPECT_TRUE(opened) << opened.error().display();
}

// Makes every lstat of this process (a stat that does not follow the last link) fail with EIO, as a
// marker on a failing disk would; false where the filter cannot be installed.
bool refuse_lstat() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
  // Jump distances count from the following instruction, so inserting a line means recounting
  // them. A foreign architecture is allowed at once, because its call numbers mean other calls.
  // `lstat` jumps 4 ahead to the EIO return. `newfstatat` goes on to load its fourth argument, the
  // flags, and reaches the same return just when they equal `AT_SYMLINK_NOFOLLOW`. Other calls
  // jump 4 ahead to the final allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_lstat, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AT_SYMLINK_NOFOLLOW, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The order is required: without privileges the kernel accepts a filter only after
  // `no_new_privs` is set. An installed filter cannot be taken off again, so this must be called
  // in a process that is about to end.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  // On other architectures the caller learns that there is no filter, and its test is skipped
  // instead of failed.
  return false;
#endif
}

// A `pending` marker that cannot be examined is never taken for an absent one: the coordinator and the
// fallback end with the error (and the service manager restarts them) instead of treating the attempt as
// cleaned up, or leaving nothing serving. Judged in a child process, so the filter stays out of the rest.
TEST_F(UpgradeCoordinator, AMarkerThatCannotBeExaminedIsAnError) {
  // Exit statuses by which the child tells the parent what went wrong: 0 for success, 10 for no
  // filter, 11 for the coordinator and 12 for the fallback.
  enum : int { kAsExpected = 0, kNoFilter = 10, kCoordinatorWent, kFallbackWent };
  // The rollback copy exists and matches its digests, so a missing or altered file cannot be what
  // stops the fallback below; the marker has to be the reason.
  harness::write_file(dir / "previous" / "tolvane-agent.exe", "previous");
  harness::write_file(dir / "previous" / "agent.json", "previous config");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!refuse_lstat()) ::_exit(kNoFilter);
    auto opened = open_upgrade_journal(manifest, host());
    // The text is the system's message for EIO. Looking for it makes sure that the open failed
    // because of the marker and not for some unrelated reason.
    if (opened || opened.error().display().find("Input/output error") == std::string::npos)
      ::_exit(kCoordinatorWent);
    auto [sender, stop] = make_stop_channel();
    auto ran = run_previous_agent(manifest, stop, std::chrono::milliseconds(20));
    // The fallback must give the same error. If it took the marker for absent it could end
    // quietly, and if it ignored the error it could start the previous agent.
    if (ran || ran.error().display().find("Input/output error") == std::string::npos) ::_exit(kFallbackWent);
    ::_exit(kAsExpected);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The skip has to be declared by the parent, since the child has no way to report to the test
  // framework except its exit status.
  if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
  // Looked at from the parent, which the filter does not touch: the failed open must not have left
  // a journal behind.
  EXPECT_FALSE(fs::exists(dir / "journal.json"));
}

// ---- whole loops ----

TEST_F(UpgradeCoordinator, AnAttemptRunsToCommittedAndPrintsItsJournalOnce) {
  // The cleanup removes the marker last, as the script does.
  steps.hook = [this](const std::string& step) {
    // The marker has to go, because a `committed` journal with the marker still present calls for
    // another cleanup, as the phase table shows.
    if (step == "cleanup") fs::remove(dir / "pending");
  };
  // With `false` the coordinator runs until the attempt has ended; `true`, used in the tests
  // below, makes it return after a single turn.
  auto driven = drive_upgrade_journal(manifest, false, host());
  ASSERT_TRUE(driven) << driven.error().display();
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"prepare", "old-stop", "candidate-start", "verify",
                                                   "commit", "cleanup"}));
  const UpgradeJournal done = journal_on_disk();
  EXPECT_EQ(done.phase, P::Committed);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], *encode_journal_line(done) + "\n");
  // The first newline is also the last character, so the journal is exactly one line for whoever
  // reads the output.
  EXPECT_EQ(printed[0].find('\n'), printed[0].size() - 1);
  // One installer lock for the whole attempt, released at the end.
  EXPECT_EQ(lock_starts(), 1);
  EXPECT_TRUE(mutex_free());

  // Run again: committed without the marker prints at once and takes no lock.
  printed.clear();
  steps.calls.clear();
  // If the second run asked for the installer lock, this mode would turn the request into an error
  // and the start count would rise to 2.
  set_lock_mode("fail");
  ASSERT_TRUE(drive_upgrade_journal(manifest, false, host()));
  EXPECT_TRUE(steps.calls.empty());
  EXPECT_EQ(printed, (std::vector<std::string>{*encode_journal_line(done) + "\n"}));
  EXPECT_EQ(lock_starts(), 1);
}

// Each call opens the journal afresh, so the startup corrections run between the turns just as
// they do after a restart.
TEST_F(UpgradeCoordinator, OnceTakesOneStepPerCall) {
  std::vector<P> phases;
  for (int i = 0; i < 4; ++i) {
    // The fourth call comes once the retry is due.
    if (i == 3) clock.advance(std::chrono::seconds(10));
    printed.clear();
    ASSERT_TRUE(drive_upgrade_journal(manifest, true, host()));
    ASSERT_EQ(printed.size(), 1u);
    phases.push_back(journal_on_disk().phase);
    EXPECT_EQ(printed[0], *encode_journal_line(journal_on_disk()) + "\n");
    EXPECT_TRUE(mutex_free());
  }
  // The second call finds `stopping_old` and, as after any end inside a mutating step, rolls back; the
  // third waits for the retry time without a lock and the fourth prepares again.
  EXPECT_EQ(phases, (std::vector<P>{P::StoppingOld, P::Retry, P::Retry, P::Preparing}));
  // There is just one `prepare`: the fourth call only moves `retry` to `preparing`, and the step
  // itself is left for a call after it. The rollback in the second call made the attempt count 1
  // and set the retry 10 seconds ahead, which is the distance the clock is advanced.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"prepare", "candidate-stop", "old-restore"}));
  EXPECT_EQ(journal_on_disk().attempts, 1u);
  // A retry that is not yet due ends a single-turn call immediately, without sleeping until its
  // time.
  EXPECT_EQ(waits, 0);
}

TEST_F(UpgradeCoordinator, ABusyInstallerIsWaitedForAlsoInOnceMode) {
  // The script answers busy on starts 1 and 2 and grants the lock on start 3, which gives two
  // waits and three starts. Waiting for the installer does not use up the single turn: the
  // `prepare` step still follows.
  set_lock_mode("busy-first-2");
  ASSERT_TRUE(drive_upgrade_journal(manifest, true, host()));
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(lock_starts(), 3);
  EXPECT_EQ(journal_on_disk().phase, P::StoppingOld);
  // A stop during the wait ends the coordinator without error and without output.
  printed.clear();
  set_lock_mode("busy");
  // The wait count has already reached 2 and is not reset, so the limit is set relative to it and
  // the very next wait asks for a stop.
  stop_after_waits = waits + 1;
  ASSERT_TRUE(drive_upgrade_journal(manifest, true, host()));
  EXPECT_TRUE(printed.empty());
}

TEST_F(UpgradeCoordinator, ALockProgramThatEndsWhileHeldRollsTheAttemptBack) {
  // Kills the lock program in the middle of `old-stop` and holds the step until the mutex is
  // really free, so that the loss is certain by the time the coordinator looks at its lock again.
  steps.hook = [this](const std::string& step) {
    if (step != "old-stop") return;
    const int pid = std::stoi(harness::read_file(dir / "lock.pid"));
    ::kill(pid, SIGKILL);
    (void)harness::wait_until([&] { return mutex_free(); }, std::chrono::seconds(10));
  };
  // After the rollback the retry lies 10 seconds ahead. Stopping at the third wait ends the loop
  // while the journal still says `retry`, before a new attempt can begin.
  stop_after_waits = 3;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(drive_upgrade_journal(manifest, false, host()));
  const std::string log = testing::internal::GetCapturedStderr();
  // `old-stop` itself succeeded, yet `candidate-start` is missing: the lost lock is noticed before
  // the next mutating step, and the attempt rolls back.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"prepare", "old-stop", "candidate-stop", "old-restore"}));
  EXPECT_EQ(journal_on_disk().phase, P::Retry);
  EXPECT_EQ(journal_on_disk().diagnostic, kDiagnosticRecovered);
  // The rollback changes the system too and so needs a lock of its own, which is the second start.
  EXPECT_EQ(lock_starts(), 2);
  EXPECT_NE(log.find("proxy upgrade: starting_candidate -> recovering"), std::string::npos) << log;
}

TEST_F(UpgradeCoordinator, AFailedStepIsLoggedWithItsErrorNotStored) {
  steps.failures["prepare"] = -1;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(drive_upgrade_journal(manifest, true, host()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("proxy upgrade: prepare failed: prepare scripted failure"), std::string::npos) << log;
  EXPECT_NE(log.find("proxy upgrade: preparing -> retry"), std::string::npos) << log;
  EXPECT_EQ(journal_on_disk().diagnostic, kDiagnosticPreparationDeferred);
  // The journal keeps just a fixed diagnostic code. The wording of the error, which can differ
  // from one failure to the next, goes to the log alone.
  EXPECT_EQ(harness::read_file(dir / "journal.json").find("scripted"), std::string::npos);
}

TEST_F(UpgradeCoordinator, OffersAreReadOnlyWhilePreparingOrWaiting) {
  write_journal(journal_for_current(P::Verifying));
  harness::write_file(dir / "offer.json", "not an offer");
  // In `verifying` (corrected to `recovering` at start) the broken offer is never read.
  ASSERT_TRUE(drive_upgrade_journal(manifest, true, host()));
  // One turn is enough: the correction to `recovering` is made while opening, and the turn itself
  // performs the rollback that ends in `retry`.
  EXPECT_EQ(journal_on_disk().phase, P::Retry);
  // In `retry` it is, and its error ends the coordinator.
  auto driven = drive_upgrade_journal(manifest, true, host());
  ASSERT_FALSE(driven);
  // The kind shows that the failure came from parsing the offer, not from the journal or from a
  // step.
  EXPECT_EQ(driven.error().kind, UpgradeError::Kind::Json);
}

TEST_F(UpgradeCoordinator, SupersessionAndHandoff) {
  const Preparation offered = preparation("offer");
  fs::create_directories(dir / "offer");
  harness::write_file(offered.candidate_binary, "candidate offer");
  // The offer is there before the coordinator starts, so it is found in `preparing`, before the
  // first candidate has been prepared.
  harness::write_file(dir / "offer.json", *encode_offer(Offer{1, offered}));
  const std::string original = harness::read_file(manifest);

  auto driven = drive_upgrade_journal(manifest, false, host());
  ASSERT_FALSE(driven);
  // A finished handoff ends the loop with this error value, so that it cannot be confused with a
  // committed attempt.
  EXPECT_EQ(driven.error().display(), kHandoffReady);
  // The current attempt is rolled back before the offer takes its place, even though nothing has
  // been started yet; there is no `prepare` for the candidate that was passed over.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"candidate-stop", "old-restore", "handoff"}));
  UpgradeJournal j = journal_on_disk();
  EXPECT_EQ(j.phase, P::Superseding);
  EXPECT_EQ(j.diagnostic, kDiagnosticHandoffReady);
  EXPECT_EQ(j.next_preparation, offered);
  EXPECT_EQ(harness::read_file(manifest), *encode_preparation(offered));
  EXPECT_NE(harness::read_file(manifest), original);
  // The journal already belongs to the new manifest, so whichever executable starts next can open
  // it without a mismatch.
  EXPECT_EQ(j.preparation_sha256, platform::sha256_hex(harness::read_file(manifest)));
  EXPECT_TRUE(mutex_free());

  // The old executable started again runs the handoff once more and ends the same way.
  steps.calls.clear();
  driven = drive_upgrade_journal(manifest, false, host());
  ASSERT_FALSE(driven);
  EXPECT_EQ(driven.error().display(), kHandoffReady);
  // The rollback is not repeated, because the journal says `superseding`; `running` still names
  // the old executable, whose digest is not the offered one.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"handoff"}));

  // The offered executable recognises itself and begins its attempt; the offer now repeats the
  // preparation and counts as none.
  steps.calls.clear();
  // This file holds "candidate offer", whose digest equals `candidate_binary_sha256` in the
  // installed preparation. That equality is how the new executable is recognised.
  running = offered.candidate_binary;
  ASSERT_TRUE(drive_upgrade_journal(manifest, true, host()));
  j = journal_on_disk();
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"prepare"}));
  EXPECT_EQ(j.phase, P::StoppingOld);
  // The new candidate starts with a clean count, so the delays earned by the earlier one do not
  // slow down its first retry.
  EXPECT_EQ(j.attempts, 0u);
  EXPECT_EQ(j.next_preparation, std::nullopt);
  EXPECT_EQ(j.diagnostic, std::nullopt);
}

TEST_F(UpgradeCoordinator, AFailedRollbackBeforeSupersessionKeepsRecovering) {
  const Preparation offered = preparation("offer");
  fs::create_directories(dir / "offer");
  harness::write_file(offered.candidate_binary, "candidate offer");
  harness::write_file(dir / "offer.json", *encode_offer(Offer{1, offered}));
  const std::string original = harness::read_file(manifest);
  // Fails just the first `old-restore`; the second call finds the count at 0 and succeeds.
  steps.failures["old-restore"] = 1;
  ASSERT_TRUE(drive_upgrade_journal(manifest, true, host()));
  // The supersession's rollback failed; the machine's own turn repeated it with success.
  EXPECT_EQ(steps.calls,
            (std::vector<std::string>{"candidate-stop", "old-restore", "candidate-stop", "old-restore"}));
  // The offer must not be installed while the rollback of the current attempt is incomplete, so
  // the manifest keeps its old bytes. The offer file remains, and `retry` is a phase in which
  // offers are read.
  EXPECT_EQ(harness::read_file(manifest), original);
  EXPECT_EQ(journal_on_disk().phase, P::Retry);
}

TEST_F(UpgradeCoordinator, StatusLine) {
  // Before the first run there is no journal to report, and the status gives an error instead of
  // creating one.
  EXPECT_EQ(upgrade_status_line(manifest).error().kind, UpgradeError::Kind::Io);
  ASSERT_TRUE(drive_upgrade_journal(manifest, true, host()));
  const std::string before = harness::read_file(dir / "journal.json");
  auto line = upgrade_status_line(manifest);
  ASSERT_TRUE(line) << line.error().display();
  // The status repeats the coordinator's own output for the same journal, final newline included.
  EXPECT_EQ(*line, printed.back());
  EXPECT_EQ(harness::read_file(dir / "journal.json"), before);
  // The status takes no lock: it answers while a coordinator holds one.
  auto opened = open_upgrade_journal(manifest, host());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(upgrade_status_line(manifest));
  EXPECT_EQ(upgrade_status_line("/").error().display(), kPreparationParentRequired);
}

}  // namespace
}  // namespace tolvane::agent
