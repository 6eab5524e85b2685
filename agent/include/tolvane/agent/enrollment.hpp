#pragma once
// Enrollment as the program runs it: the agent's configuration and enrollment file handed to the
// control-plane client's enrollment, and the `enroll` and `check` commands.

#include <expected>
#include <filesystem>

#include <tolvane/agent/bootstrap/run_task.hpp>
#include <tolvane/agent/cli.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/zor-client/enrollment.hpp>

namespace tolvane::agent {

// Enrolls with the control plane named by the enrollment file, unless a valid credential bundle exists.
[[nodiscard]] std::expected<void, zor_client::EnrollmentError> enroll_with_zor(
    const Config& config, const std::filesystem::path& enrollment_file);

// The `enroll CONFIG ENROLLMENT.json` command, blocking: legacy state check, private state directory,
// appliance lock, enrollment. Prints nothing.
[[nodiscard]] CliResult enroll_command(const std::filesystem::path& config,
                                       const std::filesystem::path& enrollment_file);

// The `bootstrap CONFIG ENROLLMENT.json` command, blocking: the steps of `enroll`, then, still holding the
// appliance lock, the local provisioning. Prints nothing; the bundle stays when the provisioning fails.
[[nodiscard]] CliResult bootstrap_command(const std::filesystem::path& config,
                                          const std::filesystem::path& enrollment_file,
                                          const LocalProvisioning& provision);

// The `check CONFIG` command's work: the configuration and the credential bundle it names.
[[nodiscard]] CliResult check_configuration_and_identity(const std::filesystem::path& config);

}  // namespace tolvane::agent
