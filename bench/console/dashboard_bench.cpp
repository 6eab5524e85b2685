// One dashboard turn at 200×60 over a large snapshot (100 local operations, 200 certificates, long error
// texts): draw_dashboard plus the backend's diff and write to /dev/null. A steady turn (nothing changed),
// a full redraw after a resize, and the turn that applies a 4 MiB refresh (redaction and storing included).

#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "tolvane/console/lib/app.hpp"
#include "tolvane/dashboard/frame.hpp"
#include "tolvane/json/json.hpp"
#include "tolvane/tui/terminal.hpp"

namespace {

using namespace tolvane;

// Times whole console turns: a ConsoleApp holding a generated snapshot is rendered by
// draw_dashboard through Terminal::draw, and the resulting bytes go to an output that discards
// them. That output also reports the terminal size and counts bytes, so a benchmark can fake a
// resize or work out the traffic per turn. Each benchmark builds its own output, terminal and app,
// the output first because the terminal is created over it. They differ in what precedes a draw:
// nothing, a new size or a new document.
class NullOutput final : public tui::Output {
 public:
  NullOutput() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullOutput() override { ::close(fd_); }
  std::expected<void, tui::TuiError> write(std::string_view bytes) override {
    written += bytes.size();
    if (::write(fd_, bytes.data(), bytes.size()) < 0) return std::unexpected(tui::TuiError{"write"});
    return {};
  }
  std::expected<tui::Size, tui::TuiError> size() override { return size_; }
  // Public so that BM_RedrawAfterResize can change it between draws; size() reports its current
  // value.
  tui::Size size_{200, 60};
  std::size_t written = 0;

 private:
  int fd_;
};

// A snapshot of about `bytes` bytes: the members the pages read, padded with log lines.
json::Value large_snapshot(std::size_t bytes) {
  const std::string long_error(400, 'e');
  json::Object zor{{"state", "operational"},
                   {"command", "open"},
                   {"telemetry", "acknowledged"},
                   {"proxy", "retrying"},
                   {"last_error", long_error},
                   {"connected_since", 1'700'000'000'000},
                   {"last_telemetry_ack", 1'700'000'000'000}};
  json::Array ops;
  for (int i = 0; i < 100; ++i)
    ops.emplace_back(json::Object{{"operation_id", i},
                                  {"action", "restart"},
                                  {"target", "postgres"},
                                  {"phase", "failed"},
                                  {"request_id", "console-1-" + std::to_string(i)},
                                  {"error", long_error}});
  json::Array certs;
  for (int i = 0; i < 200; ++i)
    certs.emplace_back(json::Object{{"file", "cert-" + std::to_string(i) + ".pem"},
                                    {"expires_unix_seconds", 1'800'000'000}});
  json::Array containers;
  for (const char* name : {"app", "postgres", "redis", "proxy"})
    containers.emplace_back(json::Object{
        {"name", name}, {"running", true}, {"image", "x:1@sha256:abc"}, {"address", "10.0.0.1"}});
  json::Object doc{
      {"version", "1.2.5"},
      {"zor", std::move(zor)},
      {"containers", std::move(containers)},
      {"local_operations", std::move(ops)},
      {"certificates", std::move(certs)},
      {"operations", json::Object{{"pending", json::Object{{"operation_id", 4}, {"phase", "booting"}}}}},
      {"routes", json::Object{{"domains", json::Array{"shop.example", "api.example"}}}}};
  json::Array lines;
  // Measured before the log lines go in, so that padding fills only the gap up to `bytes`. The
  // operations' errors alone take 100 * 400 = 40,000 bytes. `doc` is copied because it is still
  // extended below.
  std::size_t size = json::write_compact(json::Value(doc)).size();
  const std::string line(200, 'l');
  while (size < bytes) {
    lines.emplace_back(line);
    // A line costs its 200 characters plus two quotes and a comma, 203 bytes, so the document need
    // not be written again to measure it. If `bytes` is already reached, `lines` stays empty.
    size += line.size() + 3;
  }
  doc.emplace("logs", json::Object{{"lines", std::move(lines)}, {"name", "app"}});
  return json::Value(std::move(doc));
}

console::ConsoleApp connected_app() {
  auto app = console::new_console_app();
  app.status = "Connected";
  app.document = large_snapshot(64 * 1024);
  return app;
}

void BM_SteadyTurn(benchmark::State& state) {
  NullOutput out;
  auto term = tui::Terminal::create(out);
  auto app = connected_app();
  (void)term->draw([&](tui::Frame& f) { dashboard::draw_dashboard(f, app); });
  // The untimed draw above has painted the full frame, so each timed turn is compared with an
  // identical one.
  for (auto _ : state) {
    auto drawn = term->draw([&](tui::Frame& f) { dashboard::draw_dashboard(f, app); });
    benchmark::DoNotOptimize(drawn);
  }
  // The +1 stands for the draw before the loop, whose bytes are in `written` too: 99 iterations
  // divide by 100. The average therefore includes a share of that first full frame.
  state.counters["bytes"] = static_cast<double>(out.written) / static_cast<double>(state.iterations() + 1);
}

void BM_RedrawAfterResize(benchmark::State& state) {
  NullOutput out;
  auto term = tui::Terminal::create(out);
  auto app = connected_app();
  bool wide = true;
  for (auto _ : state) {
    // Alternates 200 and 199 columns, so each draw after the first meets a changed size; a fixed
    // size would measure the steady case instead.
    out.size_ = wide ? tui::Size{200, 60} : tui::Size{199, 60};
    wide = !wide;
    auto drawn = term->draw([&](tui::Frame& f) { dashboard::draw_dashboard(f, app); });
    benchmark::DoNotOptimize(drawn);
  }
}

void BM_ApplyLargeRefresh(benchmark::State& state) {
  NullOutput out;
  auto term = tui::Terminal::create(out);
  auto app = connected_app();
  const json::Value fetched = large_snapshot(4 * 1024 * 1024);
  for (auto _ : state) {
    // The 4 MiB copy is kept out of the measured time. It is needed because the document is moved
    // into apply_snapshot while `fetched` must serve the next iteration.
    state.PauseTiming();
    json::Value copy = fetched;  // the refresh task hands over its own document
    state.ResumeTiming();
    console::apply_snapshot(app, std::move(copy));
    auto drawn = term->draw([&](tui::Frame& f) { dashboard::draw_dashboard(f, app); });
    benchmark::DoNotOptimize(drawn);
  }
}

BENCHMARK(BM_SteadyTurn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawAfterResize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyLargeRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
