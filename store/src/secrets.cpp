/*
 * Encrypts named secrets with ChaCha20-Poly1305, keeps them in the store's SQLite database and
 * decrypts them on request. A write runs inside a write transaction: the name is checked against
 * the secrets and bindings tables, the value is sealed, and a row goes into both. A bindings row
 * without a secrets row marks a reserved name whose secret is missing. A read fetches the row,
 * compares key ids and opens the ciphertext with the associated data it was sealed under. The
 * public functions that need the cluster key take it by value and wipe that copy on return.
 */
#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/random.hpp>
#include <tolvane/store/secrets.hpp>

#include "sqlite.hpp"

namespace tolvane::store {

using detail::Access;
using detail::bind_all;
using detail::Connection;
using detail::in_write_transaction;
using detail::query_integer;

namespace {

// Nonce and tag sizes are part of the stored row format: changing either makes existing rows
// unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 1u << 30 is 1,073,741,824, below the largest 32-bit int (2,147,483,647), so the casts to int
// below cannot overflow.
constexpr std::size_t kMaxValueSize = 1u << 30;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// One error kind, without detail, covers a missing row, another key id, a name already taken, and
// random or cipher failures, so a caller cannot tell these apart.
StoreError credential() {
  return StoreError(StoreError::Kind::Credential);
}

// Overwrites an operation's working copy of the key with zeros when the operation returns, on every path.
class KeyWipe {
 public:
  // Keeps a reference, so it must be given the function's own by-value parameter; declared first,
  // it is destroyed after the other locals, when nothing needs the key any more.
  explicit KeyWipe(ClusterKey& key) : key_(key) {}
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;
  ~KeyWipe() { OPENSSL_cleanse(key_.data(), key_.size()); }

 private:
  ClusterKey& key_;
};

struct CipherContextFree {
  // Freeing the context also cleanses the key schedule it holds.
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Returns the ciphertext followed by the 16-byte tag. A 5-byte value gives 21 bytes, with the tag
// at offset 5; an empty value gives the tag alone.
Result<Bytes> seal(const ClusterKey& key, const Nonce& nonce, std::string_view associated_data,
                   ByteView plaintext) {
  // The cipher interface counts in int; no secret comes near that size.
  if (plaintext.size() > kMaxValueSize || associated_data.size() > kMaxValueSize) {
    return std::unexpected(credential());
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::unexpected(credential());
  int length = 0;
  Bytes sealed(plaintext.size() + kTagSize);
  // A null output buffer tells OpenSSL that the input is associated data: it is authenticated but
  // not encrypted, and must go in before the plaintext.
  if (EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(associated_data.data()),
                        static_cast<int>(associated_data.size())) != 1) {
    return std::unexpected(credential());
  }
  if (!plaintext.empty() && EVP_EncryptUpdate(context.get(), sealed.data(), &length, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return std::unexpected(credential());
  }
  // The tag can be read only after the final call. ChaCha20 is a stream cipher, so that call adds
  // no bytes and the tag lands directly behind the ciphertext.
  if (EVP_EncryptFinal_ex(context.get(), sealed.data() + plaintext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, sealed.data() + plaintext.size()) !=
          1) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return std::unexpected(credential());
  }
  return sealed;
}

// Reverses seal. A wrong key, a changed byte, or a different name or key id in the associated data
// makes the tag check fail, and no plaintext is returned.
Result<Bytes> open_sealed(const ClusterKey& key, ByteView nonce, std::string_view associated_data,
                          ByteView sealed) {
  // The lower bound keeps the subtraction below from wrapping around; exactly 16 bytes is valid
  // and opens to an empty value.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize || sealed.size() > kMaxValueSize ||
      associated_data.size() > kMaxValueSize) {
    return std::unexpected(credential());
  }
  const std::size_t size = sealed.size() - kTagSize;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::unexpected(credential());
  int length = 0;
  Bytes plaintext(size);
  // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer, while the sealed view is
  // read-only.
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(size), sealed.end());
  // The order matters: associated data, then ciphertext, then the expected tag, and last the final
  // call, which does the comparison. Until that succeeds, the decrypted bytes prove nothing.
  if (EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(associated_data.data()),
                        static_cast<int>(associated_data.size())) != 1 ||
      (size > 0 && EVP_DecryptUpdate(context.get(), plaintext.data(), &length, sealed.data(),
                                     static_cast<int>(size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plaintext.data() + size, &length) != 1) {
    // Whatever was decrypted is unauthenticated and must not linger.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(credential());
  }
  return plaintext;
}

// Expects a query that yields 0 or 1, such as SELECT EXISTS; a query without rows counts as false.
Result<bool> exists(Connection& connection, std::string_view sql, std::string_view name) {
  auto found = query_integer(connection, sql, name);
  if (!found) return std::unexpected(found.error());
  return found->value_or(0) != 0;
}

// Seals `value` under a fresh nonce and inserts the secret row.
Result<void> store_secret(Connection& connection, std::string_view name, std::string_view key_id,
                          const ClusterKey& key, ByteView value) {
  Nonce nonce{};
  // Stops here rather than sealing under the all-zero initial nonce: using a nonce twice with one
  // key breaks both the secrecy and the authentication of this cipher.
  if (!platform::fill_random(std::span<std::uint8_t>(nonce))) return std::unexpected(credential());
  auto associated_data = seal_secret_associated_data(name, key_id);
  if (!associated_data) return std::unexpected(associated_data.error());
  auto sealed = seal(key, nonce, *associated_data, value);
  if (!sealed) return std::unexpected(sealed.error());
  auto insert = connection.prepare("INSERT INTO secrets(name,key_id,nonce,ciphertext) VALUES(?,?,?,?)");
  if (!insert) return std::unexpected(insert.error());
  // The nonce is stored in the clear beside the ciphertext, since opening needs it and it is not
  // secret. The ByteView conversions select the blob overload of bind.
  if (auto ok = bind_all(*insert, name, key_id, ByteView(nonce), ByteView(*sealed)); !ok) {
    return std::unexpected(ok.error());
  }
  return insert->run();
}

// Must run inside a write transaction, so that no other writer can take the name between the
// checks and the inserts. A name in neither table is accepted whatever accept_reserved says.
Result<void> insert_in_transaction(Connection& connection, std::string_view name, std::string_view key_id,
                                   const ClusterKey& key, ByteView value, bool accept_reserved) {
  auto bound = exists(connection, "SELECT EXISTS(SELECT 1 FROM bindings WHERE name=?)", name);
  if (!bound) return std::unexpected(bound.error());
  auto stored = exists(connection, "SELECT EXISTS(SELECT 1 FROM secrets WHERE name=?)", name);
  if (!stored) return std::unexpected(stored.error());
  // A stored secret is never overwritten; a reserved name without its secret means a lost credential,
  // which only the callers that may restore it accept.
  if (*stored || (*bound && !accept_reserved)) return std::unexpected(credential());
  if (auto ok = store_secret(connection, name, key_id, key, value); !ok) return ok;
  // When a reserved name is restored its binding row already exists; OR IGNORE keeps a uniqueness
  // conflict on it from failing the whole insert.
  auto binding = connection.prepare("INSERT OR IGNORE INTO bindings(name) VALUES(?)");
  if (!binding) return std::unexpected(binding.error());
  if (auto ok = bind_all(*binding, name); !ok) return std::unexpected(ok.error());
  return binding->run();
}

// Relies on the caller's transaction for all-or-nothing: if the third pair fails, the first two
// are rolled back with it. An empty list succeeds and writes nothing.
Result<void> bind_in_transaction(Connection& connection, const std::vector<SecretPair>& pairs,
                                 std::string_view key_id, const ClusterKey& key) {
  for (const auto& pair : pairs) {
    // Checked inside the loop, so a name listed twice in pairs is caught: the second check sees
    // the row the first one just inserted. Both subqueries use ?1, so one bound value serves them.
    auto taken = exists(
        connection,
        "SELECT EXISTS(SELECT 1 FROM secrets WHERE name=?1) OR EXISTS(SELECT 1 FROM bindings WHERE name=?1)",
        pair.name);
    if (!taken) return std::unexpected(taken.error());
    // Stricter than insert_in_transaction: a reserved name is refused here too.
    if (*taken) return std::unexpected(credential());
    if (auto ok = store_secret(connection, pair.name, key_id, key, pair.value); !ok) return ok;
    auto binding = connection.prepare("INSERT INTO bindings(name) VALUES(?)");
    if (!binding) return std::unexpected(binding.error());
    if (auto ok = bind_all(*binding, std::string_view(pair.name)); !ok) return std::unexpected(ok.error());
    if (auto ok = binding->run(); !ok) return ok;
  }
  return {};
}

}  // namespace

// Ties a ciphertext to its name and key id, so a sealed value copied to another row does not open
// there. Sealing and opening must build identical bytes; changing this format makes existing rows
// unreadable.
Result<std::string> seal_secret_associated_data(std::string_view name, std::string_view key_id) {
  std::string out;
  out.reserve(128);
  out += '[';
  json::append_string(out, name);
  out += ',';
  json::append_string(out, key_id);
  out += ']';
  return out;
}

Result<Bytes> get_secret(Store& store, std::string_view name, std::string_view key_id, ClusterKey key) {
  KeyWipe wipe(key);
  auto statement =
      Access::connection(store).prepare("SELECT key_id,nonce,ciphertext FROM secrets WHERE name=?");
  if (!statement) return std::unexpected(statement.error());
  if (auto ok = bind_all(*statement, name); !ok) return std::unexpected(ok.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // A reserved name has no secrets row either, so it ends here just like an unknown one.
  if (!*row) return std::unexpected(credential());
  auto stored_key_id = statement->text(0);
  if (!stored_key_id) return std::unexpected(stored_key_id.error());
  auto nonce = statement->blob(1);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = statement->blob(2);
  if (!sealed) return std::unexpected(sealed.error());
  // A row sealed under another cluster's key is not even tried.
  if (*stored_key_id != key_id || nonce->size() != kNonceSize) return std::unexpected(credential());
  auto associated_data = seal_secret_associated_data(name, key_id);
  if (!associated_data) return std::unexpected(associated_data.error());
  return open_sealed(key, *nonce, *associated_data, *sealed);
}

// An empty value is accepted, unlike in create_secret_binding. The name and key id are checked
// before the transaction starts, so bad input never takes the write lock.
Result<void> insert_secret(Store& store, std::string_view name, std::string_view key_id, ClusterKey key,
                           ByteView value, bool accept_reserved) {
  KeyWipe wipe(key);
  if (name.empty() || key_id.empty()) return std::unexpected(StoreError(StoreError::Kind::InvalidInput));
  auto& connection = Access::connection(store);
  return in_write_transaction(connection, [&] {
    return insert_in_transaction(connection, name, key_id, key, value, accept_reserved);
  });
}

Result<void> insert_secret_new(Store& store, std::string_view name, std::string_view key_id, ClusterKey key,
                               ByteView value) {
  KeyWipe wipe(key);
  // The key is copied again for this call; insert_secret wipes its copy and the guard above wipes
  // this one.
  return insert_secret(store, name, key_id, key, value, false);
}

// Restores a secret whose name is still reserved; a secret that is already stored is refused even
// here.
Result<void> insert_secret_reserved(Store& store, std::string_view name, std::string_view key_id,
                                    ClusterKey key, ByteView value) {
  KeyWipe wipe(key);
  return insert_secret(store, name, key_id, key, value, true);
}

Result<void> create_secret_binding(Store& store, const std::vector<SecretPair>& pairs,
                                   std::string_view key_id, ClusterKey key) {
  KeyWipe wipe(key);
  // One empty name or value rejects the whole list before anything is written.
  const bool incomplete = std::ranges::any_of(
      pairs, [](const SecretPair& pair) { return pair.name.empty() || pair.value.empty(); });
  if (key_id.empty() || incomplete) return std::unexpected(StoreError(StoreError::Kind::InvalidInput));
  auto& connection = Access::connection(store);
  return in_write_transaction(connection,
                              [&] { return bind_in_transaction(connection, pairs, key_id, key); });
}

// Does not decrypt, so Present says that a row exists, not that a given key opens it.
Result<SecretPresence> secret_and_binding_exist(Store& store, std::string_view name) {
  // Both flags come from a single statement and so from one snapshot; two queries could straddle
  // another connection's commit and report a mix.
  auto statement = Access::connection(store).prepare(
      "SELECT EXISTS(SELECT 1 FROM secrets WHERE name=?1), EXISTS(SELECT 1 FROM bindings WHERE name=?1)");
  if (!statement) return std::unexpected(statement.error());
  if (auto ok = bind_all(*statement, name); !ok) return std::unexpected(ok.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return SecretPresence::Absent;
  auto secret = statement->integer(0);
  if (!secret) return std::unexpected(secret.error());
  auto binding = statement->integer(1);
  if (!binding) return std::unexpected(binding.error());
  // The secret row decides first: Present is returned even if the binding row is absent, and a
  // binding alone means Reserved.
  if (*secret != 0) return SecretPresence::Present;
  return *binding != 0 ? SecretPresence::Reserved : SecretPresence::Absent;
}

}  // namespace tolvane::store
