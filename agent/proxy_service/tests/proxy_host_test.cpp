// The proxy service host on real directories, with the agent's own proxy-worker and the whoami and icacls
// stand-ins behind the private-directory step.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/proxy_service/proxy_host.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/command.hpp>

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace std::chrono_literals;

struct ProxyHost : ::testing::Test {
  harness::TempDir root;
  std::optional<harness::StandInHost> host;
  host::SystemCommandRunner runner;
  std::unique_ptr<agent::AsyncRuntime> runtime;
  // Short intervals keep the tests quick: a running host ticks every 20 ms and may retry a worker
  // after 50 ms.
  agent::ProxyHostOptions options{
      .tick = 20ms, .respawn_interval = 50ms, .worker_executable = TOLVANE_AGENT_BIN};

  void SetUp() override {
    host.emplace(root.path());
    auto built = agent::build_proxy_runtime();
    ASSERT_TRUE(built.has_value());
    runtime = std::move(*built);
  }
  void TearDown() override {
    runtime.reset();
    host.reset();
  }

  // The default-constructed stop future lets a host that gets through its start return at once, so
  // the call can run on the test's own thread and yields either the start error or a clean end.
  std::expected<void, proxy_control::IoError> run_stopped(const fs::path& dir) {
    return agent::run_proxy_host(*runtime, runner, dir, agent::StopFuture(), options);
  }

  // Every entry under `dir` with its size and modification time: what a second host must leave alone.
  static std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      // lstat describes a symlink itself rather than its target, so a replaced link would show up
      // too.
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      // The nanoseconds are not zero-padded, since the strings are only compared: 3 bytes modified
      // at 10 s and 5 ns give "3/10.5". Rewriting identical bytes still shows through the time.
      out[entry.path().string()] = std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
                                   "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
  }
};

TEST_F(ProxyHost, RefusesADirectoryItCannotOwn) {
  const fs::path file = root.path() / "plain-file";
  std::ofstream(file) << "x";
  const fs::path link = root.path() / "link";
  fs::create_directory(root.path() / "target");
  fs::create_directory_symlink(root.path() / "target", link);
  struct Case {
    fs::path dir;
    std::string_view error;
  };
  // The link case points at a real directory, so its refusal comes from the link and not from a
  // missing target.
  const Case cases[] = {
      {"relative/proxy", agent::messages::kStateDirTraversal},
      {root.path() / "a/../proxy", agent::messages::kStateDirTraversal},
      {file, agent::messages::kStateDirNotDirectory},
      {link, agent::messages::kStateDirNotDirectory},
  };
  for (const Case& c : cases) {
    auto ran = run_stopped(c.dir);
    ASSERT_FALSE(ran.has_value()) << c.dir;
    EXPECT_EQ(ran.error().message, c.error) << c.dir;
  }
  // The path with ".." would resolve to this directory, so its absence shows that the refusal came
  // before anything was created there.
  EXPECT_FALSE(fs::exists(root.path() / "proxy"));
}

TEST_F(ProxyHost, RefusesAStateFileItMustNotRead) {
  struct Case {
    std::string name;
    // Puts the offending entry in place before the host starts, in a directory that already
    // exists.
    std::function<void(const fs::path&)> plant;
    std::string_view error;
  };
  const Case cases[] = {
      {"oversized",
       [](const fs::path& dir) {
         // The comma expression first creates an empty file through the temporary stream, then
         // passes its path on. The file is extended to 8,388,609 bytes, one more than 8 MiB;
         // nothing was written to the stream, so closing it afterwards adds nothing.
         fs::resize_file((std::ofstream(dir / "proxy-applied.json"), dir / "proxy-applied.json"),
                         8 * 1024 * 1024 + 1);
       },
       "proxy state exceeds limit"},
      {"linked",
       [](const fs::path& dir) { fs::create_symlink(dir / "elsewhere.json", dir / "proxy-applied.json"); },
       "symlink forbidden in proxy state"},
      {"linked lock",
       [](const fs::path& dir) { fs::create_symlink(dir / "elsewhere.lock", dir / "proxy-control.lock"); },
       "symlink forbidden in proxy state"},
  };
  for (const Case& c : cases) {
    // A directory per case keeps one planted entry from causing another case's error. The link
    // targets are never created, so both links dangle.
    const fs::path dir = root.path() / "state" / c.name;
    fs::create_directories(dir);
    c.plant(dir);
    auto ran = run_stopped(dir);
    ASSERT_FALSE(ran.has_value()) << c.name;
    EXPECT_EQ(ran.error().message, c.error) << c.name;
  }
}

TEST_F(ProxyHost, ASecondHostOnTheSameDirectoryIsRefusedAndWritesNothing) {
  const fs::path dir = root.path() / "proxy";
  auto [sender, stop] = agent::make_stop_channel();
  // The host blocks until it is told to stop, so it needs its own thread. The stop future is moved
  // into the closure, and the lambda is mutable so that it can be moved on into the call.
  auto first = std::async(std::launch::async, [&, stop = std::move(stop)]() mutable {
    return agent::run_proxy_host(*runtime, runner, dir, std::move(stop), options);
  });
  // Whatever fails below, the first host is stopped: the future's destructor waits for it.
  struct StopFirst {
    // This object is declared after the future and therefore destroyed before it. A failed
    // assertion thus sends the stop first, and the future's wait can end.
    agent::StopSender& channel;
    bool sent = false;
    void now() {
      // The exchange lets the explicit call and the destructor both run while the signal is sent
      // once.
      if (!std::exchange(sent, true)) channel.send();
    }
    ~StopFirst() { now(); }
  } stop_first{sender};
  // The first host has persisted its state once it serves (an ASan build under load takes a while).
  for (int i = 0; i < 12000 && !fs::exists(dir / "proxy-applied.json"); ++i)
    std::this_thread::sleep_for(5ms);
  // The loop gives up after 12000 waits of 5 ms, about 60 s, so the file is checked again here.
  ASSERT_TRUE(fs::exists(dir / "proxy-applied.json"));
  // Taken while the first host is running, so the later equality also requires that host to write
  // nothing in between.
  const auto before = listing(dir);

  // This host would stop at once if it could start, so an error here comes from the start being
  // refused.
  auto second = run_stopped(dir);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, proxy_control::IoError::Kind::WouldBlock);
  EXPECT_EQ(second.error().message, "operation would block");
  EXPECT_EQ(listing(dir), before);

  // The stop has to come before get(), which blocks until the first host has returned.
  stop_first.now();
  auto ended = first.get();
  EXPECT_TRUE(ended.has_value()) << ended.error().message;
  // The lock went with the host: a new host takes the directory and stops at once.
  auto again = run_stopped(dir);
  EXPECT_TRUE(again.has_value()) << again.error().message;
}

}  // namespace
