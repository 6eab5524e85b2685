/*
 * Checks the descriptions of the application and its persistent services and turns them into
 * container specs. The validators return nothing on success and otherwise the message of the first
 * rule broken, so the order of the checks decides which message a caller sees. Application and
 * service rules meet in validate_parts, and the spec builders validate again before they copy
 * anything. A persistent service goes through the application builder and is renamed afterwards.
 * File secrets are added to a spec in a separate call.
 */
#include <set>

#include <tolvane/appliance/descriptor.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::appliance {
namespace {

// The messages are literals with static storage, so the views the validators return stay valid
// after the descriptor is gone.
constexpr std::string_view kInvalidRelease = "invalid release identifier";
constexpr std::string_view kUnpinnedImage = "image must be a qualified repository pinned by sha256 digest";
constexpr std::string_view kZeroLimits = "resource limits must be positive";
constexpr std::string_view kZeroPorts = "ports must be nonzero";
constexpr std::string_view kInvalidEnv = "invalid environment entry";
constexpr std::string_view kEnvSecretOverlap = "environment and secret names overlap";
constexpr std::string_view kInvalidSecret = "invalid secret reference";
constexpr std::string_view kInvalidMount = "invalid or duplicate volume mount";
constexpr std::string_view kInvalidIncarnation = "invalid incarnation";
constexpr std::string_view kColonInTarget = "colon in mount target";
constexpr std::string_view kUnknownService = "unknown persistent service";
constexpr std::string_view kInvalidSecretFile = "invalid file secret mount";

// Comparing ranges directly keeps the result independent of the locale, and a negative char from a
// non-ASCII byte simply fails both ranges.
constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
// ASCII letters, digits, "-", "." and "_": the characters of names that reach container names, labels and
// unit files.
constexpr bool is_name_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}
constexpr bool is_path_char(char c) {
  return is_name_char(c) || c == '/';
}

// True for empty text, so callers that need a name test for emptiness themselves.
bool all_name_chars(std::string_view text) {
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// Taking the parts one by one lets two different descriptor types share one set of rules.
std::optional<std::string_view> validate_parts(std::string_view release, std::string_view image,
                                               const std::vector<Mount>& mounts,
                                               const std::map<std::string, std::string>& env,
                                               const std::map<std::string, std::string>& secrets,
                                               const ResourceLimits& resources, std::uint16_t readiness_port,
                                               std::uint16_t app_port) {
  if (!is_release_identifier(release)) return kInvalidRelease;
  if (!is_pinned_image(image)) return kUnpinnedImage;
  if (resources.memory == 0 || resources.cpu_millicores == 0) return kZeroLimits;
  if (readiness_port == 0 || app_port == 0) return kZeroPorts;
  // The explicit length 3 in the search below is needed: a string_view made from the literal alone
  // would end at its leading NUL and search for nothing.
  for (const auto& [name, value] : env) {
    // A line break in a value would end the line of an environment file or unit file and let the rest of
    // the value act as directives of its own.
    if (!is_variable_name(name) || value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return kInvalidEnv;
    }
    // The spec carries both maps side by side with no precedence between them, so a name may
    // appear in only one.
    if (secrets.contains(name)) return kEnvSecretOverlap;
  }
  // A true result means a bad reference was found.
  if (check_secret_references(secrets)) return kInvalidSecret;
  // Holds views into the mount targets, which outlive the set. The insert is reached only after
  // the other two tests pass, and its second member is false for a target already seen, so two
  // mounts at "/data" are refused even when their sources differ.
  std::set<std::string_view> targets;
  for (const auto& mount : mounts) {
    if (!is_unit_name(mount.source) || !platform::is_normalized_absolute_path(mount.target) ||
        !targets.insert(mount.target).second) {
      return kInvalidMount;
    }
  }
  return std::nullopt;
}

}  // namespace

// Puts no extra rule on the first character: "-rc1" passes here but fails is_unit_name.
bool is_release_identifier(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 128 && all_name_chars(text);
}

// The first character must be a letter or digit, which refuses "-v" and ".." although their
// characters are all allowed.
bool is_unit_name(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 128 && is_ascii_alnum(text.front()) && all_name_chars(text);
}

// Digits may follow but not lead: "PG_1" passes and "1_PG" does not.
bool is_variable_name(std::string_view text) noexcept {
  if (text.empty() || !(is_ascii_alpha(text.front()) || text.front() == '_')) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '_') return false;
  }
  return true;
}

bool is_incarnation(std::string_view text) noexcept {
  return !text.empty() && all_name_chars(text);
}

// Splits at the first "@sha256:". A second marker would fall into the digest part and fail the
// test for exactly 64 lower-case hex digits. Colons are allowed in the repository, so a port and a
// tag may precede the digest, as in "registry.example:5000/app:1.2@sha256:" followed by the
// digits.
bool is_pinned_image(std::string_view image) noexcept {
  constexpr std::string_view kMarker = "@sha256:";
  const auto marker = image.find(kMarker);
  if (marker == std::string_view::npos) return false;
  const std::string_view repository = image.substr(0, marker);
  const std::string_view digest = image.substr(marker + kMarker.size());
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  if (repository.empty() || repository.size() > 512 || repository.front() == '-') return false;
  // A qualified repository needs a slash that is not its first character: "redis" is refused and
  // "library/redis" passes.
  const auto slash = repository.find('/');
  // A repository ending in "/" names no image, whichever of its slashes comes last.
  if (slash == std::string_view::npos || slash == 0 || repository.back() == '/') return false;
  if (repository.find("//") != std::string_view::npos) return false;
  for (char c : repository) {
    const bool allowed = (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.' || c == '/' ||
                         c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The result is the reverse of the is_ functions: true reports a bad entry, false means all
// entries passed, as an empty map does.
bool check_secret_references(const std::map<std::string, std::string>& secrets) noexcept {
  for (const auto& [name, secret] : secrets) {
    if (!is_variable_name(name) || !is_unit_name(secret)) return true;
  }
  return false;
}

std::optional<std::string_view> validate_descriptor(const AppDescriptor& d) {
  return validate_parts(d.release, d.image, d.mounts, d.env, d.secrets, d.resources, d.readiness_port,
                        d.app_port);
}

// The fixed release text only has to satisfy the release rule, and the single port stands in for
// both port arguments.
std::optional<std::string_view> validate_persistent_service(const PersistentServiceDescriptor& d) {
  return validate_parts("persistent", d.image, d.mounts, d.env, d.secrets, d.resources, d.port, d.port);
}

// Stops at the first descriptor that fails; the message does not tell which of the three it was.
std::optional<std::string_view> validate_appliance_descriptor(const ApplianceDescriptor& descriptor) {
  if (auto message = validate_descriptor(descriptor.app)) return message;
  if (auto message = validate_persistent_service(descriptor.postgres)) return message;
  return validate_persistent_service(descriptor.valkey);
}

std::expected<ContainerSpec, DescriptorError> build_app_container_spec(Slot slot, const AppDescriptor& d,
                                                                       std::string_view incarnation) {
  if (auto message = validate_descriptor(d)) return std::unexpected(DescriptorError{*message});
  if (!is_incarnation(incarnation)) return std::unexpected(DescriptorError{kInvalidIncarnation});
  // Stricter than validate_parts: a target must consist of is_path_char characters, which bars
  // blanks and commas as well as the colon.
  for (const auto& mount : d.mounts) {
    for (char c : mount.target) {
      if (!is_path_char(c)) return std::unexpected(DescriptorError{kColonInTarget});
    }
  }
  ContainerSpec spec;
  spec.name = std::string(slot_name(slot));
  spec.description = "application " + spec.name;
  spec.image = d.image;
  // Label values are strings, so the port is written in decimal: 8080 becomes "8080".
  spec.labels = {
      {"tolvane.release", d.release},
      {"tolvane.incarnation", std::string(incarnation)},
      {"tolvane.readiness-port", std::to_string(d.readiness_port)},
  };
  spec.mounts.reserve(d.mounts.size());
  for (const auto& mount : d.mounts) {
    spec.mounts.push_back(VolumeMount{.source = {VolumeSource::Kind::Unit, mount.source},
                                      .target = mount.target,
                                      .read_only = mount.read_only,
                                      .relabel = false});
  }
  spec.environment = d.env;
  // Each entry maps a variable to the name of a secret, not to its value, which is why validation
  // held the mapped text to is_unit_name.
  spec.secrets = d.secrets;
  spec.memory = d.resources.memory;
  spec.cpu_millicores = d.resources.cpu_millicores;
  return spec;
}

std::expected<ContainerSpec, DescriptorError> build_persistent_service_spec(
    std::string_view service, const PersistentServiceDescriptor& d) {
  if (service != "postgres" && service != "redis") return std::unexpected(DescriptorError{kUnknownService});
  // Both release and incarnation become "persistent", so the labels of a service do not change
  // from one application release to the next.
  const AppDescriptor app{.release = "persistent",
                          .image = d.image,
                          .mounts = d.mounts,
                          .env = d.env,
                          .secrets = d.secrets,
                          .resources = d.resources,
                          .readiness_port = d.port,
                          .app_port = d.port};
  // The slot affects only the name and the description, and both are overwritten below; the labels
  // stay as the application builder wrote them.
  auto spec = build_app_container_spec(Slot::A, app, "persistent");
  if (!spec) return spec;
  spec->name = std::string(service);
  spec->description = std::string(service);
  return spec;
}

// The spec is touched only after every check has passed, so a refused call leaves it as it was.
std::expected<void, DescriptorError> build_file_secret_mount(
    ContainerSpec& spec, std::string_view secret, std::string_view target, std::uint32_t mode,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> owner) {
  const auto refuse = std::unexpected(DescriptorError{kInvalidSecretFile});
  if (secret.empty() || !all_name_chars(secret)) return refuse;
  if (target.empty() || target.front() != '/') return refuse;
  for (char c : target) {
    if (!is_path_char(c)) return refuse;
  }
  // Empty components (a doubled or trailing "/") are harmless; "." and ".." would leave the target.
  for (std::string_view rest = target;;) {
    // Without a further slash, substr takes the whole rest, so the last component is tested before
    // the loop ends. For "/run/../x" the components are "", "run" and "..", and the third is
    // refused.
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component == "." || component == "..") return refuse;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // 511 is octal 0777, so only the read, write and execute bits of owner, group and others can be
  // set; 512, the sticky bit, is already refused.
  if (mode > 511) return refuse;
  spec.file_secrets.push_back(
      SecretFile{.secret = std::string(secret), .target = std::string(target), .owner = owner, .mode = mode});
  return {};
}

}  // namespace tolvane::appliance
