#pragma once
// Small RAII wrappers over OpenSSL shared by the proxy's sources; PEM, certificates and keys come from the
// platform's one reader of them.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <tolvane/platform/x509.hpp>

namespace tolvane::proxy {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using X509Ptr = platform::x509::Certificate;
using EvpPkeyPtr = platform::x509::PrivateKey;
using platform::x509::PemBlock;

// The oldest queued OpenSSL error as text (the queue is cleared), or `fallback` when none is queued.
inline std::string take_openssl_error(std::string_view fallback) {
  return platform::x509::take_library_error(fallback);
}

}  // namespace tolvane::proxy
