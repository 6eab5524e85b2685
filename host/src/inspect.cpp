/*
 * Interprets container details given as text or as a ContainerInspect: ports, addresses and sizes.
 */
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include <tolvane/host/inspect.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {

// Accepts 0 and a leading '+', so "+80" gives 80; "65536" gives none.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  const auto value = platform::parse_unsigned_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::expected<std::optional<SocketAddress>, HostError> loopback_readiness_address(
    const ContainerInspect& inspect, std::uint16_t readiness_port) {
  // Port 0 or a stopped container yields success with no address. From here on, a missing address
  // is an error.
  if (readiness_port == 0 || !inspect.running) return std::optional<SocketAddress>();
  auto it = inspect.ports.find(readiness_port);
  if (it != inspect.ports.end()) {
    for (const auto& binding : it->second)
      if (binding.host_ip == "127.0.0.1") return SocketAddress::v4({127, 0, 0, 1}, binding.host_port);
  }
  return std::unexpected(invalid_input_error("running slot has no loopback readiness port"));
}

std::expected<std::optional<SocketAddress>, HostError> slot_appliance_address(const ContainerInspect& inspect,
                                                                              std::uint16_t port) {
  if (port == 0 || !inspect.running) return std::optional<SocketAddress>();
  if (!inspect.ip_address || inspect.ip_address->empty())
    return std::unexpected(invalid_input_error("running slot has no appliance IP"));
  if (auto v4 = platform::parse_ipv4(*inspect.ip_address)) return SocketAddress::v4(*v4, port);
  if (auto v6 = platform::parse_ipv6(*inspect.ip_address)) return SocketAddress::v6(*v6, port);
  return std::unexpected(invalid_input_error("invalid IP address syntax"));
}

// Splits at the first letter: "1.5GiB" becomes 1.5 and "GiB" and gives 1610612736. Units are
// case-sensitive, and an exponent as in "1e3B" fails because "e3B" is no unit.
std::optional<std::uint64_t> parse_size_with_unit(std::string_view text) {
  size_t letter = 0;
  while (letter < text.size() && !std::isalpha(static_cast<unsigned char>(text[letter])))
    ++letter;
  if (letter == text.size()) return std::nullopt;
  std::string_view unit = text.substr(letter);
  double factor = 0;
  if (unit == "B")
    factor = 1;
  else if (unit == "kB" || unit == "KB")
    factor = 1e3;
  else if (unit == "MB")
    factor = 1e6;
  else if (unit == "GB")
    factor = 1e9;
  else if (unit == "KiB")
    factor = 1024.0;
  else if (unit == "MiB")
    factor = 1048576.0;
  else if (unit == "GiB")
    factor = 1073741824.0;
  else
    return std::nullopt;
  const std::string number(platform::trim_white_space(text.substr(0, letter)));
  // Plain decimal notation only: digits, one optional sign and point (letters were cut off above).
  if (number.empty()) return std::nullopt;
  for (char c : number)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-')) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  // The character check lets "1.2.3" and "1-2" through; strtod stops early on them, and this
  // comparison refuses them.
  if (end != number.c_str() + number.size()) return std::nullopt;
  double bytes = value * factor;
  if (std::isnan(bytes) || bytes <= 0) return std::uint64_t{0};
  // The constant rounds to 2^64 as a double. Converting a value that large to uint64_t would be
  // undefined, so it is clamped first; negative values were already turned into 0.
  if (bytes >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace tolvane::host
