/*
 * Turns an intent into authenticated ciphertext and back, using ChaCha20-Poly1305 from OpenSSL.
 * Sealing writes the intent as JSON, encrypts it under the cluster key and lays out nonce,
 * ciphertext and tag in one buffer; opening takes that layout apart, verifies the tag and only
 * then parses the JSON. The appliance name is bound in as associated data, so bytes sealed for one
 * appliance don't open under another name. Local copies of the key and the plaintext buffers are
 * wiped when their scope ends, whether the call succeeds or not.
 */
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <tolvane/agent/lib/sealing.hpp>

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;

// Lets a unique_ptr own the context, so each early return in the functions below releases it.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Overwrites a buffer with zeros when the scope ends, on every path out.
class Cleanse {
 public:
  // Keeps only the address and size, without owning the buffer. The buffer must be declared before
  // the guard, so that it is still alive when the guard runs, and must not be reallocated in
  // between.
  Cleanse(void* data, std::size_t size) noexcept : data_(data), size_(size) {}
  // A copied guard would wipe the buffer at the end of its own scope, while the original's scope
  // may still be using it.
  Cleanse(const Cleanse&) = delete;
  Cleanse& operator=(const Cleanse&) = delete;
  // Unlike a plain memset before the end of a lifetime, OPENSSL_cleanse is not optimized away.
  ~Cleanse() { OPENSSL_cleanse(data_, size_); }

 private:
  void* data_;
  std::size_t size_;
};

// EVP takes int lengths: feed long texts in pieces.
constexpr std::size_t kChunk = 1u << 30;

bool feed(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    // A piece is at most 2^30 bytes, which fits an int. A text of 2.5 GiB goes through as 1, 1 and
    // 0.5 GiB; an empty one skips the loop and succeeds.
    const int piece = static_cast<int>(std::min(size - done, kChunk));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, piece)
                           : EVP_DecryptUpdate(ctx, out + done, &written, in + done, piece);
    // This cipher gives out as many bytes as it takes in, so any other count means the offsets no
    // longer match.
    if (ok != 1 || written != piece) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

// The null output pointer tells EVP that these bytes are only authenticated, not encrypted. They
// must all be fed before the first byte of text.
bool feed_aad(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view aad) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(aad.data());
  for (std::size_t done = 0; done < aad.size();) {
    const int piece = static_cast<int>(std::min(aad.size() - done, kChunk));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, data + done, piece)
                           : EVP_DecryptUpdate(ctx, nullptr, &written, data + done, piece);
    if (ok != 1) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

// nonce ‖ ciphertext ‖ tag of `plaintext`, or false.
bool seal_text(const std::uint8_t* key, std::string_view aad, std::string_view plaintext,
               std::vector<std::uint8_t>& sealed) {
  // Allocated in full at once, so the pointers into it stay valid while the nonce, the body and
  // the tag are written.
  sealed.assign(kSealNonceSize + plaintext.size() + kSealTagSize, 0);
  // Each sealing needs its own nonce, because using one twice under the same key would break both
  // secrecy and authenticity. It is stored in front, since opening needs it again.
  if (RAND_bytes(sealed.data(), static_cast<int>(kSealNonceSize)) != 1) return false;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key, sealed.data(), nullptr) != 1) return false;
  if (!feed_aad(ctx.get(), true, aad)) return false;
  std::uint8_t* body = sealed.data() + kSealNonceSize;
  if (!feed(ctx.get(), true, body, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
            plaintext.size())) {
    return false;
  }
  int final_length = 0;
  // The cipher holds no bytes back, so nothing is expected here. Output at this point would land
  // where the tag belongs and counts as a failure.
  if (EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &final_length) != 1 || final_length != 0) {
    return false;
  }
  // The tag exists only after the final step, so it is fetched last.
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kSealTagSize),
                             body + plaintext.size()) == 1;
}

// Decrypts and verifies into `plaintext`, which holds at least the ciphertext's length; false on any
// failure.
bool open_text(const std::uint8_t* key, std::string_view aad, std::span<const std::uint8_t> sealed,
               std::uint8_t* plaintext) {
  // Must precede the subtraction, which would otherwise wrap around to a huge length.
  if (sealed.size() < kSealNonceSize + kSealTagSize) return false;
  const std::size_t length = sealed.size() - kSealNonceSize - kSealTagSize;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key, sealed.data(), nullptr) != 1) return false;
  if (!feed_aad(ctx.get(), false, aad)) return false;
  // The bytes written here are not yet verified. They may be used only if the final step below
  // succeeds.
  if (!feed(ctx.get(), false, plaintext, sealed.data() + kSealNonceSize, length)) return false;
  // EVP takes the expected tag through a non-const pointer; hand it a copy.
  std::array<std::uint8_t, kSealTagSize> tag;
  std::copy_n(sealed.data() + kSealNonceSize + length, kSealTagSize, tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kSealTagSize), tag.data()) !=
      1) {
    return false;
  }
  int final_length = 0;
  // Here the computed tag is compared with the expected one. A wrong key, another appliance name
  // or a single changed byte all end in false.
  return EVP_DecryptFinal_ex(ctx.get(), nullptr, &final_length) == 1;
}

}  // namespace

// The length is part of the span's type, so no check at run time is needed here; get_cluster_key
// makes it for keys of unknown length.
ClusterKey::ClusterKey(std::span<const std::uint8_t, kClusterKeySize> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
// With its own copy operations and destructor the class gets no implicit move, so moving a key
// copies it, and each copy wipes its own bytes when destroyed.
ClusterKey::ClusterKey(const ClusterKey& other) noexcept : bytes_(other.bytes_) {}
ClusterKey& ClusterKey::operator=(const ClusterKey& other) noexcept {
  bytes_ = other.bytes_;
  return *this;
}
ClusterKey::~ClusterKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Refuses any length but the exact one; a key is neither padded nor cut.
std::expected<ClusterKey, ClusterKeyError> get_cluster_key(std::span<const std::uint8_t> cluster_secret_key) {
  if (cluster_secret_key.size() != kClusterKeySize) return std::unexpected(ClusterKeyError{});
  return ClusterKey(cluster_secret_key.first<kClusterKeySize>());
}

std::expected<std::vector<std::uint8_t>, ApplianceError> seal_intent(const ClusterKey& key,
                                                                     std::string_view appliance_name,
                                                                     const Intent& intent) {
  std::array<std::uint8_t, kClusterKeySize> key_copy;
  // Set up before the key is copied in, so there is no path on which the copy outlives the call
  // unwiped.
  const Cleanse clean_key(key_copy.data(), key_copy.size());
  std::copy(key.bytes().begin(), key.bytes().end(), key_copy.begin());

  std::string plaintext = write_intent_json(intent);
  // Covers the buffer as it is now, so the string must not grow or be reassigned after this line.
  const Cleanse clean_plaintext(plaintext.data(), plaintext.size());
  std::vector<std::uint8_t> sealed;
  if (!seal_text(key_copy.data(), appliance_name, plaintext, sealed))
    return std::unexpected(ApplianceError::cipher());
  return sealed;
}

std::expected<Intent, ApplianceError> open_sealed_intent(const ClusterKey& key,
                                                         std::string_view appliance_name,
                                                         std::span<const std::uint8_t> sealed) {
  std::array<std::uint8_t, kClusterKeySize> key_copy;
  const Cleanse clean_key(key_copy.data(), key_copy.size());
  std::copy(key.bytes().begin(), key.bytes().end(), key_copy.begin());

  // Too short for a nonce counts as invalid input, while a nonce without room for a tag counts as
  // a cipher failure, so callers see two different errors.
  if (sealed.size() < kSealNonceSize)
    return std::unexpected(ApplianceError::invalid("invalid sealed intent"));
  if (sealed.size() < kSealNonceSize + kSealTagSize) return std::unexpected(ApplianceError::cipher());
  // Sized before anything is decrypted into it and never grown, so the one cleanse covers every byte.
  std::string plaintext(sealed.size() - kSealNonceSize - kSealTagSize, '\0');
  const Cleanse clean_plaintext(plaintext.data(), plaintext.size());
  if (!open_text(key_copy.data(), appliance_name, sealed,
                 reinterpret_cast<std::uint8_t*>(plaintext.data()))) {
    return std::unexpected(ApplianceError::cipher());
  }
  // Reached only after the tag has been verified, so a JSON error means that the sealed text
  // itself doesn't parse, not that it was altered.
  auto intent = read_intent_json(plaintext);
  if (!intent) return std::unexpected(ApplianceError::json(std::move(intent.error())));
  return std::move(*intent);
}

}  // namespace tolvane::agent
