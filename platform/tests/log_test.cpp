#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/log.hpp>

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

// Standard error stand-in: a pipe whose read end collects what the log wrote.
class CapturedStderr {
 public:
  CapturedStderr() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~CapturedStderr() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  [[nodiscard]] int fd() const { return fds_[1]; }
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A clock whose reading fails, as an abnormal failure of a holder of the log mutex.
class FailingClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t wall_ms() const override { throw std::runtime_error("clock failed"); }
  [[nodiscard]] Monotonic monotonic() const override { return {}; }
};

struct LogFixture : ::testing::Test {
  harness::TempDir dir;
  fs::path file = dir.path() / "agent.log";
  fs::path rotated = dir.path() / "agent.log.1";
  FakeClock clock{1'765'000'000'123};
  CapturedStderr err;
  ProcessLog log{clock, err.fd()};
};

TEST_F(LogFixture, StandardErrorOnlyUntilFileIsSet) {
  log.write("before");
  EXPECT_EQ(err.take(), "before\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Setting creates the file, owner-only even under a permissive umask, before any line.
  const mode_t old_umask = ::umask(022);
  log.set_file(file);
  ::umask(old_umask);
  EXPECT_EQ(harness::read_file(file), "");
  EXPECT_EQ(harness::mode_of(file), 0600u);
  log.write("after");
  EXPECT_EQ(err.take(), "after\n");
  EXPECT_EQ(harness::read_file(file), "1765000000 after\n");

  // A second choice changes nothing.
  log.set_file(dir.path() / "other.log");
  log.write("again");
  EXPECT_FALSE(fs::exists(dir.path() / "other.log"));
  EXPECT_EQ(harness::read_file(file), "1765000000 after\n1765000000 again\n");
}

TEST_F(LogFixture, TimeAndMessageAsGiven) {
  struct Case {
    std::int64_t wall_ms;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {1'765'000'000'999, "truncated seconds", "1765000000 truncated seconds\n"},
      {0, "at the epoch", "0 at the epoch\n"},
      {-86'400'000, "before 1970", "0 before 1970\n"},
      {-1, "just before 1970", "0 just before 1970\n"},
      {5'000, "two\nlines", "5 two\nlines\n"},
      {5'000, "", "5 \n"},
      {5'000, "tab\tand \"quotes\" \\ kept", "5 tab\tand \"quotes\" \\ kept\n"},
  };
  log.set_file(file);
  std::string expected;
  for (const auto& c : cases) {
    clock.set_wall_ms(c.wall_ms);
    log.write(c.message);
    expected += c.line;
    EXPECT_EQ(err.take(), c.message + "\n");
  }
  EXPECT_EQ(harness::read_file(file), expected);
}

TEST_F(LogFixture, RotationAtOneMebibyte) {
  struct Case {
    std::size_t size;
    bool older_generation;  // an agent.log.1 exists before
    bool rotates;
  };
  const Case cases[] = {
      {1'048'575, false, false},
      {1'048'576, false, true},
      {1'048'576, true, true},  // the older generation is replaced
      {2'000'000, false, true},
  };
  log.set_file(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(file);
    fs::remove(rotated);
    const std::string old(c.size, 'x');
    harness::write_file(file, old);
    if (c.older_generation) harness::write_file(rotated, "older generation\n");
    log.write("line");
    if (c.rotates) {
      EXPECT_EQ(harness::read_file(file), "1765000000 line\n");
      EXPECT_EQ(harness::read_file(rotated), old);
    } else {
      // Appended: the file may now exceed 1 MiB by its last line.
      EXPECT_EQ(fs::file_size(file), c.size + 16);
      EXPECT_GT(fs::file_size(file), kLogRotationBytes);
      EXPECT_FALSE(fs::exists(rotated));
      log.write("next");  // the size is tested before each append: now it rotates
      EXPECT_EQ(harness::read_file(file), "1765000000 next\n");
      EXPECT_EQ(fs::file_size(rotated), c.size + 16);
    }
  }
}

TEST_F(LogFixture, FailedRotationDropsTheLineAndRetries) {
  log.set_file(file);
  harness::write_file(file, std::string(kLogRotationBytes, 'x'));
  // A non-empty directory under the rotation name cannot be replaced.
  fs::create_directories(rotated / "held");
  log.write("lost");
  EXPECT_EQ(err.take(), "lost\n");
  EXPECT_EQ(fs::file_size(file), kLogRotationBytes);
  fs::remove_all(rotated);
  log.write("kept");
  EXPECT_EQ(harness::read_file(file), "1765000000 kept\n");
  EXPECT_EQ(fs::file_size(rotated), kLogRotationBytes);
}

TEST_F(LogFixture, FileProblemsAreSilent) {
  // The log's directory is missing: the open fails, the line reaches standard error only.
  const fs::path missing = dir.path() / "gone" / "agent.log";
  ProcessLog other{clock, err.fd()};
  other.set_file(missing);
  // Said once, when the file is chosen, with the path and the reason; the lines themselves are silent.
  EXPECT_EQ(err.take(), "cannot open log file " + missing.string() +
                            ": No such file or directory (os error 2); lines go to standard error only\n");
  other.write("no directory");
  EXPECT_EQ(err.take(), "no directory\n");
  EXPECT_FALSE(other.broken());
  // Once the directory exists, lines are appended.
  fs::create_directories(missing.parent_path());
  other.write("directory back");
  EXPECT_EQ(harness::read_file(missing), "1765000000 directory back\n");

  // A file deleted from outside is created again by the next line.
  log.set_file(file);
  log.write("one");
  fs::remove(file);
  log.write("two");
  EXPECT_EQ(harness::read_file(file), "1765000000 two\n");

  // Without standard error the file is the only record.
  ProcessLog no_stderr{clock, -1};
  const fs::path service_log = dir.path() / "service.log";
  no_stderr.set_file(service_log);
  no_stderr.write("service line");
  EXPECT_EQ(harness::read_file(service_log), "1765000000 service line\n");
}

TEST_F(LogFixture, AbnormalFailureWhileHoldingBreaksTheFileForGood) {
  FailingClock failing;
  ProcessLog broken{failing, err.fd()};
  broken.set_file(file);
  broken.write("first");
  EXPECT_TRUE(broken.broken());
  EXPECT_EQ(err.take(), "first\n");
  broken.write("second");
  EXPECT_EQ(err.take(), "second\n");
  EXPECT_EQ(harness::read_file(file), "");
}

TEST_F(LogFixture, LinesOfManyThreadsStayWholeAndInTimeOrder) {
  log.set_file(file);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        clock.advance(std::chrono::seconds(1));
        log.write(fmt::format("thread {} line {} {}", t, i, std::string(100, 'a' + t)));
      }
    });
  }
  for (auto& th : pool)
    th.join();
  const std::string content = harness::read_file(file);
  std::istringstream in(content);
  std::string line;
  int count = 0;
  long long last_time = -1;
  while (std::getline(in, line)) {
    ++count;
    long long time = 0;
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld thread %d line %d", &time, &t, &i), 3) << line;
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, 'a' + t));
    EXPECT_GE(time, last_time);
    last_time = time;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(ProcessLogGlobal, FirstChoiceWinsForTheProcess) {
  harness::TempDir dir;
  const fs::path first = dir.path() / "proxy.log";
  const fs::path second = dir.path() / "agent.log";
  // The process-wide log can be chosen once per process, so the choice is made in a child.
  EXPECT_EXIT(
      {
        log_message("before");
        set_log_file(first);
        set_log_file(second);
        log_message("to the first file");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "before\nto the first file\n");
  const std::string content = harness::read_file(first);
  EXPECT_TRUE(content.ends_with(" to the first file\n")) << content;
  EXPECT_EQ(content.find("before"), std::string::npos);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(log_rotation_path(first), dir.path() / "proxy.log.1");
}

}  // namespace
}  // namespace tolvane::platform
