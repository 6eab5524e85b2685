// Feeds arbitrary bytes to the host-pattern rules and the socket-address text parser. The input is split at
// its first NUL byte into a pattern and a host.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <tolvane/proxy/host.hpp>
#include <tolvane/proxy/socket_address.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proxy = tolvane::proxy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view host = nul == std::string_view::npos ? pattern : input.substr(nul + 1);

  if (proxy::validate_host_pattern(pattern)) {
    // Validity does not depend on case, and a valid pattern holds only letters, digits, '-', '.' and "*.".
    if (!proxy::validate_host_pattern(proxy::ascii_lowercase(pattern))) std::abort();
    for (std::size_t i = proxy::is_wildcard_pattern(pattern) ? 2 : 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (!(c == '.' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
            (c >= 'A' && c <= 'Z')))
        std::abort();
    }
    // A valid exact pattern matches itself in any case.
    if (!proxy::is_wildcard_pattern(pattern) &&
        !proxy::host_matches(pattern, proxy::ascii_lowercase(pattern)))
      std::abort();
  }
  const bool matches = proxy::host_matches(pattern, host);
  if (matches != proxy::host_matches(proxy::ascii_lowercase(pattern), proxy::ascii_lowercase(host)))
    std::abort();
  if (matches && !proxy::is_wildcard_pattern(pattern) && !proxy::ascii_iequals(pattern, host)) std::abort();
  if (proxy::hosts_overlap(pattern, host) != proxy::hosts_overlap(host, pattern)) std::abort();

  // Socket-address text: what parses has one canonical text, which parses back to the same address.
  if (auto address = proxy::SocketAddress::parse(input)) {
    const std::string canonical = address->to_string();
    auto again = proxy::SocketAddress::parse(canonical);
    if (!again || *again != *address || again->to_string() != canonical) std::abort();
  }
  return 0;
}
