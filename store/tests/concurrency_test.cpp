// Handles in separate processes on one file: the write lock of another program, and admissions and
// finishes racing from several processes.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "store_fixture.hpp"

namespace tolvane::store::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ConcurrencyTest = StoreTest;

// The sqlite3 program takes the write lock, leaves a marker, and holds the lock until released. It waits on
// a FIFO whose writing end this object holds, so the release is an event rather than a guess at how long a
// loaded machine takes, and a test that dies mid-way closes that end and frees the lock with it.
class CliWriter {
 public:
  explicit CliWriter(const StoreTest& test)
      : marker_(test.dir_.path() / "locked"), fifo_(test.dir_.path() / "release") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    release_fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);  // never blocks on Linux, unlike O_WRONLY
    EXPECT_GE(release_fd_, 0);
    const std::string script = "BEGIN IMMEDIATE;\nINSERT INTO cursors VALUES('cli',0);\n.shell touch " +
                               marker_.string() + "\n.shell read line < " + fifo_.string() + "\nCOMMIT;\n";
    thread_ = std::thread([&test, script, this] { result_ = test.sqlite3_cli(script); });
    EXPECT_TRUE(harness::wait_until([this] { return std::filesystem::exists(marker_); }, 60s));
  }
  ~CliWriter() {
    release();
    thread_.join();
    if (release_fd_ >= 0) ::close(release_fd_);
    EXPECT_EQ(result_.exit_code, 0) << result_.err;
  }

  // The line waits in the FIFO for the program's `read`, which may open it only later: the writing end
  // stays open until the program has ended, since the last close of both ends would throw the line away.
  void release() {
    if (released_ || release_fd_ < 0) return;
    EXPECT_EQ(::write(release_fd_, "\n", 1), 1);
    released_ = true;
  }

 private:
  std::filesystem::path marker_;
  std::filesystem::path fifo_;
  int release_fd_ = -1;
  bool released_ = false;
  harness::ProgramResult result_;
  std::thread thread_;
};

// Whether thread `tid` of this process is asleep in nanosleep or clock_nanosleep, as SQLite's busy handler
// sleeps between two tries for a lock.
bool in_sleep(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return syscall >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

TEST_F(ConcurrencyTest, AWriteLockHeldPastTheBusyTimeoutFailsTheAdmission) {
  { auto create = open(); }
  CliWriter writer(*this);
  // The production wait (kDefaultBusyTimeout) runs out the same way, only later.
  constexpr auto kBusyTimeout = 400ms;
  auto opened = open_store(db_path(), kDefaultCapacity, kBusyTimeout);
  ASSERT_TRUE(opened) << opened.error().display();
  auto own = std::move(*opened);
  // The lock is held until the admission has given up; a minute is the backstop should it never give up.
  std::promise<void> returned;
  std::thread releaser([&writer, done = returned.get_future()] {
    (void)done.wait_for(60s);
    writer.release();
  });
  const auto start = Clock::now();
  auto admission = accept_operation(own, request("app", "cmd", "corr"));
  const auto waited = Clock::now() - start;
  returned.set_value();
  releaser.join();
  ASSERT_FALSE(admission.has_value());
  EXPECT_EQ(admission.error().display(), "database: database is locked");
  // The busy timeout, not an immediate failure; loosely, as it is behaviour and not a measurement. A
  // loaded machine wakes every one of the waits late, so the upper bound leaves room for that.
  EXPECT_GE(waited, kBusyTimeout * 9 / 10);
  EXPECT_LT(waited, 15s);
  auto count = count_unfinished_operations(own);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);
}

TEST_F(ConcurrencyTest, AWriteLockLetGoWhileTheAdmissionWaitsIsWaitedOut) {
  { auto create = open(); }
  CliWriter writer(*this);
  auto own = open();
  std::atomic<pid_t> admitting{0};
  std::atomic<bool> returned{false};
  std::optional<Result<Admission>> admission;
  std::thread admit([&] {
    admitting = ::gettid();
    admission.emplace(accept_operation(own, request("app", "cmd", "corr")));
    returned = true;
  });
  // The lock is let go once the admission is seen waiting for it in SQLite's busy handler, asleep between
  // two tries, rather than after a guess at how long a loaded machine takes to get there.
  const bool waiting =
      harness::wait_until([&] { return !returned && admitting != 0 && in_sleep(admitting); }, 60s);
  writer.release();
  admit.join();
  EXPECT_TRUE(waiting) << "the admission never waited for the lock";
  // Admitted once the lock was let go, within the busy timeout: had that run out first, the admission
  // would have failed as locked.
  ASSERT_TRUE(admission && admission->has_value()) << (admission ? admission->error().display() : "");
}

TEST_F(ConcurrencyTest, ProcessesRacingForTheQueueAdmitExactlyTheCapacity) {
  { auto create = open(); }
  constexpr int kProcesses = 6;
  constexpr int kCommandsEach = 20;
  const auto path = db_path();
  // Counters: new operations, existing answers, refused as full, other errors.
  auto results = in_processes(kProcesses, [&](int k) {
    Counters counters{};
    auto store = open_store(path, kDefaultCapacity);
    if (!store) return Counters{0, 0, 0, 1};
    const auto tally = [&](const Result<Admission>& admission) {
      if (admission) {
        ++counters[admission->existing ? 1 : 0];
      } else {
        ++counters[admission.error().kind() == Kind::QueueFull ? 2 : 3];
      }
    };
    // Every process delivers the shared command first, under its own correlation.
    tally(accept_operation(*store, request("app", "shared", "shared-" + std::to_string(k))));
    for (int i = 0; i < kCommandsEach; ++i) {
      tally(accept_operation(*store, request("app", "p" + std::to_string(k) + "-" + std::to_string(i),
                                             "c" + std::to_string(k) + "-" + std::to_string(i))));
    }
    return counters;
  });
  Counters total{};
  for (const auto& r : results) {
    for (std::size_t i = 0; i < total.size(); ++i)
      total[i] += r[i];
  }
  EXPECT_EQ(total[0], 64) << "exactly the capacity of new operations";
  EXPECT_EQ(total[1], kProcesses - 1) << "the shared command is one operation";
  EXPECT_EQ(total[2], kProcesses * (kCommandsEach + 1) - 64 - (kProcesses - 1));
  EXPECT_EQ(total[3], 0);
  EXPECT_EQ(sqlite3_cli("SELECT COUNT(*), COUNT(DISTINCT command) FROM operations;\n").out, "64|64\n");
  EXPECT_EQ(sqlite3_cli("SELECT COUNT(*) FROM responses r JOIN operations o ON o.id=r.operation "
                        "WHERE o.command='shared';\n")
                .out,
            std::to_string(kProcesses) + "\n");
}

TEST_F(ConcurrencyTest, ProcessesRacingToFinishFinishEachOperationOnce) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i)
    ids.push_back(admit("app", "cmd-" + std::to_string(i)));
  store_.reset();
  const auto path = db_path();
  // Counters: finished here, refused as already finished, other errors.
  auto results = in_processes(5, [&](int k) {
    Counters counters{};
    auto store = open_store(path, kDefaultCapacity);
    if (!store) return Counters{0, 0, 1, 0};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Each process walks the operations from another starting point.
      const auto id = ids[(i + static_cast<std::size_t>(k) * 8) % ids.size()];
      const std::string journal = "{\"by\":" + std::to_string(k) + "}";
      if (k % 2 == 0) (void)update_operation_phase(*store, id, "switching", bytes_of(journal));
      auto done = finish_operation(*store, id, true, bytes_of(journal));
      if (done) {
        ++counters[0];
      } else {
        ++counters[done.error().kind() == Kind::InvalidTransition ? 1 : 2];
      }
    }
    return counters;
  });
  Counters total{};
  for (const auto& r : results) {
    for (std::size_t i = 0; i < total.size(); ++i)
      total[i] += r[i];
  }
  EXPECT_EQ(total[0], 40);
  EXPECT_EQ(total[1], 4 * 40);
  EXPECT_EQ(total[2], 0);
  // One event per operation, and each event's payload is the journal of the finish that won.
  EXPECT_EQ(sqlite3_cli("SELECT COUNT(*) FROM events;\n").out, "40\n");
  const auto sorted = [&](const std::string& table, const std::string& column) {
    return sqlite3_cli("SELECT group_concat(CAST(" + column + " AS TEXT), ' ') FROM (SELECT " + column +
                       " FROM " + table + " ORDER BY " + column + ");\n")
        .out;
  };
  EXPECT_EQ(sorted("events", "payload"), sorted("operations", "journal"));
  EXPECT_EQ(sqlite3_cli("SELECT COUNT(*) FROM operations WHERE phase='completed';\n").out, "40\n");
}

}  // namespace
}  // namespace tolvane::store::testing
