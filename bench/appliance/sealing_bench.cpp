// Seal, open and parse of a large Intent: eight inline files of 1 MiB each, the size a release may carry.
#include <random>

#include <benchmark/benchmark.h>

#include <tolvane/agent/lib/sealing.hpp>

namespace {

using tolvane::agent::ClusterKey;
using tolvane::agent::Intent;

// Holds 8 × 1,048,576 = 8,388,608 bytes of file content, which outweighs all the other fields.
Intent large_intent() {
  Intent intent = tolvane::agent::new_intent("bench-appliance");
  intent.revision = "cmd-1";
  intent.app_name = "shop";
  tolvane::agent::App app;
  app.name = "web";
  app.image = "registry.example/shop/web@sha256:" + std::string(64, 'a');
  app.ports = {8080};
  app.readiness_port = 8080;
  // The fixed seed gives the same bytes in every run, so timings compare like with like.
  std::mt19937 random(7);
  for (int i = 0; i < 8; ++i) {
    tolvane::agent::InlineFile file;
    file.content.resize(1u << 20);
    // Keeps the low eight bits of each random number.
    for (auto& b : file.content)
      b = static_cast<std::uint8_t>(random());
    file.mode = 0644;
    app.files["/etc/app/file-" + std::to_string(i)] = std::move(file);
  }
  intent.app = std::move(app);
  intent.databases["postgres"] = {"postgres", "postgres@sha256:" + std::string(64, 'b'), "15", {}};
  return intent;
}

// Uses the bytes 0 to 31, so the key is the same in every run. It is meant for measuring only.
ClusterKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  return *tolvane::agent::get_cluster_key(bytes);
}

// The intent and key are built before the loop and are not timed.
void BM_SealOpenParse(benchmark::State& state) {
  const Intent intent = large_intent();
  const ClusterKey key = bench_key();
  std::size_t sealed_size = 0;
  for (auto _ : state) {
    auto sealed = tolvane::agent::seal_intent(key, "bench-appliance", intent);
    auto opened = tolvane::agent::open_sealed_intent(key, "bench-appliance", *sealed);
    // Counting the files confirms that the opened intent really carries the payload.
    if (!opened || opened->app->files.size() != 8) state.SkipWithError("round trip failed");
    sealed_size = sealed->size();
    benchmark::DoNotOptimize(opened);
  }
  // Throughput is based on the sealed size and not on the raw 8 MiB. The counter reports that
  // size, so the growth caused by encoding and sealing can be read off.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sealed_size));
  state.counters["sealed_MiB"] = static_cast<double>(sealed_size) / (1 << 20);
}
BENCHMARK(BM_SealOpenParse)->Unit(benchmark::kMillisecond);

// The parts, to show where the time goes.
void BM_WriteIntentJson(benchmark::State& state) {
  const Intent intent = large_intent();
  for (auto _ : state)
    benchmark::DoNotOptimize(tolvane::agent::write_intent_json(intent));
}
BENCHMARK(BM_WriteIntentJson)->Unit(benchmark::kMillisecond);

// The text is written once beforehand, so only reading is timed.
void BM_ReadIntentJson(benchmark::State& state) {
  const std::string text = tolvane::agent::write_intent_json(large_intent());
  for (auto _ : state)
    benchmark::DoNotOptimize(tolvane::agent::read_intent_json(text));
}
BENCHMARK(BM_ReadIntentJson)->Unit(benchmark::kMillisecond);

// Covers sealing without the open step; setup again stays outside the loop.
void BM_SealOnly(benchmark::State& state) {
  const Intent intent = large_intent();
  const ClusterKey key = bench_key();
  for (auto _ : state)
    benchmark::DoNotOptimize(tolvane::agent::seal_intent(key, "bench-appliance", intent));
}
BENCHMARK(BM_SealOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
