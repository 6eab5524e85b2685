#pragma once
// What the commands that act for the enrolled appliance open first: the configuration and the credential
// bundle it names, with their failures as the command line shows them.

#include <expected>
#include <filesystem>

#include <openssl/crypto.h>

#include <tolvane/agent/cli.hpp>
#include <tolvane/agent/lib/command_error.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

struct CommandIdentity {
  Config config;
  zor_client::CredentialBundle bundle;
};

// Loads the configuration at `config_path` with every check, then the credential bundle of its
// `credentials` path with every check of the bundle's loader.
[[nodiscard]] std::expected<CommandIdentity, CliError> open_command_identity(
    const std::filesystem::path& config_path);

// A configuration failure: a refusal sentence quoted, an operating-system, JSON or appliance error as its
// own text.
[[nodiscard]] CliError config_failure(const ConfigError& error);

// A module's command failure in the same two forms.
[[nodiscard]] CliError command_failure(const CommandError& error);

// The commands run on pool threads that the process does not join before it exits. Their OpenSSL work
// (sealing, key generation, the bundle's checks) gives such a thread OpenSSL state of its own, which would
// outlive the library's exit cleanup: this releases it when the command is done.
struct ReleaseThreadOpenssl {
  ReleaseThreadOpenssl() = default;
  ReleaseThreadOpenssl(const ReleaseThreadOpenssl&) = delete;
  ReleaseThreadOpenssl& operator=(const ReleaseThreadOpenssl&) = delete;
  ~ReleaseThreadOpenssl() { OPENSSL_thread_stop(); }
};

}  // namespace tolvane::agent
