/*
 * Loads the configuration first, because it supplies the path of the credential bundle, and
 * returns both together or the first failure. Fixed refusal sentences go through
 * `CliError::message`, which quotes them; other errors keep their own text.
 */
#include "command_identity.hpp"

namespace tolvane::agent {

CliError config_failure(const ConfigError& error) {
  if (error.kind == ConfigError::Kind::Message) return CliError::message(error.display());
  return CliError{error.display()};
}

CliError command_failure(const CommandError& error) {
  if (error.kind == CommandError::Kind::Refusal) return CliError::message(error.text);
  return CliError{error.text};
}

std::expected<CommandIdentity, CliError> open_command_identity(const std::filesystem::path& config_path) {
  auto config = load_config(config_path);
  if (!config) return std::unexpected(config_failure(config.error()));
  auto bundle = zor_client::load_credential_bundle(config->credentials);
  // Bundle errors are shown unquoted, whatever their kind.
  if (!bundle) return std::unexpected(CliError{bundle.error().display()});
  return CommandIdentity{std::move(*config), std::move(*bundle)};
}

}  // namespace tolvane::agent
