#pragma once
// The proxy's records and connections carry the platform's one socket address type; these names let the
// proxy and its callers keep writing it as proxy::SocketAddress.
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::proxy {

using platform::format_ipv6;
using platform::parse_ipv4;
using platform::parse_ipv6;
using platform::SocketAddress;

}  // namespace tolvane::proxy
