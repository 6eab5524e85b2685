// Setup through the agent's pipe under `serve`, against the control-plane simulator program: a fresh
// appliance enrolled and provisioned, a refused or dropped registration, a slow one that outlasts its call
// while a second Setup and a network change come, and provisioning that fails after the enrolment until
// the run task finishes it.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/endpoint_defaults.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/messages.hpp>

#include "control_plane_test.hpp"
#include "local_api_calls.hpp"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The revision a client of the network settings reads: SHA-256 of the file's bytes in hexadecimal.
std::string agent_config_revision(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

struct LocalApiSetup : ControlPlaneTest {
  fs::path socket = root.path() / "pipe" / "tv-setup";
  std::string pipe = R"(\\.\pipe\tv-setup)";
  fs::path state_dir = root.path() / "agent/state";
  fs::path marker = state_dir / "setup-in-progress";
  fs::path pending = root.path() / "agent/identity.pending.json";
  std::unique_ptr<harness::BackgroundProgram> served;

  void TearDown() override {
    if (served) {
      served->signal(SIGINT);
      EXPECT_EQ(served->wait(), 0) << harness::read_file(root.path() / "serve.err");
    }
  }

  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    // As the installed proxy service leaves it: the provisioning takes a configured directory as it is.
    make_private_directory(root.path() / "proxy");
  }
  static void make_private_directory(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }

  void serve() {
    served = std::make_unique<harness::BackgroundProgram>(
        std::vector<std::string>{TOLVANE_AGENT_BIN, "serve", config.string(), pipe}, root.path() / "serve",
        options.env);
    ASSERT_TRUE(harness::wait_until([&] { return harness::unix_socket_listening(socket); }, 30s));
  }

  local_api::SetupRequest request() const {
    local_api::SetupRequest r;
    r.token = "join-token-1";
    r.bootstrap_endpoint = endpoint;
    r.endpoint = endpoint;
    r.cluster_id = "cluster-1";
    r.appliance = "edge-1";
    r.ca_pem = harness::read_file(sim_dir / "ca.pem");
    r.dns_ip = " 10.0.0.2 ";
    return r;
  }

  std::vector<std::string> calls_of(std::string_view method, std::string_view message, int count = 1,
                                    std::optional<double> timeout = std::nullopt) {
    return local_calls(options, socket, method, message, count, timeout);
  }
  std::string setup(const local_api::SetupRequest& r, std::optional<double> timeout = std::nullopt) {
    auto lines = calls_of(local_api::kSetupPath, local_api::encode(r), 1, timeout);
    return lines.empty() ? "" : document_or_status(lines[0]);
  }
  std::string operate(std::string_view id, std::string_view action, std::string_view target) {
    auto lines =
        calls_of(local_api::kOperatePath, local_api::encode(local_api::OperationRequest{
                                              std::string(id), std::string(action), std::string(target)}));
    return lines.empty() ? "" : document_or_status(lines[0]);
  }
  json::Value snapshot() {
    auto lines = calls_of(local_api::kSnapshotPath, "");
    if (lines.empty() || !lines[0].starts_with("OK ")) return nullptr;
    return *json::parse(document_or_status(lines[0]));
  }
  std::string zor_state() {
    auto s = snapshot();
    const auto* state = s.is_null() ? nullptr : s["zor"]["state"].as_string();
    return state ? *state : "";
  }
  bool no_temporaries() const {
    if (!fs::exists(state_dir)) return true;
    for (const auto& entry : fs::directory_iterator(state_dir))
      if (entry.path().filename().string().starts_with(".tmp")) return false;
    return true;
  }
};

TEST_F(LocalApiSetup, AFreshApplianceIsEnrolledAndProvisioned) {
  serve();
  const std::string before = harness::read_file(config);
  EXPECT_EQ(setup(request()), R"({"state":"enrolled"})") << harness::read_file(root.path() / "serve.err");
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_temporaries());

  auto expected = agent::parse_config(before);
  ASSERT_TRUE(expected);
  expected->endpoint = endpoint;
  expected->tls_domain = "127.0.0.1";
  expected->cluster_id = "cluster-1";
  expected->appliance = "edge-1";
  EXPECT_EQ(harness::read_file(config), *agent::serialize_config(*expected));
  // The registration carried the normalised address.
  EXPECT_NE(harness::read_file(sim_dir / "received.jsonl").find("10.0.0.2"), std::string::npos);
  EXPECT_EQ(harness::read_file(sim_dir / "received.jsonl").find(" 10.0.0.2 "), std::string::npos);
  EXPECT_EQ(snapshot()["setup"]["state"], json::Value("enrolled"));
  // The run task takes over once the marker is gone.
  EXPECT_TRUE(harness::wait_until([&] { return zor_state() == "operational"; }, 60s))
      << zor_state() << "\n"
      << harness::read_file(root.path() / "serve.err");
  EXPECT_EQ(setup(request()),
            "FAILED_PRECONDITION appliance already enrolled; configuration cannot be replaced");
  // Enrolled, but nothing deployed yet: an operator action has nothing to act on.
  EXPECT_EQ(operate("restart-0001", "restart", "postgres"), "INVALID_ARGUMENT no installed appliance");
}

TEST_F(LocalApiSetup, EmptyEndpointsTakeTheDefaultsAndTheTestBuildsBootstrapDoesNotResolve) {
  serve();
  auto r = request();
  r.endpoint.clear();
  r.bootstrap_endpoint.clear();
  EXPECT_EQ(setup(r), "FAILED_PRECONDITION enrollment failed; inspect setup state before retrying token");
  auto saved = agent::parse_config(harness::read_file(config));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->endpoint, agent::kDefaultControlPlaneEndpoint);
  EXPECT_NE(harness::read_file(root.path() / "serve.err").find("enrollment failed: "), std::string::npos);
  EXPECT_EQ(calls("Register"), 0u);
}

TEST_F(LocalApiSetup, ARefusedOrDroppedRegistrationLeavesTheMarkerAndBlocksTheNextToken) {
  for (std::string_view mode : {"refuse", "drop"}) {
    SCOPED_TRACE(mode);
    // A fresh appliance for each: the drop ends the simulator's serving.
    fs::remove_all(state_dir);
    fs::remove(pending);
    script(R"({"register":{"mode":")" + std::string(mode) + R"(","message":"token spent"}})");
    if (!served) serve();
    EXPECT_EQ(setup(request()),
              "FAILED_PRECONDITION enrollment failed; inspect setup state before retrying token");
    EXPECT_EQ(harness::read_file(marker), "provision");
    EXPECT_TRUE(no_temporaries());
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(zor_state(), "setup-blocked");
    EXPECT_EQ(
        setup(request()),
        "FAILED_PRECONDITION pending enrollment must be resolved with Control before using another token");
  }
}

TEST_F(LocalApiSetup, ASlowRegistrationOutlastsItsCallAndHoldsTheLockUntilItEnds) {
  serve();
  // The registration is held until the test lets it go, however long the calls below take.
  const auto hold = root.path() / "register.hold";
  harness::write_file(hold, "");
  script(R"({"register":{"mode":"accept","hold_file":")" + hold.string() + R"("}})");
  const std::string read_before = harness::read_file(config);
  auto slow = std::make_unique<harness::BackgroundProgram>(
      std::vector<std::string>{"/usr/bin/python3", kLocalCallsClient, socket.string(),
                               std::string(local_api::kSetupPath), "1", to_hex(local_api::encode(request())),
                               "1.0"},
      root.path() / "slow", options.env);
  ASSERT_TRUE(harness::wait_until([&] { return calls("Register") == 1; }, 10s));
  // A second Setup is refused at once.
  EXPECT_EQ(setup(request()), "FAILED_PRECONDITION setup already running");
  EXPECT_EQ(slow->wait(), 0);
  const std::string slow_line = harness::read_file(root.path() / "slow.out");
  EXPECT_TRUE(slow_line.starts_with("DEADLINE_EXCEEDED") || slow_line.starts_with("CANCELLED")) << slow_line;

  // A network change sent with the revision read before waits for the Setup and is then judged on the
  // file the Setup wrote.
  const std::string change = R"({"revision":")" + agent_config_revision(read_before) +
                             R"(","listen_enabled":false,"bind_addresses":[],"mdns_interfaces":["*"]})";
  auto judging = std::async(std::launch::async, [&] { return operate("", "network-config", change); });
  // Still held: an answer now would have been judged on the file as it was before the Setup.
  EXPECT_EQ(judging.wait_for(300ms), std::future_status::timeout);
  fs::remove(hold);
  const std::string judged = judging.get();
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_temporaries());
  EXPECT_EQ(judged, "FAILED_PRECONDITION configuration changed; refresh and review your changes");
  auto saved = agent::parse_config(harness::read_file(config));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->ingress->listen_enabled);
  EXPECT_EQ(saved->appliance, "edge-1");
}

TEST_F(LocalApiSetup, ProvisioningThatFailsAfterTheEnrolmentIsFinishedByTheRunTask) {
  auto v = *json::parse(harness::read_file(config));
  v["proxy_state_dir"] = (root.path() / "missing" / "proxy").string();
  harness::write_file(config, json::write_json_value(v));
  serve();
  EXPECT_EQ(setup(request()), "INTERNAL local operation failed; inspect agent diagnostics");
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_EQ(harness::read_file(marker), "provision");
  EXPECT_TRUE(no_temporaries());
  EXPECT_TRUE(harness::wait_until(
      [&] {
        auto s = snapshot();
        return !s.is_null() && s["zor"]["state"] == json::Value("setup-blocked") &&
               json::write_compact(s["zor"]).find("local provisioning incomplete") != std::string::npos;
      },
      30s));
  make_private_directory(root.path() / "missing" / "proxy");
  EXPECT_TRUE(harness::wait_until([&] { return !fs::exists(marker); }, 30s));
}

}  // namespace
}  // namespace tolvane::e2e
