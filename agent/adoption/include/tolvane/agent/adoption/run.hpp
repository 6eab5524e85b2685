#pragma once
// The adoption run: under the appliance lock, one durable phase at a time in adoption.json, resumable
// only with the very same source manifest and rollback directory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/adoption/password_proof.hpp>
#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/release.hpp>

namespace tolvane::agent {

inline constexpr std::uint64_t kReadinessDeadlineMs = 180'000;

struct AdoptionOptions {
  // Unix time in milliseconds (0 before 1970); the wall clock unless a test gives its own.
  std::function<std::uint64_t()> now_ms;
  std::chrono::milliseconds readiness_pause{250};
  ProbeTiming probe;
};

[[nodiscard]] std::uint64_t unix_now_ms();

// Sleeps the readiness pause and succeeds while no more than 180 000 ms have passed since the phase began;
// a clock that went back counts as no time passed.
[[nodiscard]] std::expected<void, AdoptionError> check_adoption_deadline(const Resume& resume,
                                                                         const AdoptionOptions& options = {});

// The configuration names the same appliance, cluster and endpoint as the manifest, and the manifest's
// release builds the adoption intent.
[[nodiscard]] std::expected<Intent, AdoptionError> check_adoption_identity(const Config& config,
                                                                           const Manifest& manifest,
                                                                           const ReleaseChecks& checks);

[[nodiscard]] std::expected<void, AdoptionError> run_adoption(const Config& config,
                                                              const std::filesystem::path& source,
                                                              const std::filesystem::path& rollback,
                                                              const ReleaseChecks& checks,
                                                              const AdoptionOptions& options = {});

// For the local control API: an unfinished adoption is run on with its recorded paths, a committed one
// needs nothing. Without a record the answer is detect_legacy_state's; a record that cannot be examined
// is that error, never "no adoption".
[[nodiscard]] std::expected<void, AdoptionError> resume_pending_adoption(const Config& config,
                                                                         const ReleaseChecks& checks,
                                                                         const AdoptionOptions& options = {});

}  // namespace tolvane::agent
