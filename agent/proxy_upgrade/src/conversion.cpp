/*
 * Turns legacy Traefik settings into those of the replacing proxy, and checks upgrade artifacts by
 * hash. The converters work alike: parse JSON text, refuse what has no clear counterpart, then
 * build the new value, so the caller gets either a whole result or an UpgradeError. They write
 * nothing to disk and share no state. The hash check stands apart from them and reads its file
 * through a single descriptor.
 */
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy/validate.hpp>

#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

using upgrade_errors::message;

UpgradeError json_error(const json::Error& error) {
  return UpgradeError{UpgradeError::Kind::Json, error.display()};
}

// Removes `key` from the object and returns its value; none when it was absent.
std::optional<json::Value> take(json::Object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  json::Value value = std::move(it->second);
  object.erase(it);
  return value;
}

bool present_not_null(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && !it->second.is_null();
}

// The full set of members a legacy `traefik` object may have. An unlisted one stops the migration,
// so an unknown policy is refused instead of silently lost.
constexpr std::array<std::string_view, 8> kLegacyMembers = {
    "image",      "ports",       "ca_url",       "probe_port",
    "acme_email", "tunnel_port", "dns_provider", "environment_secrets",
};

constexpr std::uint64_t kMib = 1048576;
// Sizes in MiB must stay below 2^43, since 2^43 * 2^20 is 2^63. The largest accepted value gives
// 2^63 - 2^20 bytes, which fits a signed 64-bit integer too.
constexpr std::uint64_t kLegacyMibLimit = std::uint64_t{1} << 43;

// Renames `legacy` to `current` in the object; both present is ambiguous.
std::expected<void, UpgradeError> rename_limit(json::Object& limits, std::string_view legacy,
                                               std::string_view current) {
  // A missing legacy member leaves the object as it was. On the refusal below the legacy member is
  // already gone, so the caller must drop the object.
  auto value = take(limits, legacy);
  if (!value) return {};
  if (limits.contains(current)) return std::unexpected(message(kAmbiguousProxyLimits));
  limits.emplace(std::string(current), std::move(*value));
  return {};
}

}  // namespace

// The top-level object is edited in place, so members not named here pass through unchanged. Of
// the `traefik` members only `ports`, `probe_port` and `tunnel_port` are carried over, into
// `ingress`. The pointers taken below refer into `config`, which must outlive them.
std::expected<json::Value, UpgradeError> migrate_legacy_traefik_config(
    std::string_view previous_config, const std::filesystem::path& proxy_state_dir) {
  auto parsed = json::parse(previous_config);
  if (!parsed) return std::unexpected(json_error(parsed.error()));
  json::Value config = std::move(*parsed);
  json::Object* top = config.as_object();
  if (top == nullptr) return std::unexpected(message(kConfigObjectRequired));

  auto traefik_value = take(*top, "traefik");
  if (!traefik_value) return std::unexpected(message(kLegacyConfigRequired));
  const json::Object* traefik = traefik_value->as_object();
  if (traefik == nullptr) return std::unexpected(message(kLegacyListenerRequired));
  for (const auto& [name, value] : *traefik) {
    if (std::find(kLegacyMembers.begin(), kLegacyMembers.end(), name) == kLegacyMembers.end())
      return std::unexpected(message(kUnsupportedLegacyPolicy));
  }

  auto acme_enabled = take(*top, "acme_enabled");
  // as_bool() is tested for type here, not for truth: a flag set to false passes, a missing or
  // non-boolean one does not.
  if (!acme_enabled || !acme_enabled->as_bool()) return std::unexpected(message(kAcmeFlagRequired));
  auto dns_challenge = take(*top, "acme_dns_challenge");
  if (!dns_challenge || !dns_challenge->as_bool()) return std::unexpected(message(kDnsFlagRequired));
  // Each flag must agree with its setting. `acme_enabled` false with an `acme_email` string is
  // refused; false with a null or missing email is accepted.
  if (present_not_null(*traefik, "acme_email") != *acme_enabled->as_bool() ||
      present_not_null(*traefik, "dns_provider") != *dns_challenge->as_bool())
    return std::unexpected(message(kInconsistentCertificatePolicy));

  json::Object ingress;
  ingress.emplace("mdns_interfaces", json::Array{json::Value("*")});
  for (std::string_view key : {"ports", "probe_port", "tunnel_port"}) {
    if (auto it = traefik->find(key); it != traefik->end()) ingress.emplace(std::string(key), it->second);
  }
  (*top)["ingress"] = json::Value(std::move(ingress));

  // JSON strings are UTF-8, while a native path may hold arbitrary bytes, so the path is checked
  // before it is stored.
  if (!platform::valid_utf8(proxy_state_dir.native()))
    return std::unexpected(message(proxy_control::messages::kInvalidUtf8Path));
  (*top)["proxy_state_dir"] = json::Value(proxy_state_dir.native());

  const json::Value* route_path_value = config.find("route_path");
  const std::string* route_path = route_path_value != nullptr ? route_path_value->as_string() : nullptr;
  if (route_path == nullptr) return std::unexpected(message(kRoutePathRequired));
  const json::Value* state_dir_value = config.find("state_dir");
  const std::string* state_dir = state_dir_value != nullptr ? state_dir_value->as_string() : nullptr;
  if (state_dir == nullptr) return std::unexpected(message(kStateDirRequired));

  namespace path = platform::path;
  const std::string intent = path::join(path::join(*state_dir, "shared-proxy"), "routes.json");
  if (!path::is_absolute(*route_path) || !path::is_absolute(*state_dir))
    return std::unexpected(message(kRouteIntentInsideWatchedTree));
  const auto watched = path::parent(*route_path);
  if (!watched) return std::unexpected(message(kRouteDirectoryRequired));
  // With an old `route_path` of `/etc/routes/dynamic.yml` the watched directory is `/etc/routes`.
  // A state directory of `/etc/routes/agent` would put the new route file inside it and is
  // refused; `/var/lib/agent` is accepted.
  if (path::lies_inside(intent, *watched)) return std::unexpected(message(kRouteIntentInsideWatchedTree));

  (*top)["route_path"] = json::Value(intent);
  return config;
}

std::expected<proxy::Tuning, UpgradeError> convert_legacy_tuning(std::string_view traefik_json) {
  auto legacy = decode_legacy_tuning(traefik_json);
  if (!legacy) return std::unexpected(legacy.error());
  // A zero request buffer is refused here, while a zero body limit goes on to the validator. The
  // upper bounds come before the multiplications below, which could otherwise wrap.
  if (legacy->request_buffer_mib == 0 || legacy->max_request_body_mib >= kLegacyMibLimit ||
      legacy->request_buffer_mib >= kLegacyMibLimit)
    return std::unexpected(message(kInvalidBodyBufferPolicy));
  proxy::Tuning tuning;
  tuning.max_request_body_bytes = legacy->max_request_body_mib * kMib;
  tuning.request_buffer_bytes = legacy->request_buffer_mib * kMib;
  // 1 GiB of spool space. This and the next three values are fixed and do not depend on the legacy
  // input.
  tuning.max_spool_bytes = 1073741824;
  tuning.max_connections = 4096;
  tuning.connect_timeout_seconds = 10;
  tuning.handshake_timeout_seconds = 10;
  tuning.idle_timeout_seconds = legacy->idle_timeout_seconds;
  tuning.read_timeout_seconds = legacy->read_timeout_seconds;
  tuning.write_timeout_seconds = legacy->write_timeout_seconds;
  // The validator takes a whole snapshot, so the tuning is put into an otherwise default one and
  // must pass the proxy's own rules.
  proxy::Snapshot empty;
  empty.tuning = tuning;
  if (auto valid = proxy::validate_snapshot_checked(empty); !valid)
    return std::unexpected(message(valid.error().display()));
  return tuning;
}

// Other members keep their values: `{"traefik_mib":256}` becomes `{"proxy_mib":256}`. An object
// with both names of a limit is refused, even if the values are equal.
std::expected<std::string, UpgradeError> convert_legacy_limits(std::string_view limits_json) {
  auto parsed = json::parse(limits_json);
  if (!parsed) return std::unexpected(json_error(parsed.error()));
  json::Object* limits = parsed->as_object();
  if (limits == nullptr) return std::unexpected(message(kLimitsObjectRequired));
  if (auto renamed = rename_limit(*limits, "traefik_mib", "proxy_mib"); !renamed)
    return std::unexpected(renamed.error());
  if (auto renamed = rename_limit(*limits, "traefik_swap_mib", "proxy_swap_mib"); !renamed)
    return std::unexpected(renamed.error());
  return json::write_json_value(*parsed);
}

// Succeeds only when the file's digest text equals `expected` character for character. A link, a
// non-regular file, an expected text of the wrong length and a differing digest all give the same
// integrity error.
std::expected<void, UpgradeError> verify_artifact_sha256(const std::filesystem::path& path,
                                                         std::string_view expected) {
  const UpgradeError integrity = message(kArtifactIntegrityFailure);
  // The name is opened once, never through a link, and everything after is judged on that descriptor.
  // O_NONBLOCK keeps a FIFO planted at the name from holding the open; it is refused below.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(integrity);
    return std::unexpected(upgrade_errors::os_error(errno, path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(UpgradeError{UpgradeError::Kind::Io, platform::os_error_text(errno)});
  if (expected.size() != 64 || !S_ISREG(st.st_mode)) return std::unexpected(integrity);
  platform::Sha256 digest;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          UpgradeError{UpgradeError::Kind::Io, platform::os_error_text(errno) + ": " + path.string()});
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (digest.finish_hex() != expected) return std::unexpected(integrity);
  return {};
}

// A wildcard is a pattern, not a name a client can ask for, so a fixed label replaces the star:
// `*.example.com` gives `tolvane-upgrade.example.com`. A plain `App.Example.com` gives
// `app.example.com`.
std::string probe_server_name(std::string_view hostname) {
  if (hostname.starts_with("*.")) return "tolvane-upgrade." + std::string(hostname.substr(2));
  return platform::ascii_lowercase(hostname);
}

}  // namespace tolvane::agent
