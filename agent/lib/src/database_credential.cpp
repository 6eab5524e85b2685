#include <cerrno>

#include <sys/stat.h>

#include <tolvane/agent/lib/database_credential.hpp>
#include <tolvane/agent/lib/store_failure.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/secrets.hpp>

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;

std::unexpected<ApplianceError> refuse(std::string_view text) {
  return std::unexpected(ApplianceError::invalid(std::string(text)));
}

// A working copy of the cluster key for one store operation, which overwrites it with zeros.
store::ClusterKey store_key(const ClusterKey& key) {
  store::ClusterKey copy;
  std::copy(key.bytes().begin(), key.bytes().end(), copy.begin());
  return copy;
}

// Overwrites a byte buffer with zeros when the scope ends, on every path out.
class WipeOnExit {
 public:
  explicit WipeOnExit(store::Bytes& bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { platform::wipe_bytes(bytes_.data(), bytes_.size()); }

 private:
  store::Bytes& bytes_;
};

// Any sign on the host that a PostgreSQL database was initialised, in the order they are examined.
std::expected<void, ApplianceError> refuse_on_evidence(const host::WslcClient& client,
                                                       const std::filesystem::path& state_dir) {
  // The installed databases record lives in the state directory; the runtime directory is looked at too,
  // so that a record found in either place counts.
  for (const std::filesystem::path& record :
       {state_dir / "infrastructure.json", client.wslc_dir() / "infrastructure.json"}) {
    auto present = inspect_database_initialization(record);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return refuse(kDataWithoutCredentials);
  }
  auto definition = host::read_definition(client, kDatabaseSecretName);
  if (!definition) return refuse(kEvidenceUnreadable);
  if (*definition) return refuse(kDataWithoutCredentials);
  auto volume = host::inspect_volume(client, kDatabaseSecretName);
  if (!volume) return refuse(kEvidenceUnreadable);
  if (*volume) return refuse(kDataWithoutCredentials);
  return {};
}

}  // namespace

std::expected<bool, ApplianceError> inspect_database_initialization(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return refuse(kEvidenceUnreadable);
}

std::expected<std::set<std::string>, ApplianceError> ensure_database_credential(
    store::Store& store, std::string_view key_id, const ClusterKey& key, const host::WslcClient& client,
    const std::filesystem::path& state_dir, const RandomSource& random) {
  auto presence = store::secret_and_binding_exist(store, kDatabaseSecretName);
  if (!presence) return std::unexpected(store_failure(presence.error()));

  switch (*presence) {
    case store::SecretPresence::Present: {
      auto value = store::get_secret(store, kDatabaseSecretName, key_id, store_key(key));
      if (!value) return std::unexpected(store_failure(value.error()));
      WipeOnExit wipe(*value);
      const std::string_view text(reinterpret_cast<const char*>(value->data()), value->size());
      if (text.empty() || !platform::valid_utf8(text)) return refuse(kInvalidExistingCredential);
      return std::set<std::string>{};
    }
    case store::SecretPresence::Reserved:
      return refuse(kCredentialReserved);
    case store::SecretPresence::Absent:
      break;
  }

  if (auto clear = refuse_on_evidence(client, state_dir); !clear)
    return std::unexpected(std::move(clear.error()));

  store::Bytes raw(32);
  WipeOnExit wipe_raw(raw);
  const auto filled = random ? random(raw) : platform::fill_random(std::span<std::uint8_t>(raw));
  if (!filled) return refuse(kEntropyUnavailable);

  // Sized once, so that building the text never leaves a copy behind in freed memory.
  std::vector<store::SecretPair> pairs(1);
  pairs[0].name = std::string(kDatabaseSecretName);
  store::Bytes& password = pairs[0].value;
  WipeOnExit wipe_password(password);
  password.reserve(raw.size() * 2);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t byte : raw) {
    password.push_back(static_cast<std::uint8_t>(kHex[byte >> 4]));
    password.push_back(static_cast<std::uint8_t>(kHex[byte & 0x0f]));
  }
  if (auto stored = store::create_secret_binding(store, pairs, key_id, store_key(key)); !stored)
    return std::unexpected(store_failure(stored.error()));
  return std::set<std::string>{std::string(kDatabaseSecretName)};
}

}  // namespace tolvane::agent
