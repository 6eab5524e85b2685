#pragma once
// The proof that the legacy PostgreSQL enforces the password the manifest claims: a copy of its container
// on an internal podman network of its own, probed with the real password, a wrong one, and the real one
// again. Passwords reach the containers only through podman secrets.

#include <expected>
#include <string>
#include <vector>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>
#include <tolvane/agent/runtime/linux_runtime.hpp>

namespace tolvane::agent {

// How long the probe loop waits; the defaults are the production ones, tests shorten the pause.
struct ProbeTiming {
  int attempts = 60;
  std::chrono::nanoseconds attempt_deadline = std::chrono::seconds(5);
  std::chrono::nanoseconds pause = std::chrono::seconds(1);
};

// The arguments of one psql probe from a throwaway container on `network`, the password from `secret`.
[[nodiscard]] std::vector<std::string> password_probe_arguments(std::string_view network,
                                                                std::string_view image,
                                                                std::string_view secret);

// The wrong password: derived from the fingerprint, so it differs from any real password a legacy
// installation was given and is the same on every run.
[[nodiscard]] std::string probe_password(const Manifest& manifest);

[[nodiscard]] std::expected<void, AdoptionError> probe_postgres_password(const appliance::Container& postgres,
                                                                         std::string_view real_secret,
                                                                         std::string_view probe_secret,
                                                                         const ProbeTiming& timing = {});

// The writers stopped and the evidence as listed, then the verification container and the probe, and the
// clean-up whatever the probe said. `context` is the adopted runtime (it names the podman secrets).
[[nodiscard]] std::expected<void, AdoptionError> verify_legacy_postgres(const Manifest& manifest,
                                                                        const Intent& intent,
                                                                        const LinuxRuntime& context,
                                                                        const ProbeTiming& timing = {});

}  // namespace tolvane::agent
