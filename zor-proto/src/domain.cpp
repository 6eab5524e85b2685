/*
 * Binds the shared canonical codec to the three domain message types, so that callers store and
 * load plain byte strings.
 */
#include "tolvane/zor-proto/domain.hpp"

namespace tolvane::zor_proto {

using tolvane::v1::DomainHttpRoute;
using tolvane::v1::DomainTcpRoute;
using tolvane::v1::DomainTlsConfig;

std::string encode_domain_http_route(const DomainHttpRoute& route) {
  return encode(route);
}
std::string encode_domain_tcp_route(const DomainTcpRoute& route) {
  return encode(route);
}
std::string encode_domain_tls_config(const DomainTlsConfig& tls) {
  return encode(tls);
}

// The bytes do not name their type, so the caller must pick the decoder that matches the encoder
// used.
std::expected<DomainHttpRoute, DecodeError> decode_domain_http_route(std::string_view bytes) {
  return decode<DomainHttpRoute>(bytes);
}
std::expected<DomainTcpRoute, DecodeError> decode_domain_tcp_route(std::string_view bytes) {
  return decode<DomainTcpRoute>(bytes);
}
std::expected<DomainTlsConfig, DecodeError> decode_domain_tls_config(std::string_view bytes) {
  return decode<DomainTlsConfig>(bytes);
}

}  // namespace tolvane::zor_proto
