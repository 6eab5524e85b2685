// Fuzz entry for the Prometheus text parser: any bytes must parse or fail cleanly, and what parses must
// respect the limits and the identity rule.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include <tolvane/metrics/parser.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvane::metrics::ParseLimits limits;
  limits.max_bytes = 1 << 16;
  limits.max_series = 64;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = tolvane::metrics::parse_prometheus_text(text, limits);
  if (!result) {
    if (result.error().message.empty()) std::abort();
    return 0;
  }
  if (result->samples.size() > limits.max_series) std::abort();
  std::set<std::pair<std::string, tolvane::metrics::Labels>> seen;
  for (const auto& s : result->samples)
    if (!seen.emplace(s.name, s.labels).second) std::abort();
  return 0;
}
