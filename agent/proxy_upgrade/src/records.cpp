/*
 * Turns the upgrade's records into JSON text and back, and moves such text to and from disk as
 * plain bytes. Decoding runs through one template that maps a parse failure to a Json error, after
 * which the decoders of preparation, offer and desired worker refuse any version but 1. Encoding
 * is indented, apart from the journal's line form. The two file functions know nothing of record
 * types, so a caller pairs read_record_file with a decoder and an encoder with write_record_file.
 */
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>

#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

UpgradeError json_error(const json::Error& error) {
  return UpgradeError{UpgradeError::Kind::Json, error.display()};
}

using upgrade_errors::message;

// Checks syntax and shape only. A version rule is added by the calling decoder, since not every
// record type here is checked for one.
template <class T>
std::expected<T, UpgradeError> decode(std::string_view bytes) {
  auto record = json::from_json<T>(bytes);
  if (!record) return std::unexpected(json_error(record.error()));
  return std::move(*record);
}

template <class T>
std::expected<std::string, UpgradeError> pretty(const T& record) {
  auto text = json::to_json_pretty(record);
  if (!text) return std::unexpected(json_error(text.error()));
  return std::move(*text);
}

// Indexed by the numeric value of UpgradePhase, so the order must follow the enumerators: value 0
// gives "preparing", value 8 gives "retry". Inserting a word in the middle shifts the meaning of
// those after it.
constexpr std::string_view kPhaseWords[] = {
    "preparing",  "stopping_old", "starting_candidate", "verifying", "committing",
    "finalizing", "superseding",  "recovering",         "retry",     "committed",
};

}  // namespace

std::string_view phase_word(UpgradePhase phase) {
  return kPhaseWords[static_cast<std::size_t>(phase)];
}

// The inverse of phase_word. The match is exact, including case, and an unknown word gives nullopt
// instead of a default phase.
std::optional<UpgradePhase> phase_from_word(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kPhaseWords); ++i)
    if (kPhaseWords[i] == word) return static_cast<UpgradePhase>(i);
  return std::nullopt;
}

// The hash covers the preparation's exact bytes, so the same record written with other whitespace
// gives a different journal hash.
UpgradeJournal new_journal(std::string_view preparation_bytes) {
  UpgradeJournal journal;
  journal.preparation_sha256 = platform::sha256_hex(preparation_bytes);
  return journal;
}

std::expected<Preparation, UpgradeError> decode_preparation(std::string_view bytes) {
  auto record = decode<Preparation>(bytes);
  if (record && record->version != 1) return std::unexpected(message(kUnsupportedPreparationVersion));
  return record;
}

std::expected<Offer, UpgradeError> decode_offer(std::string_view bytes) {
  auto record = decode<Offer>(bytes);
  // An offer carries a whole preparation, so both versions must be 1. An outer 1 with an inner 2
  // is refused here with the offer's own message.
  if (record && (record->version != 1 || record->preparation.version != 1))
    return std::unexpected(message(kOfferVersionRefusal));
  return record;
}

std::expected<UpgradeJournal, UpgradeError> decode_journal(std::string_view bytes) {
  return decode<UpgradeJournal>(bytes);
}

std::expected<LegacyTuning, UpgradeError> decode_legacy_tuning(std::string_view bytes) {
  return decode<LegacyTuning>(bytes);
}

std::expected<DesiredWorker, UpgradeError> decode_desired_worker(std::string_view bytes) {
  auto record = decode<DesiredWorker>(bytes);
  if (record && record->version != 1) return std::unexpected(message(kUnsupportedDesiredWorkerVersion));
  return record;
}

std::expected<std::string, UpgradeError> encode_preparation(const Preparation& record) {
  return pretty(record);
}

std::expected<std::string, UpgradeError> encode_offer(const Offer& record) {
  return pretty(record);
}

std::expected<std::string, UpgradeError> encode_journal(const UpgradeJournal& record) {
  return pretty(record);
}

// Uses the compact writer where encode_journal uses the indented one; the record's content is the
// same.
std::expected<std::string, UpgradeError> encode_journal_line(const UpgradeJournal& record) {
  auto text = json::to_json(record);
  if (!text) return std::unexpected(json_error(text.error()));
  return std::move(*text);
}

std::expected<std::string, UpgradeError> encode_desired_worker(const DesiredWorker& record) {
  return pretty(record);
}

std::expected<std::string, UpgradeError> read_record_file(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(upgrade_errors::os_error(bytes.error(), path));
  return std::move(*bytes);
}

std::expected<void, UpgradeError> write_record_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  // The atomic write keeps a reader from finding a half-written record under this path.
  auto written = platform::write_file_atomic(path, bytes);
  if (!written) return std::unexpected(UpgradeError{UpgradeError::Kind::Io, written.error().display()});
  return {};
}

}  // namespace tolvane::agent
