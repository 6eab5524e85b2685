#pragma once
// Named secrets sealed with the cluster key (ChaCha20-Poly1305, 12-byte nonce per row, tag appended),
// and the reserved names (bindings) written with the first secret of each name. The associated data
// binds a row to its name and key identity, so a row moved or opened under another identity fails.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/store/store.hpp>

namespace tolvane::store {

// The 32-byte cluster secret key. The operations take it by value and overwrite their copy with zeros
// before they return, on every path.
using ClusterKey = std::array<std::uint8_t, 32>;

enum class SecretPresence {
  Absent,    // neither a secret nor a binding
  Reserved,  // a binding without its secret: a credential issued under this name is lost
  Present,   // a secret, with or without its binding
};

// The compact JSON array [name,key_id] that seals and opens a secret.
[[nodiscard]] Result<std::string> seal_secret_associated_data(std::string_view name, std::string_view key_id);

[[nodiscard]] Result<Bytes> get_secret(Store& store, std::string_view name, std::string_view key_id,
                                       ClusterKey key);

// Stores a new secret with its binding. With `accept_reserved` a binding without a secret may exist;
// a stored secret is never overwritten.
[[nodiscard]] Result<void> insert_secret(Store& store, std::string_view name, std::string_view key_id,
                                         ClusterKey key, ByteView value, bool accept_reserved);
[[nodiscard]] Result<void> insert_secret_new(Store& store, std::string_view name, std::string_view key_id,
                                             ClusterKey key, ByteView value);
[[nodiscard]] Result<void> insert_secret_reserved(Store& store, std::string_view name,
                                                  std::string_view key_id, ClusterKey key, ByteView value);

struct SecretPair {
  std::string name;
  Bytes value;
};

// Stores every pair with its binding, or none: a name already stored or reserved refuses the whole list.
[[nodiscard]] Result<void> create_secret_binding(Store& store, const std::vector<SecretPair>& pairs,
                                                 std::string_view key_id, ClusterKey key);

[[nodiscard]] Result<SecretPresence> secret_and_binding_exist(Store& store, std::string_view name);

}  // namespace tolvane::store
