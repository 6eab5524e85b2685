#pragma once
// The text layer of the Linux backend, where every container is a podman quadlet unit that systemd runs:
// the `.container`, `.volume` and `.network` unit texts, the boot selection target, the quoting of values
// for unit lines, the reading of a unit back into comparable entries, and the fixed compatibility probe.
// Nothing here writes or starts anything except that `path_exists` looks at the file system.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/appliance/descriptor.hpp>
#include <tolvane/host/error.hpp>

namespace tolvane::host {

// The one network unit: its file name, its text and the reference container units make to it.
inline constexpr std::string_view kNetworkUnitFile = "tolvane.network";
inline constexpr std::string_view kNetworkUnitText = "[Network]\nNetworkName=tolvane\nDriver=bridge\n";
// The target systemd starts at boot; it lives in the systemd unit directory, not the quadlet one.
inline constexpr std::string_view kBootTargetFile = "tolvane-apps.target";

// Quoted for a systemd unit line: backslash first, then '"', '%', line feed, carriage return, tab; then
// enclosed in double quotes.
[[nodiscard]] std::string escape_unit_value(std::string_view text);
// One word of an `Exec` line: returned as it is when made of letters, digits and `-_=./:@,+`; otherwise
// '%' and then '$' doubled and the result written as a JSON string.
[[nodiscard]] std::string quote_exec_argument(std::string_view word);

// The `.container` text of `spec`. Errors: "invalid container name", "invalid container unit value" (a
// text written into a line as it is holds a control character, which would start a new directive),
// "swap limit overflow".
[[nodiscard]] std::expected<std::string, HostError> render_quadlet_container(
    const appliance::ContainerSpec& spec);
// "[Volume]\nVolumeName=tolvane-{name}\n", or "invalid volume".
[[nodiscard]] std::expected<std::string, HostError> render_volume_unit(std::string_view name);
// The text of `tolvane-apps.target` wanting each member's service, or "invalid boot unit".
[[nodiscard]] std::expected<std::string, HostError> render_boot_unit(const std::vector<std::string>& members);

// (section header, key) to the values in file order.
using UnitSections = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
// The entries of a unit text under the headers [Unit], [Service], [Install] and [Container]; none when a
// line is not a header or a key line, a key holds anything but ASCII letters and digits, or a key line
// comes before the first header.
[[nodiscard]] std::optional<UnitSections> parse_unit_sections(std::string_view text);

// The three files of the fixed probe unit (file name to text, in byte order of the names); nothing is
// written or started.
[[nodiscard]] std::expected<std::map<std::string, std::string>, HostError> run_quadlet_preflight();
// The probe's files as one compact JSON object and a line feed, as the command prints them.
[[nodiscard]] std::expected<std::string, HostError> quadlet_preflight_json();

// Whether the path exists (a final symbolic link is not followed); a failure other than not-found is
// returned.
[[nodiscard]] std::expected<bool, HostError> path_exists(const std::filesystem::path& path);

}  // namespace tolvane::host
