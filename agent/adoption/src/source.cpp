/*
 * Loads the legacy manifest and decides whether it describes an installation that can be adopted.
 * load_adoption_source reads and parses the file, then hands it to validate_adoption_source, which
 * stops at the first broken rule and returns its message. The small predicates above it define
 * which characters and shapes are accepted for names, images, paths and digests. Rules that span
 * containers, such as unique names and the writable PGDATA mount, are checked in the validator's
 * own loops.
 */
#include <algorithm>
#include <set>

#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/agent/adoption/source.hpp>
#include <tolvane/appliance/legacy_container.hpp>

namespace tolvane::agent {
namespace {

bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hex_digit(char c, bool upper_allowed) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_allowed && c >= 'A' && c <= 'F');
}

bool is_env_key(std::string_view key) noexcept {
  return !key.empty() && std::ranges::all_of(key, [](char c) { return ascii_alnum(c) || c == '_'; });
}

// An empty user passes, since there is no character to refuse. A colon is allowed so that forms
// such as "999:999" are accepted.
bool is_container_user(std::string_view user) noexcept {
  return std::ranges::all_of(
      user, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

bool is_command_argument(std::string_view arg) noexcept {
  // The length is given explicitly because the literal starts with a NUL, and a view built from
  // the bare pointer would be empty.
  return arg.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool is_resolver_evidence(std::string_view path) noexcept {
  return is_safe_absolute_path(path) && path.size() > 7 && path.find("/files/") != std::string_view::npos &&
         path.ends_with("/resolv.conf");
}

// Accepts hex digits in either case, unlike the image digest in is_pinned_image, which must be
// lowercase.
bool is_fingerprint(std::string_view text) noexcept {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return hex_digit(c, true); });
}

// A legacy container with one of these names is refused by check_container, even when the name is
// otherwise well formed.
constexpr std::string_view kReservedNames[] = {"app-a",   "app-b",    "redis",
                                               "traefik", "postgres", kVerificationName};

// Rule 6 for one container; `seen` holds the names of the containers before it.
std::expected<void, std::string> check_container(const appliance::Container& c,
                                                 const std::set<std::string>& seen) {
  const bool identity_ok =
      std::ranges::find(kReservedNames, std::string_view(c.name)) == std::end(kReservedNames) &&
      is_object_name(c.name) && !seen.contains(c.name) && is_pinned_image(c.image) &&
      std::ranges::all_of(c.command, [](const std::string& a) { return is_command_argument(a); }) &&
      is_container_user(c.user);
  if (!identity_ok) return std::unexpected(std::string("invalid container identity or runtime options"));
  if (c.generated_resolv_conf && !is_resolver_evidence(*c.generated_resolv_conf))
    return std::unexpected(std::string("invalid generated resolver evidence"));
  for (const auto& [key, value] : c.env)
    if (!is_env_key(key)) return std::unexpected(std::string("invalid effective environment key"));
  // Collects the mount targets of this one container. A failed insert means two mounts share a
  // target, which would leave it unclear which storage the container sees there. The same target
  // in different containers is fine.
  std::set<std::string_view> targets;
  for (const auto& m : c.mounts) {
    // A volume source must be an object name and a bind source an absolute path. Any other mount
    // kind leaves this false and is refused.
    const bool source_ok = (m.kind == "volume" && is_object_name(m.source)) ||
                           (m.kind == "bind" && is_safe_absolute_path(m.source));
    if (!is_safe_absolute_path(m.target) || !targets.insert(m.target).second || !source_ok)
      return std::unexpected(std::string("invalid or ambiguous storage mapping"));
  }
  return {};
}

// A mount target covers `pgdata` when it is that path or one of its leading components.
bool covers(std::string_view target, std::string_view pgdata) noexcept {
  // The slash test keeps a match on whole components: "/var/lib/pg" covers "/var/lib/pg/data", but
  // not "/var/lib/pgdata", where the character after the prefix is "d".
  return pgdata == target ||
         (pgdata.starts_with(target) && pgdata.size() > target.size() && pgdata[target.size()] == '/');
}

}  // namespace

// A leading dash is refused, so an accepted name cannot look like a command-line option.
bool is_object_name(std::string_view text) noexcept {
  return !text.empty() && text.front() != '-' &&
         std::ranges::all_of(text, [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

// Needs a name before the marker and exactly 64 lowercase hex digits after it. A reference that
// has just a tag, such as "app:1.2", has no marker and fails.
bool is_pinned_image(std::string_view text) noexcept {
  constexpr std::string_view kMarker = "@sha256:";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digest = text.substr(at + kMarker.size());
  return digest.size() == 64 && std::ranges::all_of(digest, [](char c) { return hex_digit(c, false); });
}

// Returns a pointer into the manifest's own container list, or null when the role is absent. It
// stays usable only while that list is alive and unchanged.
const appliance::Container* container_with_role(const Manifest& manifest, std::string_view role) {
  auto it = std::ranges::find(manifest.containers, role, &appliance::Container::role);
  return it == manifest.containers.end() ? nullptr : &*it;
}

std::expected<void, std::string> validate_adoption_source(const Manifest& m) {
  auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
  if (m.version != 1 || !m.unsupported.empty()) return fail("unsupported source format or behavior");
  if (!is_object_name(m.appliance) || m.cluster_id.empty() || m.node_id.empty() || m.command.empty() ||
      !m.endpoint.starts_with("https://"))
    return fail("incomplete appliance identity or command");
  if (!is_fingerprint(m.source_fingerprint)) return fail("invalid source fingerprint");
  const auto& id = m.identity;
  if (id.node_id != m.node_id || id.cluster_uuid.empty() || id.private_key.empty() ||
      id.certificate.empty() || id.ca_chain.empty() || id.cluster_secret_key.size() != 32)
    return fail("incomplete existing credentials");
  // A multiset keeps repeated roles, so two apps and one PostgreSQL do not pass as the required
  // three.
  std::multiset<std::string_view> roles;
  for (const auto& c : m.containers)
    roles.insert(c.role);
  if (m.containers.size() != 3 || roles != std::multiset<std::string_view>{"app", "postgres", "valkey"})
    return fail("one app, PostgreSQL and Valkey required");
  std::set<std::string> seen;
  for (const auto& c : m.containers) {
    if (auto r = check_container(c, seen); !r) return r;
    // The name is added after its own check. Added earlier, each container would be refused as its
    // own duplicate.
    seen.insert(c.name);
  }
  if (m.postgres.password.empty() || !is_safe_absolute_path(m.postgres.pgdata))
    return fail("established PostgreSQL credential and PGDATA required");
  const appliance::Container* pg = container_with_role(m, "postgres");
  if (pg == nullptr) return fail("container role missing");
  // A read-only mount over PGDATA does not count, and neither does a missing one, because the
  // database must be able to write to its existing data.
  if (std::ranges::none_of(pg->mounts, [&](const appliance::ManifestMount& mount) {
        return !mount.read_only && covers(mount.target, m.postgres.pgdata);
      }))
    return fail("PGDATA has no writable existing mount");
  for (const auto& [host, service] : m.connection_rewrites)
    if (host.empty() || host.find_first_of("/:\n") != std::string::npos ||
        (service != "redis" && service != "postgres"))
      return fail("invalid connection host mapping");
  for (const auto& r : m.receipts)
    if (r.command_id.empty() || r.correlation_id.empty() || r.payload_identity.size() != 32)
      return fail("invalid delivery receipt");
  return {};
}

std::expected<Manifest, AdoptionError> load_adoption_source(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = manifest_from_json(*bytes);
  // The manifest holds the database password and the identity's keys: its text stays out of messages.
  if (!manifest)
    return std::unexpected(
        AdoptionError{AdoptionError::Kind::Json, json::withhold_document_text(manifest.error()).display()});
  // The rule's message is kept behind a fixed prefix, so version 2 reads "legacy adoption
  // rejected: unsupported source format or behavior". Callers never receive a manifest that failed
  // validation.
  if (auto valid = validate_adoption_source(*manifest); !valid)
    return std::unexpected(AdoptionError::rejected("legacy adoption rejected: " + valid.error()));
  return std::move(*manifest);
}

}  // namespace tolvane::agent
