// The header work of one proxied request as the number of fields grows: writing the upstream head (fields
// of one name kept together) and removing the fields a Connection field names. A client may send some
// ten thousand short fields within the head limit; each row's time per field (and the fitted complexity)
// shows whether that work stays linear.
#include <string>

#include <benchmark/benchmark.h>

#include <tolvane/http/headers.hpp>

#include "forward.hpp"
#include "h1_wire.hpp"

namespace {

using tolvane::http::HeaderField;
using tolvane::http::HeaderMap;

// Three-letter names "aaa", "aab", ...: distinct, as a hostile client makes them.
std::string short_name(std::size_t i) {
  std::string name(3, 'a');
  for (std::size_t at = 3; at-- > 0; i /= 26)
    name[at] = static_cast<char>('a' + i % 26);
  return name;
}

// `count` fields; every tenth repeats the name of the one before it, so grouping has work to do.
HeaderMap many_fields(std::size_t count) {
  HeaderMap headers;
  headers.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i)
    headers.append_checked(short_name(i % 10 == 9 ? i - 1 : i), "v");
  return headers;
}

void BM_UpstreamHeadFields(benchmark::State& state) {
  const HeaderMap headers = many_fields(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    tolvane::http::h1::append_fields(out, headers, [](const HeaderField&) { return true; });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetComplexityN(state.range(0));
  state.counters["fields"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UpstreamHeadFields)->RangeMultiplier(4)->Range(16, 16384)->Complexity();

// Half the fields are named by one Connection field, and removed with the hop-by-hop fields.
void BM_StripConnectionNamedFields(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  HeaderMap headers = many_fields(count);
  std::string named;
  for (std::size_t i = 0; i < count; i += 2) {
    if (!named.empty()) named += ", ";
    named += short_name(i);
  }
  headers.append("connection", named);
  for (auto _ : state) {
    state.PauseTiming();
    HeaderMap copy = headers;
    state.ResumeTiming();
    tolvane::proxy::strip_hop_by_hop(copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetComplexityN(state.range(0));
  state.counters["fields"] = static_cast<double>(count);
}
BENCHMARK(BM_StripConnectionNamedFields)->RangeMultiplier(4)->Range(16, 16384)->Complexity();

}  // namespace

BENCHMARK_MAIN();
