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

#include "pem.hpp"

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

// DER of exactly one X.509 certificate (no trailing bytes).
X509Ptr parse_x509(std::string_view der);

// not-before and not-after of a certificate, in Unix seconds.
std::optional<std::pair<std::int64_t, std::int64_t>> validity_window(const X509* certificate);

// The oldest queued OpenSSL error as text (the queue is cleared), or `fallback` when none is queued.
std::string take_openssl_error(std::string_view fallback);

}  // namespace tolvane::proxy
