#pragma once
// The enrollment key and its certificate signing request.

#include <expected>
#include <string>
#include <string_view>

namespace tolvane::zor_client::csr {

struct KeyAndRequest {
  std::string key_pem;      // PKCS#8, as OpenSSL writes it
  std::string request_pem;  // PKCS#10, 64-column lines ended by CR LF
};

// A new P-256 key and a request signed with ECDSA-SHA256 for CN "127.0.0.1:9400" (and O `organization`
// when not empty) with the one alternative name IP 127.0.0.1. Fails with OpenSSL's text.
[[nodiscard]] std::expected<KeyAndRequest, std::string> make_key_and_request(std::string_view organization);

}  // namespace tolvane::zor_client::csr
