#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/command.hpp>

namespace tolvane::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::expected<CommandOutput, HostError> sh(const std::string& script, std::chrono::nanoseconds timeout = 10s,
                                           std::optional<std::string> input = std::nullopt) {
  return run_command_with_deadline(Command{"/bin/sh", {"-c", script}, std::nullopt}, input, timeout);
}

TEST(CommandRunner, KeepsExactlyTheFirstFourMebibytesOfEachStream) {
  auto out = sh("head -c 5242880 /dev/zero | tr '\\0' x; head -c 5242880 /dev/zero >&2");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_bytes.size(), 4'194'304u);
  EXPECT_EQ(out->stdout_bytes, std::string(4'194'304, 'x'));
  EXPECT_EQ(out->stderr_bytes.size(), 4'194'304u);
}

TEST(CommandRunner, KillsASleeperAtItsDeadline) {
  auto start = Clock::now();
  // Killed at its deadline rather than waited for: the bound is far below the sleeper's own life and far
  // above any scheduling delay of a loaded machine.
  auto out = sh("echo partial; exec sleep 120", 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, HostError::Kind::TimedOut);
  EXPECT_EQ(out.error().display(), "command deadline exceeded");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 60s);
}

TEST(CommandRunner, ZeroTimeoutStillStartsTheChild) {
  // Either the child already exited at the first check, or the deadline has passed: never a hang.
  auto out = sh("exec sleep 5", 0s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "command deadline exceeded");
}

TEST(CommandRunner, ExitCodesStreamsAndInput) {
  struct Case {
    std::string script;
    std::optional<std::string> input;
    bool success;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", std::nullopt, true, "out\n", "err\n"},
      {"exit 1", std::nullopt, false, "", ""},
      {"kill -KILL $$", std::nullopt, false, "", ""},
      // No input: the null device, read gives end of input at once.
      {"cat; echo done", std::nullopt, true, "done\n", ""},
      // An empty input is a pipe that is closed at once, not the null device.
      {"test -p /dev/stdin && echo pipe; cat", std::string(), true, "pipe\n", ""},
      {"cat", std::string("secret\nbytes"), true, "secret\nbytes", ""},
      {"wc -c", std::string(3 * 1024 * 1024, 'a'), true, "3145728\n", ""},
  };
  for (const auto& c : cases) {
    auto out = sh(c.script, 10s, c.input);
    ASSERT_TRUE(out) << c.script << ": " << out.error().display();
    EXPECT_EQ(out->success, c.success) << c.script;
    EXPECT_EQ(out->stdout_bytes, c.out) << c.script;
    EXPECT_EQ(out->stderr_bytes, c.err) << c.script;
  }
}

TEST(CommandRunner, AChildThatNeverReadsItsInputCannotHoldTheCaller) {
  // A writer blocked on the full pipe would be held until the child ended by itself, and would then see
  // the pipe broken. The bound is far below the child's own life and far above any scheduling delay.
  auto start = Clock::now();
  auto out = sh("exec sleep 120", 300ms, std::string(8 * 1024 * 1024, 'p'));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, HostError::Kind::TimedOut);
  EXPECT_EQ(out.error().display(), "command deadline exceeded");
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 60s);
}

TEST(CommandRunner, InputToAChildThatClosedItsStdinIsAnError) {
  auto out = sh("exec 0<&-; sleep 5", 5s, std::string(1024 * 1024, 'p'));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error_number, EPIPE);
}

TEST(CommandRunner, MissingProgramIsNotFound) {
  SystemCommandRunner runner;
  auto out = runner.run_command("tolvane-no-such-program", {}, 5s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, HostError::Kind::NotFound);
}

TEST(CommandRunner, EnvironmentRemoveThenSet) {
  ::setenv("TOLVANE_T_A", "inherited", 1);
  ::setenv("TOLVANE_T_B", "inherited", 1);
  ::setenv("TOLVANE_T_C", "inherited", 1);
  SystemCommandRunner runner;
  auto out = runner.run_command_with_env("/bin/sh", {"-c", "echo \"$TOLVANE_T_A|$TOLVANE_T_B|$TOLVANE_T_C\""},
                                         {{"TOLVANE_T_B", "set"}, {"TOLVANE_T_D", "new"}},
                                         {"TOLVANE_T_A", "TOLVANE_T_B"}, 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "|set|inherited\n");
  auto plain = runner.run_command("/bin/sh", {"-c", "echo $TOLVANE_T_A"}, 5s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stdout_bytes, "inherited\n");
  auto fed = runner.run_command_with_input("/bin/sh", {"-c", "cat"}, "pw", 5s);
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->stdout_bytes, "pw");
}

TEST(CommandFailureText, LastNonEmptyLineCut) {
  const std::string astral = "\xF0\x9F\x98\x80";  // one character outside the basic multilingual plane
  struct Case {
    std::vector<std::string> args;
    std::string stderr_bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"start", "app-a"}, "", "wslc start failed: no error output"},
      {{}, "boom", "wslc  failed: boom"},
      {{"create"}, "first\nsecond message\n   \t \n", "wslc create failed: second message"},
      {{"create"}, "first\r\n  second  \r\n\r\n", "wslc create failed: second"},
      {{"pull"}, std::string(300, 'e'), "wslc pull failed: " + std::string(200, 'e')},
      {{"pull"}, astral + astral + astral + astral, "wslc pull failed: " + astral + astral + astral + astral},
      {{"pull"},
       std::string(199, 'a') + astral + "zz",
       "wslc pull failed: " + std::string(199, 'a') + astral},
      {{"logs"}, "bad \xFF byte\n", "wslc logs failed: bad \xEF\xBF\xBD byte"},
      // Unicode white space (no-break space, ideographic space) is trimmed as well.
      {{"stats"}, "msg\n\xC2\xA0\xE3\x80\x80\n", "wslc stats failed: msg"},
      {{"stats"}, "\n\n \n", "wslc stats failed: no error output"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_failure_text(c.args, c.stderr_bytes), c.expected);
}

TEST(UnitName, Rule) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"app-a", true}, {"postgres", true}, {"My.unit_2-b", true},  {"-leading", true}, {"", false},
      {"a b", false},  {"a/b", false},     {"caf\xC3\xA9", false}, {"a:b", false},     {"a\nb", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_unit_name(c.name), c.valid) << c.name;
}

TEST(WriteFileAtomic, CreatesParentsReplacesAndLeavesNothingBehind) {
  harness::TempDir dir;
  auto target = dir.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(harness::read_file(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomic, PrivateDirectoriesAreOwnerOnly) {
  harness::TempDir dir;
  auto target = dir.path() / "secrets" / "s1";
  ASSERT_TRUE(write_file_atomic(target, "value", true));
  struct stat st {};
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WriteFileAtomic, FailuresKeepTheOldContent) {
  harness::TempDir dir;
  EXPECT_EQ(write_file_atomic("/", "x").error().display(), "missing parent");
  // A rename over a non-empty directory fails: the target stays and no temporary file is left.
  auto target = dir.path() / "busy";
  std::filesystem::create_directories(target / "inside");
  auto failed = write_file_atomic(target, "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "busy");
}

}  // namespace
}  // namespace tolvane::host
