#pragma once
// The PEM blocks of a text as OpenSSL's PEM reader finds them, for the certificate check.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::proxy {

// One block: its label and its DER bytes. The bytes may be a private key's, so they are wiped when the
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

// Every PEM block of the text, in order; text outside blocks is skipped. With `stop_at_key` the reading
// ends after the first private key block (PKCS#1, SEC1 or PKCS#8), so a later block does not matter.
// A malformed block gives the PEM reader's own text.
[[nodiscard]] std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text,
                                                                                bool stop_at_key);

}  // namespace tolvane::proxy
