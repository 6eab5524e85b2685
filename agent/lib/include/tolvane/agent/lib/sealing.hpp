#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/appliance/error.hpp>

namespace tolvane::agent {

inline constexpr std::size_t kClusterKeySize = 32;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;

// The appliance's 32-byte cluster key. Every copy overwrites its bytes with zeros when it goes.
class ClusterKey {
 public:
  explicit ClusterKey(std::span<const std::uint8_t, kClusterKeySize> bytes) noexcept;
  ClusterKey(const ClusterKey& other) noexcept;
  ClusterKey& operator=(const ClusterKey& other) noexcept;
  ~ClusterKey();

  [[nodiscard]] std::span<const std::uint8_t, kClusterKeySize> bytes() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, kClusterKeySize> bytes_;
};

// The credential bundle's cluster secret key is not 32 bytes long.
struct ClusterKeyError {
  [[nodiscard]] std::string display() const { return "could not convert slice to array"; }
};

// The cluster key from the credential bundle's `cluster_secret_key`.
[[nodiscard]] std::expected<ClusterKey, ClusterKeyError> get_cluster_key(
    std::span<const std::uint8_t> cluster_secret_key);

// Seals the Intent's compact JSON: a fresh 12-byte nonce, then the ChaCha20-Poly1305 ciphertext and its
// 16-byte tag, with the appliance name as associated data. Fails with `Cipher` (also when the system
// random generator fails).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, appliance::ApplianceError> seal_intent(
    const ClusterKey& key, std::string_view appliance_name, const Intent& intent);

// Opens a sealed intent: `Invalid` "invalid sealed intent" below 12 bytes, `Cipher` when it does not
// authenticate under this key and appliance name, `Json` when the text is not an Intent.
[[nodiscard]] std::expected<Intent, appliance::ApplianceError> open_sealed_intent(
    const ClusterKey& key, std::string_view appliance_name, std::span<const std::uint8_t> sealed);

}  // namespace tolvane::agent
