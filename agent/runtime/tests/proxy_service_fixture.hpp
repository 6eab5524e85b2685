#pragma once
// The ingress of a simulated host as the appliance runs it: the built agent's `proxy-service` role started
// by the simulated service manager as TolvaneProxy on a proxy state directory, so that the runtime's own
// controller client passes its check of the pipe's owner; a release whose one route and readiness probe
// listen on free high ports; and curl as the client of the ingress.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/json/json.hpp>

#include "runtime_fixture.hpp"

namespace tolvane::agent::testing {

using namespace std::chrono_literals;

inline const std::string kScmProgram = TOLVANE_BINARY_DIR "/sim/bin/tolvane-scm";

// TolvaneProxy on `dir`, serving once constructed (check `serving()`), stopped and deleted when it goes.
class ProxyService {
 public:
  explicit ProxyService(std::filesystem::path dir) : dir_(std::move(dir)) {
    auto created =
        scm({"create", "TolvaneProxy",
             "binPath=", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" proxy-service \"" + dir_.string() + "\"",
             "start=", "demand"});
    if (created.exit_code != 0) {
      ADD_FAILURE() << "tolvane-scm create: " << created.err;
      return;
    }
    created_ = true;
    if (scm({"start", "TolvaneProxy"}).exit_code != 0) return;
    // Serving once the pipe answers; the host opens it after writing its state.
    serving_ = harness::wait_until([&] { return query_proxy_status(dir_).has_value(); }, 60s);
  }
  ~ProxyService() {
    if (!created_) return;
    resume();
    (void)scm({"delete", "TolvaneProxy"});
    (void)scm({"stop", "TolvaneProxy"});
    (void)harness::wait_until(
        [&] {
          const std::string now = state();
          return now.empty() || now == "STOPPED";
        },
        30s);
  }
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  [[nodiscard]] bool serving() const { return serving_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // The service process holds the controller: stopped, every exchange with it waits.
  void pause() {
    if (const pid_t service = pid(); service > 0 && ::kill(service, SIGSTOP) == 0) paused_ = service;
  }
  void resume() {
    if (paused_ > 0) ::kill(paused_, SIGCONT);
    paused_ = 0;
  }

 private:
  static harness::ProgramResult scm(std::vector<std::string> args) {
    args.insert(args.begin(), kScmProgram);
    return harness::run_program(args);
  }
  [[nodiscard]] static std::string field(std::string_view key) {
    auto answer = scm({"query", "TolvaneProxy"});
    if (answer.exit_code != 0) return {};
    auto value = json::parse(answer.out);
    const json::Value* found = value ? value->find(key) : nullptr;
    if (found == nullptr) return {};
    if (const std::string* text = found->as_string()) return *text;
    if (auto number = found->as_u64()) return std::to_string(*number);
    return {};
  }
  [[nodiscard]] static std::string state() { return field("state"); }
  [[nodiscard]] static pid_t pid() {
    const std::string text = field("pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  std::filesystem::path dir_;
  bool created_ = false;
  bool serving_ = false;
  pid_t paused_ = 0;
};

// What curl gets from `url` for shop.example: its status and the slot header, as "200 app-a"; "failed"
// when it got no answer.
inline std::string curl_slot(const std::string& url) {
  auto answer = harness::run_program({"curl", "-sS", "--max-time", "10", "-H", "Host: shop.example", "-o",
                                      "/dev/null", "-w", "%{http_code} %header{x-tolvane-slot}", url});
  return answer.exit_code == 0 ? answer.out : "failed";
}

// A request held by the app for `hold_ms` through the ingress on `port`, made by curl in the background;
// its answer (status, slot header and body) lands in `prefix`.out.
class HeldRequest {
 public:
  HeldRequest(std::uint16_t port, long hold_ms, const std::filesystem::path& prefix)
      : prefix_(prefix),
        curl_({"curl", "-sS", "--max-time", "120", "-H", "Host: shop.example", "-w",
               "\n%{http_code} %header{x-tolvane-slot}",
               "http://127.0.0.1:" + std::to_string(port) + "/hold/" + std::to_string(hold_ms)},
              prefix) {}
  // Waits for curl's end: its exit code, and what it printed.
  [[nodiscard]] std::pair<int, std::string> finish() {
    const int code = curl_.wait();
    return {code, harness::read_file(prefix_.string() + ".out")};
  }
  [[nodiscard]] int pid() const { return curl_.pid(); }

 private:
  std::filesystem::path prefix_;
  harness::BackgroundProgram curl_;
};

// An ingress on free high ports: the public listener of the release's one route, the private probe and
// tunnel listeners.
struct IngressPorts {
  std::uint16_t public_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t probe_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t tunnel_port = static_cast<std::uint16_t>(harness::free_port());

  [[nodiscard]] StaticConfig config() const {
    StaticConfig ingress;
    ingress.bind_addresses = {*IpAddress::parse("127.0.0.1")};
    ingress.probe_port = probe_port;
    ingress.tunnel_port = tunnel_port;
    return ingress;
  }
  [[nodiscard]] std::string probe_url() const {
    return "http://127.0.0.1:" + std::to_string(probe_port) + "/readyz";
  }
  [[nodiscard]] std::string public_url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(public_port) + std::string(path);
  }
};

using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;

// A simulated host whose context routes through `proxy_dir_`; the proxy service itself is the subclass's.
class RoutedHost : public SimulatedHost {
 protected:
  void SetUp() override {
    SimulatedHost::SetUp();
    context_.wslc = host::new_wslc_client(state_dir_, slot_ports_, 30s);
    context_.clock = &clock_;
    context_.probe = host::ProbeClient(3s);
    context_.settings.proxy_state_dir = proxy_dir_;
    context_.settings.ingress = ports_.config();
    context_.settings.route_probe_url = ports_.probe_url();
    context_.proxy = std::make_shared<const ProxyClient>(new_proxy_client(proxy_dir_));
    const Intent release = routed_release("rel-1", true);
    for (const auto& [image, credential] :
         std::vector<std::pair<std::string, std::optional<host::Credential>>>{
             {release.app->image, host::Credential{"registry.test", "robot", kRegistryPassword}},
             {release.databases.at("postgres").image, std::nullopt},
             {release.databases.at("valkey").image, std::nullopt}})
      ASSERT_TRUE(host::pull_image(*context_.wslc, image, credential)) << image;
  }

  [[nodiscard]] Intent routed_release(std::string revision, bool with_valkey) const {
    return testing::routed_release(ports_.public_port, std::move(revision), with_valkey);
  }
  [[nodiscard]] OperationJournal journal(Slot active, Slot candidate, bool initial, Phase phase) const {
    OperationJournal out;
    out.operation_id = 7;
    out.initial = initial;
    out.rollout = appliance::Rollout{active, candidate, phase};
    out.phase_started_unix_ms = static_cast<std::uint64_t>(clock_.wall_ms());
    return out;
  }
  // Runs the action turn after turn, as the worker does, until it is done; an error fails the test.
  bool run_until_done(RolloutAction action, const Intent& intent, const OperationJournal& at) {
    std::optional<ApplianceError> failure;
    const bool done = harness::wait_until(
        [&] {
          auto result = apply_runtime_actions(context_, action, intent, at);
          if (!result) failure = result.error();
          return !result || *result == ActionResult::Done;
        },
        60s);
    if (failure) ADD_FAILURE() << "action " << static_cast<int>(action) << ": " << failure->display();
    return done && !failure;
  }
  // A release carried into `candidate` up to its verified switch, in the dispatch's order.
  bool roll_in(const Intent& release, Slot active, Slot candidate, bool initial) {
    return run_until_done(RolloutAction::StartCandidate, release,
                          journal(active, candidate, initial, Phase::Starting)) &&
           run_until_done(RolloutAction::AwaitReady, release,
                          journal(active, candidate, initial, Phase::WaitingReady)) &&
           run_until_done(RolloutAction::SwitchIngress, release,
                          journal(active, candidate, initial, Phase::Switching));
  }

  [[nodiscard]] bool running(Slot slot) const {
    auto inspected = host::inspect_container(*context_.wslc, appliance::slot_name(slot));
    return inspected && *inspected && (*inspected)->running;
  }
  [[nodiscard]] std::string boot_set() const { return harness::read_file(wslc_dir() / "boot.json"); }
  // The app of a slot as the host reaches it (its readiness port); empty when it has none.
  [[nodiscard]] std::string app_url(Slot slot, std::string_view path) const {
    auto inspected = host::inspect_container(*context_.wslc, appliance::slot_name(slot));
    if (!inspected || !*inspected) return {};
    auto address = host::loopback_readiness_address(**inspected, 8080);
    if (!address || !*address) return {};
    return "http://" + (*address)->to_string() + std::string(path);
  }
  // Lets the app's held requests answer now.
  void release_held_requests(Slot slot) const {
    EXPECT_EQ(harness::run_program({"curl", "-sS", "--max-time", "5", app_url(slot, "/release")}).exit_code,
              0);
  }
  // The app's own count of requests for `path`.
  [[nodiscard]] long requests_to(Slot slot, std::string_view path) const {
    const std::string url = app_url(slot, "/metrics");
    if (url.empty()) return -1;
    auto metrics = harness::run_program({"curl", "-sS", "--max-time", "5", url});
    const std::string key = "tolvane_sim_requests_total{path=\"" + std::string(path) + "\"} ";
    const std::size_t at = metrics.out.find(key);
    return at == std::string::npos ? 0 : std::stol(metrics.out.substr(at + key.size()));
  }

  platform::FakeClock clock_{1'800'000'000'000};
  std::array<std::uint16_t, 2> slot_ports_ = free_slot_ports();
  IngressPorts ports_;
  std::filesystem::path proxy_dir_ = root_.path() / "proxy";
};

// A routed host whose proxy service runs from the start of each test.
class ServedHost : public RoutedHost {
 protected:
  void SetUp() override {
    RoutedHost::SetUp();
    if (HasFatalFailure()) return;
    service_ = std::make_unique<ProxyService>(proxy_dir_);
    ASSERT_TRUE(service_->serving());
  }
  void TearDown() override {
    service_.reset();
    RoutedHost::TearDown();
  }

  std::unique_ptr<ProxyService> service_;
};

}  // namespace tolvane::agent::testing
