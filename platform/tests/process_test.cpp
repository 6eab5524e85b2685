#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/platform/process.hpp>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> fds_of(int pid) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Both ways of starting a child (posix_spawn, and fork for a child that dies with its starter) give it the
// same streams, descriptors, environment and errors.
class ProcessStart : public ::testing::TestWithParam<bool> {
 protected:
  SpawnOptions options_for(std::string program, std::vector<std::string> args = {}) const {
    SpawnOptions options{.program = std::move(program), .args = std::move(args)};
    options.die_with_parent = GetParam();
    return options;
  }
};

TEST_P(ProcessStart, ChildHoldsOnlyItsThreeStandardStreams) {
  // Descriptors opened without close-on-exec, as a careless library might or as a runner inherits them from
  // its own parent (a low one and one far up): the child still must get none of them.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int leaked_high = ::fcntl(leaked, F_DUPFD, 200);  // F_DUPFD leaves close-on-exec clear
  ASSERT_GE(leaked_high, 200);
  int cloexec_pipe[2];
  ASSERT_EQ(::pipe2(cloexec_pipe, O_CLOEXEC), 0);

  SpawnOptions options = options_for("sleep", {"30"});
  options.stdout_stream = Stdio::pipe();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().display();
  // The new program opens and closes files of its own while it starts (its loader, its locale, each
  // briefly as descriptor 3), so its list is judged once it has reached its sleep: blocked in the sleep
  // call, it opens nothing more, and what it holds then is what it inherited.
  const std::string syscall_file = "/proc/" + std::to_string(child->pid()) + "/syscall";
  auto sleeping = [&] {
    int fd = ::open(syscall_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string call = read_all(fd);
    ::close(fd);
    const std::string number = call.substr(0, call.find(' '));
    return number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep);
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!sleeping() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sleeping()) << "the child never reached its sleep";
  EXPECT_EQ(fds_of(child->pid()), (std::vector<std::string>{"0", "1", "2"}));
  ::close(leaked);
  ::close(leaked_high);
  ::close(cloexec_pipe[0]);
  ::close(cloexec_pipe[1]);
}

TEST_P(ProcessStart, ExitStatusesAndStreams) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"echo hello", 0, 0, "hello\n"},
      {"echo bad; exit 3", 3, 0, "bad\n"},
      {"kill -TERM $$", 0, SIGTERM, ""},
      {"read line; echo got:$line", 0, 0, "got:\n"},  // stdin is the null device
  };
  for (const auto& c : cases) {
    SpawnOptions options = options_for("/bin/sh", {"-c", c.script});
    options.stdout_stream = Stdio::pipe();
    auto child = spawn(options);
    ASSERT_TRUE(child) << c.script;
    std::string out = read_all(child->stdout_pipe().get());
    auto status = child->wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    EXPECT_EQ(status->success(), c.code == 0 && c.signal == 0) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
  }
}

TEST_P(ProcessStart, StdinPipeEnvironmentAndWorkingDirectory) {
  SpawnOptions options = options_for("/bin/sh", {"-c", "cat; echo \"[$ONLY]\"; env | wc -l; pwd"});
  options.environment = std::vector<std::string>{"ONLY=one"};
  options.working_directory = "/tmp";
  options.stdin_stream = Stdio::pipe();
  options.stdout_stream = Stdio::pipe();
  auto child = spawn(options);
  ASSERT_TRUE(child);
  ASSERT_EQ(::write(child->stdin_pipe().get(), "in\n", 3), 3);
  child->stdin_pipe().reset();
  std::string out = read_all(child->stdout_pipe().get());
  ASSERT_TRUE(child->wait());
  // sh itself adds PWD (and perhaps SHLVL, _) to what it was given, nothing of ours.
  EXPECT_TRUE(out.starts_with("in\n[one]\n")) << out;
  EXPECT_TRUE(out.ends_with("/tmp\n")) << out;
  EXPECT_EQ(out.find("PATH"), std::string::npos);
}

TEST_P(ProcessStart, OutputToABorrowedFile) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  SpawnOptions options = options_for("/bin/sh", {"-c", "echo out; echo err >&2"});
  options.stdout_stream = Stdio::fd(fileno(file));
  options.stderr_stream = Stdio::fd(fileno(file));
  auto child = spawn(options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  std::rewind(file);
  EXPECT_EQ(read_all(fileno(file)), "out\nerr\n");
  std::fclose(file);
}

TEST_P(ProcessStart, MissingProgramIsASpawnError) {
  auto child = spawn(options_for("tolvane-no-such-program"));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(child.error().error_number, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(SpawnAndFork, ProcessStart, ::testing::Bool());

// A child started to die with its parent is killed when its starter is, even by SIGKILL; one started
// without it goes on as an orphan.
TEST(Process, AChildThatDiesWithItsParentEndsWhenTheStarterIsKilled) {
  for (const bool die_with_parent : {true, false}) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      SpawnOptions options{.program = "sleep", .args = {"60"}};
      options.die_with_parent = die_with_parent;
      auto child = spawn(options);
      int pid = child ? child->pid() : -1;
      (void)::write(report[1], &pid, sizeof pid);
      if (child) child->release();
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    int pid = -1;
    ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(report[0]);
    ASSERT_GT(pid, 0);
    ::kill(starter, SIGKILL);
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    // The orphan is reparented, so it is watched through /proc rather than waited for.
    auto gone = [pid] {
      std::error_code ec;
      if (!std::filesystem::exists("/proc/" + std::to_string(pid), ec)) return true;
      int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return true;
      const std::string stat = read_all(fd);
      ::close(fd);
      const auto close_paren = stat.rfind(')');
      return close_paren != std::string::npos && stat.size() > close_paren + 2 &&
             stat[close_paren + 2] == 'Z';
    };
    // The orphan's survival is judged after a second; the killed child is waited for much longer.
    const auto deadline = std::chrono::steady_clock::now() + (die_with_parent ? 10s : 1s);
    while (!gone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gone(), die_with_parent) << "die_with_parent " << die_with_parent;
    if (!die_with_parent) ::kill(pid, SIGKILL);
  }
}

TEST(Process, BoundedWaitAndKill) {
  auto child = spawn(SpawnOptions{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  auto none = child->try_wait();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto start = std::chrono::steady_clock::now();
  auto timed_out = child->wait_until(start + 100ms);
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(timed_out->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_TRUE(child->kill(SIGKILL));
  auto status = child->wait_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_EQ((*status)->shell_code(), 128 + SIGKILL);
  // Killing a reaped child does nothing.
  EXPECT_TRUE(child->kill(SIGKILL));
}

TEST(Process, DestructionKillsAndReapsARunningChild) {
  int pid = -1;
  {
    auto child = spawn(SpawnOptions{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped, not a zombie: the pid no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, AReleasedChildRunsOnUnwaited) {
  int pid = -1;
  {
    auto child = spawn(SpawnOptions{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    child->release();
    EXPECT_EQ(child->pid(), -1);
  }
  // Neither killed nor reaped by the handle: the test reaps it itself.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(Process, EnvironmentWithRemovesThenSets) {
  ::setenv("TOLVANE_T_KEEP", "k", 1);
  ::setenv("TOLVANE_T_GONE", "g", 1);
  ::setenv("TOLVANE_T_BOTH", "old", 1);
  auto env = environment_with({"TOLVANE_T_GONE", "TOLVANE_T_BOTH"},
                              {{"TOLVANE_T_BOTH", "new"}, {"TOLVANE_T_ADD", "a"}});
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("TOLVANE_T_KEEP=k"));
  EXPECT_TRUE(has("TOLVANE_T_BOTH=new"));
  EXPECT_TRUE(has("TOLVANE_T_ADD=a"));
  EXPECT_FALSE(has("TOLVANE_T_GONE=g"));
  EXPECT_FALSE(has("TOLVANE_T_BOTH=old"));
}

TEST(Process, CurrentExecutableIsThisTestProgram) {
  const auto self = current_executable();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(self->filename(), "tolvane_platform_tests");
}

}  // namespace
}  // namespace tolvane::platform
