// The firewall command's text, and sync_firewall_rules against the PowerShell stand-in's rule table.
#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/firewall_rules.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/process.hpp>

#include "recording_runner.hpp"

namespace tolvane::host {
namespace {

namespace fs = std::filesystem;

// Spelled out here rather than taken from the header, so that a change to the command shows.
constexpr std::string_view kHead =
    "$ErrorActionPreference = 'Stop'; $open = (Get-ItemProperty -Path 'HKLM:\\SOFTWARE\\TolvaneAgent' -Name "
    "OpenFirewall -ErrorAction SilentlyContinue).OpenFirewall -eq '1'; function Sync([string]$Name, "
    "[hashtable]$Rule) { $existing = @(Get-NetFirewallRule -DisplayName $Name -ErrorAction "
    "SilentlyContinue); if ($existing.Count -gt 0) { $existing | Set-NetFirewallRule @Rule } elseif ($open) "
    "{ New-NetFirewallRule -DisplayName $Name -Direction Inbound -Action Allow @Rule | Out-Null } }; ";

// The lists go in as given, so callers pass them already quoted and separated by commas. The text
// ends in a semicolon and a space because the mDNS statement follows it.
std::string ingress(std::string_view ports, std::string_view profiles, std::string_view remote,
                    std::string_view local) {
  return "Sync 'Tolvane Agent ingress' @{ Protocol = 'TCP'; LocalPort = @(" + std::string(ports) +
         "); Profile = @(" + std::string(profiles) + "); RemoteAddress = @(" + std::string(remote) +
         "); LocalAddress = @(" + std::string(local) + ") }; ";
}
// Puts the quotes around the program itself, so a quote inside the path must already be doubled by
// the caller. It ends in exit 0 and therefore has to come last.
std::string mdns(std::string_view program, std::string_view profiles) {
  return "Sync 'Tolvane Agent mDNS' @{ Protocol = 'UDP'; LocalPort = 5353; Program = '" +
         std::string(program) + "'; Profile = @(" + std::string(profiles) +
         "); RemoteAddress = 'LocalSubnet' }; exit 0";
}

TEST(FirewallCommand, TextFromThePolicyPortsAndAddresses) {
  const FirewallPolicy standard = default_firewall_policy();
  // Both sets are sorted, so the command lists Domain before Public, and the addresses before
  // LocalSubnet because digits sort before letters.
  const FirewallPolicy restricted{{"Public", "Domain"}, {"LocalSubnet", "10.0.0.0/8", "192.168.1.7"}};
  const std::string exe = "C:\\Program Files\\Tolvane\\tolvane-agent.exe";
  struct Case {
    const char* name;
    std::set<std::uint16_t> ports;
    FirewallPolicy policy;
    // A vector, unlike the sets for ports and policy: the addresses appear in the command in the
    // order given.
    std::vector<std::string> bind;
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {"ports in ascending order, no bind address",
       {443, 80},
       standard,
       {},
       exe,
       std::string(kHead) + ingress("80,443", "'Domain','Private'", "'Any'", "'Any'") +
           mdns(exe, "'Domain','Private'")},
      {"no ports: the mDNS statement alone",
       {},
       standard,
       {"192.168.1.10"},
       exe,
       std::string(kHead) + mdns(exe, "'Domain','Private'")},
      {"an unspecified IPv4 bind address among others",
       {443},
       standard,
       {"192.168.1.10", "0.0.0.0"},
       exe,
       std::string(kHead) + ingress("443", "'Domain','Private'", "'Any'", "'Any'") +
           mdns(exe, "'Domain','Private'")},
      {"an unspecified IPv6 bind address",
       {443},
       standard,
       {"::"},
       exe,
       std::string(kHead) + ingress("443", "'Domain','Private'", "'Any'", "'Any'") +
           mdns(exe, "'Domain','Private'")},
      {"concrete bind addresses, in the given order",
       {8443, 443},
       restricted,
       {"192.168.1.10", "10.0.0.5", "fe80::1"},
       exe,
       std::string(kHead) +
           ingress("443,8443", "'Domain','Public'", "'10.0.0.0/8','192.168.1.7','LocalSubnet'",
                   "'192.168.1.10','10.0.0.5','fe80::1'") +
           mdns(exe, "'Domain','Public'")},
      {"a quote in the executable path",
       {80},
       standard,
       {},
       "C:\\Users\\O'Brien\\tolvane-agent.exe",
       std::string(kHead) + ingress("80", "'Domain','Private'", "'Any'", "'Any'") +
           mdns("C:\\Users\\O''Brien\\tolvane-agent.exe", "'Domain','Private'")},
      {"no executable path", {}, standard, {}, "", std::string(kHead) + mdns("", "'Domain','Private'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firewall_command_text(c.ports, c.policy, c.bind, c.program), c.expected);
  }
  // Each quote inside is doubled and one is put at either end: the two trailing quotes become
  // four, and the closing one makes five.
  EXPECT_EQ(powershell_quoted("it's ''"), "'it''s '''''");
}

struct FirewallSync : ::testing::Test {
  harness::TempDir root;
  // Read while the fixture is constructed, before SetUp changes the variable.
  std::string saved_path = std::getenv("PATH");
  void SetUp() override {
    ::setenv("PATH", (std::string(TOLVANE_BINARY_DIR) + "/sim/bin:" + saved_path).c_str(), 1);
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("TOLVANE_HOST_ROOT");
  }
  // Stores the registry value that the command compares with '1' before it creates a rule. Tests
  // that never call this run without the value.
  void opt_in(std::string_view value) {
    harness::write_stand_in_file(root.path(), "registry/HKLM/SOFTWARE/TolvaneAgent/OpenFirewall", value);
  }
  json::Array rules() {
    // No file means that no rule has been created yet, which is a normal state and not a failure.
    if (!fs::exists(root.path() / "firewall/rules.json")) return {};
    auto parsed = json::parse(harness::read_file(root.path() / "firewall/rules.json"));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return an array. A broken file is recorded as a failure and then read as an empty table.
    EXPECT_TRUE(parsed && parsed->as_array());
    return parsed && parsed->as_array() ? *parsed->as_array() : json::Array{};
  }
  // Runs the sync and returns what it logged.
  std::string sync(const CommandRunner& runner, const std::set<std::uint16_t>& ports,
                   const FirewallPolicy& policy = default_firewall_policy(),
                   const std::vector<std::string>& bind = {}) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call alone, so an empty result means that the sync
    // logged nothing.
    sync_firewall_rules(runner, ports, policy, bind);
    return ::testing::internal::GetCapturedStderr();
  }
  // Compared with an empty string to show that PowerShell was not started at all.
  std::string stand_in_calls() { return harness::read_stand_in_file(root.path(), "powershell/calls.jsonl"); }
};

const json::Value* member(const json::Value& rule, std::string_view key) {
  return rule.find(key);
}

json::Value ports_value(std::initializer_list<std::uint64_t> ports) {
  json::Array out;
  for (auto p : ports)
    out.emplace_back(p);
  // The array converts to a json::Value here, so it can be compared directly with a member of a
  // rule.
  return out;
}

TEST_F(FirewallSync, WithoutTheOptInNothingIsCreated) {
  testing::RecordingRunner runner;
  EXPECT_EQ(sync(runner, {80, 443}), "");
  EXPECT_TRUE(rules().empty());
  // The value now exists but is not 1, which must count the same as no value.
  opt_in("0");
  EXPECT_EQ(sync(runner, {80, 443}), "");
  EXPECT_TRUE(rules().empty());

  // One call of the command the rules need, with the 60 s deadline and no input.
  const auto calls = runner.calls();
  // Both syncs ran the command although nothing was opted in. The script makes that decision
  // itself, because existing rules are updated either way.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "powershell");
  ASSERT_EQ(calls[0].args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  // The whole script travels as one argument. It is compared with the text built for the same
  // ports and policy and for the path of the running program.
  EXPECT_EQ(calls[0].args[3], firewall_command_text({80, 443}, default_firewall_policy(), {},
                                                    platform::current_executable()->string()));
  EXPECT_EQ(calls[0].deadline, std::chrono::seconds(60));
  EXPECT_FALSE(calls[0].had_input);
}

TEST_F(FirewallSync, WithTheOptInBothRulesAreCreatedThenUpdated) {
  // The line end after the digit must not spoil the opt-in.
  opt_in("1\r\n");
  SystemCommandRunner runner;
  EXPECT_EQ(sync(runner, {443, 80}, default_firewall_policy(), {"192.168.1.10"}), "");
  auto made = rules();
  // The ingress statement runs first, so its rule is at index 0 and the mDNS rule at index 1.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(*member(made[0], "DisplayName")->as_string(), "Tolvane Agent ingress");
  EXPECT_EQ(*member(made[0], "Protocol")->as_string(), "TCP");
  EXPECT_EQ(*member(made[0], "LocalPort"), ports_value({80, 443}));
  EXPECT_EQ(*member(made[0], "LocalAddress"), json::Value(json::Array{"192.168.1.10"}));
  EXPECT_EQ(*member(made[0], "Direction")->as_string(), "Inbound");
  EXPECT_EQ(*member(made[1], "DisplayName")->as_string(), "Tolvane Agent mDNS");
  // A bare number and not a list, since the mDNS statement gives its port without @(). The ingress
  // rule holds a list even for a single port.
  EXPECT_EQ(*member(made[1], "LocalPort"), json::Value(5353));
  EXPECT_EQ(*member(made[1], "RemoteAddress")->as_string(), "LocalSubnet");
  // The rule admits the running executable, which is this test program here.
  EXPECT_EQ(*member(made[1], "Program")->as_string(), platform::current_executable()->string());

  // Other ports and policy: the same two rules, changed.
  const FirewallPolicy restricted{{"Public"}, {"LocalSubnet"}};
  EXPECT_EQ(sync(runner, {8443}, restricted), "");
  auto updated = rules();
  // Still two: a rule whose name already exists is changed in place, even while the opt-in would
  // allow new ones.
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(*member(updated[0], "LocalPort"), ports_value({8443}));
  EXPECT_EQ(*member(updated[0], "Profile"), json::Value(json::Array{"Public"}));
  EXPECT_EQ(*member(updated[0], "LocalAddress"), json::Value(json::Array{"Any"}));
  EXPECT_EQ(*member(updated[1], "Profile"), json::Value(json::Array{"Public"}));

  // No ports: the ingress rule is left as it was.
  EXPECT_EQ(sync(runner, {}), "");
  auto kept = rules();
  ASSERT_EQ(kept.size(), 2u);
  // This sync had no ports and so no ingress statement, which leaves the 8443 of the previous sync
  // in place.
  EXPECT_EQ(*member(kept[0], "LocalPort"), ports_value({8443}));
}

TEST_F(FirewallSync, EveryRuleOfTheNameIsUpdatedWithoutTheOptIn) {
  // Two ingress rules made by hand; no mDNS rule.
  harness::write_stand_in_file(root.path(), "firewall/rules.json",
                               R"([{"DisplayName":"Tolvane Agent ingress","LocalPort":[1]},)"
                               R"({"DisplayName":"Other","LocalPort":[2]},)"
                               R"({"DisplayName":"Tolvane Agent ingress","LocalPort":[3]}])");
  // opt_in() is not called in this test, so the command may change rules but not create any.
  EXPECT_EQ(sync(SystemCommandRunner(), {443}), "");
  auto after = rules();
  // The count stays at three because the missing mDNS rule is not added.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(*member(after[0], "LocalPort"), ports_value({443}));
  // The rule between the two has another display name and keeps its port.
  EXPECT_EQ(*member(after[1], "LocalPort"), ports_value({2}));
  EXPECT_EQ(*member(after[2], "LocalPort"), ports_value({443}));
}

TEST_F(FirewallSync, FailuresAreLoggedAndNeverReturned) {
  // An invalid policy runs nothing at all.
  const FirewallPolicy invalid{{"domain"}, {"Any"}};
  // The lower-case profile fails validation, which happens before a command is started.
  EXPECT_EQ(sync(SystemCommandRunner(), {443}, invalid),
            "invalid Windows firewall policy; no rules changed\n");
  EXPECT_EQ(stand_in_calls(), "");

  // One message serves all three failures below: a non-zero exit, a passed deadline and a program
  // that cannot be found.
  const std::string failed = "could not reconcile the Tolvane Agent firewall rules\n";
  harness::write_stand_in_file(root.path(), "powershell/firewall.control", "exit 1");
  EXPECT_EQ(sync(SystemCommandRunner(), {443}), failed);

  // Past the deadline (held to a few milliseconds here).
  harness::write_stand_in_file(root.path(), "powershell/firewall.control", "hang");
  testing::RecordingRunner short_deadline(std::chrono::milliseconds(200));
  EXPECT_EQ(sync(short_deadline, {443}), failed);

  // PowerShell missing altogether.
  fs::remove(root.path() / "powershell/firewall.control");
  ::setenv("PATH", (root.path() / "nothing").c_str(), 1);
  // PATH now names a directory that was never created, so the lookup of powershell fails. TearDown
  // puts the saved value back.
  EXPECT_EQ(sync(SystemCommandRunner(), {443}), failed);
}

// The stand-in reads the agent's command by its grammar; any other text changes nothing.
TEST_F(FirewallSync, TheStandInRefusesOtherText) {
  // With the opt-in set, an accepted text would create rules, so the empty table further down
  // shows that the refused ones did nothing.
  opt_in("1");
  const std::string good = firewall_command_text({443}, default_firewall_policy(), {}, "/agent");
  // Each text departs from the grammar in one place. The first loses only its last character, the
  // 0 of exit 0.
  const std::string refused[] = {
      good.substr(0, good.size() - 1),                                    // "exit" without its code
      good + "; Remove-NetFirewallRule -DisplayName 'x'",                 // a statement after the end
      std::string(kHead) + "Sync 'Other' @{ Protocol = 'TCP' }; exit 0",  // another rule
      std::string(kHead) + ingress("443", "'Domain'", "'Any'", "'Any'") + "exit 0",  // no mDNS statement
  };
  for (const std::string& text : refused) {
    // Started directly, because sync() builds its own text and could not send these.
    auto ran = harness::run_program({"powershell", "-NoProfile", "-NonInteractive", "-Command", text});
    EXPECT_EQ(ran.exit_code, 1) << text;
  }
  EXPECT_TRUE(rules().empty());
  // The unchanged text succeeds in the same setup, so the refusals above came from the wording and
  // not from the environment.
  EXPECT_EQ(harness::run_program({"powershell", "-NoProfile", "-NonInteractive", "-Command", good}).exit_code,
            0);
  EXPECT_EQ(rules().size(), 2u);
}

}  // namespace
}  // namespace tolvane::host
