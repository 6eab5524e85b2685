#pragma once
// The conversion of the legacy ingress (an outside proxy run as the container `traefik`) into the
// candidate's own forms: its configuration, its proxy tuning and its limits. Any legacy setting that cannot
// be carried over is refused, so that an unsupported policy keeps the previous ingress rather than
// changing behaviour silently. Also the artifact digest check and the server name used to reach a route,
// which the upgrade uses throughout. Nothing here writes a file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy/tuning.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kConfigObjectRequired = "agent configuration object required";
inline constexpr std::string_view kLegacyConfigRequired = "supported legacy Traefik configuration required";
inline constexpr std::string_view kLegacyListenerRequired = "legacy Traefik listener configuration required";
inline constexpr std::string_view kUnsupportedLegacyPolicy =
    "unsupported legacy ingress policy; previous ingress retained";
inline constexpr std::string_view kAcmeFlagRequired = "legacy ACME capability flag required";
inline constexpr std::string_view kDnsFlagRequired = "legacy DNS capability flag required";
inline constexpr std::string_view kInconsistentCertificatePolicy = "inconsistent legacy certificate policy";
inline constexpr std::string_view kRoutePathRequired = "legacy route path required";
inline constexpr std::string_view kStateDirRequired = "legacy state directory required";
inline constexpr std::string_view kRouteIntentInsideWatchedTree =
    "new route intent must be outside legacy watched provider tree";
inline constexpr std::string_view kRouteDirectoryRequired = "legacy route directory required";
inline constexpr std::string_view kInvalidBodyBufferPolicy = "invalid legacy body/buffer policy";
inline constexpr std::string_view kLimitsObjectRequired = "limits object required";
inline constexpr std::string_view kAmbiguousProxyLimits = "ambiguous proxy limits";
inline constexpr std::string_view kArtifactIntegrityFailure =
    "ingress rollback/candidate artifact integrity failure";

// The previous configuration with its `traefik` section turned into an `ingress` section, the ACME flags
// removed, `proxy_state_dir` set and `route_path` moved to <state_dir>\shared-proxy\routes.json.
[[nodiscard]] std::expected<json::Value, UpgradeError> migrate_legacy_traefik_config(
    std::string_view previous_config, const std::filesystem::path& proxy_state_dir);

// The proxy tuning of traefik.json, validated as the workers would validate it.
[[nodiscard]] std::expected<proxy::Tuning, UpgradeError> convert_legacy_tuning(std::string_view traefik_json);

// limits.json with the legacy proxy keys renamed, as indented JSON.
[[nodiscard]] std::expected<std::string, UpgradeError> convert_legacy_limits(std::string_view limits_json);

// Succeeds when `path` is a regular file (a link at it is refused, not followed) whose bytes have the
// lower-case hexadecimal SHA-256 `expected`. The digest is taken from the descriptor that was checked, so a
// swap of the name after the check cannot pass another file.
[[nodiscard]] std::expected<void, UpgradeError> verify_artifact_sha256(const std::filesystem::path& path,
                                                                       std::string_view expected);

// The TLS server name and HTTP host that reach a route's hostname: "*.rest" becomes
// "tolvane-upgrade.rest", any other hostname is lower-cased (ASCII only).
[[nodiscard]] std::string probe_server_name(std::string_view hostname);

}  // namespace tolvane::agent
