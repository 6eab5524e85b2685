#include <algorithm>

#include <tolvane/host/firewall_rules.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::host {
namespace {

template <class Range>
std::string quoted_list(const Range& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += powershell_quoted(item);
  }
  return out;
}

// An address in its standard text form, or the text as given when it reads as no address.
struct LocalAddress {
  std::string text;
  bool unspecified = false;
};
LocalAddress local_address(const std::string& text) {
  if (const auto v4 = platform::parse_ipv4(text)) {
    const bool zero = std::all_of(v4->begin(), v4->end(), [](std::uint8_t b) { return b == 0; });
    return {text, zero};
  }
  if (const auto v6 = platform::parse_ipv6(text)) {
    const bool zero = std::all_of(v6->begin(), v6->end(), [](std::uint8_t b) { return b == 0; });
    return {platform::format_ipv6(*v6), zero};
  }
  return {text, false};
}

// The rule's local addresses: the bind addresses, or 'Any' when the listeners bind every address (no bind
// address at all, or an unspecified one among them).
std::string local_list(const std::vector<std::string>& bind_addresses) {
  std::vector<std::string> texts;
  for (const std::string& address : bind_addresses) {
    LocalAddress local = local_address(address);
    if (local.unspecified) return powershell_quoted("Any");
    texts.push_back(std::move(local.text));
  }
  if (texts.empty()) return powershell_quoted("Any");
  return quoted_list(texts);
}

std::string port_list(const std::set<std::uint16_t>& ports) {
  std::string out;
  for (std::uint16_t port : ports) {
    if (!out.empty()) out += ',';
    out += std::to_string(port);
  }
  return out;
}

}  // namespace

std::string powershell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string firewall_command_text(const std::set<std::uint16_t>& ports, const FirewallPolicy& policy,
                                  const std::vector<std::string>& bind_addresses, std::string_view program) {
  const std::string profiles = quoted_list(policy.profiles);
  std::string text(kFirewallPrologue);
  text += kFirewallSyncFunction;
  if (!ports.empty()) {
    text += "Sync " + powershell_quoted(kIngressRuleName) + " @{ Protocol = 'TCP'; LocalPort = @(" +
            port_list(ports) + "); Profile = @(" + profiles + "); RemoteAddress = @(" +
            quoted_list(policy.remote_addresses) + "); LocalAddress = @(" + local_list(bind_addresses) +
            ") }; ";
  }
  // The mDNS rule takes the policy's profiles but always admits the local subnet alone: multicast DNS
  // never comes from beyond it.
  text += "Sync " + powershell_quoted(kMdnsRuleName) +
          " @{ Protocol = 'UDP'; LocalPort = 5353; Program = " + powershell_quoted(program) +
          "; Profile = @(" + profiles + "); RemoteAddress = 'LocalSubnet' }; exit 0";
  return text;
}

void sync_firewall_rules(const CommandRunner& runner, const std::set<std::uint16_t>& ports,
                         const FirewallPolicy& policy, const std::vector<std::string>& bind_addresses) {
  if (validate_firewall_policy(policy)) {
    platform::log_message("invalid Windows firewall policy; no rules changed");
    return;
  }
  const auto executable = platform::current_executable();
  const std::string command =
      firewall_command_text(ports, policy, bind_addresses, executable ? executable->string() : std::string());
  auto ran = runner.run_command("powershell", {"-NoProfile", "-NonInteractive", "-Command", command},
                                kFirewallDeadline);
  // Only the outcome counts; PowerShell's own text may name hosts and rules and stays out of the log.
  if (!ran || !ran->success) platform::log_message("could not reconcile the Tolvane Agent firewall rules");
}

void sync_firewall_rules(const std::set<std::uint16_t>& ports, const FirewallPolicy& policy,
                         const std::vector<std::string>& bind_addresses) {
  sync_firewall_rules(SystemCommandRunner(), ports, policy, bind_addresses);
}

}  // namespace tolvane::host
