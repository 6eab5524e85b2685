// The `admit` command: a command envelope read from a file, admitted under the appliance lock.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <tolvane/agent/admission.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/zor-client/credentials.hpp>
#include <tolvane/zor-proto/command.hpp>

namespace tolvane::agent {
namespace {

// The whole content of a file, or the operating system's error text for it.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  auto content = platform::read_whole_file(path);
  if (!content) return std::unexpected(platform::os_error_text(content.error()));
  return std::move(*content);
}

// The cluster key of the credential bundle, after the bundle passed every check of its loader.
std::expected<ClusterKey, CliError> load_cluster_key(const std::filesystem::path& bundle_path) {
  auto bundle = zor_client::load_credential_bundle(bundle_path);
  if (!bundle) return std::unexpected(CliError{bundle.error().display()});
  auto key = get_cluster_key(bundle->cluster_secret_key);
  if (!key) return std::unexpected(CliError::message(key.error().display()));
  return std::move(*key);
}

}  // namespace

std::expected<std::int64_t, CliError> admit_command_file(const std::filesystem::path& config_path,
                                                         const std::filesystem::path& command_file,
                                                         std::string_view correlation) {
  // The command runs on a pool thread that the process does not join before it exits. Sealing gives that
  // thread OpenSSL state of its own (its random generators), which would outlive the library's exit
  // cleanup: release it when the command is done.
  struct ReleaseThreadState {
    ~ReleaseThreadState() { OPENSSL_thread_stop(); }
  } release_thread_state;
  auto config = load_config(config_path);
  if (!config) {
    const ConfigError& error = config.error();
    if (error.kind == ConfigError::Kind::Message) return std::unexpected(CliError::message(error.display()));
    return std::unexpected(CliError{error.display()});
  }
  auto key = load_cluster_key(config->credentials);
  if (!key) return std::unexpected(std::move(key.error()));

  // Held until this function returns, whatever the outcome.
  auto lock = store::acquire_appliance_lock(config->database);
  if (!lock) {
    if (lock.error().kind == store::ApplianceLockError::Kind::Owned)
      return std::unexpected(CliError::message(lock.error().display()));
    return std::unexpected(CliError{lock.error().display()});
  }
  auto store = store::open_store(config->database, store::kDefaultCapacity);
  if (!store) return std::unexpected(CliError{store.error().display()});

  auto bytes = read_file_text(command_file);
  if (!bytes) return std::unexpected(CliError{bytes.error()});
  auto envelope = zor_proto::decode_command_envelope(*bytes);
  if (!envelope) return std::unexpected(CliError{envelope.error().display()});

  auto operation = apply_release(*store, *key, config->appliance, correlation, *envelope, release_checks());
  if (!operation) return std::unexpected(CliError{operation.error().display()});
  return *operation;
}

}  // namespace tolvane::agent
