// The Containers and Metrics pages of the dashboard in a real terminal against the agent as its service:
// the app serving its metrics from a file the test writes, PostgreSQL and Valkey sampled by the agent.
// With TOLVANE_UPDATE_GOLDENS=1 it also saves the Snapshot and Metrics documents it was answered (ids,
// paths and times masked) for the dashboard's golden renders.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/tmux.hpp>
#include <tolvane/json/json.hpp>

#include "appliance_fixture.hpp"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCalls = TOLVANE_SOURCE_DIR "/local-api/tests/clients/grpc_calls.py";

// The time the saved documents end at: a few seconds before the clock of the dashboard's goldens.
constexpr std::int64_t kSavedLatestMs = 1'699'999'997'000;

bool is_time_member(std::string_view key) {
  return key.ends_with("_ms") || key == "connected_since" || key == "last_telemetry_ack";
}

void latest_time(const json::Value& v, std::uint64_t& latest) {
  if (const json::Object* o = v.as_object()) {
    for (const auto& [key, value] : *o) {
      if (is_time_member(key) && value.type() == json::Value::Type::U64)
        latest = std::max(latest, *value.as_u64());
      latest_time(value, latest);
    }
  } else if (const json::Array* a = v.as_array()) {
    for (const auto& e : *a)
      latest_time(e, latest);
  }
}

// Times keep their distances but end at kSavedLatestMs; identities and the run's paths become fixed texts.
void mask(json::Value& v, std::uint64_t latest, const std::string& root) {
  if (json::Object* o = v.as_object()) {
    for (auto& [key, value] : *o) {
      if (is_time_member(key) && value.type() == json::Value::Type::U64 && *value.as_u64() > 0) {
        value = json::Value(
            static_cast<std::uint64_t>(kSavedLatestMs - static_cast<std::int64_t>(latest - *value.as_u64())));
      } else if (key == "started_at" && value.as_string()) {
        value = json::Value("2023-11-14T21:00:00Z");
      } else if ((key == "identity" || key == "incarnation" || key == "request_id") && value.as_string()) {
        value = json::Value("masked");
      } else if (key == "operation_id" && value.is_number()) {
        value = json::Value(std::uint64_t{7});
      } else if (key == "expires_unix_seconds" && value.is_number()) {
        value = json::Value(std::uint64_t{1'707'776'000});
      } else {
        mask(value, latest, root);
      }
    }
  } else if (json::Array* a = v.as_array()) {
    for (auto& e : *a)
      mask(e, latest, root);
  } else if (std::string* s = v.as_string()) {
    for (std::size_t at; (at = s->find(root)) != std::string::npos;)
      s->replace(at, root.size(), "/srv/appliance");
  }
}

struct ConsolePages : ApplianceTest {
  fs::path body = root.path() / "metrics.txt";
  fs::path socket = root.path() / "pipe" / "tolvane-control";

  void TearDown() override {
    (void)services.scm({"stop", "TolvaneAgent"});
    ApplianceTest::TearDown();
  }

  // The app's metrics as the test serves them: memory and a request counter of two methods.
  // Put in place whole, so a scrape never reads half a file.
  void write_metrics(int requests) {
    const fs::path next = body.string() + ".next";
    harness::write_file(
        next,
        fmt::format(
            "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 73400320\n"
            "# TYPE vorna_http_requests_total counter\n"
            "vorna_http_requests_total{{method=\"GET\",path=\"/\"}} {}\n"
            "vorna_http_requests_total{{method=\"POST\",path=\"/ready\"}} {}\n"
            "# TYPE vorna_request_seconds histogram\n"
            "vorna_request_seconds_bucket{{le=\"0.5\"}} 3\nvorna_request_seconds_bucket{{le=\"+Inf\"}} 4\n"
            "vorna_request_seconds_sum 1.5\nvorna_request_seconds_count 4\n",
            requests * 10, requests));
    fs::rename(next, body);
  }

  std::string release() const {
    return harness::submit_release_text(
        harness::base_release_commands("registry.test/shop/web:1") +
        R"(  commands { create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey" version: "8"
                               image: "valkey/valkey:8" } }
  commands { set_config { service_path: "shop/web" env { key: "METRICS_TOKEN" value: "tok-Pages-1" }
                          env { key: "PORT" value: "8080" }
                          env { key: "TOLVANE_SIM_APP_METRICS_BODY" value: ")" +
        body.string() + R"(" } } }
  commands { add_domain { appliance_name: "shop-1" hostname: "shop.example" tls { mode: 3 } } }
  commands { add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                                http { path_prefix: "/" service_path: "shop/web" target_port: 8080
                                       listen_port: )" +
        std::to_string(public_port) + R"( tls_mode: 1 } } }
)");
  }

  json::Value document(std::string_view method) {
    auto run = harness::run_program({"/usr/bin/python3", kCalls, "--json", socket.string(),
                                     "/tolvane.local.v1.Control/" + std::string(method)},
                                    options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto parsed = json::parse(run.out);
    EXPECT_TRUE(parsed) << run.out;
    return parsed ? *parsed : json::Value();
  }

  // Saves what the agent answers now, for the dashboard's goldens.
  void save_documents() {
    json::Value snapshot = document("Snapshot");
    json::Value metrics = document("Metrics");
    std::uint64_t latest = 0;
    latest_time(snapshot, latest);
    latest_time(metrics, latest);
    mask(snapshot, latest, root.path().string());
    mask(metrics, latest, root.path().string());
    const fs::path dir = fs::path(TOLVANE_SOURCE_DIR) / "console/dashboard/tests/documents";
    fs::create_directories(dir);
    harness::write_file(dir / "snapshot.json", json::write_json_value(snapshot) + "\n");
    harness::write_file(dir / "metrics.json", json::write_json_value(metrics) + "\n");
  }
};

TEST_F(ConsolePages, ContainersAndMetricsOfTheDeployedAppliance) {
  write_metrics(1);
  ASSERT_NO_FATAL_FAILURE(deploy_as_service(release()));

  const auto state = root.path() / "console-state";
  fs::create_directories(state);
  std::string env;
  for (const auto& [name, value] : options.env)
    env += name + "='" + value + "' ";
  harness::Tmux tmux;
  tmux.start(120, 40,
             "env " + env + "HOME='" + root.path().string() + "' XDG_STATE_HOME='" + state.string() + "' '" +
                 TOLVANE_CONSOLE_BIN + "'; echo EXIT=$?; sleep 60");
  ASSERT_TRUE(tmux.wait_for_text("● Connected", 30s)) << tmux.capture();

  // Containers: the mark on the first, Down moves it to the second.
  tmux.send_keys({"Tab"});
  ASSERT_TRUE(tmux.wait_for_text("↑↓ select · l logs · m maintenance", 10s)) << tmux.capture();
  ASSERT_TRUE(tmux.wait_for_text("Deployment & configuration", 10s)) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("Observed events · newest first", 10s)) << tmux.capture();
  tmux.send_keys({"Down"});
  ASSERT_TRUE(tmux.wait_for_text("│› ", 5s)) << tmux.capture();
  std::string second;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        const std::string pane = tmux.capture();
        const auto header = pane.find("│UNIT");
        if (header == std::string::npos) return false;
        // The rows after the header and its blank line: the mark is on the second.
        std::vector<std::string> rows;
        for (std::size_t at = pane.find('\n', header) + 1, n = 0; n < 4; ++n) {
          const auto end = pane.find('\n', at);
          rows.push_back(pane.substr(at, end - at));
          at = end + 1;
        }
        if (rows.size() < 3 || rows[2].find("│› ") == std::string::npos) return false;
        second = rows[2].substr(rows[2].find("› ") + 4);
        second = second.substr(0, second.find(' '));
        return true;
      },
      5s))
      << tmux.capture();
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(tmux.wait_for_text(second + "   ", 5s)) << "the status line names the selection\n"
                                                      << tmux.capture();

  // Metrics: LIVE, a value, and rates once the counter moved between two scrapes.
  tmux.send_keys({"Tab", "Tab"});
  ASSERT_TRUE(tmux.wait_for_text("Viewing: App", 10s)) << tmux.capture();
  // The app keeps serving requests: its counter moves every second.
  int requests = 1;
  auto written = std::chrono::steady_clock::now();
  const auto serve_requests = [&] {
    if (std::chrono::steady_clock::now() - written < 1s) return;
    write_metrics(++requests);
    written = std::chrono::steady_clock::now();
  };
  ASSERT_TRUE(harness::wait_until(
      [&] {
        serve_requests();
        const std::string pane = tmux.capture();
        return pane.find("LIVE  ·  Last scrape") != std::string::npos &&
               pane.find("70.0 MiB") != std::string::npos && pane.find("/s  ") != std::string::npos &&
               pane.find("method=POST path=/ready") != std::string::npos;
      },
      60s))
      << tmux.capture() << logs();
  EXPECT_EQ(tmux.capture().find("vorna_request_seconds_bucket"), std::string::npos) << tmux.capture();

  tmux.send_keys({"/", "g", "e", "t", "Enter"});
  ASSERT_TRUE(harness::wait_until(
      [&] {
        const std::string pane = tmux.capture();
        return pane.find("method=GET path=/") != std::string::npos &&
               pane.find("method=POST") == std::string::npos &&
               pane.find("process_resident_memory_bytes     ") == std::string::npos;
      },
      10s))
      << tmux.capture();

  // Postgres: a committed-transactions rate after its second sample, 30 s after the first.
  tmux.send_keys({"2"});
  ASSERT_TRUE(tmux.wait_for_text("Viewing: Postgres", 5s)) << tmux.capture();
  ASSERT_TRUE(tmux.wait_for_text("Postgres · postgres database", 5s)) << tmux.capture();
  ASSERT_TRUE(harness::wait_until(
      [&] {
        serve_requests();
        const std::string pane = tmux.capture();
        const auto row = pane.find("Committed transactions");
        if (pane.find("LIVE · Last sample") == std::string::npos || row == std::string::npos) return false;
        const std::string line = pane.substr(row, pane.find('\n', row) - row);
        return line.find("/s") != std::string::npos;
      },
      75s))
      << tmux.capture() << logs();

  tmux.send_keys({"3"});
  ASSERT_TRUE(tmux.wait_for_text("Viewing: Valkey", 5s)) << tmux.capture();
  ASSERT_TRUE(tmux.wait_for_text("Persistence fields reflect the server configuration", 5s))
      << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("Memory used", 5s)) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("Keyspace hit ratio (cumulative)", 5s)) << tmux.capture();

  if (const char* u = std::getenv("TOLVANE_UPDATE_GOLDENS"); u && std::string_view(u) == "1")
    save_documents();

  // Back on Containers: `l` opens Logs for the selection, `m` Maintenance.
  tmux.send_keys({"BTab", "BTab"});
  ASSERT_TRUE(tmux.wait_for_text("↑↓ select · l logs · m maintenance", 10s)) << tmux.capture();
  tmux.send_keys({"Down", "l"});
  // The Logs page names the selection as its source.
  ASSERT_TRUE(tmux.wait_for_text("Selected: " + second, 10s)) << tmux.capture();
  tmux.send_keys({"BTab", "m"});
  ASSERT_TRUE(tmux.wait_for_text("Restart Postgres", 10s)) << tmux.capture();
  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0", 10s)) << tmux.capture();
}

}  // namespace
}  // namespace tolvane::e2e
