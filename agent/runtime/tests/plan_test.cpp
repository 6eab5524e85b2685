// The pulling step of a release against the wslc simulator: its ten steps in order, and the secrets that
// must not leave the secret files.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/platform/log.hpp>

#include "runtime_fixture.hpp"

namespace tolvane::agent {
namespace {

using testing::digest_of;
namespace fs = std::filesystem;

const std::string kApp = "registry.test/acme/app@sha256:" + digest_of('a');
const std::string kPostgres = "docker.io/library/postgres@sha256:" + digest_of('b');
const std::string kValkey = "docker.io/valkey/valkey@sha256:" + digest_of('d');

class PlanRelease : public testing::SimulatedHost {
 protected:
  void SetUp() override {
    SimulatedHost::SetUp();
    log_path_ = root_.path() / "agent.log";
    platform::set_log_file(log_path_);
  }

  // Every file under `dir` that holds `needle`.
  static std::vector<fs::path> files_holding(const fs::path& dir, const std::string& needle) {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      if (harness::read_file(entry.path()).find(needle) != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }

  fs::path log_path_;
};

TEST_F(PlanRelease, PinsEveryImageAndRecordsTheRoutePorts) {
  auto resolved = plan_release_rollout(context_, testing::release_intent());
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(*resolved, (ResolvedImages{{"app", kApp}, {"postgres", kPostgres}, {"valkey", kValkey}}));
  EXPECT_EQ(harness::read_file(state_dir_ / "ingress-ports.json"), "[80,8081]");
  EXPECT_EQ(context_.settings.allowed_ingress_ports, (PortSet{80, 8081}));
  // The ports are recorded before the first image is looked at; the app's registry is logged in to for its
  // pull only, the others are pulled without.
  EXPECT_EQ(verbs(), (std::vector<std::string>{"login", "pull", "logout", "image inspect", "pull",
                                               "image inspect", "pull", "image inspect"}));

  // The same release with the pinned references pulls and logs in to nothing.
  Intent pinned = testing::release_intent();
  pinned.app->image = kApp;
  pinned.databases["postgres"].image = kPostgres;
  pinned.databases["valkey"].image = kValkey;
  clear_calls();
  auto again = plan_release_rollout(context_, pinned);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *resolved);
  EXPECT_EQ(verbs(), (std::vector<std::string>{"image inspect", "image inspect", "image inspect"}));
}

TEST_F(PlanRelease, ANewPostgresDigestPullsAndThenNeedsMaintenance) {
  Intent installed = testing::release_intent();
  installed.databases["postgres"].image = kPostgres;
  installed.databases["valkey"].image = kValkey;
  ASSERT_TRUE(write_infrastructure(state_dir_, *desired_infrastructure(installed)));
  // The installed release itself passes.
  ASSERT_TRUE(plan_release_rollout(context_, testing::release_intent()));

  Intent next = testing::release_intent();
  next.databases["postgres"].image = "postgres:15.1";
  clear_calls();
  auto refused = plan_release_rollout(context_, next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported or invalid appliance command: database changes require maintenance operation");
  // Every image was pulled before the refusal (and stays in the local image store).
  std::size_t pulls = 0;
  for (const auto& verb : verbs())
    pulls += verb == "pull" ? 1 : 0;
  EXPECT_EQ(pulls, 3u);
  EXPECT_EQ(calls().back(), (testing::Argv{"image", "inspect", "docker.io/valkey/valkey:8"}));
}

TEST_F(PlanRelease, RefusalsBeforeTheImagesRunNoWslcCommand) {
  struct Case {
    std::string name;
    std::function<void(Intent&)> change;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"no app", [](Intent& i) { i.app.reset(); },
       "fixed appliance requires app and postgres, optionally valkey"},
      {"no postgres", [](Intent& i) { i.databases.erase("postgres"); },
       "fixed appliance requires app and postgres, optionally valkey"},
      {"a route to an undeclared port",
       [](Intent& i) {
         i.app->ports = {9000};
         i.app->readiness_port = 9000;
       },
       "route target port not declared"},
      {"a Valkey setting", [](Intent& i) { i.databases["valkey"].config["maxmemory-policy"] = "noeviction"; },
       "unsupported Valkey configuration"},
      {"a PostgreSQL setting", [](Intent& i) { i.databases["postgres"].config["work_mem"] = "4MB"; },
       "unsupported PostgreSQL config key"},
      {"an upload without the aws program",
       [](Intent& i) { i.databases["postgres"].config["_backup_destination"] = "s3://bucket/nightly"; },
       "backup command execution failed"},
      {"a route on the probe port",
       [](Intent& i) { i.domains["shop.example"].http["c"] = testing::http_route("/probe", 9080); },
       "public route collides with private proxy listener"},
  };
  // A PATH with the simulators only: no aws program.
  ::setenv("PATH", TOLVANE_BINARY_DIR "/sim/bin", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Intent intent = testing::release_intent();
    c.change(intent);
    auto refused = plan_release_rollout(context_, intent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ApplianceError::Kind::Invalid);
    EXPECT_EQ(refused.error().message(), c.refusal);
    EXPECT_FALSE(fs::exists(calls_path()));
    EXPECT_FALSE(fs::exists(state_dir_ / "ingress-ports.json"));
    EXPECT_EQ(firewall_runs(), 0u);
  }
  ::setenv("PATH", host_->path().c_str(), 1);
}

// The firewall admits the release's ports before the first container command: with the registry's login
// (the first wslc call) failing, the rules already hold them.
TEST_F(PlanRelease, TheFirewallIsSyncedBeforeAnyPull) {
  opt_in_to_firewall_rules();
  context_.settings.ingress->bind_addresses = {*IpAddress::parse("192.168.1.10")};
  ASSERT_EQ(sim({"wslc-sim", "fault", "add", "--verb", "login", "--exit-code", "1", "--stderr",
                 "Error: registry unavailable"})
                .exit_code,
            0);
  ASSERT_FALSE(plan_release_rollout(context_, testing::release_intent()));
  EXPECT_EQ(verbs(), std::vector<std::string>{"login"});
  EXPECT_EQ(harness::read_file(state_dir_ / "ingress-ports.json"), "[80,8081]");
  EXPECT_EQ(firewall_runs(), 1u);
  const json::Value ingress = firewall_rule("Tolvane Agent ingress");
  EXPECT_EQ(*ingress.find("LocalPort"), json::Value(json::Array{80, 8081}));
  EXPECT_EQ(*ingress.find("LocalAddress"), json::Value(json::Array{"192.168.1.10"}));
  EXPECT_EQ(*ingress.find("Profile"), json::Value(json::Array{"Domain", "Private"}));
  EXPECT_EQ(*firewall_rule("Tolvane Agent mDNS").find("LocalPort"), json::Value(5353));

  // An invalid policy runs no PowerShell and does not hold the release up.
  context_.settings.windows_firewall = host::FirewallPolicy{{"Domain"}, {"Any", "LocalSubnet"}};
  clear_calls();
  ::testing::internal::CaptureStderr();
  auto planned = plan_release_rollout(context_, testing::release_intent());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_NE(logged.find("invalid Windows firewall policy; no rules changed"), std::string::npos) << logged;
  EXPECT_EQ(firewall_runs(), 1u);
}

TEST_F(PlanRelease, TheAppCredentialAndTheRegistryLookUp) {
  // The app's own credential is used for its pull, although the registry holds none.
  Intent own = testing::release_intent();
  own.registries.clear();
  own.app->registry = Credential{"registry.test", "robot", testing::kRegistryPassword};
  ASSERT_TRUE(plan_release_rollout(context_, own));
  EXPECT_EQ(calls().front(),
            (testing::Argv{"login", "--username", "robot", "--password-stdin", "registry.test"}));

  // The registry is looked up even then: an image reference it cannot read is refused, after the ports
  // were recorded and before any container command.
  clear_calls();
  fs::remove(state_dir_ / "ingress-ports.json");
  own.app->image = "registry.test/acme/app:1 ";
  auto refused = plan_release_rollout(context_, own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "host effect failed: invalid image reference");
  EXPECT_FALSE(fs::exists(calls_path()));
  EXPECT_EQ(harness::read_file(state_dir_ / "ingress-ports.json"), "[80,8081]");

  // Without any credential the registry refuses the pull; the ports stay recorded.
  Intent none = testing::release_intent();
  none.registries.clear();
  auto denied = plan_release_rollout(context_, none);
  ASSERT_FALSE(denied);
  EXPECT_EQ(
      denied.error().display(),
      "host effect failed: wslc pull failed: Error: unauthorized: authentication required for registry.test");
  EXPECT_EQ(harness::read_file(state_dir_ / "ingress-ports.json"), "[80,8081]");
}

TEST_F(PlanRelease, SecretsStayInTheSecretFiles) {
  Intent release = testing::release_intent();
  auto resolved = plan_release_rollout(context_, release);
  ASSERT_TRUE(resolved) << resolved.error().display();
  Intent pinned = release;
  pinned.app->image = resolved->at("app");
  for (auto& [name, database] : pinned.databases)
    database.image = resolved->at(name);
  for (auto slot : {appliance::Slot::A, appliance::Slot::B}) {
    auto spec = build_app_slot_unit(context_, pinned, slot);
    ASSERT_TRUE(spec) << spec.error().display();
    ASSERT_TRUE(host::create_and_store_definition(*context_.wslc, *spec));
  }
  ASSERT_TRUE(install_persistent_unit(context_, pinned, "postgres"));
  ASSERT_TRUE(install_persistent_unit(context_, pinned, "valkey"));
  // Refusals are logged by their callers with their text; none of them carries a value.
  platform::log_message(build_app_slot_unit(context_, release, appliance::Slot::A).error().display());

  std::vector<std::string> secrets = {testing::kRegistryPassword, testing::kPostgresPassword,
                                      "pg%2FPass%40word~1", testing::kEnvSecret, testing::kFileSecret};
  for (const auto& [name, value] : release.app->env)
    secrets.push_back(value);
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(files_holding(wslc_dir() / "definitions", secret), std::vector<fs::path>{});
    // The simulator's call log and state (its catalogue fixture holds the registry's login, as a registry
    // does).
    for (const char* file : {"calls.jsonl", "state.json"})
      EXPECT_EQ(harness::read_file(root_.path() / "wslc" / file).find(secret), std::string::npos) << file;
    if (fs::exists(log_path_)) {
      EXPECT_EQ(harness::read_file(log_path_).find(secret), std::string::npos);
    }
  }
  // Each value is in exactly one secret file.
  EXPECT_EQ(files_holding(wslc_dir() / "secrets", testing::kEnvSecret).size(), 1u);
  EXPECT_EQ(files_holding(wslc_dir() / "secrets", testing::kPostgresPassword).size(), 1u);
  EXPECT_EQ(files_holding(wslc_dir() / "secrets", testing::kFileSecret).size(), 1u);
}

}  // namespace
}  // namespace tolvane::agent
