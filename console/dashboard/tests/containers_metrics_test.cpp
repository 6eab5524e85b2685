// The Containers and Metrics pages as a terminal shows them: goldens at the sizes where their layout
// changes, over documents saved from the real agent and crafted ones, and the texts of each edge case
// (fallbacks for missing and mistyped members, counts, units, the bars that keep the newest in view).
#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tolvane/console/lib/app.hpp"
#include "tolvane/console/lib/redact.hpp"
#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/containers.hpp"
#include "tolvane/dashboard/frame.hpp"
#include "tolvane/dashboard/metrics_page.hpp"
#include "tolvane/dashboard/pages/databases.hpp"
#include "tolvane/dashboard/primitives.hpp"
#include "tolvane/harness/harness.hpp"
#include "tolvane/metrics/view_json.hpp"
#include "vterm_screen.hpp"

namespace tolvane::dashboard::containers_metrics_tests {
namespace {

using console::ConsoleApp;
using testing::DrawnScreen;
using testing::expect_screen_golden;

// The 999 ms are there to be dropped: format_age works in whole seconds, so ages below can be
// reckoned from 1,700,000,000. A sample at 1,699,999,990,000 ms is "10s ago", not 11.
constexpr std::int64_t kNow = 1'700'000'000'999;  // 2023-11-14T22:13:20.999Z

// EXPECT_TRUE records a failure without ending the test, so the null value is returned to let the
// caller go on without reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A document the real agent answered (saved by the console's end-to-end test, ids and times masked),
// redacted as the console stores it.
json::Value saved(std::string_view name) {
  const auto path = std::filesystem::path(TOLVANE_SOURCE_DIR) / "console/dashboard/tests/documents" / name;
  return console::redact_json(parse(harness::read_file(path)));
}

// Sets only what the drawing tests share. Scroll, filter and metrics_view keep the values of
// new_console_app until a test changes them.
ConsoleApp app_on(console::Screen screen, json::Value document) {
  ConsoleApp app = console::new_console_app();
  app.status = "Connected";
  app.screen = screen;
  app.document = std::move(document);
  return app;
}

// Draws the whole dashboard, with whatever surrounds the page, while the two helpers below draw
// one page over the full frame. The lambda refers to the local clock, so the drawing has to be
// done before this function returns.
DrawnScreen dashboard(std::uint16_t w, std::uint16_t h, const ConsoleApp& app) {
  platform::FakeClock clock(kNow);
  return DrawnScreen(w, h, [&](tui::Frame& f) { draw_dashboard(f, app, clock); });
}
// The page gets the entire frame area, so its first line is row 0 of the screen; the title checks
// rely on that.
DrawnScreen containers(std::uint16_t w, std::uint16_t h, const ConsoleApp& app) {
  platform::FakeClock clock(kNow);
  return DrawnScreen(w, h, [&](tui::Frame& f) { draw_containers_page(f, f.area(), app, clock); });
}
DrawnScreen metrics_page(std::uint16_t w, std::uint16_t h, const ConsoleApp& app) {
  platform::FakeClock clock(kNow);
  return DrawnScreen(w, h, [&](tui::Frame& f) { draw_metrics_page(f, f.area(), app, clock); });
}

// Gives a palette colour the text form that fg_of returns, so that the two can be compared.
std::string hex(tui::Color c) {
  return tui::golden::colour_text(c);
}

// ---- Containers ----

std::string container(std::string_view name, std::string_view extra = "") {
  // `extra` is spliced in before the closing brace and must bring its own leading comma. The last
  // part of the address is the length of the name, so "unit-1" to "unit-9" all get 10.0.0.6.
  // Doubled braces are fmt's escape for one brace.
  return fmt::format(R"({{"name": "{}", "running": true, "image": "img/{}:1", "address": "10.0.0.{}"{}}})",
                     name, name, name.size(), extra);
}

// Names count from 1 while scroll counts from 0, so scroll 5 selects "unit-6". The document has no
// "units" member, which is why readiness and routing are unknown for these containers.
std::string containers_doc(std::size_t n) {
  std::string list;
  for (std::size_t i = 0; i < n; ++i)
    list += (i ? "," : "") + container(fmt::format("unit-{}", i + 1));
  return R"({"containers": [)" + list + "]}";
}

// A container with every member the page reads, and its unit.
const char* kRichContainer = R"({
  "desired": {"revision": "rel-42"},
  "containers": [{
    "name": "app-a", "running": true, "address": "10.88.0.5",
    "image": "registry.test/shop/web:1@sha256:0123456789abcdef0123456789abcdef",
    "labels": {"tolvane.release": "rel-41"},
    "config": {"started_at": "2023-11-14T19:00:20.5+02:00", "restart_count": 2, "exit_code": null,
               "oom_killed": false, "memory_bytes": 1073741824, "cpu_nanos": 2000000000,
               "ports": {"8080/tcp": {}, "443/tcp": {}},
               "mounts": [{"source": "/srv/data", "target": "/data"}, {"source": "/srv/conf", "target": "/etc/app"}]}
  }],
  "units": {"app-a": {
    "observed": {"ready": true, "serving": false, "role": "app"},
    "sampled_ms": 1699999995000, "events_durable": true,
    "current": {"memory_bytes": 536870912, "cpu_cores": 0.5},
    "history": [{"memory_bytes": 268435456, "cpu_cores": 0.25}, {"memory_bytes": 402653184, "cpu_cores": 1},
                {"memory_bytes": 536870912, "cpu_cores": 0.5}],
    "events": [{"time_ms": 1699999940000, "description": "State changed", "state": {"running": true, "role": "app"}},
               {"time_ms": 1699990000000, "description": "First observation", "state": {"running": false}}]
  }}
})";

// Widths 89 and 90 are the two sides of the layout change, drawn from the same document so that
// the goldens differ by layout alone.
TEST(ContainersPage, Goldens) {
  const ConsoleApp rich = app_on(console::Screen::Containers, parse(kRichContainer));
  expect_screen_golden("containers_body_89", containers(89, 30, rich));
  expect_screen_golden("containers_body_90", containers(90, 30, rich));
  const ConsoleApp real = app_on(console::Screen::Containers, saved("snapshot.json"));
  expect_screen_golden("containers_80x24", dashboard(80, 24, real));
  ConsoleApp third = real;
  // Scroll is the zero-based index of the selected container, so 2 selects the third.
  third.scroll = 2;
  expect_screen_golden("containers_120x40", dashboard(120, 40, third));
}

// Checks how scroll picks the selected container, how the visible window follows it, and what the
// title says of both. The title's range counts from 1 and is 0–0 for an empty list.
TEST(ContainersPage, SelectionWindowAndTitle) {
  struct Case {
    const char* name;
    std::size_t count;
    // On this page scroll is the selection, not an offset: the page holds it to the last
    // container, so 40 with three containers marks the third.
    std::uint16_t scroll, height;
    std::string title;
    std::string marked;  // the unit the mark is on, drawn on a visible row
  };
  // At height 30 the list shows four rows. Index 5 of six therefore needs the window 3–6, which
  // puts the mark on its last row, while index 0 leaves the window at 1–4. With three containers
  // all of them fit and the window does not move.
  const Case cases[] = {
      {"six, scroll 5: the mark on the last visible row", 6, 5, 30, "Containers · 3–6/6 ·", "unit-6"},
      {"three, scroll 40: the third", 3, 40, 30, "Containers · 1–3/3 ·", "unit-3"},
      {"first of six", 6, 0, 30, "Containers · 1–4/6 ·", "unit-1"},
      {"none", 0, 3, 30, "Containers · 0–0/0 ·", ""},
      // A page of 5 rows leaves the list a band of 5: one row, still the selected one.
      {"a band of 5 shows one row", 6, 4, 5, "Containers · 5–5/6 ·", "unit-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleApp app = app_on(console::Screen::Containers, parse(containers_doc(c.count)));
    app.scroll = c.scroll;
    const DrawnScreen s = containers(100, c.height, app);
    EXPECT_EQ(s.row_of(c.title), 0) << s.all();
    if (c.marked.empty()) {
      // The border in front of the text ties the match to the left edge of a panel.
      EXPECT_NE(s.row_of("│No entries rep"), -1) << s.all();
      EXPECT_EQ(s.row_of("Observed status"), -1) << "the other bands stay empty\n" << s.all();
    } else {
      EXPECT_NE(s.row_of("› " + c.marked), -1) << s.all();
      // The second search starts one byte after the mark just found, so that it does not find the
      // same one again; any further hit would be a second marked row.
      EXPECT_EQ(s.all().find("› unit-", s.all().find("› " + c.marked) + 1), std::string::npos);
      // At height 5 the list takes the whole page and there is no status line to look for.
      if (c.height > 5) {
        // The status line must name the marked unit, which ties the details to the selection. Both
        // question marks come from the missing unit entry.
        EXPECT_NE(s.row_of(c.marked + "   ? Readiness unknown / not applicable   ? Routing unknown"), -1)
            << s.all();
      }
    }
  }
}

TEST(ContainersPage, StatusResourcesAndDetails) {
  // The text is 7 + 40 = 47 characters long; the page keeps the first 23, that is "sha256:" and 16
  // digits.
  const std::string digest = "sha256:" + std::string(40, 'c');
  // One container named "web" per case. The defaulted members let a case leave out the checks it
  // does not need.
  struct Case {
    const char* name;
    std::string entry;  // the container's members after its name
    // A complete JSON object, unlike `entry`, which is a run of members without braces.
    std::string unit;   // the unit entry
    std::vector<std::string> shown;
    std::vector<std::string> absent = {};
    // Compared with the rows deployment_rows returns, not with the screen.
    std::vector<TableRow> rows = {};  // among the Deployment & configuration rows
  };
  // Figures are in MiB of 1,048,576 bytes: 104857600 is 100.00 and 2147483648 is 2048.00. A
  // cpu_nanos of 2,000,000,000 is 2.00 cores, so 0.5 in use is 25.0%. A memory limit of 0 means no
  // limit, so no percentage follows it, and none is shown without a current value either. In the
  // case with negatives and texts, one memory sample and no CPU sample are usable, hence 1/2 and
  // 0/2.
  const std::vector<Case> cases = {
      {"limits 0 and 2,000,000,000 cpu_nanos",
       R"("running": true, "config": {"memory_bytes": 0, "cpu_nanos": 2000000000})",
       R"({"current": {"memory_bytes": 104857600, "cpu_cores": 0.5}})",
       {"100.00 / no reported limit MiB", "0.50 / 2.00 cores · 25.0%"},
       {"MiB ·"}},
      {"a limit without a current value",
       R"("config": {"memory_bytes": 2147483648})",
       R"({"current": {}})",
       {"— / 2048.00 MiB", "— / no reported limit cores"},
       {"%"}},
      {"a history of one usable sample; negatives and texts ignored",
       "",
       R"({"history": [{"memory_bytes": -5, "cpu_cores": "1"}, {"memory_bytes": 1048576}]})",
       {"Collecting history · 1/2 samples", "Collecting history · 0/2 samples"},
       {"Zero usage"}},
      {"a history of zeros",
       "",
       R"({"history": [{"memory_bytes": 0, "cpu_cores": 0}, {"memory_bytes": 0, "cpu_cores": 0.0}]})",
       {"Zero usage throughout history", "2 samples · auto scale 0–0.000 MiB",
        "2 samples · auto scale 0–0.000 cores"}},
      {"a 23-character digest and the image before it",
       R"("image": "registry.test/web:1@)" + digest + "\"",
       "{}",
       {},
       {},
       {TableRow{"Image", "registry.test/web:1"}, TableRow{"Digest", digest.substr(0, 23)}}},
      {"an image without a digest", R"("image": "web:2")", "{}", {}, {}, {TableRow{"Digest", "—"}}},
      {"running, started a minute ahead",
       R"("running": true, "config": {"started_at": "2023-11-14T22:14:20Z"})",
       "{}",
       {},
       {},
       {TableRow{"Uptime", "0h 0m"}}},
      {"started two days before: hours only",
       R"("running": true, "config": {"started_at": "2023-11-12T22:13:20Z"})",
       "{}",
       {},
       {},
       {TableRow{"Uptime", "48h 0m"}}},
      {"stopped with a valid start",
       R"("running": false, "config": {"started_at": "2023-11-14T20:00:00Z"})",
       "{}",
       {},
       {},
       {TableRow{"Uptime", "Stopped"}, TableRow{"Started", "2023-11-14T20:00:00Z"}}},
      {"a start that does not parse",
       R"("running": true, "config": {"started_at": "yesterday"})",
       "{}",
       {},
       {},
       {TableRow{"Uptime", "Unknown"}, TableRow{"Started", "yesterday"}}},
      {"ports in byte order",
       R"("config": {"ports": {"8080/tcp": null, "443/tcp": null}})",
       "{}",
       {},
       {},
       {TableRow{"Ports", "443/tcp, 8080/tcp"}}},
      {"ports absent, mounts empty",
       R"("config": {"mounts": []})",
       "{}",
       {},
       {},
       {TableRow{"Ports", "None reported"}, TableRow{"Mounts", "None reported"}}},
      {"a mount text with a line break makes two rows",
       R"("config": {"mounts": [{"source": "/a\nb", "target": "/t"}, {"target": 4}]})",
       "{}",
       {},
       {},
       {TableRow{"Mount", "/a"}, TableRow{"Mount", "b → /t"}, TableRow{"Mount", "— → —"}}},
      {"config unavailable",
       R"("running": true, "config": {"state": "unavailable"})",
       "{}",
       {},
       {},
       {TableRow{"Restarts", "—"}, TableRow{"OOM killed", "—"}, TableRow{"Uptime", "Unknown"}}},
      {"nine events, persistence failed",
       "",
       [] {
         // The events are a minute apart, newest first. Event 8 lies 10 + 8 × 60 = 490 seconds
         // before the clock, which reads "8m ago". Event 9 must not appear, as the page stops at
         // eight. With no "state" member an event reads "Stopped / unknown".
         std::string events;
         for (int i = 1; i <= 9; ++i)
           events += fmt::format(R"({}{{"time_ms": {}, "description": "event {}"}})", i > 1 ? "," : "",
                                 1699999990000 - i * 60000, i);
         return R"({"events_durable": false, "events": [)" + events + "]}";
       }(),
       {"Observed events · persistence failed", "8m ago       event 8 · Stopped / unknown ·"},
       {"event 9"}},
      {"events_durable not a boolean", "", R"({"events_durable": "no"})", {"Observed events · newest first"}},
      {"observed marks and the role",
       "",
       R"({"observed": {"ready": false, "serving": true, "role": 3}, "sampled_ms": 1699999930000})",
       {"○ Not ready   ● Serving traffic   ·   —   ·   Sample 1m ago"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma is added only when there are more members; after the name alone it would make the
    // JSON invalid.
    const std::string doc = R"({"containers": [{"name": "web")" + (c.entry.empty() ? "" : ", " + c.entry) +
                            R"(}], "units": {"web": )" + c.unit + "}}";
    // 90 columns is the wider side of the layout change that the goldens draw.
    const DrawnScreen s = containers(90, 40, app_on(console::Screen::Containers, parse(doc)));
    for (const auto& text : c.shown)
      EXPECT_NE(s.row_of(text), -1) << text << "\n" << s.all();
    for (const auto& text : c.absent)
      EXPECT_EQ(s.row_of(text), -1) << text << "\n" << s.all();
    // The rows are taken straight from deployment_rows, so a text cut by its column or a row below
    // the visible part cannot upset the comparison.
    platform::FakeClock clock(kNow);
    // Kept in a named variable because member() returns a reference into it, and the container
    // passed on the next line is part of it.
    const json::Value document = parse(doc);
    const auto rows = deployment_rows((*member(document, "containers").as_array())[0], document, clock);
    for (const auto& row : c.rows)
      EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row[0] << " " << row[1];
  }
}

// The bars keep the newest values in view: 70 samples in a row of 30 cells end at the newest.
TEST(ContainersPage, BarsEndAtTheNewestSample) {
  // CPU values run from 1 to 70, so each bar's height tells which sample it stands for.
  std::string history;
  for (int i = 1; i <= 70; ++i)
    history += fmt::format(R"({}{{"cpu_cores": {}}})", i > 1 ? "," : "", i);
  const std::string doc =
      R"({"containers": [{"name": "web"}], "units": {"web": {"history": [)" + history + "]}}}";
  // 64 columns: two halves of 32, each panel's inner row 30 cells wide.
  const DrawnScreen s = containers(64, 30, app_on(console::Screen::Containers, parse(doc)));
  // The label stands right below its bars. The assertion must stop the test here: with -1 for a
  // missing label, or 0, label - 1 would become a huge row number when cast to 16 bits.
  const int label = s.row_of("70 samples · auto scale 0–70.0");
  ASSERT_GT(label, 0) << s.all();
  const std::string bars = s.line(static_cast<std::uint16_t>(label - 1));
  // Values 41..70 of a maximum of 70 (41 is 586 of 1000, four eighths; 70 fills the cell); drawn from the
  // left edge they would have been values 1..30.
  EXPECT_NE(bars.find("│▄▄▄▅▅▅▅▅▅▅▅▅▆▆▆▆▆▆▆▆▆▇▇▇▇▇▇▇▇█│"), std::string::npos) << bars;
  // A value is scaled to thousandths of the maximum and rounded: 1 of 3 is 333.3 and gives 333, 2
  // of 3 is 666.7 and gives 667, and 0.0005 of 1 is exactly a half and gives 1.
  EXPECT_EQ(container_bar_value(0.5, 1.0), 500u);
  EXPECT_EQ(container_bar_value(1.0, 3.0), 333u);
  EXPECT_EQ(container_bar_value(0.0005, 1.0), 1u) << "halves away from zero";
  EXPECT_EQ(container_bar_value(2.0, 3.0), 667u);
}

// Checks what the parser takes and what it refuses, since uptime depends on the result.
TEST(ContainersPage, Rfc3339DateTimes) {
  struct Case {
    std::string_view text;
    // nullopt means the text was refused. That has to differ from 0, which is a valid time, and
    // from negative values, which are times before 1970.
    std::optional<std::int64_t> ms;
  };
  // An offset is subtracted: 00:13:20+02:00 on the 15th is 22:13:20 UTC on the 14th. Lower-case t
  // and z are accepted, and digits beyond the millisecond are cut, not rounded, so .999999999
  // gives 999. Refused are 29 February in a common year, hour 24, month 13, a missing offset or
  // one without a colon, a space in place of the T, a dot without digits, and anything after the
  // end.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20Z", 1700000000000},
      {"2023-11-14t22:13:20z", 1700000000000},
      {"2023-11-15T00:13:20+02:00", 1700000000000},
      {"2023-11-14T20:43:20-01:30", 1700000000000},
      {"2023-11-14T22:13:20.999999999Z", 1700000000999},
      {"2023-11-14T22:13:20.5Z", 1700000000500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20+0200", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

// ---- Metrics: the App view ----

// One series as the agent writes it: name, labels (JSON object text), value member text, history points
// of (timestamp, value, rate or none).
struct PointSpec {
  // Milliseconds since 1970, usually given as a distance back from kScrape.
  std::uint64_t t;
  double value;
  // Without a value the point is written with a null rate, as for a first sample that has nothing
  // to compare with.
  std::optional<double> rate;
};
// `labels` and `value` are pasted in as JSON, so they must be complete objects; this lets a case
// write kinds such as "nan" by hand. The name serves as the family too, and the kind is "gauge"
// for every series, even those whose names end in _total.
std::string series(std::string_view name, std::string_view labels, std::string_view value,
                   const std::vector<PointSpec>& points) {
  std::string history;
  for (const auto& p : points)
    history +=
        fmt::format(R"({}{{"timestamp_ms": {}, "value": {{"kind": "finite", "value": {}}},
                           "rate_per_second": {}, "reset": false}})",
                    history.empty() ? "" : ",", p.t, p.value, p.rate ? fmt::format("{}", *p.rate) : "null");
  return fmt::format(R"({{"source": {{"slot": "app-a", "incarnation": "i1"}},
      "sample": {{"name": "{}", "family": "{}", "help": null, "kind": "gauge", "labels": {}, "value": {},
                 "timestamp_ms": null}},
      "history": [{}]}})",
                     name, name, labels, value, history);
}
// The usual value member; infinities and NaN have kinds of their own and no number, so they are
// written out where needed.
std::string finite(double v) {
  return fmt::format(R"({{"kind": "finite", "value": {}}})", v);
}
// `rest` holds the members after "series", without braces or a leading comma. By default the view
// is live, free of errors and last scraped at kScrape.
std::string view_doc(
    const std::vector<std::string>& list,
    std::string_view rest = R"("last_success_ms": 1700000000000, "last_error": null, "stale": false)") {
  std::string joined;
  for (const auto& s : list)
    joined += (joined.empty() ? "" : ",") + s;
  return fmt::format(R"({{"metrics": {{"series": [{}], {}}}}})", joined, rest);
}

// Must equal the last_success_ms in view_doc's default, because the charts' five-minute window is
// counted back from the last scrape. It lies 999 ms before kNow, in the same second.
constexpr std::uint64_t kScrape = 1700000000000;

// The saved documents show the page on real data in all three views; the crafted one adds what
// they may lack.
TEST(MetricsPage, Goldens) {
  const json::Value real_snapshot = saved("snapshot.json");
  // The metrics were saved as a document of their own, so they are put into a copy of the snapshot
  // under the key the page reads.
  json::Value real = real_snapshot;
  (*real.as_object())["metrics"] = saved("metrics.json");
  ConsoleApp app = app_on(console::Screen::Metrics, real);
  expect_screen_golden("metrics_app_80x24", dashboard(80, 24, app));
  expect_screen_golden("metrics_app_120x40", dashboard(120, 40, app));
  // View 0 is App, 1 is Postgres and 2 is Valkey; the document stays the same.
  app.metrics_view = 1;
  expect_screen_golden("metrics_postgres_120x40", dashboard(120, 40, app));
  app.metrics_view = 2;
  expect_screen_golden("metrics_valkey_80x24", dashboard(80, 24, app));

  // Crafted: sums over series, a stale view with an error, 70 points ending at the newest.
  std::vector<PointSpec> mem, http;
  // Points 4 seconds apart span 69 × 4 = 276 seconds, so all 70 fit the five-minute window. Memory
  // grows by 1 MiB a point up to 70 MiB, which is the 73400320 given as its current value.
  for (int i = 0; i < 70; ++i) {
    mem.push_back({kScrape - (69 - i) * 4000u, 1048576.0 * (i + 1), std::nullopt});
    http.push_back({kScrape - (69 - i) * 4000u, 0, i * 0.5});
  }
  // The second request series has a point at kScrape alone, so it adds to the newest sum only:
  // 34.5 + 1.2 = 35.7. The bucket series, the NaN value and the label with control characters
  // cover the table's special cases.
  const std::string crafted = view_doc(
      {series("process_resident_memory_bytes", "{}", finite(73400320), mem),
       series("vorna_http_requests_total", R"({"method": "GET", "path": "/"})", finite(12), http),
       series("vorna_http_requests_total", R"({"method": "POST", "path": "/cart"})", finite(3),
              {{kScrape, 3, 1.2}}),
       series("vorna_latency_seconds_bucket", R"({"le": "0.5"})", finite(9), {}),
       series("vorna_temperature", R"({"room": "a\u001bb\nc"})", R"({"kind": "nan"})", {})},
      R"("last_success_ms": 1700000000000, "last_error": "metrics line 3: bad sample", "stale": true)");
  expect_screen_golden("metrics_app_crafted_120x40",
                       dashboard(120, 40, app_on(console::Screen::Metrics, parse(crafted))));
}

// Checks when the page waits for data and when it shows the status line.
TEST(MetricsPage, AwaitingAndStatus) {
  struct Case {
    const char* name;
    std::string doc;
    std::string shown;
    // Without a colour the case checks the text alone.
    std::optional<tui::Color> colour = std::nullopt;
  };
  const Palette& c = colours();
  // A view that cannot be read leads to the waiting panel, with the document's message if that is
  // a text and the default sentence if not; the number 7 is therefore ignored. In the stale case
  // the scrape is 1,700,000,000 − 1,699,999,940 = 60 seconds old, which reads "1m ago". A null
  // error adds nothing to the status line.
  const std::vector<Case> cases = {
      {"no metrics member", "{}", "Waiting for metrics from the app…"},
      {"metrics null", R"({"metrics": null})", "Waiting for metrics from the app…"},
      {"a message only", R"({"metrics": {"state": "unconfigured", "message": "Set METRICS_TOKEN please"}})",
       "Set METRICS_TOKEN please"},
      {"a mistyped view", R"({"metrics": {"series": 3, "stale": false, "message": 7}})",
       "Waiting for metrics from the app…"},
      {"stale with an error",
       view_doc({}, R"("last_success_ms": 1699999940000, "last_error": "refused", "stale": true)"),
       "STALE  ·  Last scrape 1m ago  ·  0 series  ·  refused", c.warning},
      {"live, no scrape yet", view_doc({}, R"("last_success_ms": null, "last_error": null, "stale": false)"),
       "LIVE  ·  Last scrape Not recorded  ·  0 series", c.success},
      {"the databases member is ignored",
       view_doc({}, R"("last_success_ms": null, "stale": false, "databases": {"postgres": null})"),
       "LIVE  ·"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const DrawnScreen s = metrics_page(100, 20, app_on(console::Screen::Metrics, parse(k.doc)));
    // The view selector must stay on the first row even while there is nothing to show.
    EXPECT_EQ(s.row_of("1 App   2 Postgres   3 Valkey     Viewing: App"), 0) << s.all();
    EXPECT_NE(s.row_of(k.shown), -1) << s.all();
    if (k.colour) {
      EXPECT_EQ(s.fg_of(k.shown), hex(*k.colour));
    }
    // The expected text tells the waiting cases apart, so a new one whose message starts with
    // another word would miss this check.
    if (k.shown.starts_with("Waiting") || k.shown.starts_with("Set")) {
      EXPECT_NE(s.row_of("Metrics · awaiting data"), -1) << s.all();
    }
  }
}

// Tests the numbers behind the charts without drawing them: which series are summed, which points
// count, and how a figure becomes a bar.
TEST(MetricsPage, ChartFigures) {
  // The parsed document is a temporary that ends with the statement, so the view must hold its own
  // data. The error is read only if the check fails, since gtest evaluates the streamed message
  // only then.
  const auto view_of = [](const std::string& doc) {
    auto v = metrics::read_metrics_view(*parse(doc).find("metrics"));
    EXPECT_TRUE(v) << v.error();
    return v ? *v : metrics::MetricsView{};
  };
  // Rates 2.5 and 1.2 on the newest points of two series sum to 3.7.
  auto two =
      view_of(view_doc({series("vorna_http_requests_total", R"({"a": "1"})", finite(1),
                               {{kScrape - 4000, 1, 1.0}, {kScrape, 2, 2.5}}),
                        series("vorna_http_requests_total", R"({"a": "2"})", finite(1), {{kScrape, 1, 1.2}}),
                        series("vorna_http_requests_total_x", "{}", finite(1), {{kScrape, 1, 50.0}})}));
  // Chart 1 adds up rates by timestamp: only the first series has a point 4 seconds back, giving
  // 1.0, and both have one at kScrape, giving 2.5 + 1.2 = 3.7. The series ending in _x would add
  // 50 if names were matched by prefix.
  auto http = chart_figures(two, 1);
  ASSERT_TRUE(http.current);
  EXPECT_EQ(fmt::format("{:.1f}", *http.current), "3.7");
  EXPECT_EQ(http.history, (std::vector<double>{1.0, 3.7}));
  // No matching series must leave the figure empty, as a 0 would look like a measurement.
  EXPECT_FALSE(chart_figures(two, 2).current) << "no Redis series: waiting";

  // Three of 100 MiB are 300.0 MiB; a non-finite value is skipped, not counted as zero.
  const std::string mib = finite(104857600);
  // Each finite series is 104857600 bytes, which is 100 MiB. The fourth is infinite and has no
  // points, so it must change neither the current figure nor the history.
  auto mem = view_of(view_doc(
      {series("process_resident_memory_bytes", R"({"s": "1"})", mib, {{kScrape, 104857600, {}}}),
       series("process_resident_memory_bytes", R"({"s": "2"})", mib, {{kScrape, 104857600, {}}}),
       series("process_resident_memory_bytes", R"({"s": "3"})", mib, {{kScrape, 104857600, {}}}),
       series("process_resident_memory_bytes", R"({"s": "4"})", R"({"kind": "positive_infinity"})", {})}));
  auto memory = chart_figures(mem, 0);
  ASSERT_TRUE(memory.current);
  EXPECT_EQ(fmt::format("{:.1f}", *memory.current), "300.0");
  EXPECT_EQ(memory.history, (std::vector<double>{300.0}));

  // Points older than five minutes before the last scrape are left out; without a last scrape all count.
  const std::vector<PointSpec> points = {
      {kScrape - 300001, 1, 9.0}, {kScrape - 300000, 1, 2.0}, {kScrape + 5, 1, 3.0}};
  // The window includes its edge: the point exactly 300,000 ms back stays and the one a
  // millisecond older goes. A point 5 ms after the last scrape is kept too.
  auto windowed = view_of(view_doc({series("vorna_http_requests_total", "{}", finite(1), points)}));
  EXPECT_EQ(chart_figures(windowed, 1).history, (std::vector<double>{2.0, 3.0}));
  auto unbounded = view_of(view_doc({series("vorna_http_requests_total", "{}", finite(1), points)},
                                    R"("last_success_ms": null, "stale": false)"));
  EXPECT_EQ(chart_figures(unbounded, 1).history, (std::vector<double>{9.0, 2.0, 3.0}));

  // Bars are whole hundredths, cut and not rounded: 1.239 gives 123. Negative figures become 0,
  // and those too large for 64 bits stop at the maximum, where a plain cast would be undefined.
  EXPECT_EQ(chart_bar_value(1.239), 123u);
  EXPECT_EQ(chart_bar_value(-4), 0u);
  EXPECT_EQ(chart_bar_value(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(chart_bar_value(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
}

// Checks the caption as the history fills up, then which samples the bars show once there are more
// than fit.
TEST(MetricsPage, ChartCaptionsAndBars) {
  struct Case {
    const char* name;
    std::size_t points;
    std::vector<std::string> shown;
    std::vector<std::string> absent = {};
  };
  // A single point gives a figure but nothing to compare it with, so no bars are drawn. The
  // caption counts towards 60 samples and changes at exactly 60.
  const Case cases[] = {
      {"one point: the value, no bars", 1, {"1.0 MiB", "Collecting history · 1/60 samples"}, {"▁", "█"}},
      {"59 points", 59, {"Collecting history · 59/60 samples", "█"}},
      {"60 points", 60, {"Window ends at last scrape", "60.0 MiB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PointSpec> points;
    // At 5 seconds apart, 60 points span 59 × 5 = 295 seconds, just inside the window. A wider
    // step would drop the oldest ones and the count in the caption would fall short.
    for (std::size_t i = 0; i < c.points; ++i)
      points.push_back({kScrape - (c.points - 1 - i) * 5000, 1048576.0 * (i + 1), std::nullopt});
    const std::string doc =
        view_doc({series("process_resident_memory_bytes", "{}", finite(1048576.0 * c.points), points)});
    const DrawnScreen s = metrics_page(120, 20, app_on(console::Screen::Metrics, parse(doc)));
    for (const auto& text : c.shown)
      EXPECT_NE(s.row_of(text), -1) << text << "\n" << s.all();
    for (const auto& text : c.absent)
      EXPECT_EQ(s.all().find(text), std::string::npos) << text << "\n" << s.all();
  }

  // 70 sums in a 30-cell chart row: the newest 30 on a scale of the whole history's largest.
  std::vector<PointSpec> points;
  // The step is 4 seconds here because 70 points at 5 would span 345 seconds and lose some to the
  // window. The values are all 0 and the rates run from 1 to 70, so the bars can only come from
  // the rates.
  for (int i = 1; i <= 70; ++i)
    points.push_back({kScrape - (70 - i) * 4000u, 0, static_cast<double>(i)});
  const std::string doc = view_doc({series("vorna_http_requests_total", "{}", finite(1), points)});
  // 96 columns: the middle chart is 32 wide, its inner row 30.
  const DrawnScreen s = metrics_page(96, 20, app_on(console::Screen::Metrics, parse(doc)));
  // In this chart the bars stand right below the figure, so their row is one further down; on the
  // Containers page they are above the label.
  const int value = s.row_of("70.0 /s");
  ASSERT_GT(value, 0) << s.all();
  const std::string bars = s.line(static_cast<std::uint16_t>(value + 1));
  // The same bars as on the Containers page, though the scale is in hundredths here: 41 is 4100 of
  // 7000, or 4.7 eighths, drawn as four.
  EXPECT_NE(bars.find("│▄▄▄▅▅▅▅▅▅▅▅▅▆▆▆▆▆▆▆▆▆▇▇▇▇▇▇▇▇█│"), std::string::npos) << bars;
}

// Covers the series table: how a series becomes a row, what the filter is compared with, and that
// filtering comes before scrolling.
TEST(MetricsPage, SeriesRows) {
  const std::string doc = view_doc({
      series("process_resident_memory_bytes", "{}", finite(52428800), {}),
      series("vorna_http_requests_total", R"({"path": "/", "method": "GET"})", finite(12),
             {{kScrape - 5000, 10, std::nullopt}, {kScrape, 12, 0.4}}),
      series("vorna_latency_seconds_bucket", R"({"le": "+Inf"})", finite(3), {}),
      series("vorna_up", "{}", R"({"kind": "nan"})", {{kScrape, 1, std::nullopt}}),
      series("vorna_odd", R"({"q": "say \"hi\"\\now", "ctl": "a\u001bb\nc"})", finite(-1.005), {}),
  });
  auto view = metrics::read_metrics_view(*parse(doc).find("metrics"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(labels_debug_text(view->series[4].sample.labels),
            R"({"ctl": "a\u{1b}b\nc", "q": "say \"hi\"\\now"})");
  EXPECT_EQ(labels_debug_text({}), "{}");

  struct Case {
    const char* name;
    std::string filter;
    std::uint16_t scroll;
    std::vector<TableRow> rows;
  };
  // The memory series is shown in MiB, 52428800 / 1048576 = 50.0, where others get two decimals.
  // No history means a dash for the rate.
  const TableRow memory{"process_resident_memory_bytes", "50.0 MiB", "—", ""};
  // The rate is that of the newest point; the older one has none. The labels are in key order,
  // method before path.
  const TableRow http{"vorna_http_requests_total", "12.00", "0.40/s", "method=GET path=/"};
  // A value that is not finite has no number to show, and its one point has no rate.
  const TableRow up{"vorna_up", "Unavailable", "—", ""};
  // The literal is split after \x1b because a hex escape takes every hex digit that follows, and
  // the "b" would become part of it. The value is -1.00 since the double nearest to -1.005 lies
  // slightly closer to zero.
  const TableRow odd{"vorna_odd", "-1.00", "—",
                     "ctl=a\x1b"
                     "b\nc q=say \"hi\"\\now"};
  // The filter sees the labels in their debug form, with quotes and escapes, while the row shows
  // method=GET: that is why a quoted pair matches, and why a backslash followed by "nc" finds the
  // line break in vorna_odd. Case is ignored on both sides. Buckets are left out before filtering.
  // For "vorna" three rows match, and a scroll of 1 then drops the first of them.
  const Case cases[] = {
      {"no filter: every series but the buckets", "", 0, {memory, http, up, odd}},
      {"scroll skips rows", "", 3, {odd}},
      {"scroll beyond the rows", "", 9, {}},
      {"a filter ignores case", "get", 0, {http}},
      {"the filter sees the labels' quotes", R"("method": "get")", 0, {http}},
      {"and their escapes, unchanged", R"(\nc)", 0, {odd}},
      {"a bucket never matches", "bucket", 0, {}},
      {"filter then scroll", "vorna", 1, {up, odd}},
      {"upper-case filter, Unicode lowering", "PROCESS_RESIDENT", 0, {memory}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document can be null because the rows are made from the view; the app supplies just the
    // filter and the scroll.
    ConsoleApp app = app_on(console::Screen::Metrics, json::Value());
    app.filter = c.filter;
    app.scroll = c.scroll;
    EXPECT_EQ(metric_series_rows(*view, app), c.rows);
  }

  // Drawn: a label value's control characters are drawn by the toolkit's rule, never reach the terminal.
  ConsoleApp app = app_on(console::Screen::Metrics, parse(doc));
  // Leaves vorna_odd as the one row. Its escape character and line break must each be drawn as
  // U+FFFD, the bytes EF BF BD.
  app.filter = "odd";
  const DrawnScreen s = metrics_page(120, 20, app);
  EXPECT_NE(s.row_of("ctl=a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD"
                     "c q=say"),
            -1)
      << s.all();
  // Shows that the filter reaches the drawn table and not just metric_series_rows.
  EXPECT_EQ(s.row_of("vorna_up"), -1) << s.all();
}

// ---- Metrics: the database views ----

TEST(DatabaseViews, StatusAndRows) {
  const Palette& c = colours();
  // Holds one field of each sort. A text value such as "n/a" is shown as it is, and a null or a
  // rate that is no number becomes a dash. Sizes are in MiB, so 10485760 reads 10.00. The hit
  // ratio is 990 / (990 + 10) = 99.0%.
  const std::string live_pg = R"({"values": {"database_bytes": 10485760, "connections": 7, "cache_hits": 990,
      "disk_reads": 10, "transactions": 400, "temporary_bytes": "n/a", "rollbacks": null},
      "rates": {"transactions": 2.5, "database_bytes": 1048576, "deadlocks": "x"},
      "last_success_ms": 1699999990000, "stale": false, "error": null})";
  struct Case {
    const char* name;
    // 1 for Postgres and 2 for Valkey, as in ConsoleApp's metrics_view.
    std::uint8_t view;
    std::string databases;  // the member's JSON, or empty for none
    std::vector<std::string> shown;
    std::optional<tui::Color> status_colour = std::nullopt;
    // The part of the status line whose colour is compared; it is used only together with
    // status_colour.
    std::string status_text = "";
  };
  // The label column is 35 cells wide and a space follows, which cuts the closing bracket off
  // "Shared-buffer hit ratio (cumulative)". Expected texts with runs of spaces check the columns
  // too. Zero hits and zero misses read "No samples", as there is nothing to divide by. A "stale"
  // that is not a boolean counts as not stale, so "no" still gives LIVE. The backup is 3,600
  // seconds old, hence "1h ago".
  const std::vector<Case> cases = {
      {"no databases member: Postgres",
       1,
       "",
       {"Waiting for first sample · Last sample Not recorded · Collection every 30s",
        "Last backup Not recorded",
        "Connections                         —                                   —",
        "Shared-buffer hit ratio (cumulative No samples"},
       c.warning,
       "Waiting for first sample"},
      {"no databases member: Valkey",
       2,
       "",
       {"Waiting for first sample", "Persistence fields reflect the server configuration",
        "Keyspace hit ratio (cumulative)     No samples"}},
      {"live Postgres",
       1,
       R"({"postgres": )" + live_pg + R"(, "backup": {"completed_unix_ms": 1699996400000}})",
       {"LIVE · Last sample 10s ago · Collection every 30s", "Last backup 1h ago",
        "Database size                       10.00 MiB                           1.00 MiB/s",
        "Connections                         7 ",
        "Committed transactions              400                                 2.50/s",
        "Temporary data written              n/a ", "Deadlocks                           —",
        "Shared-buffer hit ratio (cumulative 99.0%                               —"},
       c.success,
       "LIVE"},
      {"stale Postgres with an error",
       1,
       R"({"postgres": {"values": null, "rates": null, "last_success_ms": null, "stale": true,
           "error": "PostgreSQL metrics unavailable"}})",
       {"STALE · Last sample Not recorded", "PostgreSQL metrics unavailable"},
       c.warning,
       "PostgreSQL metrics unavailable"},
      {"Valkey absent",
       2,
       R"({"valkey": {"absent": true}})",
       {"NOT INSTALLED (this appliance runs without Valkey) · Last sample Not recorded",
        "Memory used                         —"},
       c.warning,
       "NOT INSTALLED"},
      {"live Valkey",
       2,
       R"({"valkey": {"values": {"uptime_in_seconds": 3600, "rdb_last_bgsave_status": "ok", "used_memory": 1048576,
           "keyspace_hits": 0, "keyspace_misses": 0, "aof_enabled": 0}, "rates": {"total_commands_processed": 12.345},
           "last_success_ms": 1699999999000, "stale": "no"}})",
       {"LIVE · Last sample 1s ago", "Uptime                              3600 seconds",
        "Last RDB save                       ok ", "Memory used                         1.00 MiB ",
        "AOF enabled (0/1)                   0 ",
        "Commands processed                  —                                   12.35/s",
        "Keyspace hit ratio (cumulative)     No samples"},
       c.success,
       "LIVE"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The app's own metrics are "unconfigured" in these documents, so the cases also show that the
    // database views do not depend on them.
    const std::string doc =
        k.databases.empty() ? "{}"
                            : R"({"metrics": {"state": "unconfigured", "databases": )" + k.databases + "}}";
    ConsoleApp app = app_on(console::Screen::Metrics, parse(doc));
    app.metrics_view = k.view;
    const DrawnScreen s = metrics_page(110, 30, app);
    EXPECT_EQ(s.row_of(k.view == 1 ? "Viewing: Postgres" : "Viewing: Valkey"), 0) << s.all();
    // "Valkey" also stands in the selector row, so the match includes the panel's corner and
    // border.
    EXPECT_NE(s.row_of(k.view == 1 ? "Postgres · postgres database" : "╭ Valkey ─"), -1) << s.all();
    for (const auto& text : k.shown)
      EXPECT_NE(s.row_of(text), -1) << text << "\n" << s.all();
    if (k.status_colour) {
      EXPECT_EQ(s.fg_of(k.status_text), hex(*k.status_colour)) << k.status_text;
    }
  }

  // `scroll` skips the leading rows.
  ConsoleApp app = app_on(console::Screen::Metrics, json::Value());
  app.metrics_view = 1;
  // Of the 13 Postgres rows a scroll of 12 leaves the last one, the hit ratio.
  app.scroll = 12;
  const DrawnScreen s = metrics_page(110, 30, app);
  EXPECT_EQ(s.row_of("Blocks read"), -1) << s.all();
  EXPECT_NE(s.row_of("Shared-buffer hit ratio (cumulative No samples"), -1) << s.all();
  // A null document must still give the full set of rows. If a row is added, the scroll above has
  // to change along with this count.
  EXPECT_EQ(database_rows(json::Value(), false).size(), 13u);
}

}  // namespace
}  // namespace tolvane::dashboard::containers_metrics_tests
