/*
 * Splits the text of a control-plane address into host and port, and refuses what it cannot use
 * with an error that quotes the text. parse_endpoint works from left to right: scheme, slashes,
 * authority, host, port. The scheme only decides whether a port may be left out, and a path, query
 * or fragment is cut off and not kept. Endpoint::authority joins host and port again.
 */
#include <charconv>

#include <tolvane/platform/text.hpp>
#include <tolvane/zor-client/channel.hpp>

namespace tolvane::zor_client {

ChannelTls::~ChannelTls() {
  if (identity) platform::wipe_string(identity->second);
}

std::string Endpoint::authority() const {
  // Only an IPv6 host holds a colon, and parse_endpoint stores it without brackets, so they are
  // put back here: "::1" with port 443 gives "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

std::unexpected<TransportError> invalid(std::string_view text, std::string_view why) {
  return std::unexpected(
      TransportError{"invalid control-plane endpoint \"" + std::string(text) + "\": " + std::string(why)});
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool scheme_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters a registered name or an IPv4 literal may hold, percent-encoding excluded.
bool host_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::expected<Endpoint, TransportError> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_letter(text[0]))
    return invalid(text, "not an absolute URI");
  for (char c : text.substr(0, colon))
    if (!scheme_char(c)) return invalid(text, "not an absolute URI");
  const std::string scheme = platform::ascii_lowercase(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid(text, "no host");
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return invalid(text, "user information is not allowed");

  Endpoint endpoint;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    // For "[::1]:8443" the bracket closes at index 4, so the host is "::1" and ":8443" is left for
    // the port.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid(text, "unclosed IPv6 literal");
    endpoint.host = std::string(authority.substr(1, close - 1));
    for (char c : endpoint.host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return invalid(text, "invalid IPv6 literal");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid(text, "invalid authority");
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits, so an IPv6 address without brackets keeps colons in its host part and
    // host_char refuses it.
    const std::size_t port_colon = authority.rfind(':');
    endpoint.host = std::string(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    for (char c : endpoint.host)
      if (!host_char(c)) return invalid(text, "invalid host");
  }
  if (endpoint.host.empty()) return invalid(text, "no host");
  if (port_text.empty()) {
    if (scheme != "https") return invalid(text, "no port");
    endpoint.port = 443;
  } else {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that is not a digit, so the pointer check is what
    // refuses "80x". The range is checked before the cast to 16 bits, which would turn 65537 into
    // 1.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return invalid(text, "invalid port");
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  return endpoint;
}

}  // namespace tolvane::zor_client
