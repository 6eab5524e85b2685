#pragma once
// A simulated host for the runtime's tests: its own host root with the wslc simulator first on PATH, a
// catalogue of images, a runtime context on a state directory inside it, and the simulator's call log.

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/runtime/context.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent::testing {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

inline std::string digest_of(char c) {
  return std::string(64, c);
}

// Secrets of the fixtures; no file of the simulated host may hold them in the clear outside the secret
// files.
inline const std::string kRegistryPassword = "pw-Reg-Secret-1";
inline const std::string kPostgresPassword = "pg/Pass@word~1";
inline const std::string kEnvSecret = "tok-Env-Secret-2";
inline const std::string kFileSecret = "file-Content-Secret-3";

// Tags, repository digests written unqualified (the agent normalises them), a registry that needs a login.
inline std::string catalogue_json() {
  return R"({
  "registries": {"registry.test": {"username": "robot", "password": ")" +
         kRegistryPassword + R"("}},
  "images": {
    "registry.test/acme/app:1": {"kind": "app", "behaviour": "ready", "digest": "sha256:)" +
         digest_of('a') + R"(",
      "repo_digests": ["registry.test/acme/app@sha256:)" +
         digest_of('a') + R"("]},
    "docker.io/library/postgres:15": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.14",
      "digest": "sha256:)" +
         digest_of('b') + R"(", "repo_digests": ["postgres@sha256:)" + digest_of('b') + R"("]},
    "docker.io/library/postgres:15.1": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.15",
      "digest": "sha256:)" +
         digest_of('c') + R"(", "repo_digests": ["library/postgres@sha256:)" + digest_of('c') + R"("]},
    "docker.io/valkey/valkey:8": {"kind": "valkey", "digest": "sha256:)" +
         digest_of('d') + R"(",
      "repo_digests": ["valkey/valkey@sha256:)" +
         digest_of('d') + R"("]},
    "localhost:5000/acme/tool:2": {"kind": "app", "digest": "sha256:)" +
         digest_of('e') + R"(",
      "repo_digests": ["localhost:5000/acme/other@sha256:)" +
         digest_of('f') + R"(",
                       "localhost:5000/acme/tool@sha256:)" +
         digest_of('e') + R"("]},
    "docker.io/acme/nodigest:1": {"kind": "app", "repo_digests": ["ghcr.io/acme/nodigest@sha256:)" +
         digest_of('9') + R"("]}
  }
})";
}

// Two free loopback ports for the published readiness ports of the slots.
inline std::array<std::uint16_t, 2> free_slot_ports() {
  return {static_cast<std::uint16_t>(harness::free_port()), static_cast<std::uint16_t>(harness::free_port())};
}

class SimulatedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::string(TOLVANE_BINARY_DIR "/sim/bin:") + std::getenv("PATH");
    ::setenv("PATH", path_.c_str(), 1);
    ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1);
    harness::write_stand_in_file(root_.path(), "wslc/catalogue.json", catalogue_json());
    state_dir_ = root_.path() / "state";
    fs::create_directories(state_dir_);
    context_.settings.state_dir = state_dir_;
    context_.settings.ingress = StaticConfig{};
    context_.settings.memory_budget.app_bytes = 256 * kMib;
    context_.settings.memory_budget.postgres_bytes = 512 * kMib;
    context_.settings.memory_budget.valkey_bytes = 128 * kMib;
    context_.settings.memory_budget.proxy_bytes = 64 * kMib;
    context_.postgres_password = kPostgresPassword;
    for (std::size_t i = 0; i < context_.secret_naming_key.size(); ++i)
      context_.secret_naming_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    context_.wslc = host::new_wslc_client(state_dir_, {19182, 19183}, std::chrono::seconds(30));
  }

  void TearDown() override { (void)harness::run_program({"wslc-sim", "reboot"}); }

  [[nodiscard]] fs::path wslc_dir() const { return context_.wslc->wslc_dir(); }
  [[nodiscard]] fs::path calls_path() const { return root_.path() / "wslc" / "calls.jsonl"; }

  [[nodiscard]] std::vector<Argv> calls() const {
    std::vector<Argv> result;
    std::ifstream in(calls_path());
    std::string line;
    while (std::getline(in, line)) {
      auto value = json::parse(line);
      Argv argv;
      for (const auto& arg : *value->find("argv")->as_array())
        argv.push_back(*arg.as_string());
      result.push_back(argv);
    }
    return result;
  }
  void clear_calls() const { fs::remove(calls_path()); }
  // The verbs of the calls, two words for the verbs that have a subcommand ("image inspect").
  [[nodiscard]] std::vector<std::string> verbs() const {
    std::vector<std::string> result;
    for (const auto& argv : calls()) {
      if (argv.empty()) continue;
      std::string verb = argv[0];
      if ((verb == "image" || verb == "volume" || verb == "network") && argv.size() > 1)
        verb += " " + argv[1];
      result.push_back(verb);
    }
    return result;
  }

  static harness::ProgramResult sim(const Argv& argv) { return harness::run_program(argv); }

  // The host administrator's opt-in that lets the firewall rules be created, not only updated.
  void opt_in_to_firewall_rules() const {
    harness::write_stand_in_file(root_.path(), "registry/HKLM/SOFTWARE/TolvaneAgent/OpenFirewall", "1");
  }
  // The PowerShell stand-in's firewall rule table, in the order the rules were made.
  [[nodiscard]] json::Array firewall_rules() const {
    auto rules = json::parse(harness::read_stand_in_file(root_.path(), "firewall/rules.json"));
    return rules && rules->as_array() ? *rules->as_array() : json::Array{};
  }
  // The rule of that display name in the table; a test fails when there is none.
  [[nodiscard]] json::Value firewall_rule(std::string_view name) const {
    for (const json::Value& rule : firewall_rules())
      if (const json::Value* display = rule.find("DisplayName"); display && *display == json::Value(name))
        return rule;
    ADD_FAILURE() << "no firewall rule " << name;
    return json::Value();
  }
  // How often PowerShell was run with the firewall command.
  [[nodiscard]] std::size_t firewall_runs() const {
    const std::string log = harness::read_stand_in_file(root_.path(), "powershell/calls.jsonl");
    std::size_t runs = 0;
    for (std::size_t at = log.find(R"("script":"firewall")"); at != std::string::npos;
         at = log.find(R"("script":"firewall")", at + 1))
      ++runs;
    return runs;
  }

  harness::TempDir root_;
  std::string path_;
  fs::path state_dir_;
  RuntimeContext context_;
};

// An encoded HTTP route of the app "shop/web" on port 8080, plain (the domain's TLS is the legacy
// "disabled" mode), on its default listen port unless one is given.
inline Bytes http_route(std::string prefix, int listen = 0) {
  v1::DomainHttpRoute route;
  route.set_path_prefix(std::move(prefix));
  route.set_service_path("shop/web");
  route.set_target_port(8080);
  route.set_listen_port(listen);
  route.set_tls_mode(1);
  const std::string encoded = zor_proto::encode_domain_http_route(route);
  return Bytes(encoded.begin(), encoded.end());
}

inline Bytes disabled_tls() {
  v1::DomainTlsConfig tls;
  tls.set_mode(3);
  const std::string encoded = zor_proto::encode_domain_tls_config(tls);
  return Bytes(encoded.begin(), encoded.end());
}

// A release with an app (environment, a file, a registry that needs a login), PostgreSQL and Valkey, and
// routes on ports 80 and 8081.
inline Intent release_intent() {
  Intent intent = new_intent("shop-1");
  intent.revision = "rel-1";
  intent.app_name = "shop";
  intent.app = App{.name = "web",
                   .image = "registry.test/acme/app:1",
                   .env = {{"API_TOKEN", kEnvSecret}, {"GREETING", "hello"}},
                   .ports = {8080, 9000},
                   .volumes = {{"/var/lib/shop", "shopdata"}},
                   .files = {{"/etc/shop/key.pem",
                              InlineFile{Bytes(kFileSecret.begin(), kFileSecret.end()), 0400, 1000, 1001}}},
                   .registry = std::nullopt,
                   .readiness_port = 8080};
  intent.databases["postgres"] =
      Database{"postgres", "postgres:15", "15", {{"_backup_schedule", "0 3 * * *"}}};
  intent.databases["valkey"] = Database{"valkey", "valkey/valkey:8", "8", {}};
  intent.registries["registry.test"] = Credential{"registry.test", "robot", kRegistryPassword};
  intent.domains["shop.example"] =
      Domain{.tls = disabled_tls(), .http = {{"a", http_route("/")}, {"b", http_route("/admin", 8081)}}};
  return intent;
}

}  // namespace tolvane::agent::testing
