#pragma once
// Release validation and admission: how a control-plane command envelope becomes the next desired state
// of the appliance and then an accepted operation of the state store.
//
// Validation is pure: it works on a copy of the current Intent and either returns the whole new Intent
// or a refusal, so a refused release leaves nothing of itself behind. Every refusal made here is
// `ApplianceError::Invalid` with a short fixed message; the route check and the backup settings reader
// pass on their own refusals.
//
// Those two checks belong to modules above this one (the ingress and the backups), which build on the
// Intent defined here; validation takes them as `ReleaseChecks`, and the program hands in the real ones.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/store.hpp>

#include "tolvane/v1/commands.pb.h"

namespace tolvane::agent {

template <class T>
using ReleaseResult = std::expected<T, appliance::ApplianceError>;

// The checks of a new desired state that the modules above this one own. Each must be set.
struct ReleaseChecks {
  // The domains, routes, TLS settings and certificates of the whole Intent.
  ReleaseResult<void> (*routes_and_certificates)(const Intent& intent);
  // The backup settings held in the configuration map of the "postgres" database.
  ReleaseResult<void> (*backup_settings)(const TextMap& postgres_config);
  // Whether a key of that map is one of the backup settings.
  bool (*is_backup_key)(std::string_view key);
};

// The largest inline file a release may carry.
inline constexpr std::size_t kMaxInlineFileBytes = 1'048'576;
// An inline file given with mode 0 gets this mode (octal 644).
inline constexpr std::uint32_t kDefaultInlineFileMode = 420;
// The highest inline file mode (octal 777).
inline constexpr std::uint32_t kMaxInlineFileMode = 511;

// 1 to 128 bytes, each an ASCII letter, digit, ".", "-" or "_": appliance names, command ids, app,
// service and volume names.
[[nodiscard]] bool is_identity_text(std::string_view text);
[[nodiscard]] bool is_valid_service_name(std::string_view text);
// A path inside a container: "/" first, at least 2 bytes, no control character, and no empty, "." or
// ".." component; the descriptors' mount targets follow the same rule.
using platform::is_normalized_absolute_path;
// An image reference: non-empty, no leading "-", no white space (Unicode) and no NUL. "invalid image".
[[nodiscard]] ReleaseResult<void> check_image_reference(std::string_view image);
// A registry server that may stand as a positional argument of the container runtime's login and
// logout: non-empty, no leading "-", no white space and no control character.
[[nodiscard]] bool is_safe_registry_server(std::string_view server);
// No credential when the user name and the password are both empty; a credential when all three are
// set, none holds a NUL and the server is safe; otherwise "incomplete registry credential".
[[nodiscard]] ReleaseResult<std::optional<Credential>> registry_credential_from(std::string_view server,
                                                                                std::string_view username,
                                                                                std::string_view password);
// The working Intent's app when `service_path` is its service path: "app service missing" without an
// app, "unknown service path" for any other text.
[[nodiscard]] ReleaseResult<App*> find_app_service(Intent& intent, std::string_view service_path);
// The container ports of a service command, in order with repeats: protocol 1 (TCP) only, ports 1 to
// 65535.
[[nodiscard]] ReleaseResult<std::vector<std::uint16_t>> collect_service_ports(
    const google::protobuf::RepeatedPtrField<tolvane::v1::PortMapping>& ports);
// Replaces the ports, volumes and files that the command lists (an empty list keeps the present ones),
// takes the readiness port of an HTTP health check, and requires the readiness port among the ports.
[[nodiscard]] ReleaseResult<void> validate_service_spec(
    App& app, const google::protobuf::RepeatedPtrField<tolvane::v1::PortMapping>& ports,
    const google::protobuf::RepeatedPtrField<tolvane::v1::VolumeMount>& volumes,
    const google::protobuf::RepeatedPtrField<tolvane::v1::FileMount>& files,
    const tolvane::v1::HealthCheck* health_check);
// An app, "postgres", and at most "valkey" beside it.
[[nodiscard]] ReleaseResult<void> require_fixed_appliance(const Intent& intent);
[[nodiscard]] bool intent_has_valkey(const Intent& intent);

// Applies the command of `envelope` (its id is not looked at) to the working Intent in place. A release
// inside the envelope is refused like every kind the appliance does not take; `validate_release` walks
// the commands of a top-level release itself.
[[nodiscard]] ReleaseResult<void> build_intent_from_commands(Intent& working,
                                                             const tolvane::v1::CommandEnvelope& envelope,
                                                             const ReleaseChecks& checks);

// The next desired state of the appliance `appliance_name` after `envelope`, built on `current` (none
// before the first release).
[[nodiscard]] ReleaseResult<Intent> validate_release(std::string_view appliance_name, const Intent* current,
                                                     const tolvane::v1::CommandEnvelope& envelope,
                                                     const ReleaseChecks& checks);

// Admits `envelope` into the store as an operation and returns its id. A command id seen before is not
// validated again: the same envelope returns its operation (and registers `correlation` for the answer),
// different content under that id is the store's conflict. Otherwise the envelope is validated against
// the latest admitted desired state, sealed, and inserted as an accepted operation in one transaction.
[[nodiscard]] ReleaseResult<std::int64_t> apply_release(store::Store& store, const ClusterKey& key,
                                                        std::string_view appliance_name,
                                                        std::string_view correlation,
                                                        const tolvane::v1::CommandEnvelope& envelope,
                                                        const ReleaseChecks& checks);

}  // namespace tolvane::agent
