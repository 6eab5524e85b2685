#include "tolvane/proxy/validate.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <tolvane/proxy/host.hpp>

namespace tolvane::proxy {
namespace {

constexpr std::uint64_t kMaxConnections = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kMaxSeconds = 0xffffffffu;

std::unexpected<ProxyError> fail(std::string_view message) {
  return std::unexpected(ProxyError::invalid_input(std::string(message)));
}

bool tuning_is_valid(const Tuning& t) {
  auto seconds_ok = [](const std::optional<std::uint64_t>& v) { return !v || *v <= kMaxSeconds; };
  return t.max_connections >= 1 && t.max_connections <= kMaxConnections && t.request_buffer_bytes >= 1 &&
         t.handshake_timeout_seconds >= 1 && t.handshake_timeout_seconds <= kMaxSeconds &&
         t.connect_timeout_seconds >= 1 && t.connect_timeout_seconds <= kMaxSeconds &&
         t.max_spool_bytes <= kMaxConnections && t.idle_timeout_seconds <= kMaxSeconds &&
         seconds_ok(t.read_timeout_seconds) && seconds_ok(t.write_timeout_seconds);
}

bool usable_target(const Endpoint& target) {
  return !target.incarnation.empty() && target.address.port() != 0 && !target.address.is_unspecified() &&
         !target.address.is_multicast();
}

bool has_control_character(std::string_view text) {
  // Bytes below 0x20 and DEL are control characters; U+0080..U+009F arrive as C2 80..C2 9F in UTF-8.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The text after the first '.', when the first label is not empty: what a "*." pattern must equal.
std::optional<std::string_view> after_first_label(std::string_view host) {
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return host.substr(dot + 1);
}

// The keys of `configs` (lower-cased patterns) that can match `host`: the host itself, lower-cased, and the
// wildcard over its remainder. No other key can match, so a lookup of both replaces a walk over all keys.
// Returns the best match: an exact key beats a wildcard; between keys of one kind the later one wins.
ServerConfigs::const_iterator best_matching_key(const ServerConfigs& configs, std::string_view host) {
  ServerConfigs::const_iterator best = configs.end();
  auto consider = [&](const std::string& key) {
    auto it = configs.find(key);
    if (it == configs.end() || !host_matches(it->first, host)) return;
    if (best == configs.end()) {
      best = it;
      return;
    }
    const bool it_exact = !is_wildcard_pattern(it->first), best_exact = !is_wildcard_pattern(best->first);
    if (it_exact != best_exact ? it_exact : it->first > best->first) best = it;
  };
  consider(ascii_lowercase(host));
  if (auto rest = after_first_label(host)) consider("*." + ascii_lowercase(*rest));
  return best;
}

// The hostnames of the HTTP routes on one port, indexed for the overlap test of the shadowing rule.
struct PortHosts {
  std::unordered_set<std::string> exact;  // lower-cased hostnames
  std::unordered_set<std::string> rests;  // lower-cased remainders after a non-empty first label
};

bool overlaps_any(const PortHosts& hosts, std::string_view tcp_host) {
  const std::string lower = ascii_lowercase(tcp_host);
  // An HTTP hostname that matches the TCP hostname as a pattern...
  if (hosts.exact.contains(lower)) return true;
  if (auto rest = after_first_label(lower); rest && hosts.exact.contains("*." + std::string(*rest)))
    return true;
  // ...or one the TCP hostname matches as a wildcard pattern.
  if (is_wildcard_pattern(lower) && hosts.rests.contains(lower.substr(2))) return true;
  return false;
}

std::string ambiguity_key(std::string_view host, std::string_view tail, std::uint16_t port, bool flag) {
  // Hostnames that passed validation hold no NUL byte, so it separates the parts unambiguously.
  std::string key = ascii_lowercase(host);
  key += '\0';
  key += fmt::format("{}:{}", port, flag ? 1 : 0);
  key += '\0';
  key.append(tail);
  return key;
}

}  // namespace

std::expected<RouteTable, ProxyError> validate_snapshot(Snapshot snapshot, bool check_validity,
                                                        const platform::Clock& clock) {
  // 1. Tuning.
  if (!tuning_is_valid(snapshot.tuning)) return fail(messages::kInvalidLimits);

  // 2. Listeners.
  std::set<SocketAddress> addresses;
  std::set<std::uint16_t> public_ports;
  for (const Listener& listener : snapshot.listeners) {
    if (listener.address.port() == 0 || !addresses.insert(listener.address).second)
      return fail(messages::kInvalidListener);
    if (listener.kind == ListenerKind::Public) {
      public_ports.insert(listener.address.port());
    } else if (!listener.address.is_loopback()) {
      return fail(messages::kPrivateListener);
    }
  }

  // 3. Certificates, each with its TLS server configuration.
  ServerConfigs configs;
  for (const Certificate& certificate : snapshot.certificates) {
    if (!validate_host_pattern(certificate.hostname)) return fail(messages::kInvalidCertificateHostname);
    std::string key = ascii_lowercase(certificate.hostname);
    if (configs.contains(key)) return fail(messages::kInvalidCertificateHostname);
    auto config = build_server_config(certificate, check_validity, clock);
    if (!config) return std::unexpected(std::move(config.error()));
    configs.emplace(std::move(key), std::move(*config));
  }
  auto covered = [&](std::string_view host) { return best_matching_key(configs, host) != configs.end(); };

  // 4. HTTP routes.
  std::unordered_map<std::uint16_t, PortHosts> http_hosts;
  for (const HttpRoute& route : snapshot.http) {
    if (!validate_host_pattern(route.hostname) || route.path_prefix.empty() ||
        route.path_prefix.front() != '/' || has_control_character(route.path_prefix) ||
        !usable_target(route.target) || !public_ports.contains(route.listen_port))
      return fail(messages::kInvalidHttpRoute);
    if (route.redirect_port) {
      if (*route.redirect_port == 0 || route.slot.empty()) return fail(messages::kInvalidHttpRoute);
      if (!public_ports.contains(*route.redirect_port) || *route.redirect_port == route.listen_port)
        return fail(messages::kRedirectUnavailable);
    } else if (route.slot.empty()) {
      return fail(messages::kInvalidHttpRoute);
    }
    if (route.tls && !covered(route.hostname)) return fail(messages::kMissingRouteCertificate);
    PortHosts& hosts = http_hosts[route.listen_port];
    std::string lower = ascii_lowercase(route.hostname);
    if (auto rest = after_first_label(lower)) hosts.rests.emplace(*rest);
    hosts.exact.insert(std::move(lower));
  }

  // 5. TCP routes.
  for (const TcpRoute& route : snapshot.tcp) {
    if (!validate_host_pattern(route.hostname) || !usable_target(route.target) ||
        !public_ports.contains(route.listen_port) || route.slot.empty())
      return fail(messages::kInvalidTcpRoute);
    if (!route.tls_passthrough && !covered(route.hostname)) return fail(messages::kMissingRouteCertificate);
    if (auto it = http_hosts.find(route.listen_port);
        it != http_hosts.end() && overlaps_any(it->second, route.hostname))
      return fail(messages::kTcpShadowsHttp);
  }

  // 6, 7. Two routes that no request could tell apart. Only whether such a pair exists matters (the message
  // names neither), so a set of keys replaces the comparison of every pair.
  {
    std::unordered_set<std::string> seen;
    for (const HttpRoute& route : snapshot.http)
      if (!seen.insert(ambiguity_key(route.hostname, route.path_prefix, route.listen_port, route.tls)).second)
        return fail(messages::kAmbiguousHttp);
  }
  {
    std::unordered_set<std::string> seen;
    for (const TcpRoute& route : snapshot.tcp)
      if (!seen.insert(ambiguity_key(route.hostname, {}, route.listen_port, false)).second)
        return fail(messages::kAmbiguousTcp);
  }

  // 8. Probe.
  if (snapshot.probe && (!usable_target(snapshot.probe->target) || snapshot.probe->slot.empty()))
    return fail(messages::kInvalidProbe);

  return RouteTable(std::move(snapshot), std::move(configs));
}

std::expected<void, ProxyError> validate_snapshot_checked(const Snapshot& snapshot,
                                                          const platform::Clock& clock) {
  auto table = validate_snapshot(clone_snapshot(snapshot), true, clock);
  if (!table) return std::unexpected(std::move(table.error()));
  return {};
}

std::expected<std::shared_ptr<const TlsServerConfig>, ProxyError> server_config_for_host(
    const RouteTable& table, std::string_view server_name, bool http, const platform::Clock& clock) {
  const ServerConfigs& configs = table.server_configs();
  auto best = best_matching_key(configs, server_name);
  if (best == configs.end()) return fail(messages::kMissingCertificate);
  // The stored configuration was built from the first certificate with this key and holds its validity
  // window, so the handshake-time check needs no PEM parsing.
  const TlsServerConfig& stored = *best->second;
  if (!validity_covers(stored.not_before(), stored.not_after(), read_clock(clock)))
    return fail(messages::kCertificateNotCurrent);
  if (!http) return best->second;
  return stored.with_http_alpn();
}

std::expected<CertificateInspection, ProxyError> inspect_snapshot_certificates(const Snapshot& snapshot,
                                                                               const platform::Clock& clock) {
  auto table = validate_snapshot(clone_snapshot(snapshot), false, clock);
  if (!table) return std::unexpected(std::move(table.error()));

  // Every certificate's status, in list order, from the windows read while validating.
  const WallTime now = read_clock(clock);
  std::vector<CertificateStatus> excluded;
  for (const Certificate& certificate : snapshot.certificates) {
    const auto& config = table->server_configs().at(ascii_lowercase(certificate.hostname));
    CertificateStatus status = config->status(now);
    if (!status.valid) excluded.push_back(std::move(status));
  }

  Snapshot pruned = clone_snapshot(snapshot);
  if (!excluded.empty()) {
    std::erase_if(pruned.certificates, [&](const Certificate& c) {
      return std::ranges::any_of(excluded,
                                 [&](const CertificateStatus& s) { return s.hostname == c.hostname; });
    });
    auto served = [&](std::string_view host) {
      return std::ranges::any_of(pruned.certificates,
                                 [&](const Certificate& c) { return host_matches(c.hostname, host); });
    };
    std::erase_if(pruned.http, [&](const HttpRoute& r) { return r.tls && !served(r.hostname); });
    std::erase_if(pruned.tcp, [&](const TcpRoute& r) { return !r.tls_passthrough && !served(r.hostname); });
    // A redirect to HTTPS goes together with the HTTPS route it leads to.
    std::erase_if(pruned.http, [&](const HttpRoute& r) {
      if (!r.redirect_port) return false;
      return std::ranges::any_of(snapshot.http, [&](const HttpRoute& target) {
        return target.tls && target.listen_port == *r.redirect_port &&
               hosts_overlap(target.hostname, r.hostname) && !served(target.hostname);
      });
    });
  }

  if (auto checked = validate_snapshot_checked(pruned, clock); !checked)
    return std::unexpected(std::move(checked.error()));
  return CertificateInspection{std::move(pruned), std::move(excluded)};
}

}  // namespace tolvane::proxy
