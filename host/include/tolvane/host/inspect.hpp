#pragma once
// What the agent learns of a container from the container program's inspect output, and the small
// readers of figures in such output.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/host/error.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::json {
class Value;
}

namespace tolvane::host {

using platform::SocketAddress;

struct PortBinding {
  std::string host_ip;
  std::uint16_t host_port = 0;
  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};

struct ContainerInspect {
  std::optional<std::string> id;
  std::optional<std::string> image;
  std::optional<std::string> ip_address;
  std::map<std::string, std::string> labels;
  std::map<std::uint16_t, std::vector<PortBinding>> ports;
  bool running = false;
  friend bool operator==(const ContainerInspect&, const ContainerInspect&) = default;
};

// Parses the whole inspect output (one JSON value; the first element of a non-empty array is the record).
// Only a JSON syntax error fails; malformed parts are dropped.
[[nodiscard]] std::expected<ContainerInspect, HostError> parse_container_inspect(std::string_view output,
                                                                                 std::string_view network);
// {"HostIp": "...", "HostPort": "..."}; none unless both are well formed.
[[nodiscard]] std::optional<PortBinding> parse_port_binding(const json::Value& value);

// The readiness port's first binding on 127.0.0.1 of a running container; nothing for port 0 or a stopped
// container; "running slot has no loopback readiness port" when a running one has none.
[[nodiscard]] std::expected<std::optional<SocketAddress>, HostError> loopback_readiness_address(
    const ContainerInspect& inspect, std::uint16_t readiness_port);

// The running slot's own address on the appliance network with `port`, as the proxy reaches it where the
// containers share a network with the host (no published port in between); nothing for port 0 or a
// stopped container; "running slot has no appliance IP" when a running one has no address there (the
// runtime reports an empty text then); "invalid IP address syntax" when the text is no IP address.
[[nodiscard]] std::expected<std::optional<SocketAddress>, HostError> slot_appliance_address(
    const ContainerInspect& inspect, std::uint16_t port);

// "12.5MiB" -> 13107200; units B, kB, KB, MB, GB, KiB, MiB, GiB; none for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_size_with_unit(std::string_view text);

// An unsigned 16-bit decimal number with an optional leading '+'.
[[nodiscard]] std::optional<std::uint16_t> parse_port_text(std::string_view text);

}  // namespace tolvane::host
