// The Snapshot of a real appliance, asked through the agent's pipe: `tolvane-agent serve` carries the
// control plane's releases out against the wslc stand-in and the real proxy service, and the document is
// compared as compact JSON with what changes from run to run (times, ids, ports, counters) masked. The
// read-only cases share one deployed appliance; the cases that change it deploy their own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/json/json.hpp>

#include "appliance_fixture.hpp"

namespace tolvane::e2e::snapshot_deployed {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kCalls = TOLVANE_SOURCE_DIR "/local-api/tests/clients/grpc_calls.py";

// Members whose values are times or ids wherever they appear.
const std::set<std::string, std::less<>> kMaskedKeys = {
    "time_ms",  "sampled_ms", "phase_started_unix_ms", "operation_id",
    "identity", "address",    "tolvane.incarnation"};

void mask_keys(json::Value& value) {
  if (json::Object* object = value.as_object()) {
    for (auto& [key, member] : *object) {
      if (kMaskedKeys.contains(key) && !member.is_null())
        member = json::Value("<" + key + ">");
      else
        mask_keys(member);
    }
  } else if (json::Array* array = value.as_array()) {
    for (json::Value& element : *array)
      mask_keys(element);
  }
}

// Each member of an object stands as "*": which members there are, not what they hold.
void members_only(json::Value& value) {
  if (json::Object* object = value.as_object())
    for (auto& [key, member] : *object)
      member = json::Value("*");
}

void mask(json::Value& parent, std::string_view key, std::string_view as) {
  if (json::Value* member = parent.find(key)) *member = json::Value(as);
}

// An appliance whose agent runs as `tolvane-agent serve CONFIG PIPE`: the agent and its local API.
struct SnapshotAppliance : ApplianceTest {
  fs::path socket = root.path() / "pipe" / "tv-snapshot";
  std::unique_ptr<harness::BackgroundProgram> served;

  void TearDown() override {
    if (served) {
      served->signal(SIGINT);
      (void)served->wait();
      served.reset();
    }
    ApplianceTest::TearDown();
  }
  std::string logs() override {
    std::string text = ApplianceTest::logs();
    if (fs::exists(root.path() / "serve.err"))
      text += "--- serve ---\n" + harness::read_file(root.path() / "serve.err");
    return text;
  }

  // Starts the agent and waits for its pipe and its first session with the control plane.
  void serve() {
    served = std::make_unique<harness::BackgroundProgram>(
        std::vector<std::string>{TOLVANE_AGENT_BIN, "serve", config.string(), R"(\\.\pipe\tv-snapshot)"},
        root.path() / "serve", options.env);
    ASSERT_TRUE(harness::wait_until([&] { return fs::exists(socket); }, seconds(30))) << logs();
    ASSERT_TRUE(harness::wait_until([&] { return calls("Resync") > 0; }, seconds(120))) << logs();
  }

  // One Snapshot over the pipe: its document, or null and why.
  json::Value try_snapshot(std::string& why) {
    auto call = harness::run_program(
        {"/usr/bin/python3", kCalls, "--json", socket.string(), "/tolvane.local.v1.Control/Snapshot"},
        options);
    if (call.exit_code != 0) {
      why = "Snapshot: " + call.err;
      return nullptr;
    }
    auto document = json::parse(call.out.substr(0, call.out.find_last_not_of('\n') + 1));
    if (!document || !document->as_object()) {
      why = "Snapshot answered no JSON object: " + call.out.substr(0, 200);
      return nullptr;
    }
    return std::move(*document);
  }
  json::Value snapshot() {
    std::string why;
    json::Value document = try_snapshot(why);
    if (document.is_null()) ADD_FAILURE() << why;
    return document;
  }

  // Asks until `done` holds of a document (the unit view is up to 5 s old), and returns the last one.
  json::Value snapshot_until(const std::function<bool(const json::Value&)>& done,
                             seconds within = seconds(60)) {
    json::Value last;
    std::string why;
    if (!harness::wait_until(
            [&] {
              last = try_snapshot(why);
              return !last.is_null() && done(last);
            },
            within))
      ADD_FAILURE() << "the Snapshot never showed what was awaited; last:\n"
                    << (last.is_null() ? why : json::write_compact(last));
    return last;
  }

  // Once app-a serves the route.
  static bool app_a_serves(const json::Value& document) {
    const json::Value* units = document.find("units");
    const json::Value* a = units ? units->find("app-a") : nullptr;
    const json::Value* observed = a ? a->find("observed") : nullptr;
    const json::Value* serving = observed ? observed->find("serving") : nullptr;
    return serving && serving->as_bool() == true;
  }

  // The document as compact text with what changes from run to run masked: the times and ids, the
  // ports the test chose, the counters, the host's network view, the build's version, the connection
  // state, the proxy's status and the container descriptions (their members only), and of each unit its
  // samples and events (their own cases look at those).
  std::string masked(json::Value document) const {
    mask_keys(document);
    mask(document, "network", "<network>");
    mask(document, "version", "<version>");
    if (json::Value* setup = document.find("setup")) {
      mask(setup->operator[]("defaults"), "bootstrap_endpoint", "<bootstrap>");
      mask(setup->operator[]("defaults"), "endpoint", "<simulator>");
    }
    if (json::Value* zor = document.find("zor")) members_only(*zor);
    if (json::Value* proxy = document.find("proxy"); proxy && !proxy->find("state")) members_only(*proxy);
    if (json::Array* rows = document["containers"].as_array())
      for (json::Value& row : *rows)
        if (json::Value* described = row.find("config")) members_only(*described);
    if (json::Value* units = document.find("units"); units && units->as_object())
      for (auto& [name, unit] : *units->as_object())
        for (std::string_view key : {"current", "history", "events"})
          mask(unit, key, "<" + std::string(key) + ">");
    if (json::Value* routes = document.find("routes"); routes && routes->find("probe_url")) {
      mask(*routes, "probe_url", "<probe>");
      if (json::Array* ports = (*routes)["listeners"].as_array())
        for (json::Value& port : *ports)
          if (port.as_u64() == public_port) port = json::Value("<public>");
    }
    if (json::Array* rows = document.find("certificates") ? document["certificates"].as_array() : nullptr)
      for (json::Value& row : *rows) {
        mask(row, "file", "<stem>.crt");
        mask(row, "expires_unix_seconds", "<not-after>");
      }
    return json::write_compact(document);
  }

  // The release of these cases: the app, PostgreSQL, Valkey when asked, the HTTP route of shop.example
  // and `extra` commands.
  std::string release(bool valkey, std::string_view extra = {}) const {
    std::string commands = harness::base_release_commands("registry.test/shop/web:1");
    if (valkey)
      commands += R"(  commands { create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey"
                               version: "8" image: "valkey/valkey:8" } }
)";
    commands +=
        R"(  commands { add_domain { appliance_name: "shop-1" hostname: "shop.example" tls { mode: 3 } } }
  commands { add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                                http { path_prefix: "/" service_path: "shop/web" target_port: 8080
                                       listen_port: )" +
        std::to_string(public_port) + " tls_mode: 1 } } }\n" + std::string(extra);
    return harness::submit_release_text(commands);
  }

  // A domain with a manual certificate (the leaf and its key), as a release command.
  static std::string manual_domain(std::string_view host, const harness::Issued& issued) {
    auto text = [](const std::string& pem) {
      std::string out;
      for (char c : pem)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
      return "\"" + out + "\"";
    };
    return R"(  commands { add_domain { appliance_name: "shop-1" hostname: ")" + std::string(host) +
           R"(" tls { mode: 2 cert_pem: )" + text(issued.chain_pem) +
           " key_pem: " + text(issued.key.pkcs8_pem()) + " } } }\n";
  }
};

// One deployed appliance for the read-only cases: the release with Valkey and a manual certificate that
// expires shortly after its rollout.
struct SharedSnapshotAppliance : SnapshotAppliance {
  harness::TestCa ca;
  std::int64_t not_after = 0;
  bool deployed = false;

  void TestBody() override {}

  void deploy() {
    SetUp();
    if (HasFatalFailure()) return;
    serve();
    if (HasFatalFailure()) return;
    // The unit files are written by the agent's own refresher, before any client has asked.
    ASSERT_TRUE(
        harness::wait_until([&] { return fs::exists(state_dir / "unit-app-a-events.json"); }, seconds(30)))
        << logs();
    harness::LeafSpec spec;
    spec.dns_names = {"secure.example"};
    spec.not_before = harness::unix_now() - 3600;
    spec.not_after = harness::unix_now() + kCertificateLife.count();
    not_after = spec.not_after;
    const harness::Issued issued = ca.issue(spec);
    send_command("r1", release(true, manual_domain("secure.example", issued)));
    ASSERT_TRUE(reaches("r1", "completed"));
    // The certificate must have been valid through the whole rollout, or the release would have failed.
    deployed = true;
  }

  // Long enough for the rollout to check the certificate at every step under the sanitizers.
  static constexpr seconds kCertificateLife{40};
};

class SnapshotDeployed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    appliance_ = new SharedSnapshotAppliance();
    appliance_->deploy();
  }
  static void TearDownTestSuite() {
    appliance_->TearDown();
    delete appliance_;
    appliance_ = nullptr;
  }
  void SetUp() override {
    if (!appliance_->deployed) GTEST_FAIL() << "the shared appliance was not deployed";
  }
  SharedSnapshotAppliance& appliance() { return *appliance_; }

  static SharedSnapshotAppliance* appliance_;
};

SharedSnapshotAppliance* SnapshotDeployed::appliance_ = nullptr;

TEST_F(SnapshotDeployed, TheDocumentOfTheDeployedAppliance) {
  // The unit view of the completed release: app-a serves.
  json::Value document = appliance().snapshot_until(SnapshotAppliance::app_a_serves);
  EXPECT_EQ(appliance().masked(document), "");
}

TEST_F(SnapshotDeployed, UnitsOfTheRunningAppliance) {
  json::Value document = appliance().snapshot_until(SnapshotAppliance::app_a_serves);
  json::Value& units = document["units"];
  ASSERT_EQ(units.as_object()->size(), 4u) << json::write_compact(units);
  EXPECT_EQ(json::write_compact(units["app-a"]["observed"]),
            R"({"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":true,"restart_count":null,)"
            R"("role":"Active","running":true,"serving":true,"started_at":null})");
  EXPECT_EQ(units["app-b"]["observed"]["serving"].as_bool(), false);
  for (std::string_view name : {"postgres", "redis"}) {
    SCOPED_TRACE(name);
    json::Value& unit = units[name];
    EXPECT_EQ(*unit["observed"]["role"].as_string(), "Infrastructure");
    EXPECT_EQ(unit["observed"]["running"].as_bool(), true);
    // A running unit has its resource sample, and its history begins with the first observation.
    EXPECT_NE(unit["current"].find("memory_bytes"), nullptr) << json::write_compact(unit["current"]);
    EXPECT_FALSE(unit["history"].as_array()->empty());
    const json::Array& events = *unit["events"].as_array();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(*events.back().find("description")->as_string(), "First observation");
    EXPECT_EQ(unit["events_durable"].as_bool(), true);
  }
}

// The manual certificate expires after its rollout: the Snapshot keeps answering, and its row shows the
// not-after that has passed.
TEST_F(SnapshotDeployed, AManualCertificateThatExpiredSinceItsRollout) {
  const std::int64_t not_after = appliance().not_after;
  ASSERT_TRUE(harness::wait_until([&] { return harness::unix_now() > not_after; },
                                  SharedSnapshotAppliance::kCertificateLife + seconds(5)));
  json::Value document = appliance().snapshot();
  ASSERT_FALSE(document.is_null());
  const json::Array& rows = *document["certificates"].as_array();
  ASSERT_EQ(rows.size(), 1u) << json::write_compact(document["certificates"]);
  EXPECT_EQ(rows[0].find("expires_unix_seconds")->as_i64(), not_after);
  EXPECT_EQ(json::write_compact(document["routes"]["domains"]), R"(["secure.example","shop.example"])");
  // The refresher, which builds the same document every 5 s, has met no failure either.
  EXPECT_EQ(appliance().logs().find("local operation failed"), std::string::npos) << appliance().logs();
}

// The appliance before and after a release without Valkey, then a release that fails on an image the
// registry lacks, then the records the document copies.
struct SnapshotRollouts : SnapshotAppliance {};

TEST_F(SnapshotRollouts, WithoutValkeyThenAFailedReleaseThenTheRecords) {
  serve();
  EXPECT_EQ(masked(snapshot()), "");

  send_command("r1", release(false));
  ASSERT_TRUE(reaches("r1", "completed"));
  json::Value deployed = snapshot_until(app_a_serves);
  // No Valkey in the release: no redis row and no redis unit.
  EXPECT_EQ(masked(deployed), "");

  send_command("r2", image_release("registry.test/shop/web:missing"));
  ASSERT_TRUE(reaches("r2", "failed"));
  json::Value failed = snapshot();
  // The latest intent is the failed one; the routes and certificates stay those installed.
  EXPECT_EQ(masked(failed), "");

  struct RecordCase {
    std::string name;
    fs::path file;
    std::optional<std::string> text;
    std::string pointer_member;
    std::string expected;
  };
  const fs::path backups = state_dir / "backups" / "last-success.json";
  const fs::path ingress = state_dir / "ingress-ports.json";
  fs::create_directories(backups.parent_path());
  const std::vector<RecordCase> cases = {
      {"a backup record of [1,2]", backups, "[1,2]", "backups", "[1,2]"},
      {"a backup record that is not JSON", backups, "not json", "backups", R"({"state":"unknown"})"},
      {"no backup record", backups, std::nullopt, "backups", "{}"},
      {"no ingress ports record", ingress, std::nullopt, "routes", R"("listeners_complete":true)"},
      {"an ingress ports record that does not read", ingress, "[80,", "routes",
       R"("listeners_complete":false)"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(c.file);
    if (c.text) harness::write_file(c.file, *c.text);
    json::Value document = snapshot();
    ASSERT_FALSE(document.is_null());
    const std::string member = json::write_compact(document[c.pointer_member]);
    if (c.pointer_member == "backups")
      EXPECT_EQ(member, c.expected);
    else
      EXPECT_NE(member.find(c.expected), std::string::npos) << member;
  }
}

}  // namespace
}  // namespace tolvane::e2e::snapshot_deployed
