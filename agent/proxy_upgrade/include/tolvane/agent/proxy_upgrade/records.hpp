#pragma once
// The records and files that carry an upgrade across restarts and reboots. The recovery script writes and
// reads some of the same files with its own JSON writer, so the key names, types and file names here bind
// both sides. Readers are strict: unknown, missing and repeated keys and trailing text are errors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>

namespace tolvane::agent {

// File names in the upgrade directory (the directory of preparation.json).
inline constexpr std::string_view kPreparationFile = "preparation.json";
inline constexpr std::string_view kJournalFile = "journal.json";
inline constexpr std::string_view kOfferFile = "offer.json";
inline constexpr std::string_view kPendingFile = "pending";
inline constexpr std::string_view kAllowNewFile = "allow-new.json";
inline constexpr std::string_view kCoordinatorLockFile = "coordinator.lock";
inline constexpr std::string_view kWorkerUpdateStatusFile = "worker-update-status.json";
inline constexpr std::string_view kPreviousDir = "previous";
inline constexpr std::string_view kCandidateDir = "candidate";
inline constexpr std::string_view kOffersDir = "offers";
// File names in the proxy state directory.
inline constexpr std::string_view kUpgradePendingFile = "upgrade-pending";
inline constexpr std::string_view kUpgradeAllowFile = "upgrade-allow.json";
inline constexpr std::string_view kDesiredWorkerFile = "desired-worker.json";
// The bytes of both marker files; only their presence matters.
inline constexpr std::string_view kMarkerBytes = "pending";

inline constexpr std::string_view kUnsupportedPreparationVersion = "unsupported ingress preparation version";
inline constexpr std::string_view kUnsupportedDesiredWorkerVersion = "unsupported desired worker version";
inline constexpr std::string_view kOfferVersionRefusal =
    "candidate offer must preserve original rollback and appliance identity";
inline constexpr std::string_view kJournalMismatch = "ingress journal/preparation mismatch";
inline constexpr std::string_view kUnsupportedJournalVersion = "unsupported ingress journal version";

// The manifest of one upgrade attempt.
struct Preparation {
  std::uint32_t version = 1;
  std::filesystem::path source_config;
  std::filesystem::path previous_binary;
  std::string previous_binary_sha256;
  std::filesystem::path previous_config;
  std::string previous_config_sha256;
  std::filesystem::path candidate_binary;
  std::string candidate_binary_sha256;
  std::filesystem::path candidate_config;
  std::filesystem::path proxy_state_dir;
  std::filesystem::path platform_helper;
  std::vector<std::string> platform_arguments;
  bool operator==(const Preparation&) const = default;
};

constexpr auto json_kind(std::type_identity<Preparation>) {
  using json::field;
  using P = Preparation;
  return json::record<P>(
      "Preparation", json::Unknown::Refuse, field("version", &P::version),
      field("source_config", &P::source_config), field("previous_binary", &P::previous_binary),
      field("previous_binary_sha256", &P::previous_binary_sha256),
      field("previous_config", &P::previous_config),
      field("previous_config_sha256", &P::previous_config_sha256),
      field("candidate_binary", &P::candidate_binary),
      field("candidate_binary_sha256", &P::candidate_binary_sha256),
      field("candidate_config", &P::candidate_config), field("proxy_state_dir", &P::proxy_state_dir),
      field("platform_helper", &P::platform_helper),
      field("platform_arguments", &P::platform_arguments, json::Presence::Defaulted));
}

// A newer candidate offered to a running upgrade.
struct Offer {
  std::uint32_t version = 1;
  Preparation preparation;
  bool operator==(const Offer&) const = default;
};

constexpr auto json_kind(std::type_identity<Offer>) {
  return json::record<Offer>("Offer", json::Unknown::Refuse, json::field("version", &Offer::version),
                             json::field("preparation", &Offer::preparation));
}

// The step of an attempt that runs next.
enum class UpgradePhase {
  Preparing,
  StoppingOld,
  StartingCandidate,
  Verifying,
  Committing,
  Finalizing,
  Superseding,
  Recovering,
  Retry,
  Committed,
};

constexpr auto json_kind(std::type_identity<UpgradePhase>) {
  using P = UpgradePhase;
  return json::unit_enum<P>("Phase", {{P::Preparing, "preparing"},
                                      {P::StoppingOld, "stopping_old"},
                                      {P::StartingCandidate, "starting_candidate"},
                                      {P::Verifying, "verifying"},
                                      {P::Committing, "committing"},
                                      {P::Finalizing, "finalizing"},
                                      {P::Superseding, "superseding"},
                                      {P::Recovering, "recovering"},
                                      {P::Retry, "retry"},
                                      {P::Committed, "committed"}});
}

[[nodiscard]] std::string_view phase_word(UpgradePhase phase);
[[nodiscard]] std::optional<UpgradePhase> phase_from_word(std::string_view word);

// The words the phase driver stores in `diagnostic`; texts of failed steps are never stored.
inline constexpr std::string_view kDiagnosticPreparationDeferred = "preparation-deferred";
inline constexpr std::string_view kDiagnosticHandoffReady = "coordinator-handoff-ready";
inline constexpr std::string_view kDiagnosticRecovered = "candidate-recovered-to-previous";
inline constexpr std::string_view kDiagnosticSuperseding = "candidate-superseding";

// The progress of the attempt that preparation.json describes.
struct UpgradeJournal {
  std::uint32_t version = 1;
  std::string preparation_sha256;
  UpgradePhase phase = UpgradePhase::Preparing;
  std::uint32_t attempts = 0;
  std::uint64_t retry_after_unix = 0;
  std::optional<std::string> diagnostic;
  std::optional<Preparation> next_preparation;
  bool operator==(const UpgradeJournal&) const = default;
};

constexpr auto json_kind(std::type_identity<UpgradeJournal>) {
  using json::field;
  using J = UpgradeJournal;
  return json::record<J>("Journal", json::Unknown::Refuse, field("version", &J::version),
                         field("preparation_sha256", &J::preparation_sha256), field("phase", &J::phase),
                         field("attempts", &J::attempts), field("retry_after_unix", &J::retry_after_unix),
                         field("diagnostic", &J::diagnostic, json::Presence::Optional),
                         field("next_preparation", &J::next_preparation, json::Presence::Optional));
}

// A new journal for the preparation.json whose exact bytes are `preparation_bytes`.
[[nodiscard]] UpgradeJournal new_journal(std::string_view preparation_bytes);

// The tuning of the legacy ingress (traefik.json).
struct LegacyTuning {
  std::uint64_t max_request_body_mib = 0;
  std::uint64_t request_buffer_mib = 1;
  std::optional<std::uint32_t> read_timeout_seconds;
  std::optional<std::uint32_t> write_timeout_seconds;
  std::uint32_t idle_timeout_seconds = 180;
  bool operator==(const LegacyTuning&) const = default;
};

constexpr auto json_kind(std::type_identity<LegacyTuning>) {
  using json::field;
  using json::Presence;
  using L = LegacyTuning;
  return json::record<L>("LegacyTuning", json::Unknown::Refuse,
                         field("max_request_body_mib", &L::max_request_body_mib, Presence::Defaulted),
                         field("request_buffer_mib", &L::request_buffer_mib, Presence::Defaulted),
                         field("read_timeout_seconds", &L::read_timeout_seconds, Presence::Optional),
                         field("write_timeout_seconds", &L::write_timeout_seconds, Presence::Optional),
                         field("idle_timeout_seconds", &L::idle_timeout_seconds, Presence::Defaulted));
}

// The worker executable that the upgrade wants the proxy supervisor to run.
struct DesiredWorker {
  std::uint32_t version = 1;
  proxy_control::Artifact artifact;
};

constexpr auto json_kind(std::type_identity<DesiredWorker>) {
  return json::record<DesiredWorker>("DesiredWorker", json::Unknown::Refuse,
                                     json::field("version", &DesiredWorker::version),
                                     json::field("artifact", &DesiredWorker::artifact));
}

// Decoding from a file's bytes. The preparation, offer and desired worker also refuse a version other
// than 1; a journal's version is judged by the coordinator, which knows its phase.
[[nodiscard]] std::expected<Preparation, UpgradeError> decode_preparation(std::string_view bytes);
[[nodiscard]] std::expected<Offer, UpgradeError> decode_offer(std::string_view bytes);
[[nodiscard]] std::expected<UpgradeJournal, UpgradeError> decode_journal(std::string_view bytes);
[[nodiscard]] std::expected<LegacyTuning, UpgradeError> decode_legacy_tuning(std::string_view bytes);
[[nodiscard]] std::expected<DesiredWorker, UpgradeError> decode_desired_worker(std::string_view bytes);

// Pretty encodings (two-space indent, keys in order); the journal also as one compact line.
[[nodiscard]] std::expected<std::string, UpgradeError> encode_preparation(const Preparation& record);
[[nodiscard]] std::expected<std::string, UpgradeError> encode_offer(const Offer& record);
[[nodiscard]] std::expected<std::string, UpgradeError> encode_journal(const UpgradeJournal& record);
[[nodiscard]] std::expected<std::string, UpgradeError> encode_journal_line(const UpgradeJournal& record);
[[nodiscard]] std::expected<std::string, UpgradeError> encode_desired_worker(const DesiredWorker& record);

// Reads the whole file (no size limit: these are the upgrade's own files in its private directory).
[[nodiscard]] std::expected<std::string, UpgradeError> read_record_file(const std::filesystem::path& path);
// Replaces the file whole (write_file_atomic); an encoding failure leaves it untouched.
[[nodiscard]] std::expected<void, UpgradeError> write_record_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

}  // namespace tolvane::agent
