/*
 * Builds the Intent under which the legacy containers are adopted, from the release command stored
 * in the manifest and the containers recorded beside it. build_adoption_intent decodes and
 * validates the command, replaces the images and the app's environment with those of the legacy
 * containers, and keeps adjusted copies of the containers in intent.adoption. Routes and
 * certificates are checked last, because that check takes the finished intent.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/agent/adoption/intent.hpp>
#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/zor-proto/command.hpp>

namespace tolvane::agent {
namespace {

AdoptionError from_appliance(const appliance::ApplianceError& error) {
  return {AdoptionError::Kind::Intent, error.display()};
}

// A configured file must be carried by the legacy app exactly as the release configures it, since the
// adopted unit writes the configured content in place of the legacy bind.
std::expected<void, AdoptionError> check_configured_file(const appliance::ManifestMount& mount,
                                                         const InlineFile& file) {
  const AdoptionError differs = AdoptionError::rejected("legacy inline file differs from configured content");
  if (mount.kind != "bind") return std::unexpected(differs);
  struct stat st {};
  // lstat does not follow links, so the check after it refuses a link even if its target holds the
  // right bytes.
  if (::lstat(mount.source.c_str(), &st) != 0)
    return std::unexpected(
        AdoptionError{AdoptionError::Kind::Io,
                      fmt::format("{} (os error {}): {}", std::strerror(errno), errno, mount.source)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(differs);
  auto bytes = read_whole_file(mount.source);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // char may be signed, in which case byte 0xC3 would compare as -61 against 195 without the cast.
  // Different lengths also count as different.
  if (!std::ranges::equal(*bytes, file.content,
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return std::unexpected(differs);
  return {};
}

}  // namespace

std::string adoption_revision(const Manifest& manifest) {
  // The same manifest gives the same revision each time; a fingerprint shorter than 16 characters
  // is used whole.
  return "adopt-" + manifest.source_fingerprint.substr(0, 16);
}

// Matches by target alone, whatever the mount's kind or source, and is false when the intent has
// no app.
bool is_configured_file_mount(const Intent& intent, const appliance::ManifestMount& mount) {
  return intent.app && intent.app->files.contains(mount.target);
}

std::expected<Intent, AdoptionError> build_adoption_intent(const Manifest& manifest,
                                                           const ReleaseChecks& checks) {
  // The view borrows the manifest's bytes and carries their length, so null bytes inside the
  // command do not cut it short.
  const std::string_view bytes(reinterpret_cast<const char*>(manifest.command.data()),
                               manifest.command.size());
  auto envelope = zor_proto::decode_command_envelope(bytes);
  if (!envelope)
    return std::unexpected(AdoptionError{AdoptionError::Kind::Intent, envelope.error().description()});
  auto validated = validate_release(manifest.appliance, nullptr, *envelope, checks);
  if (!validated) return std::unexpected(from_appliance(validated.error()));
  Intent intent = std::move(*validated);
  intent.revision = adoption_revision(manifest);

  std::vector<appliance::Container> adopted;
  for (const auto& container : manifest.containers) {
    appliance::Container stored = container;
    if (container.role != "app") {
      // The container's role is the key into the command's databases, so a role that is neither
      // app nor such a key ends the adoption.
      auto db = intent.databases.find(container.role);
      if (db == intent.databases.end()) return std::unexpected(AdoptionError::rejected("database missing"));
      db->second.image = container.image;
    } else {
      if (!intent.app) return std::unexpected(AdoptionError::rejected("missing app"));
      for (const auto& [key, value] : container.env)
        if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos)
          return std::unexpected(AdoptionError{
              AdoptionError::Kind::Intent, "unsupported or invalid appliance command: invalid environment"});
      intent.app->image = container.image;
      intent.app->env = container.env;
      // Contents are compared before the matching mounts are dropped from the stored copy. The
      // manifest's own container keeps them.
      for (const auto& mount : container.mounts)
        if (auto file = intent.app->files.find(mount.target); file != intent.app->files.end())
          if (auto same = check_configured_file(mount, file->second); !same)
            return std::unexpected(same.error());
      std::erase_if(stored.mounts,
                    [&](const appliance::ManifestMount& m) { return is_configured_file_mount(intent, m); });
    }
    adopted.push_back(std::move(stored));
  }
  auto pg = std::ranges::find(adopted, std::string_view("postgres"), &appliance::Container::role);
  if (pg == adopted.end()) return std::unexpected(AdoptionError::rejected("PostgreSQL missing"));
  // pg points into adopted, so this must happen before the vector is moved into the intent. An
  // existing PGDATA entry is overwritten.
  pg->env["PGDATA"] = manifest.postgres.pgdata;
  intent.adoption = std::move(adopted);

  // The loop above proves only that each container has a counterpart in the command. This looks
  // the other way and refuses a command with a further database, even when no container uses it.
  const bool fixed_shape = intent.app && intent.databases.contains("postgres") &&
                           std::ranges::all_of(intent.databases, [](const auto& entry) {
                             return entry.first == "postgres" || entry.first == "valkey";
                           });
  if (!fixed_shape)
    return std::unexpected(
        AdoptionError::rejected("fixed appliance requires app and postgres, optionally valkey"));
  if (auto routes = checks.routes_and_certificates(intent); !routes)
    return std::unexpected(from_appliance(routes.error()));
  return intent;
}

}  // namespace tolvane::agent
