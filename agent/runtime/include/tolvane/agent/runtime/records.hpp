#pragma once
// The runtime's two records in the state directory and its image rules: `infrastructure.json` (the
// installed databases a rollout may not change), `ingress-ports.json` (every listen port releases' routes
// have used), digest pinning of images and the registry credential of a pull.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/context.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/wslc.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

using Databases = std::map<std::string, Database>;

[[nodiscard]] std::filesystem::path ingress_ports_path(const std::filesystem::path& state_dir);
[[nodiscard]] std::filesystem::path infrastructure_path(const std::filesystem::path& state_dir);

// The recorded ports; a missing file is the empty set, another read failure `Host`, a file that is not a
// JSON array of ports `Json`.
[[nodiscard]] std::expected<std::set<std::uint16_t>, ApplianceError> load_ingress_ports(
    const std::filesystem::path& state_dir);
// Checks the route ports against the listeners the configuration allows, adds them to the record (ports are
// only ever added) and to the settings' allowed ports, and brings the firewall rules in line (whose own
// failures are logged, not returned).
[[nodiscard]] std::expected<void, ApplianceError> record_ingress_ports(
    RuntimeSettings& settings, const std::set<std::uint16_t>& route_ports);

// The databases as the appliance installs them: the PostgreSQL backup settings are checked and left out
// (they may change in any release), any other database must have no settings.
[[nodiscard]] std::expected<Databases, ApplianceError> desired_infrastructure(const Intent& intent);
// The record's text: compact, names ascending, each database's keys engine, image, version, config.
[[nodiscard]] std::string serialize_infrastructure(const Databases& databases);
[[nodiscard]] std::expected<void, ApplianceError> write_infrastructure(const std::filesystem::path& state_dir,
                                                                       const Databases& databases);
// Passes when nothing is recorded; adding or leaving out Valkey is no change, any other difference is
// "database changes require maintenance operation".
[[nodiscard]] std::expected<void, ApplianceError> check_infrastructure_unchanged(
    const std::filesystem::path& state_dir, const Intent& intent);

// Takes the key "valkey" out of the recorded databases, rewriting the record only when it had one; a missing
// record is left missing. Read failures are `Host`, a record that is not JSON `Json`.
[[nodiscard]] std::expected<void, ApplianceError> drop_valkey_from_infrastructure(
    const std::filesystem::path& state_dir);

// The credential stored for the image's registry; for the default public registry also under its two
// alias names. None: a pull without login.
[[nodiscard]] std::expected<const Credential*, ApplianceError> registry_credential_for_image(
    const Intent& intent, std::string_view image);
// The image as a pinned, locally present reference: a pinned reference is pulled only when missing, a tag
// is always pulled and pinned to its repository digest.
[[nodiscard]] std::expected<std::string, ApplianceError> pull_and_pin_image(const host::WslcClient& wslc,
                                                                            std::string_view image,
                                                                            const Credential* credential);
// The images of a transferred intent must already be pinned to what the host holds.
[[nodiscard]] std::expected<void, ApplianceError> check_intent_image_pins(const host::WslcClient& wslc,
                                                                          const Intent& intent);

// The output of a command that succeeded; "runtime command failed (output withheld)" otherwise.
[[nodiscard]] std::expected<host::CommandOutput, ApplianceError> require_command_success(
    host::CommandOutput output);

// A host failure as the runtime reports it: `Host` with the failure's own text.
[[nodiscard]] ApplianceError host_failure(const host::HostError& error);

}  // namespace tolvane::agent
