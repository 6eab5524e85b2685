#pragma once
// Whether a legacy installation's state is on this host: enrollment must not start over it.

#include <expected>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/config.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kLegacyDatabasePath = "/var/lib/tolvane/crdt.db";
inline constexpr std::string_view kAdoptionMustResume = "legacy adoption must resume instead of bootstrap";
inline constexpr std::string_view kLegacyStateRequiresAdoption =
    "legacy state requires adoption before bootstrap";

struct LegacyStateError {
  enum class Kind {
    AdoptionStarted,  // adoption.json is in the state directory
    LegacyState,      // the legacy database is present
    Io,               // a path's presence could not be told
  };
  Kind kind = Kind::Io;
  std::string message;  // one of the two sentences above, or the operating system's text
  [[nodiscard]] const std::string& display() const { return message; }
};

// Fails when adoption.json is in the state directory, else when /var/lib/tolvane/crdt.db or crdt.db in the
// state directory is present (in that order). Only "not found" counts as absent: any other failure to
// read a path's metadata stops with that error, since going on could enroll over a legacy installation.
[[nodiscard]] std::expected<void, LegacyStateError> detect_legacy_state(const Config& config);

}  // namespace tolvane::agent
