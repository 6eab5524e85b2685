// One dashboard turn at 200×60 on the pages whose work grows with the document: Logs over 200 lines of
// 256 KiB in all, filtered and coloured every frame (the filter lowers every line with ICU); Licences
// with a filter over the whole inventory; the Network editor over 64 interfaces; Activity with 100
// operator rows. Each turn is draw_dashboard plus the backend's diff and write to /dev/null.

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

// Times draw_dashboard on four pages, each fed a document built to give that page many rows or
// much text. Every benchmark prepares its data untimed, lets page() wrap it in a connected app on
// the right screen, adjusts state such as the filter or the cursor, and hands the app to turns(),
// which holds the only timed loop. The output discards the bytes and reports a fixed 200×60, so no
// turn involves a resize.
class NullOutput final : public tui::Output {
 public:
  NullOutput() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullOutput() override { ::close(fd_); }
  std::expected<void, tui::TuiError> write(std::string_view bytes) override {
    if (::write(fd_, bytes.data(), bytes.size()) < 0) return std::unexpected(tui::TuiError{"write"});
    return {};
  }
  std::expected<tui::Size, tui::TuiError> size() override { return tui::Size{200, 60}; }

 private:
  int fd_;
};

console::ConsoleApp page(console::Screen screen, json::Object document) {
  auto app = console::new_console_app();
  app.status = "Connected";
  app.screen = screen;
  document.emplace("version", "1.2.5");
  app.document = json::Value(std::move(document));
  return app;
}

void turns(benchmark::State& state, const console::ConsoleApp& app) {
  NullOutput out;
  auto term = tui::Terminal::create(out);
  // `app` is const and nothing is drawn beforehand: the first iteration paints the whole frame,
  // and later ones render the same state again, leaving the diff an unchanged frame.
  for (auto _ : state) {
    auto drawn = term->draw([&](tui::Frame& f) { dashboard::draw_dashboard(f, app); });
    benchmark::DoNotOptimize(drawn);
  }
}

void BM_LogsFilteredAndColoured(benchmark::State& state) {
  json::Array lines;
  // Integer division gives 262,144 / 200 = 1310 bytes per line.
  const std::size_t each = 256 * 1024 / 200;
  for (int i = 0; i < 200; ++i) {
    // The prefixes rotate, so i = 0, 3, ... 198 gives 67 lines with "ERROR". The filler below must
    // not contain that word, or the filter would let more lines through.
    std::string line = i % 3 == 0 ? "ERROR Straße upstream " : i % 3 == 1 ? "WARNING slow " : "\tinfo ";
    while (line.size() < each)
      line += "İstanbul ÀÉÎ request handled in 12 ms; ";
    // The loop above overshoots by part of a filler phrase; cutting it off makes every line
    // equally long, 262,000 bytes in all.
    line.resize(each);
    lines.emplace_back(std::move(line));
  }
  auto app = page(console::Screen::Logs,
                  json::Object{{"logs", json::Object{{"name", "proxy"}, {"lines", std::move(lines)}}}});
  app.filter = "error";  // a third of the lines pass
  turns(state, app);
}

void BM_LicencesFiltered(benchmark::State& state) {
  // The document holds only the version that page() adds; no licence data is put into it.
  auto app = page(console::Screen::Licences, {});
  app.filter = "mit";
  turns(state, app);
}

void BM_NetworkEditor64(benchmark::State& state) {
  json::Array interfaces;
  for (int i = 0; i < 64; ++i)
    interfaces.emplace_back(
        json::Object{{"address", "10.0." + std::to_string(i) + ".1"}, {"name", "eth" + std::to_string(i)}});
  json::Value network(json::Object{{"saved", json::Object{{"bind_addresses", json::Array{"10.0.3.1"}},
                                                          {"mdns_interfaces", json::Array{"*"}}}},
                                   {"interfaces", std::move(interfaces)},
                                   {"revision", "r"}});
  auto app = page(console::Screen::Network, json::Object{{"network", network}});
  // The editor's state is parsed from the same value the document received, so both describe the
  // same 64 interfaces. That is why `network` is copied into the document above and not moved.
  app.network = console::parse_network_settings(network);
  // Puts the cursor well down the list; the index has to stay below the 64 interfaces.
  app.network->listen_cursor = 40;
  turns(state, app);
}

void BM_Activity100(benchmark::State& state) {
  json::Array local;
  for (int i = 0; i < 100; ++i)
    local.emplace_back(json::Object{{"operation_id", i},
                                    {"action", "backup"},
                                    {"target", "postgres"},
                                    {"phase", "completed"},
                                    {"request_id", "console-1-" + std::to_string(i)}});
  auto app = page(console::Screen::Activity,
                  json::Object{{"operations", json::Object{{"local", std::move(local)}}}});
  turns(state, app);
}

BENCHMARK(BM_LogsFilteredAndColoured)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LicencesFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkEditor64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Activity100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
