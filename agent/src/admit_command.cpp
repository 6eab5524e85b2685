// The `admit` command: a command envelope read from a file, admitted under the appliance lock.
#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <tolvane/agent/admission.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/zor-proto/command.hpp>

namespace tolvane::agent {
namespace {

// The members of the credential bundle that admission needs. The full check of the bundle (certificate
// and key pairing, CA chain) belongs to the control-plane client's loader; until that loader is in this
// build, admission reads the file itself and checks what it relies on.
struct BundleFile {
  std::string node_id;
  std::string cluster_uuid;
  Bytes private_key;
  Bytes certificate;
  Bytes ca_chain;
  Bytes cluster_secret_key;
};

constexpr auto json_kind(std::type_identity<BundleFile>) {
  using json::field;
  return json::record<BundleFile>(
      "CredentialBundle", json::Unknown::skip, field("node_id", &BundleFile::node_id),
      field("cluster_uuid", &BundleFile::cluster_uuid), field("private_key", &BundleFile::private_key),
      field("certificate", &BundleFile::certificate), field("ca_chain", &BundleFile::ca_chain),
      field("cluster_secret_key", &BundleFile::cluster_secret_key));
}

// The whole content of a file, or the operating system's error text for it.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  auto content = platform::read_whole_file(path);
  if (!content) return std::unexpected(platform::os_error_text(content.error()));
  return std::move(*content);
}

std::expected<ClusterKey, CliError> load_cluster_key(const std::filesystem::path& bundle_path) {
  auto text = read_file_text(bundle_path);
  if (!text) return std::unexpected(CliError{"credential IO: " + text.error()});
  auto bundle = json::from_json<BundleFile>(*text);
  // The bundle text holds the private key and the cluster key: wipe the copy read from disk.
  std::fill(text->begin(), text->end(), '\0');
  if (!bundle) return std::unexpected(CliError{"credential encoding: " + bundle.error().display()});
  const auto wipe = [&] {
    std::fill(bundle->private_key.begin(), bundle->private_key.end(), 0);
    std::fill(bundle->cluster_secret_key.begin(), bundle->cluster_secret_key.end(), 0);
  };
  if (bundle->node_id.empty() || bundle->cluster_uuid.empty() || bundle->ca_chain.empty() ||
      bundle->cluster_secret_key.size() != kClusterKeySize) {
    wipe();
    return std::unexpected(
        CliError{"invalid certificate bundle: missing identity, CA, or 32-byte cluster key"});
  }
  auto key = get_cluster_key(bundle->cluster_secret_key);
  wipe();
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
    if (error.kind == ConfigError::Kind::message) return std::unexpected(CliError::message(error.display()));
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
  auto store = store::open_store(config->database, store::default_capacity);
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
