// The controller's state file as request processing writes it: a state with its 512 remembered outcomes
// and a committed snapshot, replaced by `write_controller_state` (flush of the file, rename, flush of the
// directory), beside the same text written to a temporary file and dropped, in the same run, and the load
// of that file. The difference of the first two is what the flushes and the rename cost.
//
// The status answer rows are in proxy_controller_results_bench.cpp.
//
// TOLVANE_BENCH_DIR sets the directory of the files (default: the temporary directory), as fsync cost is
// the disk's.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <tolvane/platform/durable_file.hpp>
#include <tolvane/proxy-control/state/state_file.hpp>

namespace {

namespace fs = std::filesystem;
namespace pc = tolvane::proxy_control;
namespace json = tolvane::json;

fs::path bench_dir() {
  const char* value = std::getenv("TOLVANE_BENCH_DIR");
  fs::path base = value != nullptr ? fs::path(value) : fs::temp_directory_path();
  fs::path dir = base / fmt::format("tv-state-bench-{}", ::getpid());
  fs::create_directories(dir);
  return dir;
}

// A full state: 512 outcomes, each with a response as the controller records them, and a snapshot of a
// few kilobytes standing in for routes and a certificate.
pc::State full_state() {
  pc::State state;
  state.epoch = 7;
  state.accepted_generation = 300;
  state.active_generation = 300;
  state.digest = std::string(64, 'a');
  json::Object snapshot;
  snapshot.insert_or_assign("generation", json::Value(300));
  snapshot.insert_or_assign("certificates", json::Value(std::string(4096, 'c')));
  state.snapshot = json::Value(std::move(snapshot));
  state.sequence = 900;
  state.retired_operation = 1000;
  for (std::uint64_t op = 1001; op <= 1512; ++op) {
    json::Object result;
    result.insert_or_assign("active_generation", json::Value(op));
    result.insert_or_assign("digest", json::Value(std::string(64, 'd')));
    state.outcomes[op] = pc::Outcome{
        std::string(64, 'e'),
        pc::Response{.request_id = op, .ok = true, .code = "ok", .result = json::Value(std::move(result))}};
  }
  return state;
}

void BM_WriteDurable(benchmark::State& bench) {
  const fs::path dir = bench_dir();
  const pc::State state = full_state();
  for (auto _ : bench) {
    auto written = pc::write_controller_state(dir / pc::kStateFileName, state);
    if (!written) bench.SkipWithError(written.error().message.c_str());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) *
                          static_cast<std::int64_t>(pc::state_to_json(state).size()));
  fs::remove_all(dir);
}

// The same state serialised and written to a temporary file beside the target by the same primitive, then
// dropped: no flush, no rename. What BM_WriteDurable takes beyond this row is what the durability costs.
void BM_WriteUnflushed(benchmark::State& bench) {
  const fs::path dir = bench_dir();
  const pc::State state = full_state();
  std::size_t size = 0;
  for (auto _ : bench) {
    const std::string text = pc::state_to_json(state);
    size = text.size();
    auto file = tolvane::platform::TemporaryFile::create(dir);
    if (!file || !file->write(text)) bench.SkipWithError("write failed");
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * static_cast<std::int64_t>(size));
  fs::remove_all(dir);
}

void BM_Load(benchmark::State& bench) {
  const fs::path dir = bench_dir();
  const pc::State state = full_state();
  if (!pc::write_controller_state(dir / pc::kStateFileName, state)) bench.SkipWithError("write failed");
  for (auto _ : bench) {
    auto loaded = pc::load_controller_state(dir / pc::kStateFileName);
    if (!loaded) bench.SkipWithError(loaded.error().message.c_str());
    benchmark::DoNotOptimize(loaded);
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_WriteDurable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteUnflushed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
