#pragma once
// The JSON forms of the proxy records: one field table per record serves the typed compact and pretty
// writers (keys in declaration order), the generic value (keys in byte order), and the readers from text
// and from a value (strict: unknown and repeated keys refused, the array form accepted).
#include <string>
#include <string_view>
#include <type_traits>

#include <tolvane/json/json.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/tuning.hpp>

namespace tolvane::proxy {

// A socket address as its canonical text; anything else is "invalid socket address syntax".
struct SocketAddressKind {
  [[nodiscard]] std::string expecting() const { return "socket address"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, SocketAddress& out) const;
  [[nodiscard]] json::Result<void> write(json::Output& out, const SocketAddress& value) const;
};

}  // namespace tolvane::proxy

namespace tolvane::platform {
// The record layer finds a type's kind by the type's own namespace; the address is the platform's, the
// record rules for it are the proxy's.
constexpr proxy::SocketAddressKind json_kind(std::type_identity<SocketAddress>) {
  return {};
}
}  // namespace tolvane::platform

namespace tolvane::proxy {

// A listener kind is its word, or the one-entry object {"word": null}.
struct ListenerKindKind {
  [[nodiscard]] std::string expecting() const { return "enum ListenerKind"; }
  [[nodiscard]] json::Result<void> read(json::Input& in, ListenerKind& out) const;
  [[nodiscard]] json::Result<void> write(json::Output& out, const ListenerKind& value) const;
};
constexpr ListenerKindKind json_kind(std::type_identity<ListenerKind>) {
  return {};
}

constexpr auto json_kind(std::type_identity<Listener>) {
  return json::record<Listener>("Listener", json::Unknown::Refuse, json::field("address", &Listener::address),
                                json::field("kind", &Listener::kind));
}

constexpr auto json_kind(std::type_identity<Endpoint>) {
  return json::record<Endpoint>("Endpoint", json::Unknown::Refuse, json::field("address", &Endpoint::address),
                                json::field("incarnation", &Endpoint::incarnation));
}

constexpr auto json_kind(std::type_identity<HttpRoute>) {
  return json::record<HttpRoute>(
      "HttpRoute", json::Unknown::Refuse, json::field("hostname", &HttpRoute::hostname),
      json::field("path_prefix", &HttpRoute::path_prefix),
      json::field("listen_port", &HttpRoute::listen_port), json::field("target", &HttpRoute::target),
      json::field("tls", &HttpRoute::tls),
      // Absent reads as none; the array form must still give it (null allowed).
      json::field("redirect_port", &HttpRoute::redirect_port, json::Presence::Optional),
      json::field("slot", &HttpRoute::slot));
}

constexpr auto json_kind(std::type_identity<TcpRoute>) {
  return json::record<TcpRoute>(
      "TcpRoute", json::Unknown::Refuse, json::field("hostname", &TcpRoute::hostname),
      json::field("listen_port", &TcpRoute::listen_port), json::field("target", &TcpRoute::target),
      json::field("tls_passthrough", &TcpRoute::tls_passthrough), json::field("slot", &TcpRoute::slot));
}

constexpr auto json_kind(std::type_identity<Certificate>) {
  return json::record<Certificate>(
      "Certificate", json::Unknown::Refuse, json::field("hostname", &Certificate::hostname),
      json::field("cert_pem", &Certificate::cert_pem), json::field("key_pem", &Certificate::key_pem));
}

constexpr auto json_kind(std::type_identity<ProbeRoute>) {
  return json::record<ProbeRoute>("ProbeRoute", json::Unknown::Refuse,
                                  json::field("target", &ProbeRoute::target),
                                  json::field("slot", &ProbeRoute::slot));
}

// Only `generation` is required; in the array form every value after it may be left off.
constexpr auto json_kind(std::type_identity<Snapshot>) {
  constexpr auto kD = json::Presence::Defaulted;
  return json::record<Snapshot>(
      "Snapshot", json::Unknown::Refuse, json::field("generation", &Snapshot::generation),
      json::field("listeners", &Snapshot::listeners, kD), json::field("http", &Snapshot::http, kD),
      json::field("tcp", &Snapshot::tcp, kD), json::field("certificates", &Snapshot::certificates, kD),
      json::field("probe", &Snapshot::probe, kD), json::field("tuning", &Snapshot::tuning, kD));
}

// The status records are only written; their readers take single keys from the value.
constexpr auto json_kind(std::type_identity<DrainStatus>) {
  return json::record<DrainStatus>(
      "DrainStatus", json::Unknown::Refuse, json::field("incarnation", &DrainStatus::incarnation),
      json::field("fenced", &DrainStatus::fenced), json::field("active", &DrainStatus::active));
}

constexpr auto json_kind(std::type_identity<CertificateStatus>) {
  return json::record<CertificateStatus>("CertificateStatus", json::Unknown::Refuse,
                                         json::field("hostname", &CertificateStatus::hostname),
                                         json::field("not_before", &CertificateStatus::not_before),
                                         json::field("not_after", &CertificateStatus::not_after),
                                         json::field("valid", &CertificateStatus::valid));
}

// ---- writers ----

// Compact text in declaration order, appended to `out` (how snapshots travel in worker commands).
void snapshot_to_json(const Snapshot& snapshot, std::string& out);
[[nodiscard]] std::string snapshot_to_json(const Snapshot& snapshot);
// The same members, indented two spaces per level.
void snapshot_to_json_pretty(const Snapshot& snapshot, std::string& out);

// Generic values: objects keep their keys in byte order, so any text written from them is sorted.
[[nodiscard]] json::Value snapshot_to_value(const Snapshot& snapshot);
[[nodiscard]] json::Value listener_to_value(const Listener& listener);
[[nodiscard]] json::Value listener_kind_to_value(ListenerKind kind);
[[nodiscard]] json::Value endpoint_to_value(const Endpoint& endpoint);
[[nodiscard]] json::Value http_route_to_value(const HttpRoute& route);
[[nodiscard]] json::Value tcp_route_to_value(const TcpRoute& route);
[[nodiscard]] json::Value certificate_to_value(const Certificate& certificate);
[[nodiscard]] json::Value probe_route_to_value(const ProbeRoute& probe);
[[nodiscard]] json::Value tuning_to_value(const Tuning& tuning);
[[nodiscard]] json::Value certificate_status_to_value(const CertificateStatus& status);
[[nodiscard]] json::Value drain_status_to_value(const DrainStatus& status);

// ---- readers ----
// From text: the whole document, only white space after the value; errors carry the text position.

[[nodiscard]] json::Result<Snapshot> snapshot_from_json(std::string_view text);
[[nodiscard]] json::Result<Listener> listener_from_json(std::string_view text);
[[nodiscard]] json::Result<ListenerKind> listener_kind_from_json(std::string_view text);
[[nodiscard]] json::Result<Endpoint> endpoint_from_json(std::string_view text);
[[nodiscard]] json::Result<HttpRoute> http_route_from_json(std::string_view text);
[[nodiscard]] json::Result<TcpRoute> tcp_route_from_json(std::string_view text);
[[nodiscard]] json::Result<Certificate> certificate_from_json(std::string_view text);
[[nodiscard]] json::Result<ProbeRoute> probe_route_from_json(std::string_view text);
[[nodiscard]] json::Result<Tuning> tuning_from_json(std::string_view text);

// From a parsed value (which holds each key once, so a key repeated in its text arrives as the last one).
[[nodiscard]] json::Result<Snapshot> snapshot_from_value(const json::Value& value);
[[nodiscard]] json::Result<Listener> listener_from_value(const json::Value& value);
[[nodiscard]] json::Result<ListenerKind> listener_kind_from_value(const json::Value& value);
[[nodiscard]] json::Result<Endpoint> endpoint_from_value(const json::Value& value);
[[nodiscard]] json::Result<HttpRoute> http_route_from_value(const json::Value& value);
[[nodiscard]] json::Result<TcpRoute> tcp_route_from_value(const json::Value& value);
[[nodiscard]] json::Result<Certificate> certificate_from_value(const json::Value& value);
[[nodiscard]] json::Result<ProbeRoute> probe_route_from_value(const json::Value& value);
// None for null; otherwise probe_route_from_value.
[[nodiscard]] json::Result<std::optional<ProbeRoute>> optional_probe_route_from_value(
    const json::Value& value);
[[nodiscard]] json::Result<Tuning> tuning_from_value(const json::Value& value);

// Lower-case hex SHA-256 of the compact text of a value (object keys in byte order at every depth), so one
// value has one digest.
[[nodiscard]] std::string snapshot_digest(const json::Value& value);

}  // namespace tolvane::proxy
