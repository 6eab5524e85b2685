#pragma once
// The hand-over of the live application from the legacy ingress to the candidate proxy, and the candidate
// steps around it. The transition never deploys: it reads which release is live from the appliance's own
// records, plans the candidate's snapshot for exactly that container, and leaves in the candidate
// directory (the directory of the candidate configuration) the files the later steps rely on. When the
// live container publishes its ports on other than the loopback address, it must be recreated while the
// old ingress is down (the cold case); its definitions are saved so that a recovery can put it back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/platform/socket_address.hpp>
#include <tolvane/proxy/snapshot.hpp>

namespace tolvane::agent {

// Transition files beside the candidate configuration.
inline constexpr std::string_view kStagedDeploymentFile = "staged-deployment.json";
inline constexpr std::string_view kColdNeededFile = "cold-needed.json";
inline constexpr std::string_view kColdRecreationFile = "cold-recreation.json";
inline constexpr std::string_view kPreviousAppDefinitionFile = "previous-app-definition.json";
inline constexpr std::string_view kCandidateAppDefinitionFile = "candidate-app-definition.json";
inline constexpr std::string_view kAppDefinitionPathFile = "app-definition-path.json";
inline constexpr std::string_view kAppNameFile = "app-name.json";
inline constexpr std::string_view kBackendPinsFile = "backend-pins.json";
inline constexpr std::string_view kPlannedSnapshotFile = "planned-snapshot.json";
inline constexpr std::string_view kLimitsFile = "limits.json";
inline constexpr std::string_view kColdRecreationBytes = R"({"version":1})";

inline constexpr std::string_view kConfigurationEncoding = "configuration encoding";
inline constexpr std::string_view kRolloutInFlight =
    "application rollout must finish before ingress transition";
inline constexpr std::string_view kDeploymentRequired = "completed application deployment required";
inline constexpr std::string_view kActiveApplicationMissing = "active application missing";
inline constexpr std::string_view kIncarnationDiffers =
    "application incarnation differs from authoritative deployment";
inline constexpr std::string_view kConvertedIngressRequired = "converted ingress required";
inline constexpr std::string_view kApplicationRequired = "application required";
inline constexpr std::string_view kCandidateDirectoryRequired = "candidate directory required";
inline constexpr std::string_view kApplicationImageRequired = "application image required";
inline constexpr std::string_view kImageMustBeStaged = "application image must be staged before ingress stop";
inline constexpr std::string_view kDefinitionOptionsRequired = "WSL definition options required";
inline constexpr std::string_view kNonzeroPublishingPort = "nonzero private publishing port required";
inline constexpr std::string_view kPreparationParentRequired = "preparation parent required";
inline constexpr std::string_view kApplicationChanged = "application changed during ingress preparation";
inline constexpr std::string_view kCompletedApplicationRequired = "completed application required";
inline constexpr std::string_view kClusterKeyLength = "cluster key must be 32 bytes";
inline constexpr std::string_view kBackendIdentityDiscoveryOnly = "backend identity discovery only";
inline constexpr std::string_view kBackendPinMismatch = "backend certificate pin mismatch";
inline constexpr std::string_view kServerFlightVerified = "pinned backend server-flight verified";
inline constexpr std::string_view kServerFlightUnavailable = "pinned TLS server-flight proof unavailable";
inline constexpr std::string_view kDiscoveryAccepted =
    "discovery unexpectedly accepted an unauthenticated session";
inline constexpr std::string_view kBackendIdentityUnavailable = "backend TLS identity unavailable";

// The configuration at a path given as text; a path that is not valid UTF-8 fails with "configuration
// encoding".
[[nodiscard]] std::expected<Config, UpgradeError> load_config_from_path(const std::filesystem::path& path);

// The container definition with every port published on the loopback address (host port chosen by the
// runtime), as indented JSON. A port already published is left as it is, so applying it twice changes
// nothing more.
[[nodiscard]] std::expected<std::string, UpgradeError> publish_private_slot(
    std::string_view definition, const std::set<std::uint16_t>& ports);

// Decides whether the live container must be recreated while the ingress is down and, when so, saves
// its definition and writes the privately publishing one. Requires the image to be present locally, since
// nothing may be pulled while the old ingress is stopped.
[[nodiscard]] std::expected<bool, UpgradeError> prepare_cold_recreation(
    const std::filesystem::path& candidate_config, const Config& config, appliance::Slot live,
    const Intent& intent, const host::ContainerInspect& inspect);

// Plans the candidate's snapshot for the live deployment and writes the transition files; before the
// candidate starts also the record of the deployment it was planned for. The first failure is returned;
// files already written stay.
[[nodiscard]] std::expected<void, UpgradeError> convert_ingress(const Preparation& preparation,
                                                                bool after_candidate_start);

// The DER certificate that the backend at `address` presents for `server_name`. The handshake is broken
// off in the certificate check, so the backend never gets a finished session.
[[nodiscard]] std::expected<std::string, UpgradeError> discover_backend_certificate(
    const platform::SocketAddress& address, std::string_view server_name);

// Succeeds when the backend presents exactly `expected_der` and proves possession of its key by the
// handshake signature. No application byte is sent.
[[nodiscard]] std::expected<void, UpgradeError> prove_pinned_backend(const platform::SocketAddress& address,
                                                                     std::string_view server_name,
                                                                     std::string_view expected_der);

// The candidate steps the coordinator runs with the preparation read from `manifest`.
[[nodiscard]] std::expected<void, UpgradeError> prepare_candidate(const host::CommandRunner& runner,
                                                                  const Preparation& preparation,
                                                                  const std::filesystem::path& manifest);

enum class RecreationSide { Candidate, Previous };
[[nodiscard]] std::expected<void, UpgradeError> apply_cold_recreation(
    const std::filesystem::path& candidate_config, RecreationSide side);

// "candidate-start" and "old-restore" with the container work around the platform step; any other step is
// the platform step alone.
[[nodiscard]] std::expected<void, UpgradeError> run_platform_step_locked(
    const host::CommandRunner& runner, const Preparation& preparation, const std::filesystem::path& manifest,
    std::string_view step);

// ---- end-to-end verification of the candidate ----------------------------------------------------------

inline constexpr std::string_view kRouteListenerMissing = "route listener missing";
inline constexpr std::string_view kReadinessDeadline = "private application readiness deadline exceeded";
inline constexpr std::string_view kPrivateIdentityFailed =
    "private application routed identity verification failed";
inline constexpr std::string_view kStagedBackendIdentityMissing = "staged backend identity missing";
inline constexpr std::string_view kVerifiedTlsIdentityRequired =
    "verified routed TLS server identity required";
inline constexpr std::string_view kRedirectLocationMissing = "configured redirect location missing";
inline constexpr std::string_view kRedirectDiffers = "redirect differs from authenticated ingress policy";

struct VerifyOptions {
  std::chrono::milliseconds readiness_deadline{60000};
  std::chrono::milliseconds readiness_interval{100};
};

// The address to dial for a listen port: the first listener on it, an unspecified address replaced by the
// loopback address of its family.
[[nodiscard]] std::expected<platform::SocketAddress, UpgradeError> listener_probe_address(
    const std::vector<proxy::Listener>& listeners, std::uint16_t port);

// Passes when the status is not 5xx and the slot header is present, visible ASCII and `slot`.
[[nodiscard]] std::expected<void, UpgradeError> verify_routed_identity_status(const host::RoutedHead& head,
                                                                              std::string_view slot);

// GET <scheme>://<host>:<port><path> reaching the local listener of `port`, with `roots_pem` as the only
// trust anchors over TLS.
[[nodiscard]] std::expected<host::RoutedHead, UpgradeError> send_probe_request(
    const std::vector<proxy::Listener>& listeners, std::string_view host, std::string_view path,
    std::uint16_t port, bool tls, const std::string& roots_pem);

// One probe of a route, following a plain-HTTP redirect only to an authenticated route of the snapshot.
[[nodiscard]] std::expected<void, UpgradeError> verify_routed_identity(
    const proxy::Snapshot& snapshot, std::string_view host, std::string_view path, std::uint16_t port,
    bool tls, std::string_view slot, const std::string& roots_pem);

// The certificates of the snapshot, each X.509 item as one PEM block with its base64 on a single line.
[[nodiscard]] std::expected<std::string, UpgradeError> snapshot_trust_roots(const proxy::Snapshot& snapshot);

// Publishes the candidate's route intent and checks end to end that the candidate proxy serves it.
[[nodiscard]] std::expected<void, UpgradeError> verify_candidate(const host::CommandRunner& runner,
                                                                 const Preparation& preparation,
                                                                 const std::filesystem::path& manifest,
                                                                 const VerifyOptions& options = {});

}  // namespace tolvane::agent
