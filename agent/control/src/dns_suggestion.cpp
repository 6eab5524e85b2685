/*
 * Finds the host's own outgoing address by asking the system which source address it would use for
 * a far destination, then checks that address before offering it. IPv4 is tried first and IPv6
 * second. Any failure on the way counts as no address, so it leads to the next attempt and finally
 * to the empty text.
 */
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/agent/control/dns_suggestion.hpp>
#include <tolvane/local-api/address.hpp>

namespace tolvane::agent {

namespace {

// Closes the descriptor on every return path. Not to be copied, since both copies would close the
// same descriptor.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The address the system picks to reach `peer` from an unbound socket of `family`.
std::optional<std::string> outgoing_address(int family, std::string_view peer) {
  Socket s{::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_storage to{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(9);
    // inet_pton gives 1 on success, 0 for text that is no address and -1 for an unknown family,
    // hence the test against 1. The copy supplies the terminating zero that a string_view does not
    // promise.
    if (::inet_pton(AF_INET, std::string(peer).c_str(), &v4->sin_addr) != 1) return std::nullopt;
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
    if (::inet_pton(AF_INET6, std::string(peer).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    length = sizeof *v6;
  }
  // Connecting a datagram socket only chooses the route and the source address.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const void* address =
      family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr);
  if (::inet_ntop(family, address, text, sizeof text) == nullptr) return std::nullopt;
  // An address refused here is treated like a missing route, so a refused IPv4 address still lets
  // IPv6 be tried.
  auto valid = local_api::validate_dns_ip(text);
  if (!valid) return std::nullopt;
  return *valid;
}

}  // namespace

std::string suggest_dns_ip() {
  if (auto v4 = outgoing_address(AF_INET, "192.0.2.1")) return *v4;
  if (auto v6 = outgoing_address(AF_INET6, "2001:db8::1")) return *v6;
  return "";
}

}  // namespace tolvane::agent
