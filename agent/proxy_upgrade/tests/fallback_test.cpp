// The fallback service's body on small scripts as the preserved previous agent: what it starts, when it
// refuses, how the child's end and a stop end it.
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/fallback.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/sha256.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Codes up to 2147483647 print in decimal; from 2147483648, where the top bit is set, they print
// as 0x and eight lower-case hex digits.
TEST(FallbackService, ExitTextTable) {
  const std::vector<std::pair<std::uint32_t, std::string>> rows = {
      {0, "previous controller exited: exit code: 0"},
      {3, "previous controller exited: exit code: 3"},
      {137, "previous controller exited: exit code: 137"},
      {2147483647, "previous controller exited: exit code: 2147483647"},
      {2147483648u, "previous controller exited: exit code: 0x80000000"},
      {0xC0000005u, "previous controller exited: exit code: 0xc0000005"},
      {0xFFFFFFFFu, "previous controller exited: exit code: 0xffffffff"},
  };
  for (const auto& [code, text] : rows)
    EXPECT_EQ(previous_exit_text(code), text) << code;
}

// A prepared upgrade directory: previous() writes the script, its configuration and a manifest
// whose digests describe them, and run_previous_agent is then pointed at the manifest. Members are
// initialised in the order declared, so tmp must come before the paths built from it.
class FallbackServiceRun : public ::testing::Test {
 protected:
  harness::TempDir tmp;
  fs::path dir = tmp.path() / "up";
  fs::path manifest = dir / "preparation.json";
  fs::path started = tmp.path() / "started";

  void SetUp() override {
    fs::create_directories(dir / "previous");
    harness::write_file(dir / "pending", "pending");
  }

  // The previous agent as a script; it records its arguments when it starts.
  void previous(const std::string& body, bool right_digest = true) {
    const fs::path binary = dir / "previous" / "tolvane-agent.exe";
    const std::string script = "#!/bin/sh\necho \"$@\" > '" + started.string() + "'\n" + body + "\n";
    harness::write_file(binary, script);
    fs::permissions(binary, fs::perms::owner_all);
    harness::write_file(dir / "previous" / "agent.json", "{}");
    Preparation p;
    p.source_config = tmp.path() / "agent.json";
    p.previous_binary = binary;
    // A space appended to the hashed text gives the digest of another script, while the file on
    // disk stays runnable, so only the digest check can stop it.
    p.previous_binary_sha256 = platform::sha256_hex(right_digest ? script : script + " ");
    p.previous_config = dir / "previous" / "agent.json";
    p.previous_config_sha256 = platform::sha256_hex("{}");
    p.candidate_binary = dir / "candidate" / "tolvane-agent.exe";
    p.candidate_config = dir / "candidate" / "agent.json";
    p.proxy_state_dir = tmp.path() / "proxy";
    p.platform_helper = "/bin/sh";
    harness::write_file(manifest, *encode_preparation(p));
  }
};

TEST_F(FallbackServiceRun, EndsAndRefusals) {
  struct Row {
    const char* name;
    std::string body;
    bool right_digest;
    bool pending;
    std::optional<std::string> error;  // none: a clean end
    bool child_started;
  };
  // With nothing pending the run ends cleanly and starts no child. Once a child has started, its
  // own end is an error even with code 0. A death by signal is reported as 128 plus the signal's
  // number: KILL is 9, hence 137.
  const std::vector<Row> rows = {
      {"nothing pending", "exit 0", true, false, std::nullopt, false},
      {"another digest", "exit 0", false, true, std::string(kArtifactIntegrityFailure), false},
      {"the child exits 3", "exit 3", true, true, "previous controller exited: exit code: 3", true},
      {"the child is killed", "kill -KILL $$", true, true, "previous controller exited: exit code: 137",
       true},
      {"the child exits 0", "exit 0", true, true, "previous controller exited: exit code: 0", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The script writes this file as it starts, so a copy left by the row before would pass for a
    // child of this one.
    fs::remove(started);
    previous(row.body, row.right_digest);
    if (!row.pending) fs::remove(dir / "pending");
    // The sender stays in scope during the run, because losing it unsent would itself end the run
    // with an error.
    auto [sender, stop] = make_stop_channel();
    auto ran = run_previous_agent(manifest, stop, 20ms);
    EXPECT_EQ(ran.has_value(), !row.error);
    if (row.error && !ran) {
      EXPECT_EQ(ran.error().display(), *row.error);
    }
    EXPECT_EQ(fs::exists(started), row.child_started);
    if (row.child_started) {
      EXPECT_EQ(harness::read_file(started), "run " + (dir / "previous" / "agent.json").string() + "\n");
    }
    harness::write_file(dir / "pending", "pending");
  }
  fs::remove(manifest);
  auto [sender, stop] = make_stop_channel();
  EXPECT_EQ(run_previous_agent(manifest, stop, 20ms).error().kind, UpgradeError::Kind::Io);
}

TEST_F(FallbackServiceRun, AStopKillsTheChildAndEndsCleanly) {
  // exec keeps the shell's process id, so the number written is that of the sleeping process.
  previous("echo $$ > '" + (tmp.path() / "pid").string() + "'; exec sleep 60");
  auto [sender, stop] = make_stop_channel();
  // The stop waits for the pid file, so that it meets a running child. If the file never comes,
  // the stop is still sent after 30 seconds and the run can end.
  std::thread stopper([&, s = std::move(sender)]() mutable {
    (void)harness::wait_until([&] { return fs::exists(tmp.path() / "pid"); }, 30s);
    s.send();
  });
  auto ran = run_previous_agent(manifest, stop, 20ms);
  // Joined before any assertion can return: destroying a thread that is still joinable terminates
  // the program.
  stopper.join();
  ASSERT_TRUE(ran) << ran.error().display();
  const int pid = std::stoi(harness::read_file(tmp.path() / "pid"));
  // Signal 0 delivers nothing and only asks whether the process exists; a zombie would still
  // answer 0.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST_F(FallbackServiceRun, AStopSignalThatGoesAwayUnsentIsAnError) {
  previous("exec sleep 60");
  auto [sender, stop] = make_stop_channel();
  std::thread dropper([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(100ms);
    // The local takes the sender and destroys it as the thread's body ends, with nothing sent.
    auto gone = std::move(s);
  });
  auto ran = run_previous_agent(manifest, stop, 20ms);
  dropper.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), kFallbackStopLost);
}

}  // namespace
}  // namespace tolvane::agent
