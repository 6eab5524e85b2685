// Reads and writes one generated document of 10 MiB with tolvane::json and with nlohmann-json, then
// prints how many times faster (>1) or slower (<1) tolvane is on each task.
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <tolvane/json/json.hpp>

namespace {

// An array of records like the agent's documents: short keys, strings with the odd escape and
// non-ASCII text, integers, doubles, booleans, nulls, nested arrays and objects.
const std::string& document() {
  // Built once, on the first call, and shared by all four benchmarks, so both libraries read the
  // same bytes. The fixed seed repeats the document from run to run; adding or reordering an rng()
  // call changes the values that follow.
  static const std::string kText = [] {
    std::mt19937_64 rng(115);
    std::string out = "[";
    // These go between quotes without further escaping, so each must already be valid inside a
    // JSON string: "line\\nbreak" here puts a backslash and an n into the text. The `% 12` below
    // must match the number of entries.
    const char* words[] = {"web",        "postgres",        "valkey",         "app-a",
                           "app-b",      "tolvane.release", "C:\\\\data",     "line\\nbreak",
                           "quote\\\"d", "caf\xc3\xa9",     "\xe2\x82\xac 5", "tab\\t"};
    for (int i = 0; out.size() < 10 * 1024 * 1024; ++i) {
      // The comma goes before each record except the first, so none trails before the closing
      // bracket.
      if (i > 0) out += ',';
      // The shift leaves 44 bits, so an id fits a signed 64-bit integer.
      out += "{\"id\":" + std::to_string(rng() >> 20);
      out += ",\"name\":\"" + std::string(words[rng() % 12]) + "-" + std::to_string(i) + "\"";
      out += ",\"offset\":-" + std::to_string(rng() % 100000);
      out += ",\"ratio\":" + std::to_string(static_cast<double>(rng() % 1000000) / 997.0);
      out += ",\"enabled\":" + std::string(rng() % 2 ? "true" : "false");
      out += ",\"parent\":null";
      out += ",\"ports\":[80,443," + std::to_string(rng() % 65536) + "]";
      out += ",\"labels\":{\"tolvane.release\":\"r" + std::to_string(i) +
             "\",\"tolvane.readiness-port\":\"8080\"}";
      out += ",\"checks\":[{\"Directory\":\"/var/lib/x\"},{\"Volume\":\"pgdata\"}]}";
    }
    out += "]";
    return out;
  }();
  return kText;
}

void parse_tolvane(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = tolvane::json::parse(text);
    if (!value) state.SkipWithError(value.error().display().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_nlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_tolvane(benchmark::State& state) {
  // Parsed before the loop, so that only writing is timed.
  const auto value = *tolvane::json::parse(document());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = tolvane::json::write_compact(value);
    // Throughput counts each library's own output, whose length may differ between the two; the
    // printed ratios use time alone.
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void write_nlohmann(benchmark::State& state) {
  const auto value = nlohmann::json::parse(document());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The function names become the run names that print_ratios looks up, so renaming one, or adding
// an option that extends its name, drops the ratio.
BENCHMARK(parse_tolvane)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(write_tolvane)->Unit(benchmark::kMillisecond);
BENCHMARK(write_nlohmann)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of every run so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A later run of the same name replaces the earlier one.
      if (run.iterations > 0) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    for (const char* task : {"parse", "write"}) {
      auto ours = seconds_.find(std::string(task) + "_tolvane");
      auto peer = seconds_.find(std::string(task) + "_nlohmann");
      // A task lacking either side is left out, as when a filter selects only one library. With 30
      // ms for nlohmann and 20 ms for tolvane the line shows 1.50.
      if (ours == seconds_.end() || peer == seconds_.end() || ours->second <= 0) continue;
      std::printf("%s: nlohmann time / tolvane time = %.2f\n", task, peer->second / ours->second);
    }
  }

 private:
  // The values are in the unit each benchmark registered, milliseconds here, so both sides of a
  // task must use the same unit.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Asking for the size also generates the document before any benchmark starts.
  std::printf("document: %zu bytes\n", document().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
