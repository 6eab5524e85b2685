#pragma once
// The adoption's own records: the resume record `adoption.json` in the state directory and the
// cold-protection record `protection.json` that the cold backup leaves in the rollback directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kResumeFile = "adoption.json";
inline constexpr std::string_view kProtectionFile = "protection.json";

struct Resume {
  std::filesystem::path manifest;  // canonical, fixed at the start
  std::filesystem::path rollback;  // canonical, fixed at the start
  std::string manifest_digest;     // SHA-256 of the manifest's bytes at the start
  uint64_t phase_started_ms = 0;
  AdoptionJournal journal;
  friend bool operator==(const Resume&, const Resume&) = default;
};

struct Archive {
  std::string source;  // the archived storage: a volume name or a host path
  std::filesystem::path path;
  std::string sha256;
  friend bool operator==(const Archive&, const Archive&) = default;
};

struct Protection {
  std::string source_fingerprint;
  std::vector<std::string> containers_stopped;
  std::vector<Archive> archives;
  friend bool operator==(const Protection&, const Protection&) = default;
};

// Every key is required and no other is taken, also the array form of each record.
constexpr auto json_kind(std::type_identity<Resume>) {
  return json::record<Resume>(
      "Resume", json::Unknown::Refuse, json::field("manifest", &Resume::manifest),
      json::field("rollback", &Resume::rollback), json::field("manifest_digest", &Resume::manifest_digest),
      json::field("phase_started_ms", &Resume::phase_started_ms), json::field("journal", &Resume::journal));
}

constexpr auto json_kind(std::type_identity<Archive>) {
  return json::record<Archive>("Archive", json::Unknown::Refuse, json::field("source", &Archive::source),
                               json::field("path", &Archive::path), json::field("sha256", &Archive::sha256));
}

constexpr auto json_kind(std::type_identity<Protection>) {
  return json::record<Protection>("Protection", json::Unknown::Refuse,
                                  json::field("source_fingerprint", &Protection::source_fingerprint),
                                  json::field("containers_stopped", &Protection::containers_stopped),
                                  json::field("archives", &Protection::archives));
}

// The compact text of the record; a path that is not UTF-8 fails with
// "path contains invalid UTF-8 characters".
[[nodiscard]] std::expected<std::string, AdoptionError> serialize_resume(const Resume& resume);

// Replaces adoption.json in the state directory atomically; nothing is written when the record cannot
// be serialised, and the previous record stays when the replacement fails.
[[nodiscard]] std::expected<void, AdoptionError> write_resume(const std::filesystem::path& state_dir,
                                                              const Resume& resume);

// Reads a whole record file: the resume record, or protection.json of a rollback directory.
[[nodiscard]] std::expected<Resume, AdoptionError> read_resume(const std::filesystem::path& file);
[[nodiscard]] std::expected<Protection, AdoptionError> read_protection(
    const std::filesystem::path& rollback_dir);

// The whole file; "not found" is an error like any other here.
[[nodiscard]] std::expected<std::string, AdoptionError> read_whole_file(const std::filesystem::path& file);

}  // namespace tolvane::agent
