// The Routes, Logs, Activity, Maintenance, Licences and Network pages as a terminal shows them: frames
// drawn by the backend into libvterm and compared with golden files at the sizes where the layouts
// change, and the fallback texts of every missing or mistyped member.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden.hpp"
#include "memory_output.hpp"
#include "tolvane/console/lib/app.hpp"
#include "tolvane/dashboard/frame.hpp"
#include "tolvane/dashboard/pages/activity_pages.hpp"
#include "tolvane/dashboard/pages/network_page.hpp"
#include "tolvane/harness/vterm.hpp"
#include "vterm_screen.hpp"

namespace tolvane::dashboard::page_tests {
namespace {

using console::ConsoleAction;
using console::ConsoleApp;
using console::Screen;
using Kind = ConsoleAction::Kind;

// Unix milliseconds on the last millisecond of second 1700000000. The documents below are dated
// from it: an expiry of 1700864000 lies 864000 seconds ahead and shows as 10 days remaining, and a
// sampled_ms of 1699999990000 shows as 10s ago. A change here changes those texts and the golden
// files with them.
constexpr std::int64_t kNow = 1'700'000'000'999;

// A text that does not parse is recorded as a failure with the text itself, and the case goes on
// with a default value instead of reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

using Drawn = testing::DrawnScreen;

// Draws the whole screen, with the header, tab strip and key help around the page. The callback
// holds references to the clock and the app, which is sound because the DrawnScreen constructor
// runs it before returning.
Drawn dashboard(std::uint16_t w, std::uint16_t h, const ConsoleApp& app) {
  platform::FakeClock clock(kNow);
  return Drawn(w, h, [&](tui::Frame& f) { draw_dashboard(f, app, clock); });
}

// The page body alone over the whole frame, with a crafted licence inventory.
Drawn body(std::uint16_t w, std::uint16_t h, const ConsoleApp& app, const json::Value& inventory) {
  platform::FakeClock clock(kNow);
  // The frame's full area goes to the page, so no rows are lost to the header, tabs or key help,
  // and the row counts in the tests are those of the page alone.
  return Drawn(w, h, [&](tui::Frame& f) { draw_activity_pages(f, f.area(), app, clock, &inventory); });
}

void expect_golden(const std::string& name, const Drawn& d) {
  testing::expect_screen_golden(name, d);
}

// The common starting state: connected, with the same update text for each case. A case then
// changes fields on the returned copy, so two frames differ just by screen, document and those
// changes.
ConsoleApp on(Screen screen, std::string_view document) {
  ConsoleApp app = console::new_console_app();
  app.status = "Connected";
  app.update = console::updates::parse_update_body("1.2.5");
  app.screen = screen;
  app.document = parse(document);
  return app;
}

std::string interfaces(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += fmt::format(R"({}{{"address":"10.0.{}.{}","name":"eth{}"}})", i ? "," : "", i / 2, i + 1, i / 2);
  return "[" + out + "]";
}

// network_extra is pasted straight behind the revision member, so it must be empty or begin with a
// comma, as in ,"restart_required":true. The default names hold an empty string between two real
// ones, and the saved settings differ from the running ones in both addresses and adapters.
std::string network_document(std::string_view network_extra, std::size_t n_interfaces = 3,
                             std::string_view zor_mdns = R"({"registered_names":["shop.local","","api.local"],
                                                           "sampled_ms":1699999990000})") {
  // Doubled braces come out of fmt as single JSON braces. The three plain pairs are filled in
  // order: the mdns object, the interface array and the extra members.
  return fmt::format(R"({{"version":"1.2.5","zor":{{"state":"operational","mdns":{}}},
    "routes":{{"listeners":[443,80],"listeners_complete":true}},
    "network":{{"saved":{{"listen_enabled":true,"bind_addresses":["10.0.0.1"],"mdns_interfaces":["eth0"]}},
                "running":{{"listen_enabled":true,"bind_addresses":[],"mdns_interfaces":["*"]}},
                "interfaces":{},"revision":"r1"{}}}}})",
                     zor_mdns, interfaces(n_interfaces), network_extra);
}

ConsoleApp with_editor(ConsoleApp app) {
  // The editor is parsed from the document's own network member, or from a null value when there
  // is none. Callers go through app.network right after this, so the document they pass must hold
  // settings that parse.
  app.network = console::parse_network_settings(app.document.find("network") ? *app.document.find("network")
                                                                             : json::Value());
  EXPECT_TRUE(app.network);
  return app;
}

// Mixes good and mistyped entries: a string among the ports and a number among the domains. The
// certificates cover 10 days left, long expired, 30 days left (1702592000 is 2592000 seconds after
// the clock) and two with no expiry.
const char* kRoutes = R"({"version":"1.2.5",
  "routes":{"listeners":[80,443,"x"],"probe_url":"http://127.0.0.1:8080/readyz",
            "domains":["a.example","b.example",7,"c.example","d.example","e.example"]},
  "certificates":[{"file":"a.pem","expires_unix_seconds":1700864000},{"file":"b.pem","expires_unix_seconds":1},
                  {"file":"c.pem"},{"file":"d.pem","expires_unix_seconds":1702592000},{"file":"e.pem"}]})";

// One document serves two pages. Activity shows the pending, finished, completed and local
// operations, while Maintenance needs it for its pending object, which marks an operation as
// running. The stalled object in the journal puts the pending phase in its stalled form.
const char* kActivity = R"({"version":"1.2.5","operations":{
  "pending":{"operation_id":42,"phase":"switching","journal":{"stalled":{"since":1},"error_code":"probe-timeout"}},
  "last_finished":{"operation_id":41,"phase":"failed","journal":{"error_code":"pull-failed"}},
  "last_completed":{"operation_id":40,"phase":"completed"},
  "local":[{"operation_id":7,"action":"backup","target":"postgres","phase":"running","request_id":"console-1-2"},
           {"operation_id":6,"action":"restart","target":"redis","phase":"completed","request_id":"console-1-1"}]}})";

// Builds n components numbered from 1 with two digits, so that component-04 is not also found
// inside a longer number when a test searches the screen.
json::Value inventory_of(std::size_t n) {
  // Licences rotate by index: components 1, 4, 7 and so on are MIT, 2, 5, 8 are Apache-2.0, and 3,
  // 6, 9 are BSD-3-Clause. With 30 components each licence has ten, the number that the filter
  // test expects.
  static constexpr const char* kLicences[] = {"MIT", "Apache-2.0", "BSD-3-Clause"};
  json::Array components;
  for (std::size_t i = 0; i < n; ++i) {
    json::Object c;
    c.emplace("name", json::Value(fmt::format("component-{:02}", i + 1)));
    c.emplace("version", json::Value(fmt::format("1.{}.0", i)));
    c.emplace("license", json::Value(kLicences[i % 3]));
    c.emplace("repository", json::Value(fmt::format("https://example.org/c{}", i + 1)));
    json::Object file;
    file.emplace("file", json::Value("copyright"));
    file.emplace("source", json::Value("debian"));
    // The text has a blank line, a line that starts with a tab and is wider than 80 columns, and a
    // short last line, so the detail view has to deal with each of them. The year is 2000 + i,
    // which tells the components apart.
    file.emplace(
        "text", json::Value(fmt::format("Copyright {} The Authors\n\n\tPermission is hereby granted, free of "
                                        "charge, to any person obtaining a copy of this software.\nEnd.",
                                        2000 + i)));
    json::Array files;
    files.emplace_back(std::move(file));
    c.emplace("files", json::Value(std::move(files)));
    components.emplace_back(std::move(c));
  }
  json::Object inv;
  inv.emplace("components", json::Value(std::move(components)));
  return json::Value(std::move(inv));
}

// The same documents are drawn complete, scrolled and empty. The scrolled frame is also the
// smaller one, so it shows the offset where there is less room for the lists.
TEST(DashboardPages, RoutesActivityMaintenanceGoldens) {
  expect_golden("routes_120x40", dashboard(120, 40, on(Screen::Routes, kRoutes)));
  auto scrolled = on(Screen::Routes, kRoutes);
  scrolled.scroll = 3;
  expect_golden("routes_scroll3_80x24", dashboard(80, 24, scrolled));
  expect_golden("activity_120x40", dashboard(120, 40, on(Screen::Activity, kActivity)));
  expect_golden("activity_missing_80x24", dashboard(80, 24, on(Screen::Activity, "{}")));
  // kActivity has a pending operation, so this frame holds the running state of the page rather
  // than the invitation to choose an action.
  expect_golden("maintenance_pending_80x24", dashboard(80, 24, on(Screen::Maintenance, kActivity)));
}

TEST(DashboardPages, LogsGoldens) {
  // The raw string leaves \t for the JSON parser, which turns it into a real tab inside the line.
  // The warning is wider than 80 columns, and the closing 42 is not a string, so the frames also
  // fix how such entries are treated.
  auto logs = on(Screen::Logs, R"({"version":"1.2.5","logs":{"name":"proxy","truncated":true,"lines":[
    "listening on 0.0.0.0:443",
    "\tat worker.accept (worker.cpp:12)\tretry",
    "WARNING slow upstream app-a 2300 ms, which is longer than the budget the proxy allows for a single request",
    "ERROR upstream reset by peer",
    42]}})");
  logs.container = "proxy";
  logs.paused = true;
  expect_golden("logs_tabs_80x24", dashboard(80, 24, logs));
  // The same state is used again with a new offset and polling resumed, so the second golden file
  // differs from the first in scroll, pause and size.
  logs.scroll = 2;
  logs.paused = false;
  expect_golden("logs_scroll2_120x40", dashboard(120, 40, logs));
  expect_golden("logs_empty_89x24", dashboard(89, 24, on(Screen::Logs, "{}")));
}

TEST(DashboardPages, LicencesGoldens) {
  const json::Value inventory = inventory_of(30);
  auto app = on(Screen::Licences, "{}");
  // On this page scroll is the index of the selected component, counted from 0, so 10 selects
  // component-11.
  app.scroll = 10;
  // 4 rows of notice, then a list 12 rows high: 8 visible, so rows 4 to 11 with the mark on the last.
  auto list = body(80, 16, app, inventory);
  expect_golden("licences_30_80x16", list);
  // These four checks pin both ends of the window. With 8 visible rows and the selection on the
  // last, the first row is 11 - 8 + 1 = 4, so component-03 and component-12 must be off the
  // screen.
  EXPECT_NE(list.all().find("› component-11"), std::string::npos);
  EXPECT_NE(list.all().find("  component-04"), std::string::npos);
  EXPECT_EQ(list.all().find("component-03"), std::string::npos);
  EXPECT_EQ(list.all().find("component-12"), std::string::npos);
  app.licence_detail = true;
  // The detail view has its own offset. scroll keeps the 10 of the list, so the two positions do
  // not overwrite each other.
  app.detail_scroll = 2;
  expect_golden("licence_detail_80x16", body(80, 16, app, inventory));
  app.licence_detail = false;
  // The filter is in lower case while the licence is written MIT. The detail flag and the
  // selection are reset first, because the same app is carried through the whole test.
  app.filter = "mit";
  app.scroll = 0;
  // dashboard() takes no inventory, so this frame is not drawn from the 30 components made above.
  expect_golden("licences_filtered_120x40", dashboard(120, 40, app));
}

TEST(DashboardPages, NetworkGoldens) {
  // The extra member starts with its own comma, as network_document needs. It is the only
  // difference from the document of the next golden file.
  auto settings = on(Screen::Network, network_document(R"(,"restart_required":true)"));
  expect_golden("network_settings_120x40", dashboard(120, 40, settings));
  expect_golden("network_active_80x24", dashboard(80, 24, on(Screen::Network, network_document(""))));
  expect_golden("network_missing_80x24", dashboard(80, 24, on(Screen::Network, R"({"version":"1.2.5"})")));

  // Twelve addresses on six adapters need 12 + 6 + 8 + 6 = 32 rows when the lists are stacked. An
  // 80x24 screen leaves the page 24 - 7 = 17, so the box is cut to the page there, while 89x40
  // leaves 33 and holds it whole.
  auto editor = with_editor(on(Screen::Network, network_document("", 12)));
  editor.network->listen_cursor = 9;
  editor.network->focus = console::kListenList;
  expect_golden("network_editor_many_80x24", dashboard(80, 24, editor));
  expect_golden("network_editor_many_89x40", dashboard(89, 40, editor));
  // One column more than the frame before: the lists now stand side by side and the box needs just
  // 12 + 4 + 6 = 22 rows.
  expect_golden("network_editor_many_90x40", dashboard(90, 40, editor));
  auto e = with_editor(on(Screen::Network, network_document("")));
  // Focus and cursor move to the other list, so that this golden file and the ones above cover the
  // highlight in both.
  e.network->focus = console::kMdnsList;
  e.network->mdns_cursor = 2;
  expect_golden("network_editor_120x40", dashboard(120, 40, e));

  // The review step is a combination: the editor stays in place with its changed selection while a
  // pending NetworkConfig confirmation is set beside it.
  auto reviewing = with_editor(on(Screen::Network, network_document("")));
  reviewing.network->listen = console::InterfaceSelection::none();
  reviewing.confirm = ConsoleAction::of(Kind::NetworkConfig, "{}");
  expect_golden("network_reviewing_90x24", dashboard(90, 24, reviewing));

  // Saving and refused each start from a fresh editor and change a single field, so a difference
  // in one of these golden files points to that field.
  auto saving = with_editor(on(Screen::Network, network_document("")));
  saving.network->saving = true;
  expect_golden("network_saving_90x24", dashboard(90, 24, saving));
  auto refused = with_editor(on(Screen::Network, network_document("")));
  refused.network->message = "revision r1 is stale; refresh and try again";
  expect_golden("network_refusal_90x24", dashboard(90, 24, refused));
}

TEST(DashboardPages, FirewallGuideGoldens) {
  // Of these listeners just 80 and 443 are usable ports: the others are a repeat, 0, a number
  // above 65535, a string and a fraction. FirewallPortsAndCompleteness checks the same rule
  // without drawing.
  auto guide = on(Screen::Network, R"({"version":"1.2.5","routes":{
    "listeners":[443,80,443,0,70000,"8080",8443.5],"listeners_complete":true}})");
  guide.firewall_guide = true;
  guide.network = console::NetworkEditor{};  // hidden while the guide is open
  expect_golden("firewall_guide_80x24", dashboard(80, 24, guide));
  // The listeners are the same as above and just the completeness flag differs, so the two guides
  // can be compared for what an incomplete list changes.
  auto incomplete = on(Screen::Network, R"({"version":"1.2.5","routes":{
    "listeners":[443,80,443,0,70000,"8080",8443.5],"listeners_complete":false}})");
  incomplete.firewall_guide = true;
  expect_golden("firewall_guide_incomplete_120x40", dashboard(120, 40, incomplete));
  incomplete.scroll = 6;
  expect_golden("firewall_guide_scroll6_60x20", dashboard(60, 20, incomplete));
}

// Ports come back in ascending order without repeats, and just whole numbers from 1 to 65535
// count. Completeness needs the flag to be the boolean true: a missing flag or the string "true"
// is not enough, and an empty or mistyped list is not complete whatever the flag says.
TEST(DashboardPages, FirewallPortsAndCompleteness) {
  struct Row {
    const char* routes;
    std::vector<std::uint16_t> ports;
    bool complete;
  };
  // The first row also shows that entries which are dropped do not make the list incomplete. The
  // second takes both ends of the range, 1 and 65535, and the first value past it.
  const Row rows[] = {
      {R"({"listeners":[443,80,443,0,70000,"8080",8443.5,-5],"listeners_complete":true})", {80, 443}, true},
      {R"({"listeners":[1,65535,65536],"listeners_complete":true})", {1, 65535}, true},
      {R"({"listeners":[443],"listeners_complete":false})", {443}, false},
      {R"({"listeners":[443]})", {443}, false},
      {R"({"listeners":[443],"listeners_complete":"true"})", {443}, false},
      {R"({"listeners":[],"listeners_complete":true})", {}, false},
      {R"({"listeners":"443","listeners_complete":true})", {}, false},
      {"null", {}, false},
  };
  for (const auto& row : rows) {
    // The row's text becomes the whole value of routes, so the last row tests a routes member that
    // is null rather than one that is absent.
    auto doc = parse(fmt::format(R"({{"routes":{}}})", row.routes));
    EXPECT_EQ(firewall_ports(doc), row.ports) << row.routes;
    EXPECT_EQ(firewall_ports_complete(doc), row.complete) << row.routes;
  }
}

// Each row: a page, its document, a change to the state, texts that must show and texts that must not.
TEST(DashboardPages, FallbackTexts) {
  struct Row {
    const char* what;
    Screen screen;
    std::string document;
    // Runs on the fresh state after the document is set and before the frame is drawn.
    std::function<void(ConsoleApp&)> tweak;
    std::vector<std::string> shown;
    // Searched for on the whole screen, header and tabs included, so a text here must be specific
    // enough not to turn up elsewhere. The number 5 is therefore written with a space on each
    // side.
    std::vector<std::string> absent;
  };
  // Rows without a change still need a callable, because the loop calls tweak each time and an
  // empty std::function would throw.
  const auto none = [](ConsoleApp&) {};
  // Some rows fix an order of precedence. For local names an mDNS error comes first, then
  // discovery being off, then the names, then the text for none. In the network panel the agent's
  // error hides the interface error, and either one hides the edit hint. A "*" among the adapters
  // means all of them, even next to another name. Texts with a │ also pin the border beside them.
  const Row rows[] = {
      {"listeners as compact JSON",
       Screen::Routes,
       R"({"routes":{"listeners":[80,443,"x"]}})",
       none,
       {"Listeners  80, 443, \"x\""},
       {}},
      {"no listeners: the label and its two spaces",
       Screen::Routes,
       R"({"routes":{}})",
       none,
       {"│Listeners                 "},
       {"Listeners  ,"}},
      {"no probe: the dash",
       Screen::Routes,
       R"({"routes":{}})",
       none,
       {"Certificates  ZOR-provided    Probe  —"},
       {}},
      {"one string domain of two",
       Screen::Routes,
       R"({"routes":{"domains":["shop.example",5]}})",
       none,
       {"shop.example"},
       {"No entries reported │", " 5 "}},
      {"empty domains", Screen::Routes, R"({"routes":{"domains":[]}})", none, {"No entries reported"}, {}},
      {"certificate validity",
       Screen::Routes,
       R"({"certificates":[{"file":"a.pem","expires_unix_seconds":1700864000},{"file":"b.pem","expires_unix_seconds":5},{}]})",
       none,
       {"a.pem", "10 days remaining", "Expired", "Expiry unavailable"},
       {}},
      {"logs before any document",
       Screen::Logs,
       "{}",
       none,
       {"— · polling · bounded tail", "No matching log lines. Select a source or clear the filter.",
        "Selected: app"},
       {"truncated"}},
      {"logs paused and truncated",
       Screen::Logs,
       R"({"logs":{"name":"agent","truncated":true,"lines":["a"]}})",
       [](ConsoleApp& a) { a.paused = true; },
       {"agent · paused · bounded tail · truncated"},
       {}},
      {"a truncated that is no boolean",
       Screen::Logs,
       R"({"logs":{"name":"agent","truncated":"yes"}})",
       none,
       {"agent · polling · bounded tail"},
       {"truncated"}},
      {"a filter that matches nothing",
       Screen::Logs,
       R"({"logs":{"lines":["one","two"]}})",
       [](ConsoleApp& a) { a.filter = "zzz"; },
       {"No matching log lines."},
       {"one"}},
      {"the filter keeps matching lines",
       Screen::Logs,
       R"({"logs":{"lines":["an ERROR here","fine"]}})",
       [](ConsoleApp& a) { a.filter = "error"; },
       {"an ERROR here"},
       {"fine"}},
      {"activity without operations",
       Screen::Activity,
       "{}",
       none,
       {"Current", "Latest outcome", "Last successful", "None", "│No entr "},
       {}},
      {"a stalled operation",
       Screen::Activity,
       R"({"operations":{"pending":{"phase":"draining","journal":{"stalled":{}}}}})",
       none,
       {"Stalled · draining"},
       {}},
      {"maintenance with pending null",
       Screen::Maintenance,
       R"({"operations":{"pending":null}})",
       none,
       {"Choose an action below.", "Replace app", "Restart Postgres", "Restart Valkey", "Back up Postgres"},
       {"An operation is running."}},
      {"maintenance while an operation runs",
       Screen::Maintenance,
       R"({"operations":{"pending":{}}})",
       none,
       {"An operation is running.", "Back up Postgres"},
       {"Choose an action below."}},
      {"network missing entirely",
       Screen::Network,
       "{}",
       none,
       {"Unavailable", "Announce only on the selected adapters.", "Firewall  Windows Firewall guide",
        "○ No local names registered", "Domain names are managed in ZOR.", "e  Edit settings"},
       {"✓ Saved settings are active", "◌ Saved"}},
      {"only empty registered names",
       Screen::Network,
       R"({"zor":{"mdns":{"registered_names":["",""]}},"network":{"saved":{}}})",
       none,
       {"○ No local names registered", "✓ Saved settings are active"},
       {"│●", "Registered locally"}},
      {"names with their age",
       Screen::Network,
       R"({"zor":{"mdns":{"registered_names":["a.local","","b.local"],"sampled_ms":1699999990000}}})",
       none,
       {"● a.local · b.local", "Registered locally · 10s ago · LAN discovery not verified"},
       {}},
      {"discovery off beats names",
       Screen::Network,
       R"({"zor":{"mdns":{"registered_names":["a.local"]}},"network":{"running":{"mdns_interfaces":[]}}})",
       none,
       {"○ Local discovery is off"},
       {"● a.local"}},
      {"the mDNS error beats everything",
       Screen::Network,
       R"({"zor":{"mdns":{"registered_names":["a.local"],"error":"socket closed"}}})",
       none,
       {"socket closed"},
       {"● a.local"}},
      {"the agent's error in row 8",
       Screen::Network,
       R"({"network":{"error":"settings file unreadable","interface_error":"no adapters"}})",
       none,
       {"settings file unreadable"},
       {"no adapters", "e  Edit settings"}},
      {"the interface error when no other",
       Screen::Network,
       R"({"network":{"interface_error":"no adapters"}})",
       none,
       {"no adapters"},
       {"e  Edit settings"}},
      {"saved none and all",
       Screen::Network,
       R"({"network":{"saved":{"listen_enabled":false,"mdns_interfaces":["x","*"]}}})",
       none,
       {"None", "Announce on available adapters, including VPNs."},
       {}},
      {"no announcements",
       Screen::Network,
       R"({"network":{"saved":{"mdns_interfaces":[]}}})",
       none,
       {"Local name announcements are disabled."},
       {}},
      {"restart required",
       Screen::Network,
       R"({"network":{"restart_required":true,"saved":{},"running":{"listen_enabled":false,"mdns_interfaces":["eth0"]}}})",
       none,
       {"◌ Saved · restart the agent to apply", "Currently listening on None", "Current discovery: eth0"},
       {"✓ Saved settings are active"}},
  };
  for (const auto& row : rows) {
    // All rows fail on the same two source lines, so the trace is what names the row.
    SCOPED_TRACE(row.what);
    auto app = on(row.screen, row.document);
    row.tweak(app);
    // The rows of the screen are joined with newlines, so an expected text is found just when it
    // stands within one screen row; a text that wraps would be missed. 120x40 is the size the
    // expected texts are written for.
    const std::string text = dashboard(120, 40, app).all();
    for (const auto& s : row.shown)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : row.absent)
      EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

TEST(DashboardPages, LicenceSelectionAndNoMatch) {
  const json::Value inventory = inventory_of(30);
  auto app = on(Screen::Licences, "{}");
  app.filter = "apache";  // components 2, 5, …, 29: ten matches
  // Far past the ten matches. The selection must stop at the last match, component-29, instead of
  // pointing behind the list.
  app.scroll = 400;
  auto past = body(100, 30, app, inventory).all();
  EXPECT_NE(past.find("› component-29"), std::string::npos) << past;
  EXPECT_NE(past.find("Components · 10 matches · filter: apache"), std::string::npos);
  // This count is of the whole inventory and stays at 30 under a filter; the number of matches
  // stands in the title of the list.
  EXPECT_NE(past.find("30 components built into this console · / filter · Enter full text"),
            std::string::npos);
  EXPECT_NE(past.find("Print the complete notice with: tolvane licences"), std::string::npos);
  // scroll is still 400 here, and now there is no last match to stop at, so the empty list has to
  // be handled apart from the clamp.
  app.filter = "no such thing";
  auto nothing = body(100, 30, app, inventory).all();
  EXPECT_NE(nothing.find("No entries reported"), std::string::npos);
  EXPECT_NE(nothing.find("Components · 0 matches · filter: no such thing"), std::string::npos);
  // The detail view can be open while the filter matches nothing. It then shows a text of its own,
  // since there is no component to show.
  app.licence_detail = true;
  EXPECT_NE(body(100, 30, app, inventory).all().find("No matching components"), std::string::npos);
}

// At 89 columns the two lists stack and the box is L + M + 8 + 6 rows high; at 90 they stand side by
// side and it is max(L, M) + 4 + 6 rows high; never higher than the page.
TEST(DashboardPages, EditorBoxHeight) {
  struct Row {
    std::uint16_t width, height;
    std::size_t interfaces;  // L = n addresses, M = ceil(n / 2) names
    std::size_t box;
  };
  // Three interfaces have two names: stacked they give 3 + 2 + 8 + 6 = 19 rows, side by side 3 + 4
  // + 6 = 13. Twelve interfaces at 89 columns would need 32 rows but get the 23 of the page.
  const Row rows[] = {
      {89, 60, 3, 3 + 2 + 8 + 6},
      {90, 60, 3, 3 + 4 + 6},
      {89, 30, 12, 30 - 7},  // the page band: 30 less the header, the tab strip and the key help
      {120, 60, 12, 12 + 4 + 6},
  };
  for (const auto& row : rows) {
    auto app = with_editor(on(Screen::Network, network_document("", row.interfaces)));
    auto lines = dashboard(row.width, row.height, app).vt.lines();
    // top starts at the number of lines, which means not found and also keeps the search for the
    // bottom edge from starting before the title is seen.
    std::size_t top = lines.size(), bottom = 0;
    for (std::size_t y = 0; y < lines.size(); ++y) {
      if (lines[y].find("╭ Ingress & network") != std::string::npos && top == lines.size()) top = y;
      // The bottom edge is a row below the title whose first visible character is the corner, with
      // no second corner after it, which rules out a row of two boxes side by side. The corner
      // takes three bytes in UTF-8, hence the 3 in the comparison and in the offset. The last such
      // row wins.
      const auto at = lines[y].find_first_not_of(' ');
      if (top < y && at != std::string::npos && lines[y].compare(at, 3, "╰") == 0 &&
          lines[y].find("╰", at + 3) == std::string::npos)
        bottom = y;
    }
    // Must stop the test: the line after it subtracts unsigned values, and a title that was not
    // found would give a meaningless height.
    ASSERT_LT(top, lines.size()) << row.width;
    EXPECT_EQ(bottom - top + 1, row.box) << row.width << "x" << row.height;
  }
}

// Every view drawn into areas far too small for its layout: nothing is drawn outside, nothing fails.
TEST(DashboardPages, TinyAreas) {
  const json::Value inventory = inventory_of(3);
  // One state for each page, followed by those that replace a page's usual layout: the licence
  // detail, the network editor and the firewall guide. A new view belongs in this list too.
  std::vector<ConsoleApp> apps = {on(Screen::Routes, kRoutes),     on(Screen::Logs, "{}"),
                                  on(Screen::Activity, kActivity), on(Screen::Maintenance, kActivity),
                                  on(Screen::Licences, "{}"),      on(Screen::Network, network_document(""))};
  auto detail = on(Screen::Licences, "{}");
  detail.licence_detail = true;
  apps.push_back(detail);
  // Twelve interfaces make the editor far taller than any of the sizes below, so its box and lists
  // have to be cut down in both directions.
  apps.push_back(with_editor(on(Screen::Network, network_document("", 12))));
  auto guide = on(Screen::Network, "{}");
  guide.firewall_guide = true;
  apps.push_back(guide);
  for (const auto& app : apps)
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{1, 1}, {3, 2}, {12, 5}, {40, 9}, {89, 12}}) {
      // Nine states at five sizes make 45 frames. The DrawnScreen constructor behind body() also
      // expects creating the terminal and drawing to succeed, so a draw that reports an error
      // fails here as well.
      auto text = body(w, h, app, inventory).all();
      EXPECT_FALSE(text.empty());
    }
}

}  // namespace
}  // namespace tolvane::dashboard::page_tests
