/*
 * Compares a manifest with what podman and the host's file system report about the legacy
 * containers, and stops at the first difference. Podman answers pass through run_podman and
 * inspect, which hand the first JSON record to the checks; a missing record travels as an empty
 * optional and fails at the first field lookup. collect_legacy_evidence checks the containers in
 * manifest order and then the PostgreSQL data directory, and both steps use resolve_mount_source
 * to turn a mount into a host path. check_legacy_writers_stopped is a separate check that callers
 * run themselves.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/agent/adoption/evidence.hpp>
#include <tolvane/agent/adoption/intent.hpp>
#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/agent/adoption/source.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::agent {
namespace {

using json::Value;

AdoptionError rejected(const char* message) {
  return AdoptionError::rejected(message);
}

AdoptionError os_error(int error, const std::string& path) {
  return {AdoptionError::Kind::Io, fmt::format("{} (os error {}): {}", std::strerror(error), error, path)};
}

// The first element of podman's JSON array answer; none for an empty array or another shape.
std::expected<std::optional<Value>, AdoptionError> first_element(const std::string& output) {
  // Malformed JSON is an error of kind Json, while valid JSON of the wrong shape gives an empty
  // optional, which callers must test before dereferencing.
  auto parsed = json::parse(output);
  if (!parsed) return std::unexpected(AdoptionError{AdoptionError::Kind::Json, parsed.error().display()});
  const auto* array = parsed->as_array();
  if (array == nullptr || array->empty()) return std::optional<Value>();
  return std::optional<Value>((*array)[0]);
}

std::expected<std::optional<Value>, AdoptionError> inspect(const std::vector<std::string>& args) {
  auto out = run_podman(args);
  if (!out) return std::unexpected(std::move(out.error()));
  return first_element(*out);
}

// Takes null so that lookups can be chained: in member(member(record, "State"), "Running") a gap
// at either level ends as null.
const Value* member(const Value* value, std::string_view key) {
  return value == nullptr ? nullptr : value->find(key);
}

bool is_string(const Value* value, std::string_view text) {
  if (value == nullptr) return false;
  const auto* s = value->as_string();
  return s != nullptr && *s == text;
}

// One inspect record's mount against the manifest's mount.
bool same_mount(const Value& entry, const appliance::ManifestMount& mount) {
  const Value* rw = entry.find("RW");
  const auto writable = rw == nullptr ? std::nullopt : rw->as_bool();
  // RW and read_only are opposites, so equal values mean a mismatch: RW true against read_only
  // true fails. A missing or non-boolean RW matches no mount.
  if (!writable || *writable == mount.read_only) return false;
  // For a volume the manifest's source is its name, so it is compared with Name; podman's Source
  // would be the volume's directory on the host.
  return is_string(entry.find("Type"), mount.kind) && is_string(entry.find("Destination"), mount.target) &&
         is_string(entry.find(mount.kind == "volume" ? "Name" : "Source"), mount.source);
}

// Recognises the bind of a generated resolv.conf, so that check_container can leave it out of its
// count. Type, destination and source must all agree, and without a generated file no entry is
// exempt.
bool is_resolver_mount(const Value& entry, const appliance::Container& container) {
  return container.generated_resolv_conf && is_string(entry.find("Type"), "bind") &&
         is_string(entry.find("Destination"), "/etc/resolv.conf") &&
         is_string(entry.find("Source"), *container.generated_resolv_conf);
}

bool exists(const std::string& path) {
  // stat follows links, so a link whose target is gone counts as missing, as does a path that
  // cannot be examined.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Compares the image, then the mounts, then the mount sources on the host. The order carries a
// guarantee: once Image has been found, the record is known to hold a value, and the later
// dereference of it relies on that.
std::expected<void, AdoptionError> check_container(const appliance::Container& container,
                                                   const Intent& intent) {
  auto record = inspect({"inspect", container.name});
  if (!record) return std::unexpected(std::move(record.error()));
  auto image = inspect({"image", "inspect", container.image});
  if (!image) return std::unexpected(std::move(image.error()));
  // The image reference is resolved to an Id now, so a tag that has since moved to another image
  // fails the comparison even though the name is unchanged.
  const Value* image_id = member(image->has_value() ? &**image : nullptr, "Id");
  const Value* container_image = member(record->has_value() ? &**record : nullptr, "Image");
  // Testing one side for a string is enough, since equality then makes the other side a string
  // too.
  if (image_id == nullptr || container_image == nullptr || image_id->as_string() == nullptr ||
      !(*container_image == *image_id))
    return std::unexpected(rejected("legacy container image evidence differs"));
  const Value* mounts = member(&**record, "Mounts");
  if (mounts == nullptr || mounts->as_array() == nullptr)
    return std::unexpected(rejected("legacy mounts unavailable"));
  const auto& entries = *mounts->as_array();
  // The loop below only looks from the manifest to podman, so this count is what catches a mount
  // the manifest does not know. Three entries, one of them the resolver bind, need exactly two
  // manifest mounts.
  const auto listed =
      std::ranges::count_if(entries, [&](const Value& e) { return !is_resolver_mount(e, container); });
  if (static_cast<std::size_t>(listed) != container.mounts.size())
    return std::unexpected(rejected("legacy storage inventory differs"));
  for (const auto& mount : container.mounts)
    if (std::ranges::none_of(entries, [&](const Value& e) { return same_mount(e, mount); }))
      return std::unexpected(rejected("legacy mount evidence differs"));
  for (const auto& mount : container.mounts) {
    // A configured file's legacy bind is replaced by the configured content; its source may be gone.
    if (container.role == "app" && is_configured_file_mount(intent, mount)) continue;
    auto source = resolve_mount_source(mount);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!exists(*source)) return std::unexpected(rejected("existing mount source unavailable"));
  }
  return {};
}

// Finds PGDATA on the host through the mount that covers it, requires a real directory with a
// non-blank PG_VERSION, and refuses data that reaches outside that directory through a linked WAL
// or tablespaces.
std::expected<void, AdoptionError> check_postgres_data(const Manifest& manifest) {
  const appliance::Container* pg = container_with_role(manifest, "postgres");
  if (pg == nullptr)
    return std::unexpected(AdoptionError::rejected("legacy adoption rejected: container role missing"));
  const std::string& pgdata = manifest.postgres.pgdata;
  const appliance::ManifestMount* best = nullptr;
  for (const auto& mount : pg->mounts) {
    // The target must be PGDATA itself or a prefix ending at a path component: /var/lib/pg covers
    // /var/lib/pg/data but not /var/lib/pgdata, where the next character is no slash.
    const bool covers =
        pgdata == mount.target || (pgdata.starts_with(mount.target) && pgdata.size() > mount.target.size() &&
                                   pgdata[mount.target.size()] == '/');
    // The longest target wins, because the innermost mount is the one the container sees at that
    // path.
    if (covers && (best == nullptr || mount.target.size() > best->target.size())) best = &mount;
  }
  if (best == nullptr) return std::unexpected(rejected("PGDATA mount absent"));
  auto host = resolve_mount_source(*best);
  if (!host) return std::unexpected(std::move(host.error()));
  std::string rest = pgdata.substr(best->target.size());
  // Joining a path that starts with a slash would discard the host part, so "/data" is cut to
  // "data" first.
  while (rest.starts_with('/'))
    rest.erase(0, 1);
  const std::filesystem::path dir =
      rest.empty() ? std::filesystem::path(*host) : std::filesystem::path(*host) / rest;

  struct stat st {};
  // lstat does not follow links, so a link standing in for the data directory is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(rejected("existing PostgreSQL data not established"));
  struct stat version_st {};
  if (::stat((dir / "PG_VERSION").c_str(), &version_st) != 0) {
    if (errno != ENOENT) return std::unexpected(os_error(errno, (dir / "PG_VERSION").string()));
    return std::unexpected(rejected("existing PostgreSQL data not established"));
  }
  auto version = read_whole_file(dir / "PG_VERSION");
  if (!version) return std::unexpected(std::move(version.error()));
  // all_of holds for an empty range, so an empty PG_VERSION is refused like a blank one.
  if (std::ranges::all_of(*version, [](unsigned char c) { return std::isspace(c) != 0; }))
    return std::unexpected(rejected("existing PostgreSQL data not established"));
  // Older PostgreSQL releases call the WAL directory pg_xlog, so both names are tried and an
  // absent one is passed over.
  for (const char* wal : {"pg_wal", "pg_xlog"})
    if (::lstat((dir / wal).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(rejected("external PostgreSQL WAL requires explicit migration support"));
  std::error_code ec;
  const auto tablespaces = dir / "pg_tblspc";
  if (std::filesystem::exists(tablespaces, ec)) {
    std::filesystem::directory_iterator it(tablespaces, ec);
    if (ec) return std::unexpected(os_error(ec.value(), tablespaces.string()));
    // PostgreSQL keeps one entry here per tablespace stored elsewhere, so a single entry is enough
    // to refuse.
    if (it != std::filesystem::directory_iterator())
      return std::unexpected(rejected("external PostgreSQL tablespaces require explicit migration support"));
  }
  return {};
}

}  // namespace

// A command that ran but failed is still a value here, with success false, so callers can read
// meaning into the failure.
std::expected<host::CommandOutput, AdoptionError> run_podman_with_deadline(
    const std::vector<std::string>& args, std::chrono::nanoseconds deadline) {
  auto out =
      host::run_command_with_deadline(host::Command{"podman", args, std::nullopt}, std::nullopt, deadline);
  if (!out) return std::unexpected(AdoptionError{AdoptionError::Kind::Host, out.error().display()});
  return std::move(*out);
}

// The strict form: a failed command becomes an error whose message leaves out the command's
// output.
std::expected<std::string, AdoptionError> run_podman(const std::vector<std::string>& args) {
  auto out = run_podman_with_deadline(args, std::chrono::seconds(120));
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->success)
    return std::unexpected(
        AdoptionError{AdoptionError::Kind::Host, "adoption host command failed (output withheld)"});
  return std::move(out->stdout_bytes);
}

std::expected<void, AdoptionError> check_legacy_writers_stopped(
    const std::vector<appliance::Container>& containers) {
  for (const auto& container : containers) {
    auto record = inspect({"inspect", container.name});
    if (!record) return std::unexpected(std::move(record.error()));
    const Value* running = member(member(record->has_value() ? &**record : nullptr, "State"), "Running");
    const auto value = running == nullptr ? std::nullopt : running->as_bool();
    // Only an explicit false counts as stopped; an absent record, State or Running, or a
    // non-boolean value, is refused just like true.
    if (!value || *value) return std::unexpected(rejected("legacy writer is still running or ambiguous"));
  }
  return {};
}

std::expected<std::string, AdoptionError> resolve_mount_source(const appliance::ManifestMount& mount) {
  // A bind's source is already a host path; any other kind is looked up as a volume name.
  if (mount.kind == "bind") return mount.source;
  auto record = inspect({"volume", "inspect", mount.source});
  if (!record) return std::unexpected(std::move(record.error()));
  const Value* point = member(record->has_value() ? &**record : nullptr, "Mountpoint");
  if (point == nullptr || point->as_string() == nullptr)
    return std::unexpected(rejected("existing volume mountpoint absent"));
  if (!is_safe_absolute_path(*point->as_string()))
    return std::unexpected(rejected("invalid existing volume mountpoint"));
  return std::string(*point->as_string());
}

std::expected<void, AdoptionError> collect_legacy_evidence(const Manifest& manifest, const Intent& intent) {
  for (const auto& container : manifest.containers)
    if (auto r = check_container(container, intent); !r) return r;
  return check_postgres_data(manifest);
}

}  // namespace tolvane::agent
