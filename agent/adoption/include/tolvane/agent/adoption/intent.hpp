#pragma once
// The desired state of an adopted installation: the legacy release command validated as any release,
// then pinned to the images, environment and storage that the legacy containers really run with.

#include <expected>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>

namespace tolvane::agent {

// "adopt-" and the first 16 characters of the source fingerprint: the intent's revision and the
// command under which the adoption is admitted.
[[nodiscard]] std::string adoption_revision(const Manifest& manifest);

// The release checks are the program's (the route and backup checks belong to modules above this one).
[[nodiscard]] std::expected<Intent, AdoptionError> build_adoption_intent(const Manifest& manifest,
                                                                         const ReleaseChecks& checks);

// Whether the mount's target is that of one of the app's configured files.
[[nodiscard]] bool is_configured_file_mount(const Intent& intent, const appliance::ManifestMount& mount);

}  // namespace tolvane::agent
