// The `import-secrets` command: the PostgreSQL and Valkey passwords of an existing installation, read from
// a file and stored as sealed secrets under the appliance lock.
#include <openssl/crypto.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/secrets_command.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/store/secrets.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {

// SECRETS.json. Both values are wiped when the record goes.
struct Secrets {
  std::string postgres_password;
  std::string redis_password;
  Secrets() = default;
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  Secrets(Secrets&&) = default;
  Secrets& operator=(Secrets&&) = default;
  ~Secrets() {
    platform::wipe_string(postgres_password);
    platform::wipe_string(redis_password);
  }
};

// Exactly the two members: anything else in the file is refused rather than silently passed over.
constexpr auto json_kind(std::type_identity<Secrets>) {
  using json::field;
  return json::record<Secrets>("Secrets", json::Unknown::Refuse,
                               field("postgres_password", &Secrets::postgres_password),
                               field("redis_password", &Secrets::redis_password));
}

namespace {

// The file's own text never reaches an error: the reader's diagnostics would otherwise repeat a password
// that sits where another value belongs.
std::expected<Secrets, CliError> read_secrets(const std::filesystem::path& path) {
  auto text = platform::read_secret_file(path);
  if (!text) return std::unexpected(CliError{platform::os_error_text(text.error())});
  auto secrets = json::from_json<Secrets>(*text);
  platform::wipe_string(*text);
  if (!secrets)
    return std::unexpected(CliError{json::withhold_document_text(std::move(secrets.error())).display()});
  return std::move(*secrets);
}

CliError store_failure(const store::StoreError& error) {
  return CliError{error.display()};
}

}  // namespace

CliResult import_secrets_command(const std::filesystem::path& config_path,
                                 const std::filesystem::path& secrets_file) {
  // Runs on a pool thread the process does not join; sealing gives it OpenSSL state of its own, released
  // here.
  struct ReleaseThreadState {
    ~ReleaseThreadState() { OPENSSL_thread_stop(); }
  } release_thread_state;

  auto config = load_config(config_path);
  if (!config) {
    const ConfigError& error = config.error();
    if (error.kind == ConfigError::Kind::Message) return std::unexpected(CliError::message(error.display()));
    return std::unexpected(CliError{error.display()});
  }
  auto bundle = zor_client::load_credential_bundle(config->credentials);
  if (!bundle) return std::unexpected(CliError{bundle.error().display()});

  // Held until the command ends, whatever its outcome.
  auto lock = store::acquire_appliance_lock(config->database);
  if (!lock) {
    if (lock.error().kind == store::ApplianceLockError::Kind::Owned)
      return std::unexpected(CliError::message(lock.error().display()));
    return std::unexpected(CliError{lock.error().display()});
  }

  auto secrets = read_secrets(secrets_file);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  // Refused before the store is opened, so a first import on a new host leaves no database behind.
  if (secrets->postgres_password.empty() || secrets->redis_password.empty())
    return std::unexpected(CliError::message("empty database credential"));

  auto store = store::open_store(config->database, store::kDefaultCapacity);
  if (!store) return std::unexpected(store_failure(store.error()));
  auto key = get_cluster_key(bundle->cluster_secret_key);
  if (!key) return std::unexpected(CliError::message(key.error().display()));
  const auto store_key = [&] {
    store::ClusterKey copy;
    std::copy(key->bytes().begin(), key->bytes().end(), copy.begin());
    return copy;
  };

  // Two transactions: a failure on the second leaves the first stored.
  if (auto stored = store::insert_secret_new(*store, "postgres", bundle->cluster_uuid, store_key(),
                                             store::bytes_of(secrets->postgres_password));
      !stored)
    return std::unexpected(store_failure(stored.error()));
  if (auto stored = store::insert_secret_new(*store, "redis", bundle->cluster_uuid, store_key(),
                                             store::bytes_of(secrets->redis_password));
      !stored)
    return std::unexpected(store_failure(stored.error()));
  return {};
}

}  // namespace tolvane::agent
