#pragma once
// The bytes that the desired state keeps for a domain's TLS settings and routes. A stored value is the
// bare canonical encoding of one message; equal settings always give equal bytes.
#include <expected>
#include <string>
#include <string_view>

#include "tolvane/v1/domain.pb.h"
#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {

[[nodiscard]] std::string encode_domain_http_route(const tolvane::v1::DomainHttpRoute& route);
[[nodiscard]] std::string encode_domain_tcp_route(const tolvane::v1::DomainTcpRoute& route);
[[nodiscard]] std::string encode_domain_tls_config(const tolvane::v1::DomainTlsConfig& tls);

[[nodiscard]] std::expected<tolvane::v1::DomainHttpRoute, DecodeError> decode_domain_http_route(
    std::string_view bytes);
[[nodiscard]] std::expected<tolvane::v1::DomainTcpRoute, DecodeError> decode_domain_tcp_route(
    std::string_view bytes);
// An empty byte string decodes to the defaults (mode 0, nothing else).
[[nodiscard]] std::expected<tolvane::v1::DomainTlsConfig, DecodeError> decode_domain_tls_config(
    std::string_view bytes);

}  // namespace tolvane::zor_proto
