#pragma once
// What a release is made of on the container backend, and the pulling step that prepares it: the
// application slot unit, the persistent database units `postgres` and `redis`, content secrets (through
// which every environment value, password and file reaches a container), the adjustment of a unit for an
// adopted legacy installation, and the boot set a rollout phase leaves behind.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/context.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/appliance/descriptor.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/appliance/rollout.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

// Component name ("app", "postgres", "valkey") to pinned image reference.
using ResolvedImages = std::map<std::string, std::string>;

// The pulling step: refuses a release the appliance cannot run before any container command, records the
// routes' ports and syncs the firewall, pulls and pins every image, then refuses a change of the installed
// databases. Gives the resolved images.
[[nodiscard]] std::expected<ResolvedImages, ApplianceError> plan_release_rollout(RuntimeContext& context,
                                                                                 const Intent& intent);

// "tolvane-" and the lower-case hex SHA-256 of the naming key followed by the value.
[[nodiscard]] std::string content_secret_name(const SecretNamingKey& key, std::string_view value);
// The secret of a value, stored once: an existing secret is never rewritten.
[[nodiscard]] std::expected<std::string, ApplianceError> ensure_content_secret(const RuntimeContext& context,
                                                                               std::string_view value);

// The app's environment with the database connection variables it does not set itself: three for
// PostgreSQL (the password percent-encoded), three more with Valkey.
[[nodiscard]] TextMap application_environment(const App& app, std::string_view postgres_password,
                                              bool with_valkey);
// The application unit of `slot` for the intent's (pinned) app: every environment value and file a content
// secret, no plain environment.
[[nodiscard]] std::expected<appliance::ContainerSpec, ApplianceError> build_app_slot_unit(
    const RuntimeContext& context, const Intent& intent, appliance::Slot slot);
// The unit of the database `database` ("postgres" or "valkey") before the adopted mapping.
[[nodiscard]] std::expected<appliance::ContainerSpec, ApplianceError> build_persistent_unit(
    const RuntimeContext& context, const Intent& intent, std::string_view database);
// Stores the database's unit definition when none is stored, accepts an equal one and refuses a different
// one ("persistent unit differs; maintenance required"); then makes sure its volume exists (not for an
// adopted installation, whose data lives in host directories). Starts nothing.
[[nodiscard]] std::expected<void, ApplianceError> install_persistent_unit(const RuntimeContext& context,
                                                                          const Intent& intent,
                                                                          std::string_view database);

// What the unit builders ask of their container backend: the secret that holds a value (stored once, named
// by `content_secret_name`), and on a backend with volumes of its own the host directory of a legacy
// volume (none: a legacy volume mount is refused).
struct UnitBackend {
  const RuntimeSettings& settings;
  std::string_view postgres_password;
  std::function<std::expected<std::string, ApplianceError>(std::string_view value)> secret;
  std::function<std::expected<std::string, ApplianceError>(std::string_view volume)> volume_mountpoint;
};

[[nodiscard]] std::expected<appliance::ContainerSpec, ApplianceError> build_app_slot_unit(
    const UnitBackend& backend, const Intent& intent, appliance::Slot slot);
[[nodiscard]] std::expected<appliance::ContainerSpec, ApplianceError> build_persistent_unit(
    const UnitBackend& backend, const Intent& intent, std::string_view database);
// The adopted mapping on any backend: a legacy volume becomes the volume by name, checked to exist and its
// host directory to be a directory; every other legacy mount a host directory.
[[nodiscard]] std::expected<appliance::ContainerSpec, ApplianceError> apply_adopted_mapping(
    const UnitBackend& backend, const Intent& intent, std::string_view role, appliance::ContainerSpec spec);

// The unit on an adopted installation: the legacy container's host directories in place of volumes (checked
// before every start), its command and user, and for the databases its environment as content secrets.
// Unchanged when the intent has no adoption record.
[[nodiscard]] std::expected<appliance::ContainerSpec, ApplianceError> apply_adopted_mapping(
    const RuntimeContext& context, const Intent& intent, std::string_view role,
    appliance::ContainerSpec spec);

// The containers that must run after a host restart in the rollout's phase: its live slots, `postgres`, and
// `redis` when the release has Valkey or, unless the release's view is forced, when a `redis` definition
// exists.
[[nodiscard]] std::vector<std::string> rollout_boot_set(const appliance::Rollout& rollout,
                                                        const Databases& databases, bool redis_defined);
[[nodiscard]] std::expected<void, ApplianceError> write_rollout_boot_set(const RuntimeContext& context,
                                                                         const appliance::Rollout& rollout,
                                                                         const Databases& databases,
                                                                         bool force_release_view);

}  // namespace tolvane::agent
