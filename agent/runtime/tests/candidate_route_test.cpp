// One observation of both slots: the candidate's readiness from the wslc simulator's test application and
// the slot the ingress serves from a real proxy worker (tolvane-proxy-harness) whose probe route leads to
// one slot and names it in x-tolvane-slot.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/platform/socket_address.hpp>

#include "runtime_fixture.hpp"

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;
using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;
using testing::digest_of;

// The proxy worker on a snapshot file, stopped (end of its input) when the object goes.
class ProxyWorker {
 public:
  explicit ProxyWorker(const std::filesystem::path& snapshot) {
    platform::SpawnOptions options;
    options.program = std::string(TOLVANE_BINARY_DIR) + "/sim/bin/tolvane-proxy-harness";
    options.args = {snapshot.string()};
    options.stdin_stream = platform::Stdio::pipe();
    options.stdout_stream = platform::Stdio::pipe();
    options.stderr_stream = platform::Stdio::inherit();
    auto child = platform::spawn(options);
    if (!child) return;
    child_ = std::move(*child);
    // It serves once it has written its first line.
    pollfd ready{child_->stdout_pipe().get(), POLLIN, 0};
    char byte = 0;
    while (::poll(&ready, 1, 30'000) == 1 && ::read(ready.fd, &byte, 1) == 1)
      if (byte == '\n') {
        serving_ = true;
        break;
      }
  }
  ~ProxyWorker() {
    if (!child_) return;
    child_->stdin_pipe().reset();
    auto ended = child_->wait_until(std::chrono::steady_clock::now() + 10s);
    if (!ended || !*ended) child_->kill_and_reap();
  }
  ProxyWorker(const ProxyWorker&) = delete;
  ProxyWorker& operator=(const ProxyWorker&) = delete;
  [[nodiscard]] bool serving() const { return serving_; }

 private:
  std::optional<platform::Child> child_;
  bool serving_ = false;
};

class CandidateRoute : public testing::SimulatedHost {
 protected:
  void SetUp() override {
    SimulatedHost::SetUp();
    context_.wslc = host::new_wslc_client(state_dir_, testing::free_slot_ports(), 30s);
    context_.probe = host::ProbeClient(3s);
    release_.app->image = "registry.test/acme/app@sha256:" + digest_of('a');
    release_.databases["postgres"].image = "docker.io/library/postgres@sha256:" + digest_of('b');
    release_.databases.erase("valkey");
    ASSERT_TRUE(host::pull_image(*context_.wslc, release_.app->image,
                                 host::Credential{"registry.test", "robot", testing::kRegistryPassword}));
    ASSERT_TRUE(host::pull_image(*context_.wslc, release_.databases["postgres"].image, std::nullopt));
  }

  static OperationJournal journal(Slot active, Slot candidate) {
    OperationJournal out;
    out.initial = true;
    out.rollout = appliance::Rollout{active, candidate, Phase::WaitingReady};
    out.phase_started_unix_ms = 1;
    return out;
  }

  // The app's own count of /readyz requests, read from its metrics (a request the count leaves out).
  long readyz_requests(const platform::SocketAddress& app) const {
    auto metrics =
        harness::run_program({"curl", "-sS", "--max-time", "5", "http://" + app.to_string() + "/metrics"});
    const std::string key = "tolvane_sim_requests_total{path=\"/readyz\"} ";
    const std::size_t at = metrics.out.find(key);
    return at == std::string::npos ? 0 : std::stol(metrics.out.substr(at + key.size()));
  }

  // A worker whose probe listener routes /readyz to `app` as slot `slot`.
  std::unique_ptr<ProxyWorker> proxy_to(const platform::SocketAddress& app, std::string_view slot,
                                        std::uint16_t probe_port) const {
    const std::string snapshot =
        R"({"generation":1,"listeners":[{"address":"127.0.0.1:)" + std::to_string(probe_port) +
        R"(","kind":"probe"}],"http":[],"tcp":[],"certificates":[],"probe":{"target":{"address":")" +
        app.to_string() + R"(","incarnation":")" + std::string(slot) + R"(-1"},"slot":")" +
        std::string(slot) + R"("},"tuning":{}})";
    harness::write_file(root_.path() / "snapshot.json", snapshot);
    return std::make_unique<ProxyWorker>(root_.path() / "snapshot.json");
  }

  Intent release_ = testing::release_intent();
};

TEST_F(CandidateRoute, CandidateFirstThenTheActiveSlot) {
  ASSERT_TRUE(start_candidate(context_, release_, journal(Slot::B, Slot::A)));
  auto url = slot_readiness_url(context_, Slot::A, 8080, "rel-1");
  ASSERT_TRUE(url && *url);
  auto app = platform::SocketAddress::parse(
      std::string_view(**url).substr(7, url->value().size() - 7 - std::string_view("/readyz").size()));
  ASSERT_TRUE(app);
  const auto probe_port = static_cast<std::uint16_t>(harness::free_port());
  auto worker = proxy_to(*app, "app-a", probe_port);
  ASSERT_TRUE(worker->serving());
  context_.settings.route_probe_url = "http://127.0.0.1:" + std::to_string(probe_port) + "/readyz";

  struct Row {
    const char* name;
    Slot active;
    Slot candidate;
    std::string probe_url;
    bool active_running;
    bool candidate_addressable;
    bool candidate_ready;
    std::optional<Slot> routed;
    long readyz_requests;  // what the observation asked of app-a
  };
  harness::RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/readyz";
  const Row rows[] = {
      // One readiness GET and one identity probe that confirms the candidate.
      {"candidate served", Slot::B, Slot::A, context_.settings.route_probe_url, false, true, true, Slot::A,
       2},
      // The candidate is asked first and denied; the active slot is confirmed by the second probe.
      {"active served", Slot::A, Slot::B, context_.settings.route_probe_url, true, false, false, Slot::A, 2},
      // An ingress that cannot be reached confirms nothing, and is no error.
      {"ingress down", Slot::B, Slot::A, refused, false, true, true, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    context_.settings.route_probe_url = row.probe_url;
    const long before = readyz_requests(*app);
    auto observed = verify_candidate_route(context_, release_, journal(row.active, row.candidate));
    ASSERT_TRUE(observed) << row.name << ": " << observed.error().display();
    EXPECT_EQ(observed->active_running, row.active_running) << row.name;
    EXPECT_EQ(observed->candidate_addressable, row.candidate_addressable) << row.name;
    EXPECT_EQ(observed->candidate_ready, row.candidate_ready) << row.name;
    EXPECT_EQ(observed->routed, row.routed) << row.name;
    EXPECT_EQ(readyz_requests(*app) - before, row.readyz_requests) << row.name;
  }

  // Another release in the candidate slot: not addressable, so not asked.
  Intent newer = release_;
  newer.revision = "rel-2";
  context_.settings.route_probe_url = refused;
  const long before = readyz_requests(*app);
  auto observed = verify_candidate_route(context_, newer, journal(Slot::B, Slot::A));
  ASSERT_TRUE(observed);
  EXPECT_FALSE(observed->candidate_addressable);
  EXPECT_FALSE(observed->candidate_ready);
  EXPECT_EQ(readyz_requests(*app), before);

  Intent no_app = release_;
  no_app.app.reset();
  auto refused_app = verify_candidate_route(context_, no_app, journal(Slot::B, Slot::A));
  ASSERT_FALSE(refused_app);
  EXPECT_EQ(refused_app.error().message(), "app missing");
}

}  // namespace
}  // namespace tolvane::agent
