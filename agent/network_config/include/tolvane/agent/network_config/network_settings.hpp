#pragma once
// The ingress network settings as the operator sees and edits them: whether the ingress listens, on which
// local addresses, and on which interfaces the agent announces itself over mDNS. An edit is checked against
// the host and the current file and saved; it takes effect at the agent's next start, and the view says
// when a restart is needed.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/interfaces.hpp>

namespace tolvane::agent {

// Why an edit was refused; the local API maps the code to its status code and shows the message.
struct SettingsStatus {
  enum class Code { InvalidArgument, FailedPrecondition, Internal };
  Code code = Code::Internal;
  std::string message;
  bool operator==(const SettingsStatus&) const = default;
};

using InterfaceLister =
    std::function<std::expected<std::vector<platform::InterfaceAddress>, platform::InterfaceError>()>;

// The largest edit body read.
inline constexpr std::size_t kMaxSettingsChangeBytes = 16384;

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string config_revision(std::string_view text);

// {bind_addresses, listen_enabled, mdns_interfaces} of the configuration's ingress, or null without one.
[[nodiscard]] json::Value network_settings_value(const Config& config);

// The running and saved settings, the host's interfaces, the file's revision and whether a restart is
// required. Never fails: problems are reported inside the object.
[[nodiscard]] json::Value network_settings_view(
    const Config& running, const InterfaceLister& interfaces = platform::host_interfaces);

// Checks the change in `body` and saves it into the running configuration's file; answers {restart_required,
// saved}. A refused edit leaves the file as it was. Blocking.
[[nodiscard]] std::expected<json::Value, SettingsStatus> apply_network_settings(
    const Config& running, std::string_view body,
    const InterfaceLister& interfaces = platform::host_interfaces);

}  // namespace tolvane::agent
