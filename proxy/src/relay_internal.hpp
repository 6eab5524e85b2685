#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace tolvane::proxy {

inline constexpr int kKeepaliveIdleSeconds = 60;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveProbes = 6;

// Switches on TCP keepalive with the timing above; a socket that refuses keeps relaying without it.
void enable_keepalive(boost::asio::ip::tcp::socket::lowest_layer_type& socket);

}  // namespace tolvane::proxy
