#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/appliance/rollout.hpp>

namespace tolvane::appliance {

// One named volume mounted into a container.
struct Mount {
  std::string source;  // volume name
  std::string target;  // absolute path inside the container
  bool read_only = false;

  friend bool operator==(const Mount&, const Mount&) = default;
};

struct ResourceLimits {
  std::uint64_t memory = 0;  // as the container runtime takes its memory option
  std::uint32_t cpu_millicores = 0;

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// The application of one slot.
struct AppDescriptor {
  std::string release;
  std::string image;  // pinned by sha256 digest
  std::vector<Mount> mounts;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secrets;  // environment variable name to secret name
  ResourceLimits resources;
  std::uint16_t readiness_port = 0;
  std::uint16_t app_port = 0;

  friend bool operator==(const AppDescriptor&, const AppDescriptor&) = default;
};

// A database container; checked and built as an application whose release is "persistent" and whose
// two ports are both `port`.
struct PersistentServiceDescriptor {
  std::string image;
  std::vector<Mount> mounts;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secrets;
  ResourceLimits resources;
  std::uint16_t port = 0;

  friend bool operator==(const PersistentServiceDescriptor&, const PersistentServiceDescriptor&) = default;
};

struct ApplianceDescriptor {
  AppDescriptor app;
  PersistentServiceDescriptor postgres;
  PersistentServiceDescriptor valkey;

  friend bool operator==(const ApplianceDescriptor&, const ApplianceDescriptor&) = default;
};

// Where a container volume comes from.
struct VolumeSource {
  enum class Kind : std::uint8_t {
    Unit,      // a volume managed by this system
    Named,     // an existing volume taken over from a legacy installation
    HostPath,  // a host directory or file
  };
  Kind kind = Kind::Unit;
  std::string value;  // the volume name, or the host path

  friend bool operator==(const VolumeSource&, const VolumeSource&) = default;
};

struct VolumeMount {
  VolumeSource source;
  std::string target;
  bool read_only = false;
  bool relabel = false;  // shared SELinux relabel

  friend bool operator==(const VolumeMount&, const VolumeMount&) = default;
};

struct SecretFile {
  std::string secret;
  std::string target;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;  // uid, gid
  std::uint32_t mode = 0;

  friend bool operator==(const SecretFile&, const SecretFile&) = default;
};

struct PublishedPort {
  std::uint16_t port = 0;  // the same number on the host and in the container
  bool loopback_only = false;

  friend bool operator==(const PublishedPort&, const PublishedPort&) = default;
};

// A precondition checked before a container starts.
struct ContainerCheck {
  enum class Kind : std::uint8_t { Directory, Volume, NonEmptyFile };
  Kind kind = Kind::Directory;
  std::string value;  // path, or volume name

  friend bool operator==(const ContainerCheck&, const ContainerCheck&) = default;
};

// The runtime-neutral description of one container. The builders below fill the fields of the
// appliance model; the runtime code fills the rest (ports, checks, command, host name, user, swap, boot).
struct ContainerSpec {
  std::optional<std::uint64_t> memory_swap;
  std::string name;
  std::string description;
  std::string image;
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<SecretFile> file_secrets;
  std::vector<VolumeMount> mounts;
  std::vector<std::string> command;
  std::vector<PublishedPort> ports;
  std::vector<ContainerCheck> checks;
  std::optional<std::string> hostname;
  std::optional<std::string> user;
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> secrets;  // environment variable name to secret name
  std::uint64_t memory = 0;
  std::uint32_t cpu_millicores = 0;
  bool enable_at_boot = false;

  friend bool operator==(const ContainerSpec&, const ContainerSpec&) = default;
};

// A refused descriptor or spec: an invalid-input error whose text is one of the fixed messages.
struct DescriptorError {
  std::string_view message;

  [[nodiscard]] std::string display() const { return std::string(message); }
  friend bool operator==(const DescriptorError&, const DescriptorError&) = default;
};

// Name rules shared with the runtime code.
[[nodiscard]] bool is_release_identifier(std::string_view text) noexcept;
[[nodiscard]] bool is_unit_name(std::string_view text) noexcept;
[[nodiscard]] bool is_variable_name(std::string_view text) noexcept;
[[nodiscard]] bool is_incarnation(std::string_view text) noexcept;
[[nodiscard]] bool is_pinned_image(std::string_view image) noexcept;

// None when the descriptor is valid, else the fixed message of the first rule it breaks.
[[nodiscard]] std::optional<std::string_view> validate_descriptor(const AppDescriptor& descriptor);
[[nodiscard]] std::optional<std::string_view> validate_persistent_service(
    const PersistentServiceDescriptor& descriptor);
[[nodiscard]] std::optional<std::string_view> validate_appliance_descriptor(
    const ApplianceDescriptor& descriptor);
// True when an entry of `secrets` breaks the secret reference rule.
[[nodiscard]] bool check_secret_references(const std::map<std::string, std::string>& secrets) noexcept;

[[nodiscard]] std::expected<ContainerSpec, DescriptorError> build_app_container_spec(
    Slot slot, const AppDescriptor& descriptor, std::string_view incarnation);
// `service` is "postgres" or "redis" (the Valkey container keeps the name "redis").
[[nodiscard]] std::expected<ContainerSpec, DescriptorError> build_persistent_service_spec(
    std::string_view service, const PersistentServiceDescriptor& descriptor);
// Appends one file secret mount; leaves the container spec unchanged on error.
[[nodiscard]] std::expected<void, DescriptorError> build_file_secret_mount(
    ContainerSpec& spec, std::string_view secret, std::string_view target, std::uint32_t mode,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> owner);

}  // namespace tolvane::appliance
