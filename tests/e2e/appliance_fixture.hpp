#pragma once
// A whole simulated appliance for the end-to-end tests that run the agent as it runs in production: the
// control-plane simulator program (which sends the releases), an enrollment against it, the wslc stand-in
// with real PostgreSQL and redis-server and the test app, and the real proxy service under tolvane-scm.
// The agent itself is started by the test: `tolvane-agent run CONFIG`, or the TolvaneAgent service.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/store/queue.hpp>

#include "control_plane_test.hpp"
#include "proxy_service_fixture.hpp"
#include "service_manager.hpp"

namespace tolvane::e2e {

inline const std::string kWslcSimBin = std::string(TOLVANE_SIM_BIN_DIR) + "/wslc-sim";
inline const std::string kWslcBin = std::string(TOLVANE_SIM_BIN_DIR) + "/wslc";

// The images of the simulated registry: app builds that are ready at once, after 1.5 s, after 8 s, and one
// that exits at once; PostgreSQL 15 and Valkey 8.
inline std::string appliance_catalogue() {
  auto image = [](std::string_view ref, std::string_view repo, char digit, std::string_view rest) {
    const std::string digest(64, digit);
    return "\"" + std::string(ref) + "\": {" + std::string(rest) + R"(, "digest": "sha256:)" + digest +
           R"(", "repo_digests": [")" + std::string(repo) + "@sha256:" + digest + "\"]}";
  };
  return R"({"images": {)" +
         image("registry.test/shop/web:1", "registry.test/shop/web", 'a',
               R"("kind": "app", "behaviour": "ready")") +
         ", " +
         image("registry.test/shop/web:2", "registry.test/shop/web", 'e',
               R"("kind": "app", "behaviour": "ready-after:1500")") +
         ", " +
         image("registry.test/shop/web:slow", "registry.test/shop/web", '7',
               R"("kind": "app", "behaviour": "ready-after:8000")") +
         ", " +
         image("registry.test/shop/web:broken", "registry.test/shop/web", 'f',
               R"("kind": "app", "behaviour": "exit")") +
         ", " +
         image("docker.io/library/postgres:15", "postgres", 'b',
               R"("kind": "postgres", "version": "postgres (PostgreSQL) 15.14")") +
         ", " + image("docker.io/valkey/valkey:8", "valkey/valkey", 'd', R"("kind": "valkey")") + "}}";
}

// Asks the ingress for shop.example every 50 ms on a fresh connection, and keeps what it heard.
class IngressWatch {
 public:
  explicit IngressWatch(std::uint16_t port) : port_(port), thread_([this] { watch(); }) {}
  ~IngressWatch() { stop(); }
  IngressWatch(const IngressWatch&) = delete;
  IngressWatch& operator=(const IngressWatch&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The answers in the order heard, runs of one answer folded into one entry ("200 app-a x41").
  [[nodiscard]] std::vector<std::string> runs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [answer, count] : runs_)
      out.push_back(answer + " x" + std::to_string(count));
    return out;
  }
  [[nodiscard]] std::vector<std::string> slots() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& run : runs_)
      out.push_back(run.first);
    return out;
  }

 private:
  void watch() {
    while (!stopping_) {
      const std::string answer = proxy_e2e::ask(port_);
      {
        std::lock_guard lock(mutex_);
        if (runs_.empty() || runs_.back().first != answer)
          runs_.emplace_back(answer, 1);
        else
          ++runs_.back().second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> runs_;
  std::thread thread_;
};

struct ApplianceTest : ControlPlaneTest {
  std::uint16_t public_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t probe_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t tunnel_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t slot_a = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t slot_b = static_cast<std::uint16_t>(harness::free_port());
  std::filesystem::path proxy_dir = root.path() / "proxy";
  std::filesystem::path state_dir = root.path() / "agent" / "state";
  ServiceManager services{root.path(), options};
  int messages = 0;

  void adjust_config(json::Value& v) override {
    v["appliance"] = "shop-1";
    v["route_probe_url"] = "http://127.0.0.1:" + std::to_string(probe_port) + "/readyz";
    v["slot_probe_ports"] = json::Value(json::Array{json::Value(slot_a), json::Value(slot_b)});
    json::Object ingress;
    // The public listener of the release's route; the agent's allowed ports must be the proxy's.
    ingress["ports"] = json::Value(json::Array{json::Value(public_port)});
    v["allowed_ingress_ports"] = ingress["ports"];
    ingress["probe_port"] = json::Value(probe_port);
    ingress["tunnel_port"] = json::Value(tunnel_port);
    ingress["bind_addresses"] = json::Value(json::Array{json::Value("127.0.0.1")});
    ingress["mdns_interfaces"] = json::Value(json::Array{});
    v["ingress"] = json::Value(ingress);
  }

  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    point_sessions_at_simulator();
    // Event batches are acknowledged.
    script(R"({"push_events": {"mode": "echo"}})");
    harness::write_stand_in_file(root.path(), "wslc/catalogue.json", appliance_catalogue());
    std::filesystem::create_directories(proxy_dir);
    std::filesystem::create_directories(state_dir);
    (void)harness::seed_proxy_worker_artifact(proxy_dir, TOLVANE_AGENT_BIN);
    ASSERT_EQ(services.create("TolvaneProxy", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" proxy-service \"" +
                                                  proxy_dir.string() + "\""),
              std::nullopt);
    ASSERT_EQ(services.scm({"start", "TolvaneProxy"}).exit_code, 0);
    ASSERT_TRUE(harness::wait_until([&] { return std::filesystem::exists(proxy_dir / "proxy-applied.json"); },
                                    std::chrono::seconds(60)));
    // As a local setup leaves the appliance: the marker, then the enrollment; the agent's first pass
    // provisions (the database credential, the proxy's state) and removes the marker.
    harness::write_file(state_dir / "setup-in-progress", "");
    auto enrolled = agent({"enroll", config.string(), enrollment.string()});
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  }

  void TearDown() override {
    services.remove_all();
    (void)harness::run_program({kWslcSimBin, "reboot"}, options);
  }

  // Sends one downstream message (protobuf text) on the agent's open command stream, in order.
  void send(std::string_view message) {
    const std::filesystem::path outbox = sim_dir / "outbox";
    std::filesystem::create_directories(outbox);
    char name[32];
    std::snprintf(name, sizeof name, "%04d", ++messages);
    harness::write_file(outbox / (std::string(name) + ".tmp"), message);
    std::filesystem::rename(outbox / (std::string(name) + ".tmp"), outbox / (std::string(name) + ".txt"));
  }
  // A command envelope (protobuf text) as the control plane sends it, correlated as "corr-ID".
  void send_command(std::string_view id, std::string_view body) {
    send("correlation_id: \"corr-" + std::string(id) + "\" command { id: \"" + std::string(id) + "\" " +
         std::string(body) + " }");
  }
  // What the simulator received of one call, in order: (time in ms since the epoch, the decoded text).
  std::vector<std::pair<std::int64_t, std::string>> received(std::string_view call) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    const std::filesystem::path file = sim_dir / "received.jsonl";
    if (!std::filesystem::exists(file)) return out;
    const std::string text = harness::read_file(file);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = json::parse(std::string_view(text).substr(start, end - start));
      const json::Value* name = line ? line->find("call") : nullptr;
      if (!name || !name->as_string() || *name->as_string() != call) continue;
      const json::Value* at = line->find("unix_ms");
      const json::Value* body = line->find("text");
      out.emplace_back(at && at->as_i64() ? *at->as_i64() : 0,
                       body && body->as_string() ? *body->as_string() : std::string());
    }
    return out;
  }
  // The answers to command `id` (their protobuf text).
  std::vector<std::string> command_results(std::string_view id) {
    const std::string needle = "command_result { command_id: \"" + std::string(id) + "\"";
    std::vector<std::string> out;
    for (auto& [at, text] : received("CommandChannel"))
      if (text.find(needle) != std::string::npos) out.push_back(std::move(text));
    return out;
  }
  // When the simulator received each call of a kind, in order.
  std::vector<std::int64_t> call_times(std::string_view call) {
    std::vector<std::int64_t> out;
    for (const auto& [at, text] : received(call))
      out.push_back(at);
    return out;
  }

  // The release of the tests: the app with its readiness port, PostgreSQL, and an HTTP route on the public
  // port for shop.example.
  std::string first_release() const {
    return harness::submit_release_text(
        harness::base_release_commands("registry.test/shop/web:1") +
        R"(  commands { add_domain { appliance_name: "shop-1" hostname: "shop.example" tls { mode: 3 } } }
  commands { add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                                http { path_prefix: "/" service_path: "shop/web" target_port: 8080
                                       listen_port: )" +
        std::to_string(public_port) + R"( tls_mode: 1 } } }
)");
  }
  // A release of the app at `image`, the rest as installed.
  static std::string image_release(std::string_view image) {
    return "update_service { app_path: \"shop\" service_name: \"web\" image: \"" + std::string(image) +
           "\" replicas: 1 ports { container_port: 8080 protocol: 1 } health_check { http { port: 8080 } } }";
  }

  // The phase word of the operation of `command`, empty before it exists.
  std::string phase_of(std::string_view command) {
    auto store = store::open_store(database, store::kDefaultCapacity);
    if (!store) return "";
    auto record = store::operation_by_command(*store, "shop-1", command);
    return record && *record ? (*record)->phase : "";
  }
  std::int64_t operation_of(std::string_view command) {
    auto store = store::open_store(database, store::kDefaultCapacity);
    if (!store) return 0;
    auto record = store::operation_by_command(*store, "shop-1", command);
    return record && *record ? (*record)->id : 0;
  }
  bool reaches(std::string_view command, std::string_view phase,
               std::chrono::seconds within = std::chrono::seconds(180)) {
    std::string last;
    const bool reached = harness::wait_until(
        [&] {
          last = phase_of(command);
          return last == phase;
        },
        within);
    if (!reached)
      ADD_FAILURE() << command << " stands in \"" << last << "\", not \"" << phase << "\"\n" << logs();
    return reached;
  }
  // The agent installed and started as the TolvaneAgent service, its first session open, and `release`
  // rolled out as r1: the appliance an operator's console finds.
  void deploy_as_service(const std::string& release) {
    ASSERT_FALSE(services.create(
        "TolvaneAgent", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" service \"" + config.string() + "\""));
    ASSERT_EQ(services.scm({"start", "TolvaneAgent"}).exit_code, 0);
    ASSERT_TRUE(harness::wait_until([&] { return calls("Resync") > 0; }, std::chrono::seconds(120)))
        << logs();
    send_command("r1", release);
    ASSERT_TRUE(reaches("r1", "completed")) << logs();
  }
  // The agent's log and whatever the test adds (the standard error of a `run`).
  virtual std::string logs() {
    const std::filesystem::path log = state_dir / "agent.log";
    return std::filesystem::exists(log) ? harness::read_file(log) : std::string();
  }

  // The events not yet acknowledged, and the acknowledged cursor.
  std::size_t unacknowledged_events() {
    auto store = store::open_store(database, store::kDefaultCapacity);
    if (!store) return 0;
    auto rows = store::events_after_cursor(*store, "shop-1");
    return rows ? rows->size() : 0;
  }
  std::int64_t cursor() {
    auto store = store::open_store(database, store::kDefaultCapacity);
    if (!store) return -1;
    auto value = store::read_cursor(*store, "shop-1");
    return value ? *value : -1;
  }

  // What curl gets through the ingress: "200 app-a".
  std::string through_ingress(std::string_view path = "/") {
    auto answer =
        harness::run_program({"curl", "-sS", "--max-time", "10", "-H", "Host: shop.example", "-o",
                              "/dev/null", "-w", "%{http_code} %header{x-tolvane-slot}",
                              "http://127.0.0.1:" + std::to_string(public_port) + std::string(path)},
                             options);
    return answer.exit_code == 0 ? answer.out : "failed";
  }
  // Twenty requests all name the same slot: that slot, else "mixed".
  std::string serving_slot() {
    const std::string first = through_ingress();
    for (int i = 1; i < 20; ++i)
      if (through_ingress() != first) return "mixed";
    return first;
  }
  bool running(std::string_view container) {
    auto inspected = harness::run_program({kWslcBin, "inspect", std::string(container)}, options);
    std::string compact;
    for (char c : inspected.out)
      if (c != ' ' && c != '\n') compact += c;
    return inspected.exit_code == 0 && compact.find("\"Running\":true") != std::string::npos;
  }
  void fault(std::vector<std::string> args) {
    args.insert(args.begin(), {kWslcSimBin, "fault", "add"});
    auto added = harness::run_program(args, options);
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  void clear_faults() {
    auto cleared = harness::run_program({kWslcSimBin, "fault", "clear"}, options);
    ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  }
};

}  // namespace tolvane::e2e
