#pragma once
// Small builders for snapshots in tests, and the short unit the deadline tests run their tuning on.
#include <chrono>
#include <map>
#include <string>

#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/proxy/snapshot.hpp>

#include "tuning_second.hpp"

namespace tolvane::proxy::testing {

using namespace tolvane::harness;

// One second of the tuning in the deadline tests: a timeout of N passes after N times 50 ms, so that a
// test sees it pass without waiting seconds, while N units stay far apart from the few milliseconds a
// request takes here.
inline constexpr std::chrono::milliseconds kTuningUnit{50};
inline constexpr TuningSecond kShortSecond{kTuningUnit};

inline SocketAddress addr(const char* text) {
  auto a = SocketAddress::parse(text);
  if (!a) throw std::runtime_error(std::string("bad test address ") + text);
  return *a;
}

inline Endpoint endpoint(const char* address = "127.0.0.1:3000", std::string incarnation = "app-a-1") {
  return Endpoint{addr(address), std::move(incarnation)};
}

inline HttpRoute http_route(std::string host, std::string prefix, std::uint16_t port, bool tls,
                            std::optional<std::uint16_t> redirect = std::nullopt) {
  return HttpRoute{std::move(host), std::move(prefix), port, endpoint(), tls, redirect, "a"};
}

inline TcpRoute tcp_route(std::string host, std::uint16_t port, bool passthrough) {
  return TcpRoute{std::move(host), port, endpoint("127.0.0.1:4000", "tcp-1"), passthrough, "a"};
}

inline const TestCa& test_ca() {
  static const TestCa kCa;
  return kCa;
}

// A certificate entry for `hostname` whose leaf names `san` (default: the hostname), valid now. Made once
// per pair and reused, since key generation dominates the tests' time otherwise.
inline Certificate certificate(const std::string& hostname, const std::string& san = "") {
  static std::map<std::string, Issued> made;
  const std::string name = san.empty() ? hostname : san;
  auto it = made.find(name);
  if (it == made.end()) {
    LeafSpec spec;
    spec.dns_names = {name};
    spec.common_name = name;
    it = made.emplace(name, test_ca().issue(spec)).first;
  }
  return Certificate{hostname, it->second.chain_pem, it->second.key.pkcs8_pem()};
}

// Public listeners on 80 and 443 (IPv4 and IPv6), a probe listener, a wildcard certificate, a TLS route with
// its plain redirect, and a probe route: valid as it stands.
inline Snapshot base_snapshot() {
  Snapshot s;
  s.generation = 7;
  s.listeners = {{addr("0.0.0.0:80"), ListenerKind::Public},
                 {addr("[::]:80"), ListenerKind::Public},
                 {addr("0.0.0.0:443"), ListenerKind::Public},
                 {addr("127.0.0.1:9080"), ListenerKind::Probe},
                 {addr("127.0.0.1:9081"), ListenerKind::Tunnel}};
  s.certificates = {certificate("*.example.com")};
  s.http = {http_route("shop.example.com", "/", 443, true),
            http_route("shop.example.com", "/", 80, false, 443)};
  s.probe = ProbeRoute{endpoint(), "a"};
  return s;
}

}  // namespace tolvane::proxy::testing
