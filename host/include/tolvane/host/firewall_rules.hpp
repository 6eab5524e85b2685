#pragma once
// The agent's two inbound Windows Firewall rules, "Tolvane Agent ingress" (the ingress ports, TCP) and
// "Tolvane Agent mDNS" (UDP 5353 for the agent's own executable), brought in line with the policy, the
// ingress ports and the bind addresses by one PowerShell command. Existing rules are updated; missing ones
// are created only when the host's administrator opted in (the registry value OpenFirewall).

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/host/command.hpp>
#include <tolvane/host/firewall_policy.hpp>

namespace tolvane::host {

inline constexpr std::string_view kIngressRuleName = "Tolvane Agent ingress";
inline constexpr std::string_view kMdnsRuleName = "Tolvane Agent mDNS";
inline constexpr std::chrono::seconds kFirewallDeadline{60};

// The first two statements of every firewall command: stop at the first failing command, then read the
// opt-in into $open (a missing key or value reads as false).
inline constexpr std::string_view kFirewallPrologue =
    "$ErrorActionPreference = 'Stop'; "
    "$open = (Get-ItemProperty -Path 'HKLM:\\SOFTWARE\\TolvaneAgent' -Name OpenFirewall "
    "-ErrorAction SilentlyContinue).OpenFirewall -eq '1'; ";

// The command's `Sync` function: every rule of the display name gets the settings of $Rule; when there is
// none, one is created, and only with the opt-in. Rules are never removed or disabled.
inline constexpr std::string_view kFirewallSyncFunction =
    "function Sync([string]$Name, [hashtable]$Rule) { "
    "$existing = @(Get-NetFirewallRule -DisplayName $Name -ErrorAction SilentlyContinue); "
    "if ($existing.Count -gt 0) { $existing | Set-NetFirewallRule @Rule } "
    "elseif ($open) { New-NetFirewallRule -DisplayName $Name -Direction Inbound -Action Allow @Rule | "
    "Out-Null } }; ";

// `text` as a PowerShell single-quoted string: each ' inside doubled.
[[nodiscard]] std::string powershell_quoted(std::string_view text);

// The whole command text for the rules. `bind_addresses` are IP addresses in their text form;
// `program` is the agent's executable path, empty when it is not known. The ingress statement is left out
// when `ports` is empty.
[[nodiscard]] std::string firewall_command_text(const std::set<std::uint16_t>& ports,
                                                const FirewallPolicy& policy,
                                                const std::vector<std::string>& bind_addresses,
                                                std::string_view program);

// Brings both rules in line. Blocks for up to 60 s. Nothing is returned: an invalid policy is logged and
// runs nothing; a PowerShell that cannot start, passes its deadline or fails is logged, and the rules stay
// as it left them. The command's output is never read.
void sync_firewall_rules(const CommandRunner& runner, const std::set<std::uint16_t>& ports,
                         const FirewallPolicy& policy, const std::vector<std::string>& bind_addresses);
// The same with the system's runner.
void sync_firewall_rules(const std::set<std::uint16_t>& ports, const FirewallPolicy& policy,
                         const std::vector<std::string>& bind_addresses);

}  // namespace tolvane::host
