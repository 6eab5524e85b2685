#pragma once
// PEM text, X.509 certificates and private keys, read one way for every holder: the proxy's certificate
// check (the chains and keys it serves), the control-plane channel (its trust roots and identity) and the
// credential bundle. The callers word the faults in their own texts.
//
// OpenSSL types appear here only as opaque pointers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace tolvane::platform::x509 {

struct CertificateFree {
  void operator()(x509_st* certificate) const noexcept;
};
struct KeyFree {
  void operator()(evp_pkey_st* key) const noexcept;
};
using Certificate = std::unique_ptr<x509_st, CertificateFree>;
using PrivateKey = std::unique_ptr<evp_pkey_st, KeyFree>;

// One PEM block: its label and its DER bytes. The bytes may be a private key's, so they are wiped when the
// block goes.
struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;

  PemBlock(std::string label_text, std::string der_bytes)
      : label(std::move(label_text)), der(std::move(der_bytes)) {}
  PemBlock(PemBlock&&) noexcept = default;
  PemBlock& operator=(PemBlock&&) noexcept = default;
  ~PemBlock();
};

// "RSA PRIVATE KEY" (PKCS#1), "EC PRIVATE KEY" (SEC1) or "PRIVATE KEY" (PKCS#8).
[[nodiscard]] bool is_private_key_label(std::string_view label) noexcept;

// Every PEM block of the text, in order; text outside blocks is skipped. With `stop_at_key` the reading
// ends after the first private key block, so a later block does not matter. A malformed block gives the
// PEM reader's own text.
[[nodiscard]] std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text,
                                                                                bool stop_at_key);

// DER of exactly one X.509 certificate (no trailing bytes); null when it does not parse.
[[nodiscard]] Certificate parse_certificate(std::string_view der);

// The key of a private key block (by its label's format); null when it does not load.
[[nodiscard]] PrivateKey decode_private_key(const PemBlock& block);

// not-before and not-after of a certificate, in Unix seconds.
[[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> validity_window(
    const x509_st* certificate);

// Whether the key's public half is the certificate's: 1 yes, 0 no, -1 the certificate's public key cannot
// be read, -2 the two cannot be compared.
[[nodiscard]] int key_pairs_with(const evp_pkey_st* key, const x509_st* certificate);

// A failure with the library's text. `malformed`: PEM that cannot be read at all, as opposed to content
// that was read and refused.
struct Failure {
  bool malformed = false;
  std::string text;
};

// Every certificate block of the text, parsed, in order; blocks of other kinds are skipped.
[[nodiscard]] std::expected<std::vector<Certificate>, Failure> read_certificates(std::string_view text);

// The first private key block of the text, loaded; null when the text holds no key block. Blocks of other
// kinds before it are skipped.
[[nodiscard]] std::expected<PrivateKey, Failure> read_first_private_key(std::string_view text);

// Whether the key's public half is the certificate's; the failure carries the library's text.
[[nodiscard]] std::expected<void, Failure> key_matches(const evp_pkey_st* key, const x509_st* certificate);

// The TLS library's oldest queued error as text (the queue is cleared), or `fallback` when none is queued.
[[nodiscard]] std::string take_library_error(std::string_view fallback);

}  // namespace tolvane::platform::x509
