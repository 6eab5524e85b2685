// One dashboard turn at 200×60 on the Containers and Metrics pages over full documents: the App view
// over 1,000 series of 60 points with a filter set (the filter's lowering runs every frame), the two
// database views, and Containers with 60-sample histories and 100 events per unit. The goal is a frame
// well under 16 ms.

#include <string>

#include <benchmark/benchmark.h>

#include "tolvane/console/lib/app.hpp"
#include "tolvane/dashboard/frame.hpp"
#include "tolvane/json/json.hpp"
#include "tolvane/metrics/view_json.hpp"
#include "tolvane/tui/terminal.hpp"

namespace {

using namespace tolvane;

// A fixed time in milliseconds in place of the clock, so every run builds the same documents.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Stands in for a real terminal: writes succeed at once and the bytes are dropped, so terminal
// speed does not enter the timing.
class DiscardOutput final : public tui::Output {
 public:
  std::expected<void, tui::TuiError> write(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  // The fixed size keeps the drawn area equal on every machine.
  std::expected<tui::Size, tui::TuiError> size() override { return tui::Size{200, 60}; }
  std::size_t written = 0;
};

// Builds the series as typed values and converts them with metrics_view_to_json, so the page gets
// the shape that the writer produces. The database section is added afterwards as parsed JSON.
json::Value metrics_document() {
  metrics::MetricsView view;
  view.stale = false;
  view.last_success_ms = kNow;
  static constexpr const char* kNames[] = {"process_resident_memory_bytes", "vorna_http_requests_total",
                                           "RediStack_commandSuccessCount", "vorna_db_pool_waits_total"};
  // The four names repeat, giving 250 series each, and the path label makes each series distinct.
  // Odd indexes carry GET and even ones POST, so 500 of the 1,000 series have the label value that
  // the filtered benchmark looks for.
  for (int i = 0; i < 1000; ++i) {
    metrics::Series s;
    s.source = {"app-a", "incarnation-1"};
    s.sample.name = kNames[i % 4];
    s.sample.family = s.sample.name;
    s.sample.kind = metrics::MetricKind::Counter;
    s.sample.labels = {{"method", i % 2 ? "GET" : "POST"}, {"path", "/items/" + std::to_string(i)}};
    s.sample.value = metrics::MetricValue::finite_value(1000.0 + i);
    // Points run from oldest to newest, 5,000 ms apart: p = 0 lies 295,000 ms before kNow and p =
    // 59 falls on kNow.
    for (int p = 0; p < 60; ++p)
      s.history.push_back({static_cast<std::uint64_t>(kNow - (59 - p) * 5000),
                           metrics::MetricValue::finite_value(1000.0 + i + p), 0.5 * p, false});
    view.series.push_back(std::move(s));
  }
  json::Value doc = metrics::metrics_view_to_json(view);
  auto values = json::parse(R"({"postgres": {"values": {"connections": 7, "connection_limit": 100,
      "transactions": 123456, "database_bytes": 104857600, "cache_hits": 990, "disk_reads": 10},
      "rates": {"transactions": 2.5}, "last_success_ms": 1699999990000, "stale": false, "error": null},
      "valkey": {"values": {"used_memory": 1048576, "keyspace_hits": 5, "keyspace_misses": 1,
      "rdb_last_bgsave_status": "ok"}, "rates": {}, "last_success_ms": 1699999990000, "stale": false},
      "backup": {"completed_unix_ms": 1699990000000}})");
  (*doc.as_object())["databases"] = std::move(*values);
  return doc;
}

// Each name appears both in the containers array and as a key in units, so the static data and the
// samples of one container can be matched by name.
json::Value containers_document() {
  json::Array containers;
  json::Object units;
  for (const char* name : {"app-a", "app-b", "postgres", "redis"}) {
    containers.emplace_back(json::Object{
        {"name", name},
        {"running", true},
        {"image", std::string("registry.test/") + name + ":1@sha256:" + std::string(64, 'a')},
        {"address", "10.88.0.5"},
        {"config",
         json::Object{{"memory_bytes", 1073741824},
                      {"cpu_nanos", 2000000000},
                      {"started_at", "2023-11-14T20:00:00Z"},
                      {"ports", json::Object{{"8080/tcp", json::Value()}}},
                      {"mounts", json::Array{json::Object{{"source", "/srv"}, {"target", "/data"}}}}}}});
    json::Array history, events;
    // Memory rises from 100,000,000 to 159,000,000 bytes and the cores from 0 to 0.59, so the
    // history is not a flat line.
    for (int i = 0; i < 60; ++i)
      history.emplace_back(json::Object{{"memory_bytes", 100000000 + i * 1000000}, {"cpu_cores", 0.01 * i}});
    // Events run from newest to oldest, one minute apart; the last is 99 minutes before kNow.
    for (int i = 0; i < 100; ++i)
      events.emplace_back(json::Object{{"time_ms", kNow - i * 60000},
                                       {"description", "State changed"},
                                       {"state", json::Object{{"running", true}, {"role", "app"}}}});
    // history and events are moved in, which is fine because the loop declares new arrays for each
    // name.
    units.emplace(
        name, json::Object{{"observed", json::Object{{"ready", true}, {"serving", true}, {"role", "app"}}},
                           {"sampled_ms", kNow},
                           {"current", json::Object{{"memory_bytes", 536870912}, {"cpu_cores", 0.5}}},
                           {"history", std::move(history)},
                           {"events", std::move(events)},
                           {"events_durable", true}});
  }
  return json::Value(json::Object{{"version", "1.2.5"},
                                  {"containers", std::move(containers)},
                                  {"units", std::move(units)},
                                  {"desired", json::Object{{"revision", "r1"}}}});
}

// Draws the same unchanged state over and over; no input is handled between frames. The terminal
// is created once, outside the timed loop, and out is declared before it so that it outlives it.
void turns(benchmark::State& state, const console::ConsoleApp& app) {
  DiscardOutput out;
  auto term = tui::Terminal::create(out);
  for (auto _ : state) {
    auto drawn = term->draw([&](tui::Frame& f) { dashboard::draw_dashboard(f, app); });
    benchmark::DoNotOptimize(drawn);
  }
}

// Fills in a connected app showing the given page. The document is moved, as copying a thousand
// series would only slow the setup.
console::ConsoleApp on(console::Screen screen, json::Value document) {
  auto app = console::new_console_app();
  app.status = "Connected";
  app.screen = screen;
  app.document = std::move(document);
  return app;
}

void BM_MetricsAppViewFiltered(benchmark::State& state) {
  json::Value doc = containers_document();
  (*doc.as_object())["metrics"] = metrics_document();
  // metrics_view keeps its default here; the database benchmark below sets it.
  auto app = on(console::Screen::Metrics, std::move(doc));
  app.filter = "GET";
  turns(state, app);
}

void BM_MetricsDatabaseViews(benchmark::State& state) {
  json::Value doc = containers_document();
  (*doc.as_object())["metrics"] = metrics_document();
  auto app = on(console::Screen::Metrics, std::move(doc));
  // The argument comes from the registration below, which passes 1 and 2.
  app.metrics_view = static_cast<std::uint8_t>(state.range(0));
  turns(state, app);
}

void BM_ContainersPage(benchmark::State& state) {
  auto app = on(console::Screen::Containers, containers_document());
  // Draws the page scrolled by one instead of from its starting position.
  app.scroll = 1;
  turns(state, app);
}

BENCHMARK(BM_MetricsAppViewFiltered)->Unit(benchmark::kMillisecond);
// Each Arg is a separate run with its own result, so the two database views are timed apart.
BENCHMARK(BM_MetricsDatabaseViews)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainersPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
