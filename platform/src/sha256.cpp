/*
 * Computes SHA-256 digests as hex text through OpenSSL, in one call or piecewise with update and
 * finish_hex. An OpenSSL failure is not thrown: it sets a lasting flag in the context, later
 * updates are ignored and finish_hex returns an empty string.
 */
#include <openssl/evp.h>

#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::platform {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  bool failed = false;
  // EVP_MD_CTX_free accepts null, so a failed allocation needs no check.
  ~Context() { EVP_MD_CTX_free(md); }
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  context_->failed = context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // context_ is null once the object has been moved from.
  if (!context_ || context_->failed) return;
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) context_->failed = true;
}

std::string Sha256::finish_hex() {
  if (!context_ || context_->failed) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool done = EVP_DigestFinal_ex(context_->md, digest, &size) == 1;
  // A finalized context must not be updated or finalized again; with the flag set, a second
  // finish_hex returns an empty string.
  context_->failed = true;  // spent
  if (!done) return {};
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace tolvane::platform
