// The dashboard as a terminal shows it: frames drawn by the backend into libvterm, read back cell by cell
// and compared with golden files (text, then one style letter per cell), at the sizes where the layout
// changes; and the texts of the header, the tab strip, the confirmation and the key help.
#include "tolvane/dashboard/frame.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden.hpp"
#include "memory_output.hpp"
#include "tolvane/console/lib/app.hpp"
#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/pages/tables.hpp"
#include "tolvane/harness/vterm.hpp"
#include "vterm_screen.hpp"

namespace tolvane::dashboard::frame_tests {
namespace {

using console::ConsoleAction;
using console::ConsoleApp;
using Kind = ConsoleAction::Kind;

// The instant for every fake clock here, in milliseconds. The trailing 999 ms show that ages are
// cut to whole seconds: an event at 1700000000000 is 999 ms old and must read "0s ago".
constexpr std::int64_t kNow = 1'700'000'000'999;

// A bad literal fails the test through a non-fatal expectation that prints the text, and the
// caller then carries on with a default Value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// One frame drawn through the backend into a fresh virtual terminal.
using Screen = testing::DrawnScreen;

// The callback holds the clock and the app by reference, and the clock ends with this function, so
// drawing must be over by the time the Screen is returned.
Screen dashboard_at(std::uint16_t w, std::uint16_t h, const ConsoleApp& app) {
  platform::FakeClock clock(kNow);
  return Screen(w, h, [&](tui::Frame& f) { draw_dashboard(f, app, clock); });
}

// The name passed in identifies the golden file, so each call in the tests uses its own.
void expect_golden(const std::string& name, const Screen& s) {
  testing::expect_screen_golden(name, s);
}

// A snapshot with every member the Overview reads.
const char* kSnapshot = R"({
  "version": "1.2.5",
  "zor": {"state": "operational", "command": "open", "telemetry": "acknowledged", "proxy": "retrying",
          "connected_since": 1699999000000, "last_telemetry_ack": 1699999995000,
          "last_error": "tunnel reset by peer"},
  "containers": [
    {"name": "app", "running": true, "image": "registry.example/app:4@sha256:abcdef", "address": "10.88.0.5"},
    {"name": "postgres", "running": false, "image": "postgres:16"},
    {"name": "redis", "image": 7, "address": "10.88.0.7"}
  ],
  "backups": {"completed_unix_ms": 1699996400000, "uploaded": true},
  "operations": {"pending": {"operation_id": 41, "phase": "recovery-required"}},
  "routes": {"domains": ["shop.example", 3, "api.example"]},
  "certificates": [{}, {}]
})";

// The status must be exactly "Connected": with a trailing full stop the header shows "○ Attention"
// instead. The published 1.3.0 is newer than the snapshot's 1.2.5, so the second header line
// offers an update unless a test replaces it.
ConsoleApp connected(std::string_view doc = kSnapshot) {
  ConsoleApp app = console::new_console_app();
  app.status = "Connected";
  app.document = parse(doc);
  app.update = console::updates::parse_update_body("1.3.0");
  return app;
}

TEST(DashboardFrame, Goldens) {
  expect_golden("waiting_80x24", dashboard_at(80, 24, console::new_console_app()));
  // The snapshot has wrongly typed and missing members on purpose: redis has the number 7 as its
  // image and no running flag, and the domains include a 3. This golden pins how they are drawn.
  expect_golden("overview_110x30", dashboard_at(110, 30, connected()));
  auto logs = connected();
  logs.screen = console::Screen::Logs;
  logs.paused = true;
  // One column below the 110 at which the full tab strip appears, so this frame has the compact
  // form.
  expect_golden("logs_109x10", dashboard_at(109, 10, logs));
  // Seven rows, and then a single cell, check that a terminal too small for the header, body and
  // footer still draws without failing.
  expect_golden("overview_80x7", dashboard_at(80, 7, connected()));
  expect_golden("overview_1x1", dashboard_at(1, 1, connected()));
  auto confirm = connected();
  confirm.screen = console::Screen::Maintenance;
  confirm.confirm = ConsoleAction::of(Kind::Restart, "postgres");
  expect_golden("confirm_80x14", dashboard_at(80, 14, confirm));
}

// The state word follows the whole status text. "Connected" and "Connected." differ by one
// character yet give "● Connected" and "○ Attention". The second line carries the update text when
// connected and the status itself otherwise.
TEST(DashboardFrame, StateWordAndSecondLine) {
  struct Row {
    std::string status;
    const char* word;
    std::string second;
  };
  const Row rows[] = {
      {"Connected", "● Connected", "Update available: 1.3.0"},
      {"Connecting to local agent...", "◌ Connecting", "Connecting to local agent..."},
      {"Connected.", "○ Attention", "Connected."},
      {"Agent unavailable: x", "○ Attention", "Agent unavailable: x"},
  };
  for (const auto& row : rows) {
    auto app = connected();
    app.status = row.status;
    auto s = dashboard_at(100, 24, app);
    // The two spaces after the word are the right margin, so this also checks that the word sits
    // against the right edge.
    EXPECT_TRUE(s.line(0).ends_with(std::string(row.word) + "  ")) << s.line(0);
    EXPECT_NE(s.line(1).find(row.second), std::string::npos) << s.line(1);
  }
}

// The Console suffix is expected when the document's version is not exactly 1.2.5: "1.2.6",
// "v1.2.5" and a missing version all bring it out, so a leading v is not stripped before
// comparing.
TEST(DashboardFrame, VersionSuffixAndUpdateTexts) {
  struct Row {
    const char* version;  // JSON text of the member, or null for none
    // Three states: nullopt means no answer yet and shows "Checking for updates…", a parsed body
    // gives a version text, and an error shows its own message.
    std::optional<console::updates::UpdateOutcome> update;
    std::string second;
  };
  const auto published = [](const char* v) { return console::updates::parse_update_body(v); };
  const Row rows[] = {
      {R"("1.2.5")", published("1.3.0"), "  Update available: 1.3.0"},
      {R"("1.2.5")", published("1.2.5"), "  Latest published: 1.2.5"},
      {R"("1.2.6")", published("1.2.5"), "  Latest published: 1.2.5 · Console 1.2.5"},
      {R"("v1.2.5")", published("1.2.5"), "  Latest published: 1.2.5 · Console 1.2.5"},
      {nullptr, published("1.2.5"), "  Latest published: 1.2.5 · Console 1.2.5"},
      {R"("1.2.5")", std::nullopt, "  Checking for updates…"},
      {R"("1.2.5")",
       console::updates::UpdateOutcome(std::unexpected(std::string("Update check unavailable"))),
       "  Update check unavailable"},
  };
  for (const auto& row : rows) {
    // The doubled braces are fmt escapes, and the version text already has its JSON quotes, so the
    // first row yields {"version":"1.2.5"}. A null row becomes an empty object.
    auto app = connected(row.version ? fmt::format(R"({{"version":{}}})", row.version) : std::string("{}"));
    app.update = row.update;
    auto s = dashboard_at(100, 24, app);
    // Two spaces or the end of the line must follow the text. A plain prefix test would let
    // "Latest published: 1.2.5" pass with an unwanted " · Console 1.2.5" behind it.
    EXPECT_TRUE(s.line(1).starts_with(row.second + "  ") || s.line(1) == row.second) << s.line(1);
    EXPECT_NE(s.line(0).find(row.version ? " / Tolvane " : " / Tolvane unknown"), std::string::npos);
  }
}

TEST(DashboardFrame, TabStripByWidth) {
  auto app = connected();
  app.screen = console::Screen::Logs;
  EXPECT_TRUE(dashboard_at(109, 24, app).line(2).starts_with("  Logs  3/9 "));
  auto wide = dashboard_at(110, 24, app);
  EXPECT_TRUE(wide.line(2).starts_with(" Overview    Containers    Logs ")) << wide.line(2);
  EXPECT_TRUE(wide.line(4).starts_with("──────")) << wide.line(4);
}

TEST(DashboardFrame, ConfirmationTextsAndKeyHelp) {
  // The impact text of a restart depends on its target, so three targets are tried; the last two
  // kinds need none.
  const std::pair<ConsoleAction, std::string> rows[] = {
      {ConsoleAction::of(Kind::Restart, "redis"), "Cache access will be interrupted."},
      {ConsoleAction::of(Kind::Restart, "postgres"), "Database connections will be interrupted."},
      {ConsoleAction::of(Kind::Restart, "proxy"), "Ingress connections will be interrupted"},
      {ConsoleAction::of(Kind::Backup), "The database stays online."},
      {ConsoleAction::of(Kind::ReplaceApp), "Boot a candidate, wait for readiness"},
  };
  for (const auto& [action, impact] : rows) {
    auto app = connected();
    app.screen = console::Screen::Maintenance;
    app.confirm = action;
    const auto text = dashboard_at(120, 24, app).all();
    // The title comes from confirmation_texts, so this checks that the dialog shows it, while the
    // impact sentence is compared with the literal in the row.
    EXPECT_NE(text.find("Confirm " + confirmation_texts(action).first + "?"), std::string::npos) << text;
    EXPECT_NE(text.find(impact), std::string::npos) << text;
    EXPECT_NE(text.find("y  Confirm     Esc Cancel"), std::string::npos);
  }
  auto network = connected();
  network.screen = console::Screen::Network;
  network.confirm = ConsoleAction::of(Kind::NetworkConfig, "{}");
  auto s = dashboard_at(120, 24, network);
  EXPECT_EQ(s.all().find("Confirm "), std::string::npos) << "a network change is reviewed on its page";
  // Of the 24 lines, 22 holds the key help and 23 the footer. A pending network change swaps the
  // page's usual keys for save and back.
  EXPECT_TRUE(s.line(22).starts_with(" y save settings   Esc back to editing")) << s.line(22);

  auto filter = connected();
  filter.screen = console::Screen::Logs;
  // Editing the filter replaces only the footer, "Live · refresh 2s" becoming "Filter: err"; the
  // key help above it stays that of the Logs screen.
  filter.filter_editing = true;
  filter.filter = "err";
  auto f = dashboard_at(120, 24, filter);
  EXPECT_TRUE(
      f.line(22).starts_with(" Tab screens   ↑↓ scroll   / filter   r refresh   Space pause   q quit"));
  EXPECT_TRUE(f.line(23).starts_with("Filter: err"));
  EXPECT_TRUE(dashboard_at(120, 24, connected()).line(23).starts_with("Live · refresh 2s"));
}

TEST(OverviewPage, Goldens) {
  platform::FakeClock clock(kNow);
  // Adjacent widths, one on each side of a layout change. The page is drawn straight into the
  // frame's area, without header or footer, so these are body widths.
  for (std::uint16_t w : {69, 70}) {
    Screen s(w, 24, [&](tui::Frame& f) { draw_overview(f, f.area(), parse(kSnapshot), clock); });
    expect_golden(fmt::format("overview_body_{}", w), s);
  }
  // The document is a JSON string rather than an object, so no member can be found and each field
  // has to fall back.
  Screen empty(80, 24, [&](tui::Frame& f) { draw_overview(f, f.area(), parse(R"("bare")"), clock); });
  expect_golden("overview_body_fallbacks", empty);
}

// A stalled operation is recognised by the presence of journal.stalled, even as an empty object.
// The operation id is printed as JSON, so a string keeps its quotes and a missing one reads null.
// A finished operation that succeeded counts as idle, and a failed one is reported.
TEST(OverviewPage, ActivityAndIngressTexts) {
  platform::FakeClock clock(kNow);
  struct Row {
    const char* doc;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {R"({"operations":{"pending":{"operation_id":"op-7","phase":"draining","journal":{"stalled":{}}}}})",
       {"Stalled · draining", "Operation \"op-7\""}},
      {R"({"operations":{"pending":{"phase":"booting"}}})", {"In progress · booting", "Operation null"}},
      {R"({"operations":{"last_finished":{"operation_id":9,"phase":"failed"}}})",
       {"Last attempt failed", "Operation 9 · —"}},
      {R"({"operations":{"last_finished":{"phase":"succeeded"}}})", {"Idle", "No operation in progress"}},
      {R"({"routes":{"domains":[]},"zor":{"proxy":"open"}})", {"Proxy tunnel: open", "Certificates: 0"}},
      {R"({})",
       {"No routes reported", "Proxy tunnel: —", "Telemetry Not recorded", "? Unknown", "0 running",
        "Local copy / upload not confirmed", "Last session Not recorded"}},
      {R"({"zor":{"command":"closed","telemetry":"degraded","proxy":"connecting"}})",
       {"○ Disconnected", "? Unknown", "◌ Reconnecting"}},
  };
  for (const auto& row : rows) {
    // The search needs each phrase unbroken on the screen, hence the generous 140 columns.
    Screen s(140, 24, [&](tui::Frame& f) { draw_overview(f, f.area(), parse(row.doc), clock); });
    const auto text = s.all();
    for (const auto& want : row.shown)
      EXPECT_NE(text.find(want), std::string::npos) << row.doc << " lacks " << want << "\n" << text;
  }
}

TEST(EnrolView, Goldens) {
  auto app = console::new_console_app();
  app.status = "Connected";
  // Setting the enrol form is what makes the dashboard draw the enrolment view, although the
  // status is already "Connected".
  app.enrol = console::new_enrol_form();
  expect_golden("enrol_fields_80x24", dashboard_at(80, 24, app));
  // From here one app is changed step by step, so the long token, the endpoint and the error
  // message stay in the later frames too.
  app.enrol->join_token = std::string(300, 'x');
  app.enrol->zor_endpoint = "https://https://zor.custom";
  app.enrol->message = "Enter a valid DNS IP address.";
  app.enrol->message_is_error = true;
  app.enrol->mode = {console::EnrolMode::Kind::Endpoints, 1};
  expect_golden("enrol_endpoints_80x30", dashboard_at(80, 30, app));
  // Empty braces put the mode back to its default, so the small frame shows the quit question
  // without the endpoints mode.
  app.enrol->mode = {};
  app.enrol->confirm_quit = true;
  expect_golden("enrol_60x12", dashboard_at(60, 12, app));
  app.enrol->confirm_quit = false;
  app.enrol->submitting = true;
  auto submitting = dashboard_at(80, 24, app);
  EXPECT_FALSE(submitting.vt.cursor_visible()) << "no field is focused while submitting";
}

// '#' is the probe because the view's own text has none, so a single one on the screen would be a
// leak of the token. The user sees bullets and the length instead, and "required" once the token
// is empty.
TEST(EnrolView, TokenIsNeverDrawn) {
  auto app = console::new_console_app();
  app.enrol = console::new_enrol_form();
  app.enrol->join_token = std::string(5000, '#');
  auto s = dashboard_at(80, 24, app);
  const auto text = s.all();
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_NE(text.find("5000 characters"), std::string::npos) << text;
  EXPECT_NE(text.find("•••"), std::string::npos);
  app.enrol->join_token.clear();
  EXPECT_NE(dashboard_at(80, 24, app).all().find("required"), std::string::npos);
}

TEST(SnapshotTables, DrawTable) {
  // Rows are taken by value and moved into draw_table, so a caller can reuse its vector, as the
  // five rows below are. The callback can deliver them only once.
  auto draw = [](std::vector<std::string> headers, std::vector<TableRow> rows, std::size_t offset) {
    return Screen(60, 8,
                  [&](tui::Frame& f) { draw_table(f, f.area(), "Queue", headers, std::move(rows), offset); });
  };
  auto empty = draw({"DOMAIN"}, {}, 0);
  EXPECT_TRUE(empty.line(1).starts_with("│DOMAIN")) << empty.line(1);
  EXPECT_TRUE(empty.line(2).starts_with("│     ")) << "a blank line after the header";
  EXPECT_TRUE(empty.line(3).starts_with("│No entries reported")) << empty.line(3);
  expect_golden("table_operation_equal_columns",
                draw({"OPERATION", "ID", "PHASE", "ERROR CODE"}, {{"Current", "7", "booting", "—"}}, 0));
  std::vector<TableRow> five;
  for (int i = 1; i <= 5; ++i)
    five.push_back({fmt::format("row{}", i)});
  // The offset counts rows to skip: 3 of 5 leaves row4 and row5, with row4 directly under the
  // blank line.
  auto offset = draw({"DOMAIN"}, five, 3);
  EXPECT_TRUE(offset.line(3).starts_with("│row4"));
  EXPECT_TRUE(offset.line(4).starts_with("│row5"));
  // An offset equal to the row count leaves the body blank. "No entries reported" is kept for a
  // table that has no rows.
  EXPECT_TRUE(draw({"DOMAIN"}, five, 5).line(3).starts_with("│   "));
}

TEST(SnapshotTables, RowBuilders) {
  const auto containers = parse(R"([{"name":"app","running":true,"image":"a:1@sha256:x","address":"10.0.0.1"},
      {"running":false,"image":"b"},{"name":"c","image":3}])");
  // The 1 is the selected index: that row gets "› " and the others two spaces to keep names
  // aligned. An image is cut at the '@', so a:1@sha256:x shows as a:1, and a non-text image
  // becomes a dash.
  EXPECT_EQ(container_list_rows(containers, 1),
            (std::vector<TableRow>{{"  app", "Running", "a:1", "10.0.0.1"},
                                   {"› —", "Stopped", "b", "—"},
                                   {"  c", "Unknown", "—", "—"}}));
  const auto styled = installed_service_rows(containers);
  // This must stop the test on failure, because the lines below index the rows directly.
  ASSERT_EQ(styled.size(), 3u);
  EXPECT_EQ(styled[0][1], (StyledCell{"Running", colours().success}));
  EXPECT_EQ(styled[2][1], (StyledCell{"Stopped", colours().muted})) << "running missing is Stopped here";
  EXPECT_EQ(styled[2][0], (StyledCell{"c", std::nullopt}));

  platform::FakeClock clock(kNow);
  const auto events = parse(R"([{"time_ms":1700000000000,"description":"started",
      "state":{"running":true,"operation_phase":"boot","role":"candidate"}},
      {"time_ms":-1,"state":{"role":"active"}},{"state":{"running":"yes"}}])");
  // The last part prefers operation_phase, then role, then "Observed", so the first event shows
  // boot and not candidate. A negative or missing time is "Not recorded", and a running value that
  // is not a boolean counts as stopped or unknown.
  EXPECT_EQ(unit_event_rows(events, 8, clock),
            (std::vector<TableRow>{{"0s ago", "started · Running · boot"},
                                   {"Not recorded", "— · Stopped / unknown · active"},
                                   {"Not recorded", "— · Stopped / unknown · Observed"}}));
  // The second argument caps the number of rows: one of the three events remains.
  EXPECT_EQ(unit_event_rows(events, 1, clock).size(), 1u);

  const auto queue = parse(R"({"a":{"operation_id":-4,"phase":"x","journal":{"stalled":{},"error_code":"E1"}},
      "b":{"operation_id":1.5},"c":{"operation_id":18446744073709551615}})");
  // Ids must be integers that fit a signed 64-bit value: -4 is shown, while 1.5 and
  // 18446744073709551615 become dashes. A null record has the phase "None", unlike a present
  // record without a phase, which gets a dash. The pointers refer into queue, which must outlive
  // the call.
  EXPECT_EQ(deployment_queue_rows({{"Current", queue.find("a")},
                                   {"Latest outcome", nullptr},
                                   {"Last successful", queue.find("b")},
                                   {"Other", queue.find("c")}}),
            (std::vector<TableRow>{{"Current", "-4", "Stalled · x", "E1"},
                                   {"Latest outcome", "—", "None", "—"},
                                   {"Last successful", "—", "—", "—"},
                                   {"Other", "—", "—", "—"}}));

  const auto ops = parse(R"([{"operation_id":"o1","action":"backup"},{"operation_id":5,"request_id":"r"}])");
  // Here a text id is accepted and printed with its JSON quotes, unlike in the deployment queue,
  // and each missing member becomes a dash.
  EXPECT_EQ(operator_history_rows({&ops.as_array()->at(0), &ops.as_array()->at(1)}),
            (std::vector<TableRow>{{"\"o1\"", "backup", "—", "—", "—"}, {"5", "—", "—", "—", "r"}}));

  // Certificate times are in seconds, not milliseconds; this is kNow without its last 999 ms.
  const std::int64_t now = 1'700'000'000;
  const auto certs = parse(fmt::format(
      R"([{{"file":"a.pem","expires_unix_seconds":{}}},{{"expires_unix_seconds":{}}},{{"expires_unix_seconds":1.5}},
          {{"expires_unix_seconds":1e9}},{{"expires_unix_seconds":{}}},{{}}])",
      now + 86399, now, now + 86400 * 3 + 5));
  // Days are whole days rounded down: 86399 seconds give 0, and three days plus 5 seconds give 3.
  // An expiry equal to now is already expired. 1e9 is unavailable like 1.5, because a number
  // written as floating point is not taken as an integer.
  EXPECT_EQ(certificate_rows(certs, now), (std::vector<TableRow>{{"a.pem", "0 days remaining"},
                                                                 {"—", "Expired"},
                                                                 {"—", "Expiry unavailable"},
                                                                 {"—", "Expiry unavailable"},
                                                                 {"—", "3 days remaining"},
                                                                 {"—", "Expiry unavailable"}}));

  const auto lic = parse(R"([{"name":"zlib","version":"1.3","license":"Zlib"},{}])");
  // The marker lands on the second record, index 1, and an empty record still makes a full row of
  // dashes.
  EXPECT_EQ(licence_list_rows({&lic.as_array()->at(0), &lic.as_array()->at(1)}, 0, 1),
            (std::vector<TableRow>{{"  zlib", "1.3", "Zlib"}, {"› —", "—", "—"}}));
}

TEST(SnapshotTables, TextHelpers) {
  EXPECT_EQ(mount_line(parse(R"({"source":"/a","target":5})")), "/a → —");
  // Text loses its quotes, so "0" and 0 look the same; null is a dash, and arrays and objects stay
  // compact JSON.
  const std::pair<const char*, const char*> values[] = {
      {R"("0")", "0"}, {"0", "0"}, {"false", "false"}, {"null", "—"}, {R"([1,{"a":2}])", R"([1,{"a":2}])"}};
  for (auto [json, text] : values)
    EXPECT_EQ(value_text(parse(json)), text) << json;
  // The count is in characters, not bytes: é takes two bytes in UTF-8 and € three, and neither may
  // be split. A count beyond the end returns the whole text.
  EXPECT_EQ(first_chars("aéz", 2), "aé");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("€€", 1), "€");
  // Values are divided by the last argument, so 1048576 and 2097152 become 1 and 2. Null,
  // negative, text and missing values are dropped, not replaced by zero, so the result can be
  // shorter than the history.
  EXPECT_EQ(history_values(parse(R"([{"m":1048576},{"m":null},{"m":-5},{"m":"7"},{"m":2097152},{"x":1}])"),
                           "m", 1048576),
            (std::vector<double>{1, 2}));
  // Negative zero is not dropped as a negative; it compares equal to 0.
  EXPECT_EQ(history_values(parse(R"([{"m":-0.0}])"), "m", 1), (std::vector<double>{0}));
}

}  // namespace
}  // namespace tolvane::dashboard::frame_tests
