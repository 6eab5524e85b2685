#pragma once
// The proxy configuration records. They are plain values: each owns its strings and lists, a copy is a deep
// copy, and two records are equal when all their fields are (lists element by element, in order).
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/proxy/socket_address.hpp>
#include <tolvane/proxy/tuning.hpp>

namespace tolvane::proxy {

// The role of a listener, in this order: public, probe, tunnel.
enum class ListenerKind : std::uint8_t {
  // Ingress from clients: HTTP routes (plain and TLS) and TCP routes.
  Public,
  // Private readiness listener answering only /readyz through the snapshot's probe route.
  Probe,
  // Private listener on which the agent delivers requests that came through the control-plane tunnel.
  Tunnel,
};

// "public", "probe" or "tunnel".
std::string_view listener_kind_name(ListenerKind kind);
std::optional<ListenerKind> listener_kind_from_name(std::string_view name);

struct Listener {
  SocketAddress address;
  ListenerKind kind = ListenerKind::Public;
  bool operator==(const Listener&) const = default;
};

// An upstream: the address the proxy connects to and the identity of the instance behind it.
struct Endpoint {
  SocketAddress address;
  std::string incarnation;
  bool operator==(const Endpoint&) const = default;
};

struct HttpRoute {
  std::string hostname;
  std::string path_prefix;
  std::uint16_t listen_port = 0;
  Endpoint target;
  bool tls = false;
  std::optional<std::uint16_t> redirect_port;
  std::string slot;
  bool operator==(const HttpRoute&) const = default;
};

struct TcpRoute {
  std::string hostname;
  std::uint16_t listen_port = 0;
  Endpoint target;
  bool tls_passthrough = false;
  std::string slot;
  bool operator==(const TcpRoute&) const = default;
};

struct Certificate {
  std::string hostname;
  std::string cert_pem;
  std::string key_pem;
  bool operator==(const Certificate&) const = default;
};

// The diagnostic text of a certificate names its hostname only; the PEM texts never appear in it.
std::string debug_string(const Certificate& certificate);
std::ostream& operator<<(std::ostream& out, const Certificate& certificate);

struct ProbeRoute {
  Endpoint target;
  std::string slot;
  bool operator==(const ProbeRoute&) const = default;
};

// The whole configuration of the ingress proxy for one route generation.
struct Snapshot {
  std::uint64_t generation = 0;
  std::vector<Listener> listeners;
  std::vector<HttpRoute> http;
  std::vector<TcpRoute> tcp;
  std::vector<Certificate> certificates;
  std::optional<ProbeRoute> probe;
  Tuning tuning;
  bool operator==(const Snapshot&) const = default;
};

// A deep copy (the records own everything they hold, so this is the copy constructor).
inline Snapshot clone_snapshot(const Snapshot& snapshot) {
  return snapshot;
}

// The drain state of one upstream incarnation, as a worker reports it.
struct DrainStatus {
  std::string incarnation;
  bool fenced = false;
  std::uint64_t active = 0;
  bool operator==(const DrainStatus&) const = default;
};

// The validity window of one certificate's leaf, Unix seconds, and whether now lies inside it.
struct CertificateStatus {
  std::string hostname;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  bool valid = false;
  bool operator==(const CertificateStatus&) const = default;
};

}  // namespace tolvane::proxy
