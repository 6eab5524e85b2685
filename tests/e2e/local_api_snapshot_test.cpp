// The Snapshot call through the agent's pipe: console permits held by builds that the container runtime
// slows down, a call abandoned by its client, an interrupt in the middle of a call, and a document over the
// reply limit.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>

#include "agent_config_test.hpp"
#include "local_api_calls.hpp"

namespace tolvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSnapshotMethod = "/tolvane.local.v1.Control/Snapshot";
const std::string kGrpcCalls = TOLVANE_SOURCE_DIR "/local-api/tests/clients/grpc_calls.py";
const std::string kSnapshotWslcSim = std::string(TOLVANE_SIM_BIN_DIR) + "/wslc-sim";

struct LocalApiSnapshot : AgentConfigTest {
  std::filesystem::path socket = root.path() / "pipe" / "tv-snap";
  std::string endpoint = R"(\\.\pipe\tv-snap)";

  void SetUp() override {
    AgentConfigTest::SetUp();
    if (HasFatalFailure()) return;
    // Enrolled: the builder reads the store and asks the container runtime.
    write_test_bundle();
  }
  void TearDown() override { (void)harness::run_program({kSnapshotWslcSim, "reboot"}, options); }

  std::unique_ptr<harness::BackgroundProgram> serve() {
    auto program = std::make_unique<harness::BackgroundProgram>(
        std::vector<std::string>{TOLVANE_AGENT_BIN, "serve", config.string(), endpoint},
        root.path() / "serve", options.env);
    EXPECT_TRUE(harness::wait_until([&] { return harness::unix_socket_listening(socket); }, 30s));
    return program;
  }

  // Every inspect of the runtime takes 1.5 s from now on.
  void slow_inspect() {
    auto added = harness::run_program(
        {kSnapshotWslcSim, "fault", "add", "--verb", "inspect", "--sleep-ms", "1500", "--persistent"},
        options);
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }

  // COUNT Snapshot calls sent at once; one line per call: "OK <hex>" or the status name and its text.
  std::vector<std::string> snapshots(int count, std::optional<double> timeout = std::nullopt) {
    return local_calls(options, socket, kSnapshotMethod, "", count, timeout);
  }

  static int count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
    int n = 0;
    for (const auto& line : lines)
      n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

constexpr std::string_view kRefused = "RESOURCE_EXHAUSTED console request limit reached";

TEST_F(LocalApiSnapshot, FourBuildsHoldThePermitsAFifthIsRefused) {
  auto agent = serve();
  slow_inspect();
  auto lines = snapshots(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(count_prefix(lines, "OK "), 4);
  EXPECT_EQ(count_prefix(lines, kRefused), 1);
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(), 0);
}

TEST_F(LocalApiSnapshot, AnAbandonedCallKeepsItsPermitUntilItsBodyEnds) {
  auto agent = serve();
  slow_inspect();
  // The clients give up long before the builds end; the builds go on holding their permits. Each call ends
  // at its deadline either by the client's own clock or by the agent's answer to the deadline the client
  // sent, whichever a loaded machine delivers first.
  auto abandoned = snapshots(4, 0.3);
  std::string seen;
  for (const auto& line : abandoned)
    seen += line + "\n";
  EXPECT_EQ(
      count_prefix(abandoned, "DEADLINE_EXCEEDED") + count_prefix(abandoned, "CANCELLED Timeout expired"), 4)
      << seen;
  auto refused = snapshots(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], kRefused);
  EXPECT_TRUE(harness::wait_until([&] { return count_prefix(snapshots(1), "OK ") == 1; }, 60s));
}

TEST_F(LocalApiSnapshot, AnInterruptMidCallStillDeliversIt) {
  auto agent = serve();
  // The refresher's first build has ended: its next one starts 5 s later, so until then every inspect the
  // runtime sees is the call's.
  ASSERT_TRUE(harness::wait_until(
      [&] { return std::filesystem::exists(root.path() / "agent" / "state" / "unit-postgres-events.json"); },
      30s));
  const std::filesystem::path calls = root.path() / "wslc" / "calls.jsonl";
  auto inspects = [&] {
    const std::string log = harness::read_file(calls);
    int n = 0;
    for (std::size_t at = 0; (at = log.find("\"inspect\"", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  const int before = inspects();
  slow_inspect();
  harness::BackgroundProgram call(
      {"/usr/bin/python3", kGrpcCalls, socket.string(), std::string(kSnapshotMethod), "1", ""},
      root.path() / "call", options.env);
  ASSERT_TRUE(harness::wait_until([&] { return inspects() > before; }, 5s));
  agent->signal(SIGINT);
  EXPECT_EQ(call.wait(), 0);
  EXPECT_TRUE(harness::read_file(root.path() / "call.out").starts_with("OK "))
      << harness::read_file(root.path() / "call.out");
  EXPECT_EQ(agent->wait(), 0) << harness::read_file(root.path() / "serve.err");
}

TEST_F(LocalApiSnapshot, ADocumentOverTheReplyLimitIsOutOfRange) {
  const std::filesystem::path record = root.path() / "agent" / "state" / "backups" / "last-success.json";
  std::filesystem::create_directories(record.parent_path());
  harness::write_file(record, "\"" + std::string(5 << 20, 'a') + "\"");
  auto agent = serve();
  auto lines = snapshots(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("OUT_OF_RANGE")) << lines[0].substr(0, 200);
  // A smaller record is answered.
  harness::write_file(record, "[1,2]");
  lines = snapshots(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("OK ")) << lines[0].substr(0, 200);
}

}  // namespace
}  // namespace tolvane::e2e
