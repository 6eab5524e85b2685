// The Logs answer: the name table and tail limits, the proxy log read from its end, the agent log, container
// output through the wslc stand-in, and the cleaning of what is shown.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/control/local_logs.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/wslc.hpp>

#include "snapshot_fixture.hpp"

namespace tolvane::snapshot_test {
namespace {

using namespace std::chrono_literals;
namespace la = local_api;

class LocalLogs : public SnapshotFixture {
 protected:
  void SetUp() override {
    SnapshotFixture::SetUp();
    fs::create_directories(*config_.proxy_state_dir);
  }
  void TearDown() override { (void)harness::run_program({"wslc-sim", "reboot"}); }

  std::expected<json::Value, la::Status> logs(std::string_view name, std::uint32_t tail) {
    return agent::read_local_logs(state(), name, tail);
  }
  std::string answer(std::string_view name, std::uint32_t tail) {
    auto got = logs(name, tail);
    if (!got)
      return "status " + std::to_string(static_cast<int>(got.error().code)) + " " + got.error().message;
    return json::write_compact(*got);
  }
  void proxy_log(const std::string& bytes) {
    harness::write_file(*config_.proxy_state_dir / "proxy.log", bytes);
  }
  void agent_log(const std::string& bytes) { harness::write_file(state_dir_ / "agent.log", bytes); }

  // A completed rollout that left `slot` serving.
  void deploy(appliance::Slot slot) {
    const std::int64_t id = admit("deploy-1", release("r1"), false);
    appliance::OperationJournal journal;
    journal.operation_id = id;
    journal.rollout.candidate = slot;
    journal.rollout.phase = appliance::Phase::Completed;
    auto store = open_store();
    ASSERT_TRUE(
        store::finish_operation(store, id, true, bytes_of(appliance::serialize_operation_journal(journal))));
  }
};

const std::string kInvalidTail = "status 3 invalid log tail";
const std::string kProxyUnavailable = "status 9 proxy logs unavailable";
const std::string kUnavailable = "status 9 logs unavailable or invalid target/tail";

TEST_F(LocalLogs, NamesAndTails) {
  struct Case {
    std::string name;
    std::uint32_t tail;
    std::string expected;
  };
  const std::vector<Case> before_any_file = {
      {"proxy", 5, kProxyUnavailable},
      {"proxy", 0, kInvalidTail},
      {"proxy", 10001, kInvalidTail},
      {"agent", 5, R"({"lines":[],"name":"agent","truncated":false})"},
      {"agent", 0, kUnavailable},
      {"agent", 2001, kUnavailable},
      {"app-a", 0, kUnavailable},
      {"app-a", 2001, kUnavailable},
      {"APP", 5, kUnavailable},
      {"Proxy", 5, kUnavailable},
      {"", 5, kUnavailable},
      {"worker", 5, kUnavailable},
      {"app", 5, "status 9 application is not deployed"},
      // The runtime has no such container.
      {"postgres", 5, kUnavailable},
  };
  for (const auto& c : before_any_file)
    EXPECT_EQ(answer(c.name, c.tail), c.expected) << c.name << " " << c.tail;

  proxy_log("one\r\ntw\ro\nthree\n");
  EXPECT_EQ(answer("proxy", 10), R"({"lines":["one","two","three"],"name":"proxy","truncated":false})");
  EXPECT_EQ(answer("proxy", 2), R"({"lines":["two","three"],"name":"proxy","truncated":false})");
  EXPECT_EQ(answer("proxy", 10000), R"({"lines":["one","two","three"],"name":"proxy","truncated":false})");
  EXPECT_EQ(answer("proxy", 10001), kInvalidTail);
  // Not UTF-8 shows as U+FFFD; control bytes but tab vanish; the last line needs no line feed.
  proxy_log(
      "a\xff"
      "b\x01\x08\x0b\x1f\x7f\tc\n\nend");
  EXPECT_EQ(answer("proxy", 10),
            "{\"lines\":[\"a\xEF\xBF\xBD"
            "b\\tc\",\"\",\"end\"],\"name\":\"proxy\",\"truncated\":false}");
  // The proxy's directory where its log should be: it opens, it cannot be read.
  fs::remove(*config_.proxy_state_dir / "proxy.log");
  fs::create_directories(*config_.proxy_state_dir / "proxy.log");
  EXPECT_EQ(answer("proxy", 10), "status 13 local operation failed; inspect agent diagnostics");
}

// A proxy log far over the read limit answers its newest lines, and says older ones were left out.
TEST_F(LocalLogs, LongProxyLogGivesItsNewestLines) {
  std::string log;
  for (int i = 0; log.size() < (3u << 20); ++i)
    log += "1800000000 request " + std::to_string(i) + " served\n";
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1, std::string::npos);
  proxy_log(log);
  auto got = logs("proxy", 10000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->find("truncated"), json::Value(true));
  const json::Array& lines = *got->find("lines")->as_array();
  // At most 256 KiB of text comes back: fewer lines than asked for, the newest ones.
  ASSERT_GT(lines.size(), 7000u);
  ASSERT_LT(lines.size(), 10000u);
  EXPECT_EQ(*lines.back().as_string() + "\n", last);
  // Whole lines only, and all from the end of the file.
  for (const auto& line : lines)
    EXPECT_TRUE(line.as_string()->starts_with("1800000000 request ")) << *line.as_string();
  EXPECT_NE(log.find(*lines.front().as_string() + "\n"), std::string::npos);

  // Over 256 KiB of cleaned text within the read limit: cut at its front, at a line boundary.
  std::string medium;
  for (int i = 0; medium.size() < 400'000; ++i)
    medium += "line " + std::to_string(i) + "\n";
  proxy_log(medium);
  got = logs("proxy", 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->find("truncated"), json::Value(true));
  const std::string tail_text = medium.substr(medium.size() - 30);
  EXPECT_NE(tail_text.find(*got->find("lines")->as_array()->back().as_string()), std::string::npos);
}

TEST_F(LocalLogs, AgentLogIsCleanedNotRefused) {
  agent_log("1800000000 started\r\n1800000001 bad \xc3\x28 byte\n1800000002 done\n");
  EXPECT_EQ(answer("agent", 2),
            "{\"lines\":[\"1800000001 bad \xEF\xBF\xBD( byte\",\"1800000002 done\"],\"name\":\"agent\","
            "\"truncated\":false}");
}

// `app` is the slot the last completed rollout left serving; a container's standard output comes before
// its standard error.
TEST_F(LocalLogs, AppResolvesToTheServingSlot) {
  harness::write_stand_in_file(root_.path(), "wslc/catalogue.json",
                               R"({"images": {"public.test/app:1": {"kind": "app", "behaviour": "ready"}}})");
  enroll();
  config_.slot_probe_ports = {
      {static_cast<std::uint16_t>(harness::free_port()), static_cast<std::uint16_t>(harness::free_port())}};
  auto client = host::new_wslc_client(state_dir_, config_.slot_probe_ports, 30s);
  ASSERT_TRUE(host::ensure_network(*client));
  ASSERT_TRUE(host::pull_image(*client, "public.test/app:1", std::nullopt));
  appliance::ContainerSpec spec;
  spec.name = "app-b";
  spec.description = "application app-b";
  spec.image = "public.test/app:1";
  spec.labels = {{"tolvane.readiness-port", "8080"}};
  spec.memory = 268435456;
  spec.cpu_millicores = 500;
  ASSERT_TRUE(host::create_and_store_definition(*client, spec));
  auto started = host::start_unit(*client, "app-b");
  ASSERT_TRUE(started) << started.error().message;
  deploy(appliance::Slot::B);
  json::Value got;
  ASSERT_TRUE(harness::wait_until([&] {
    auto answered = logs("app", 50);
    if (!answered) return false;
    got = std::move(*answered);
    return !got.find("lines")->as_array()->empty();
  }));
  EXPECT_EQ(*got.find("name"), json::Value("app-b"));
  EXPECT_NE(json::write_compact(got).find("tolvane-sim-app app-b"), std::string::npos)
      << json::write_compact(got);

  ASSERT_EQ(harness::run_program({"wslc-sim", "fault", "add", "--verb", "logs", "--stderr", "from stderr"})
                .exit_code,
            0);
  auto both = logs("app-b", 50);
  ASSERT_TRUE(both);
  const json::Array& lines = *both->find("lines")->as_array();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), json::Value("from stderr"));
  EXPECT_NE(lines.front().as_string()->find("tolvane-sim-app"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::snapshot_test
