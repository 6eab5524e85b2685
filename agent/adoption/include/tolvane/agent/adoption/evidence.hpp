#pragma once
// What podman and the host say about the legacy installation, compared with what the manifest claims:
// the legacy writers stopped, each container's image, storage and mounts as listed, and the PostgreSQL
// data directory established and self-contained.

#include <expected>
#include <string>
#include <vector>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>
#include <tolvane/host/command.hpp>

namespace tolvane::agent {

// podman with the arguments, 120 s, no input; the standard output on success. A failed exit is
// "adoption host command failed (output withheld)": podman's output may echo secrets or outside text.
[[nodiscard]] std::expected<std::string, AdoptionError> run_podman(const std::vector<std::string>& args);
// One run as it is, for the callers that read the exit and both streams themselves.
[[nodiscard]] std::expected<host::CommandOutput, AdoptionError> run_podman_with_deadline(
    const std::vector<std::string>& args, std::chrono::nanoseconds deadline);

// Every container's State.Running must be the value false.
[[nodiscard]] std::expected<void, AdoptionError> check_legacy_writers_stopped(
    const std::vector<appliance::Container>& containers);

// The host path of a mount: a bind's source as it is, a volume's mountpoint from podman.
[[nodiscard]] std::expected<std::string, AdoptionError> resolve_mount_source(
    const appliance::ManifestMount& mount);

// The manifest against podman and the host; `intent` is the manifest's adoption intent.
[[nodiscard]] std::expected<void, AdoptionError> collect_legacy_evidence(const Manifest& manifest,
                                                                         const Intent& intent);

}  // namespace tolvane::agent
