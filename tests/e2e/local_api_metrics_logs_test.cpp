// Metrics and Logs through the agent's pipe: a deployed appliance whose release sets the app's metrics
// token and port, scraped through the slot that serves, with the database views beside the series; and the
// log tails of the proxy and agent files by name.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/local-api/messages.hpp>

#include "agent_config_test.hpp"
#include "served_appliance.hpp"

namespace tolvane::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kCalls = TOLVANE_SOURCE_DIR "/local-api/tests/clients/grpc_calls.py";
constexpr std::string_view kMetricsMethod = "/tolvane.local.v1.Control/Metrics";
constexpr std::string_view kLogsMethod = "/tolvane.local.v1.Control/Logs";
constexpr std::string_view kToken = "tok-Metrics-Secret-7";

std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// One call over the pipe: the Document's JSON, or the status name and its text.
std::string call(const harness::RunOptions& options, const std::filesystem::path& socket,
                 std::string_view method, const std::string& request = "") {
  auto run = harness::run_program(
      {"/usr/bin/python3", kCalls, socket.string(), std::string(method), "1", hex(request)}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string line = run.out.substr(0, run.out.find('\n'));
  if (!line.starts_with("OK ")) return line;
  auto document = local_api::decode<local_api::Document>(unhex(line.substr(3)));
  return document ? document->json : "undecodable";
}
std::string logs_call(const harness::RunOptions& options, const std::filesystem::path& socket,
                      std::string name, std::uint32_t tail) {
  return call(options, socket, kLogsMethod, local_api::encode(local_api::LogRequest{std::move(name), tail}));
}

struct LocalApiMetrics : ServedAppliance {
  LocalApiMetrics() : ServedAppliance("tv-metrics") {}

  std::string metrics() { return call(options, socket, kMetricsMethod); }
  std::string release_with_metrics() const {
    return harness::submit_release_text(
        harness::base_release_commands("registry.test/shop/web:1") +
        R"(  commands { create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey" version: "8"
                               image: "valkey/valkey:8" } }
  commands { set_config { service_path: "shop/web" env { key: "METRICS_TOKEN" value: ")" +
        std::string(kToken) + R"(" } env { key: "PORT" value: "8080" } } }
  commands { add_domain { appliance_name: "shop-1" hostname: "shop.example" tls { mode: 3 } } }
  commands { add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                                http { path_prefix: "/" service_path: "shop/web" target_port: 8080
                                       listen_port: )" +
        std::to_string(public_port) + R"( tls_mode: 1 } } }
)");
  }
};

TEST_F(LocalApiMetrics, SeriesOfTheServingSlotDatabasesAndTheAppLog) {
  serve(false);
  if (HasFatalFailure()) return;
  send_command("r1", release_with_metrics());
  ASSERT_TRUE(reaches("r1", "completed")) << logs();

  // Two calls at once: the second waits for the first's scrape and answers the same view, so one request
  // reached the app.
  auto run = harness::run_program(
      {"/usr/bin/python3", kCalls, socket.string(), std::string(kMetricsMethod), "2", ""}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> answers;
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = run.out.substr(start, end - start);
    ASSERT_TRUE(line.starts_with("OK ")) << line;
    auto document = local_api::decode<local_api::Document>(unhex(line.substr(3)));
    ASSERT_TRUE(document);
    answers.push_back(document->json);
  }
  ASSERT_EQ(answers.size(), 2u);
  const std::string& first = answers[0];
  const std::string counter =
      R"({"kind":"finite","value":1.0}}],"sample":{"family":"tolvane_sim_requests_total","help":"Requests served, by path.","kind":"counter","labels":{"path":"/metrics"})";
  EXPECT_NE(first.find(counter), std::string::npos) << first;
  EXPECT_NE(first.find(R"("slot":"app-a")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("last_error":null)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("connections":)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("used_memory":)"), std::string::npos) << first;
  const auto series = [](const std::string& doc) {
    const auto from = doc.find(R"("series")");
    return from == std::string::npos ? doc : doc.substr(from, doc.find(R"("stale")") - from);
  };
  EXPECT_EQ(series(answers[1]), series(first)) << answers[1];

  // The flip to slot B: the series come from app-b once the 5-s window has passed.
  send_command("r2", image_release("registry.test/shop/web:2"));
  ASSERT_TRUE(reaches("r2", "completed")) << logs();
  std::string flipped;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        flipped = metrics();
        return flipped.find(R"("slot":"app-b")") != std::string::npos;
      },
      30s))
      << flipped;
  const std::string app_log = logs_call(options, socket, "app", 20);
  EXPECT_NE(app_log.find(R"("name":"app-b")"), std::string::npos) << app_log;
  EXPECT_NE(app_log.find("tolvane-sim-app app-b"), std::string::npos) << app_log;

  // The token is in no log line and no standard error of the agent.
  served->signal(SIGINT);
  EXPECT_EQ(served->wait(), 0);
  served.reset();
  EXPECT_EQ(logs().find(kToken), std::string::npos);
  const auto err = root.path() / "serve.err";
  ASSERT_TRUE(std::filesystem::exists(err));
  EXPECT_EQ(harness::read_file(err).find(kToken), std::string::npos);
}

// The log tails by name over the pipe, without a control plane: the proxy and agent files.
struct LocalApiLogs : AgentConfigTest {
  std::filesystem::path socket = root.path() / "pipe" / "tv-logs";
  std::filesystem::path proxy_log = root.path() / "proxy" / "proxy.log";
  std::filesystem::path agent_log = root.path() / "agent" / "state" / "agent.log";

  void SetUp() override {
    AgentConfigTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(proxy_log.parent_path());
    std::filesystem::create_directories(agent_log.parent_path());
  }
  std::unique_ptr<harness::BackgroundProgram> serve() {
    auto program = std::make_unique<harness::BackgroundProgram>(
        std::vector<std::string>{TOLVANE_AGENT_BIN, "serve", config.string(), R"(\\.\pipe\tv-logs)"},
        root.path() / "serve", options.env);
    EXPECT_TRUE(harness::wait_until([&] { return harness::unix_socket_listening(socket); }, 30s));
    return program;
  }
  std::string logs(std::string name, std::uint32_t tail) {
    return logs_call(options, socket, std::move(name), tail);
  }
};

TEST_F(LocalApiLogs, TailsByName) {
  auto agent = serve();
  EXPECT_EQ(logs("proxy", 10), "FAILED_PRECONDITION proxy logs unavailable");
  EXPECT_EQ(logs("proxy", 0), "INVALID_ARGUMENT invalid log tail");
  EXPECT_EQ(logs("proxy", 10001), "INVALID_ARGUMENT invalid log tail");
  EXPECT_EQ(logs("app-a", 2001), "FAILED_PRECONDITION logs unavailable or invalid target/tail");
  EXPECT_EQ(logs("APP", 5), "FAILED_PRECONDITION logs unavailable or invalid target/tail");
  EXPECT_EQ(logs("", 5), "FAILED_PRECONDITION logs unavailable or invalid target/tail");

  // 3 MiB of proxy log, with control and invalid bytes at its end: its newest lines, cleaned.
  std::string log;
  for (int i = 0; log.size() < (3u << 20); ++i)
    log += "1800000000 request " + std::to_string(i) + " served\n";
  log += "bad \xff byte\x01\x1b\r\n";
  harness::write_file(proxy_log, log);
  const std::string proxy = logs("proxy", 2);
  EXPECT_NE(proxy.find("served\",\"bad \xEF\xBF\xBD byte\"],\"name\":\"proxy\",\"truncated\":true}"),
            std::string::npos)
      << proxy.substr(0, 200);

  // The agent's own log, with a byte that is not UTF-8 in it, is shown cleaned, not refused.
  const std::string agent_text = "1800000000 a \xc3\x28 b\n";
  std::ofstream(agent_log, std::ios::app) << agent_text;
  const std::string shown = logs("agent", 2000);
  EXPECT_NE(shown.find("\"1800000000 a \xEF\xBF\xBD( b\""), std::string::npos) << shown;
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(), 0);
}

}  // namespace
}  // namespace tolvane::e2e
