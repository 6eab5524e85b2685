#include <vector>

#include <tolvane/agent/import_secrets.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/store/secrets.hpp>

namespace tolvane::agent {
namespace {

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

// The file's own text never reaches an error: the reader's diagnostics would otherwise repeat a password
// that sits where another value belongs.
std::expected<Secrets, CommandError> read_secrets(const std::filesystem::path& path) {
  auto text = platform::read_secret_file(path);
  if (!text)
    return std::unexpected(CommandError::of(platform::os_error_text(text.error()) + ": " + path.string()));
  auto secrets = json::from_json<Secrets>(*text);
  platform::wipe_string(*text);
  if (!secrets)
    return std::unexpected(
        CommandError::of(json::withhold_document_text(std::move(secrets.error())).display()));
  return std::move(*secrets);
}

std::unexpected<CommandError> store_error(const store::StoreError& error) {
  return std::unexpected(CommandError::of(error.display()));
}

}  // namespace

std::expected<void, CommandError> import_database_secrets(const Config& config, std::string_view cluster_uuid,
                                                          std::span<const std::uint8_t> cluster_secret_key,
                                                          const std::filesystem::path& secrets_file) {
  // Held until the command ends, whatever its outcome.
  auto lock = store::acquire_appliance_lock(config.database);
  if (!lock) {
    if (lock.error().kind == store::ApplianceLockError::Kind::Owned)
      return std::unexpected(CommandError::refusal(lock.error().display()));
    return std::unexpected(CommandError::of(lock.error().display()));
  }

  auto secrets = read_secrets(secrets_file);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  // Refused before the store is opened, so a first import on a new host leaves no database behind.
  if (secrets->postgres_password.empty() || secrets->redis_password.empty())
    return std::unexpected(CommandError::refusal("empty database credential"));

  auto store = store::open_store(config.database, store::kDefaultCapacity);
  if (!store) return store_error(store.error());
  auto key = get_cluster_key(cluster_secret_key);
  if (!key) return std::unexpected(CommandError::refusal(key.error().display()));
  const auto store_key = [&] {
    store::ClusterKey copy;
    std::copy(key->bytes().begin(), key->bytes().end(), copy.begin());
    return copy;
  };

  // One transaction: both stored or neither, so a failure (a full disk, a name already taken) never
  // leaves one behind that every later run would then refuse.
  std::vector<store::SecretPair> pairs;
  pairs.push_back(
      {"postgres", store::Bytes(secrets->postgres_password.begin(), secrets->postgres_password.end())});
  pairs.push_back({"redis", store::Bytes(secrets->redis_password.begin(), secrets->redis_password.end())});
  auto stored = store::create_secret_binding(*store, pairs, cluster_uuid, store_key());
  for (auto& pair : pairs)
    platform::wipe_bytes(pair.value.data(), pair.value.size());
  if (!stored) return store_error(stored.error());
  return {};
}

}  // namespace tolvane::agent
