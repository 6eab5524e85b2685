// Parsing a realistic 1 MiB exposition: our parser in process, beside promtool and the Python client's
// parser on the same text in the same run. The outside parsers are timed inside their own process where
// possible (the Python loop) or per run (promtool), and reported per parse.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <tolvane/metrics/parser.hpp>

namespace {

std::string make_exposition(size_t target_bytes) {
  std::string out;
  const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  const char* codes[] = {"200", "201", "301", "404", "500", "503"};
  for (int family = 0; out.size() < target_bytes; ++family) {
    std::string name = "app_http_requests_" + std::to_string(family);
    out += "# HELP " + name + "_total Requests served, by method and status code.\n";
    out += "# TYPE " + name + "_total counter\n";
    for (const char* m : methods)
      for (const char* c : codes)
        out += name + "_total{method=\"" + m + "\",code=\"" + c + "\",handler=\"/api/v1/items\"} " +
               std::to_string(family * 1000 + std::rand() % 100000) + "\n";
    std::string h = "app_request_duration_seconds_" + std::to_string(family);
    out += "# HELP " + h + " Request latency.\n# TYPE " + h + " histogram\n";
    for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "+Inf"})
      out += h + "_bucket{le=\"" + le + "\"} " + std::to_string(std::rand() % 10000) + "\n";
    out += h + "_sum 1234.5678\n" + h + "_count 9999\n";
    out += "# TYPE app_queue_depth_" + std::to_string(family) + " gauge\napp_queue_depth_" +
           std::to_string(family) + " 3.25e2 1700000000000\n";
  }
  out.resize(out.rfind('\n', target_bytes - 1) + 1);
  return out;
}

const std::string& exposition() {
  static const std::string kText = make_exposition(1 << 20);
  return kText;
}

const std::string& exposition_file() {
  static const std::string kPath = [] {
    std::string p = "/tmp/tolvane-bench-metrics.prom";
    std::ofstream(p, std::ios::binary) << exposition();
    return p;
  }();
  return kPath;
}

tolvane::metrics::ParseLimits bench_limits() {
  tolvane::metrics::ParseLimits limits;
  limits.max_series = 1 << 20;
  return limits;
}

void BM_tolvane_parse(benchmark::State& state) {
  const auto& text = exposition();
  size_t samples = 0;
  for (auto _ : state) {
    auto r = tolvane::metrics::parse_prometheus_text(text, bench_limits());
    if (!r) state.SkipWithError(r.error().display().c_str());
    samples = r ? r->samples.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_tolvane_parse)->Unit(benchmark::kMillisecond);

// Runs a command that prints the seconds one parse took; reports that as the iteration time.
void run_timed(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (p == nullptr || std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    if (p != nullptr) ::pclose(p);
    if (seconds < 0) {
      state.SkipWithError(("could not run: " + command).c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * exposition().size()));
}

void BM_python_client_parse(benchmark::State& state) {
  run_timed(state,
            "/usr/bin/python3 -c \"import time,sys\n"
            "from prometheus_client.parser import text_string_to_metric_families as f\n"
            "t=open('" +
                exposition_file() +
                "').read()\n"
                "s=time.perf_counter(); n=sum(len(x.samples) for x in f(t)); print(time.perf_counter()-s)\"");
}
BENCHMARK(BM_python_client_parse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_promtool_check_metrics(benchmark::State& state) {
  // promtool lints as well as parses, and its time includes process start: an upper bound for it.
  run_timed(state, "bash -c 'TIMEFORMAT=%R; { time promtool check metrics < " + exposition_file() +
                       " >/dev/null 2>&1; } 2>&1'");
}
BENCHMARK(BM_promtool_check_metrics)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
