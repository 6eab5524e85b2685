#pragma once
// The PEM and key checks that the channel and the credential bundle share, on OpenSSL.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tolvane::zor_client::pem {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// A failure, with OpenSSL's text. `malformed` tells PEM that cannot be read at all from content that
// OpenSSL refuses.
struct Failure {
  bool malformed = false;
  std::string text;
};

// Every certificate of the text, in order; PEM sections of other kinds are skipped.
[[nodiscard]] std::expected<std::vector<Certificate>, Failure> read_certificates(std::string_view text);

// The first private key (PKCS#1, SEC1 or PKCS#8 section), or none when the text holds no key section.
// Sections before it of other kinds are skipped. A key section OpenSSL cannot load fails unmalformed.
[[nodiscard]] std::expected<PrivateKey, Failure> read_first_key(std::string_view text);

// Whether the key's public half is the certificate's; the failure carries OpenSSL's text.
[[nodiscard]] std::expected<void, Failure> key_matches(EVP_PKEY* key, X509* certificate);

// Adds the certificates to a fresh trust store; a refused certificate fails with OpenSSL's text.
[[nodiscard]] std::expected<std::size_t, Failure> add_to_trust_store(const std::vector<Certificate>& certs);

// OpenSSL's text of its most recent error (and clears its queue), or `fallback`.
[[nodiscard]] std::string last_error_text(std::string_view fallback);

}  // namespace tolvane::zor_client::pem
