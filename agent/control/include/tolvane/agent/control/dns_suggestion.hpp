#pragma once
// The DNS server address proposed in the setup form: the address this host would send from.

#include <string>

namespace tolvane::agent {

// The local address of a UDP socket connected towards a documentation address (IPv4 first, then IPv6;
// connecting sends nothing), when it is one clients can reach; else the empty text. Never fails.
[[nodiscard]] std::string suggest_dns_ip();

}  // namespace tolvane::agent
