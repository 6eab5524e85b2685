// The `enroll` and `check` commands.
#include <functional>

#include <tolvane/agent/adoption/legacy_state.hpp>
#include <tolvane/agent/enrollment.hpp>
#include <tolvane/agent/enrollment_config.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/private_directory.hpp>
#include <tolvane/store/appliance_lock.hpp>

#include "command_identity.hpp"

namespace tolvane::agent {
namespace {

// A fixed refusal sentence is shown quoted; every other failure as its own text.
CliError enrollment_failure(const zor_client::EnrollmentError& error) {
  if (error.kind() == zor_client::EnrollmentError::Kind::Refusal) return CliError::message(error.display());
  return CliError{error.display()};
}

}  // namespace

std::expected<void, zor_client::EnrollmentError> enroll_with_zor(
    const Config& config, const std::filesystem::path& enrollment_file) {
  zor_client::EnrollmentTarget target{config.credentials, config.cluster_id};
  return zor_client::enroll_with_zor(
      target, enrollment_file,
      [](std::string_view bytes) -> std::expected<zor_client::EnrollmentFile, std::string> {
        auto read = deserialize_enrollment_config(bytes);
        if (!read) return std::unexpected(read.error().display());
        return zor_client::EnrollmentFile{std::move(read->endpoint), std::move(read->tls_domain),
                                          std::move(read->token_file), std::move(read->dns_ip),
                                          std::move(read->ca_file)};
      });
}

namespace {

// Steps of `enroll`, then `after` with the configuration while the appliance lock is still held.
CliResult enroll_then(const std::filesystem::path& config_path, const std::filesystem::path& enrollment_file,
                      const std::function<CliResult(const Config&)>& after) {
  const ReleaseThreadOpenssl release_thread_openssl;
  auto config = load_config(config_path);
  if (!config) return std::unexpected(config_failure(config.error()));
  if (auto legacy = detect_legacy_state(*config); !legacy) {
    if (legacy.error().kind == LegacyStateError::Kind::Io)
      return std::unexpected(CliError{legacy.error().display()});
    return std::unexpected(CliError::message(legacy.error().display()));
  }
  const host::SystemCommandRunner runner;
  if (auto restricted = host::restrict_private_directory(runner, config->state_dir); !restricted)
    return std::unexpected(CliError{restricted.error().display()});
  // The state database (journals and events in plain text) lies outside the state directory by default,
  // beside the identity: its directory is made as private.
  if (const auto database_dir = config->database.parent_path(); !database_dir.empty())
    if (auto restricted = host::restrict_private_directory(runner, database_dir); !restricted)
      return std::unexpected(CliError{restricted.error().display()});
  // Held until the command has ended, whatever its outcome.
  auto lock = store::acquire_appliance_lock(config->database);
  if (!lock) {
    if (lock.error().kind == store::ApplianceLockError::Kind::Owned)
      return std::unexpected(CliError::message(lock.error().display()));
    return std::unexpected(CliError{lock.error().display()});
  }
  if (auto enrolled = enroll_with_zor(*config, enrollment_file); !enrolled)
    return std::unexpected(enrollment_failure(enrolled.error()));
  if (after) return after(*config);
  return {};
}

}  // namespace

CliResult enroll_command(const std::filesystem::path& config_path,
                         const std::filesystem::path& enrollment_file) {
  return enroll_then(config_path, enrollment_file, nullptr);
}

CliResult bootstrap_command(const std::filesystem::path& config_path,
                            const std::filesystem::path& enrollment_file,
                            const LocalProvisioning& provision) {
  return enroll_then(config_path, enrollment_file, [&](const Config& config) -> CliResult {
    // A copy: the provisioning owns what it is given.
    if (auto provisioned = provision(Config(config)); !provisioned)
      return std::unexpected(CliError{provisioned.error().display()});
    return {};
  });
}

CliResult check_configuration_and_identity(const std::filesystem::path& config_path) {
  const ReleaseThreadOpenssl release_thread_openssl;
  auto opened = open_command_identity(config_path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

}  // namespace tolvane::agent
