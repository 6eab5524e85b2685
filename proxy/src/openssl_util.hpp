#pragma once
// Small RAII wrappers and readers over OpenSSL shared by the proxy's sources.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tolvane::proxy {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// Every PEM block of the text, in order; text outside blocks is skipped. With `stop_at_key` the reading
// ends after the first private key block (PKCS#1, SEC1 or PKCS#8), so a later block does not matter.
// A malformed block gives the PEM reader's own text.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text, bool stop_at_key);

// DER of exactly one X.509 certificate (no trailing bytes).
X509Ptr parse_x509(std::string_view der);

// not-before and not-after of a certificate, in Unix seconds.
std::optional<std::pair<std::int64_t, std::int64_t>> validity_window(const X509* certificate);

// The oldest queued OpenSSL error as text (the queue is cleared), or `fallback` when none is queued.
std::string take_openssl_error(std::string_view fallback);

}  // namespace tolvane::proxy
