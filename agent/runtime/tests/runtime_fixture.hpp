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

#include "release_fixture.hpp"

namespace tolvane::agent::testing {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Two free loopback ports for the published readiness ports of the slots.
inline std::array<std::uint16_t, 2> free_slot_ports() {
  return {static_cast<std::uint16_t>(harness::free_port()), static_cast<std::uint16_t>(harness::free_port())};
}

class SimulatedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(root_.path());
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

  [[nodiscard]] std::vector<Argv> calls() const { return harness::wslc_calls(root_.path()); }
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
  std::optional<harness::StandInHost> host_;
  fs::path state_dir_;
  RuntimeContext context_;
};

}  // namespace tolvane::agent::testing
