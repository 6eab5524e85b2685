// Validation of a large snapshot (2,000 HTTP routes, 200 certificates) and the per-handshake and
// per-publication work on it: choosing a TLS configuration, reading the snapshot from JSON, its digest.
#include <string>

#include <benchmark/benchmark.h>

#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/proxy/validate.hpp>

#include "fixtures.hpp"

namespace {

using namespace tolvane::proxy;
using namespace tolvane::proxy::testing;

// 100 exact and 100 wildcard certificates; each exact name has 8 TLS routes and 2 plain redirects, each
// wildcard zone 8 TLS routes and 2 plain redirects under it: 2,000 HTTP routes in all, and 20 TCP routes.
const Snapshot& large_snapshot() {
  // Built by the lambda on the first call and kept for the whole run, so the benchmarks below
  // share one const snapshot and its construction happens once.
  static const Snapshot kSnapshot = [] {
    Snapshot s;
    s.generation = 42;
    s.listeners = {
        {addr("0.0.0.0:80"), ListenerKind::Public},    {addr("[::]:80"), ListenerKind::Public},
        {addr("0.0.0.0:443"), ListenerKind::Public},   {addr("[::]:443"), ListenerKind::Public},
        {addr("0.0.0.0:8443"), ListenerKind::Public},  {addr("127.0.0.1:9080"), ListenerKind::Probe},
        {addr("127.0.0.1:9081"), ListenerKind::Tunnel}};
    for (int i = 0; i < 100; ++i) {
      const std::string site = "site" + std::to_string(i) + ".example.net";
      const std::string zone = "zone" + std::to_string(i) + ".example.org";
      s.certificates.push_back(certificate(site));
      s.certificates.push_back(certificate("*." + zone));
      for (int p = 0; p < 8; ++p) {
        // One pass of the outer loop adds 8 × 2 routes here and 4 redirects after this loop, 20 in
        // all; 100 passes give the 2,000.
        s.http.push_back(http_route(site, "/p" + std::to_string(p), 443, true));
        s.http.push_back(http_route("h" + std::to_string(p) + "." + zone, "/", 443, true));
      }
      s.http.push_back(http_route(site, "/", 80, false, 443));
      s.http.push_back(http_route(site, "/static", 80, false, 443));
      s.http.push_back(http_route("*." + zone, "/", 80, false, 443));
      s.http.push_back(http_route("*." + zone, "/static", 80, false, 443));
      // Only the first 20 passes add a TCP route, db0 to db19, with the last argument true for
      // even numbers, so 10 of each kind.
      if (i < 20) s.tcp.push_back(tcp_route("db" + std::to_string(i) + ".example.com", 8443, i % 2 == 0));
    }
    // Covers the db names of the TCP routes, which no site or zone certificate matches. It brings
    // the certificate count to 201.
    s.certificates.push_back(certificate("*.example.com"));
    s.probe = ProbeRoute{endpoint(), "a"};
    return s;
  }();
  return kSnapshot;
}

void BM_ValidateSnapshot(benchmark::State& state) {
  const Snapshot& s = large_snapshot();
  for (auto _ : state) {
    // The table is a local of the loop body, so each timed iteration includes destroying it as
    // well as building it.
    auto table = validate_snapshot(s, true);
    if (!table) state.SkipWithError(table.error().display().c_str());
    benchmark::DoNotOptimize(table);
  }
  state.counters["routes"] = static_cast<double>(s.http.size() + s.tcp.size());
  state.counters["certificates"] = static_cast<double>(s.certificates.size());
}
BENCHMARK(BM_ValidateSnapshot)->Unit(benchmark::kMillisecond);

// The same snapshot without certificates and TLS routes: the route rules alone.
void BM_ValidateRoutesOnly(benchmark::State& state) {
  // A copy, since the edits below must not reach the snapshot the other benchmarks share. They run
  // before the loop and are not timed.
  Snapshot s = large_snapshot();
  s.certificates.clear();
  for (auto& r : s.http) {
    r.tls = false;
    r.redirect_port.reset();
    r.listen_port = 443;
  }
  // Keeps only the passthrough TCP routes, as the certificates were cleared above.
  std::erase_if(s.tcp, [](const TcpRoute& r) { return !r.tls_passthrough; });
  // The index makes each prefix unique now that all routes share port 443: route 0 goes from /p0
  // to /p0/0, route 2 from /p1 to /p1/2.
  for (std::size_t i = 0; i < s.http.size(); ++i)
    s.http[i].path_prefix += "/" + std::to_string(i);
  for (auto _ : state) {
    auto table = validate_snapshot(s, true);
    if (!table) state.SkipWithError(table.error().display().c_str());
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_ValidateRoutesOnly)->Unit(benchmark::kMicrosecond);

void BM_ServerConfigForHost(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the table is validated only once.
  static const auto kTable = validate_snapshot(large_snapshot(), true);
  // One name for an exact certificate, written with a capital S, one under the wildcard of zone88,
  // and one that no certificate covers.
  const char* names[] = {"Site57.example.net", "h3.zone88.example.org", "unknown.example.net"};
  std::size_t i = 0;
  for (auto _ : state) {
    // The index cycles through the three names, so the reported time is an average over the three
    // cases.
    auto config = server_config_for_host(*kTable, names[i++ % 3], true);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ServerConfigForHost);

void BM_SnapshotFromJson(benchmark::State& state) {
  // Serialised before the loop, so only the parsing is timed; the text's size also gives the bytes
  // per iteration for the throughput.
  const std::string text = snapshot_to_json(large_snapshot());
  for (auto _ : state) {
    auto s = snapshot_from_json(text);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotFromJson)->Unit(benchmark::kMillisecond);

void BM_SnapshotDigest(benchmark::State& state) {
  // Converted once up front, which leaves the conversion out of the digest's time.
  const auto value = snapshot_to_value(large_snapshot());
  for (auto _ : state)
    benchmark::DoNotOptimize(snapshot_digest(value));
}
BENCHMARK(BM_SnapshotDigest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
