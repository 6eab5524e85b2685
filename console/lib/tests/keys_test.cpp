// Key presses and pastes in every mode of the console state, the enrol form's keys and checks, and how
// a fetched document and the outcome of an enrolment change the state.
#include <gtest/gtest.h>

#include <tolvane/console/lib/app.hpp>
#include <tolvane/console/lib/enrol.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::console::keys_tests {
namespace {

using tui::KeyCode;
using tui::KeyEvent;
using Kind = ConsoleAction::Kind;

KeyEvent ch(char32_t c, std::uint8_t mods = tui::kNoModifier) {
  return KeyEvent{KeyCode::Char, c, mods};
}
KeyEvent code(KeyCode k) {
  return KeyEvent{k, 0, tui::kNoModifier};
}
const KeyEvent kCtrlC = ch(U'c', tui::kCtrl);

// Returns a value, so it cannot use ASSERT_TRUE, which needs a void function. Bad JSON is recorded
// as a failure and the test goes on with a null value instead of dereferencing an empty result.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Keeps "no action" apart from every kind, so a table row can expect either with one comparison.
// The action's text and other fields are dropped; tests that care about them use action_equals or
// read the fields.
std::optional<Kind> kind_of(const std::optional<ConsoleAction>& a) {
  return a ? std::optional<Kind>(a->kind) : std::nullopt;
}

// Sets the page directly instead of pressing keys to get there, so nothing that a page change
// resets has run before the test begins.
ConsoleApp on(Screen s) {
  auto app = new_console_app();
  app.screen = s;
  return app;
}

// Passed to handle_key as the licence counter. It ignores its argument and reports 3, so the valid
// selections on the licence page are 0 to 2 whatever the filter holds.
std::size_t three_licences(std::string_view) {
  return 3;
}

// Each row presses one key on a fresh state and checks the returned action and the page
// afterwards. Keys that quit or refresh leave the page as it was, and keys that move to another
// page return no action.
TEST(ConsoleKeys, GeneralKeysPerPage) {
  struct Row {
    const char* what;
    Screen screen;
    KeyEvent key;
    std::optional<Kind> action;
    Screen after;
  };
  // Letters match by exact case, while Ctrl or Alt does not stop q from quitting. Digits depend on
  // the page: 4 picks a source on Logs, but on Metrics it is ignored, as is 0 on Logs.
  const Row rows[] = {
      {"Tab on Network wraps to Overview", Screen::Network, code(KeyCode::Tab), std::nullopt,
       Screen::Overview},
      {"Left on Overview wraps to Network", Screen::Overview, code(KeyCode::Left), std::nullopt,
       Screen::Network},
      {"BackTab goes back", Screen::Logs, code(KeyCode::BackTab), std::nullopt, Screen::Containers},
      {"Right goes on", Screen::Logs, code(KeyCode::Right), std::nullopt, Screen::Metrics},
      {"q quits", Screen::Routes, ch(U'q'), Kind::Quit, Screen::Routes},
      {"Ctrl+q quits too", Screen::Routes, ch(U'q', tui::kCtrl), Kind::Quit, Screen::Routes},
      {"Alt+q quits too", Screen::Routes, ch(U'q', tui::kAlt), Kind::Quit, Screen::Routes},
      {"Q matches nothing", Screen::Routes, ch(U'Q'), std::nullopt, Screen::Routes},
      {"Esc quits", Screen::Activity, code(KeyCode::Esc), Kind::Quit, Screen::Activity},
      {"r refreshes", Screen::Overview, ch(U'r'), Kind::Refresh, Screen::Overview},
      {"R matches nothing", Screen::Overview, ch(U'R'), std::nullopt, Screen::Overview},
      {"4 on Logs refreshes", Screen::Logs, ch(U'4'), Kind::Refresh, Screen::Logs},
      {"4 on Metrics does nothing", Screen::Metrics, ch(U'4'), std::nullopt, Screen::Metrics},
      {"0 on Logs does nothing", Screen::Logs, ch(U'0'), std::nullopt, Screen::Logs},
      {"m on Containers goes to Maintenance", Screen::Containers, ch(U'm'), std::nullopt,
       Screen::Maintenance},
      {"m elsewhere does nothing", Screen::Overview, ch(U'm'), std::nullopt, Screen::Overview},
      {"F1 does nothing", Screen::Overview, KeyEvent{KeyCode::F, 1, 0}, std::nullopt, Screen::Overview},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto app = on(row.screen);
    // A start other than 0 makes the reset visible: had the scroll begun at 0, a page change that
    // forgot to reset it would still pass.
    app.scroll = 4;
    EXPECT_EQ(kind_of(handle_key(app, row.key)), row.action);
    EXPECT_EQ(app.screen, row.after);
    // The scroll is checked just for rows that change the page; for the others this table makes no
    // promise about it.
    if (row.after != row.screen) {
      EXPECT_EQ(app.scroll, 0);
    }
  }
}

TEST(ConsoleKeys, LogSourcesMetricsViewsAndFilter) {
  const std::pair<char32_t, const char*> sources[] = {
      {U'1', "app"}, {U'2', "postgres"}, {U'3', "redis"}, {U'4', "proxy"}, {U'5', "agent"}};
  for (auto [key, source] : sources) {
    auto app = on(Screen::Logs);
    // Choosing another log source fetches again but keeps the scroll at 7, unlike a change of
    // metrics view below, which returns it to 0.
    app.scroll = 7;
    EXPECT_EQ(kind_of(handle_key(app, ch(key))), Kind::Refresh);
    EXPECT_EQ(app.container, source);
    EXPECT_EQ(app.scroll, 7);
  }
  auto metrics = on(Screen::Metrics);
  metrics.scroll = 3;
  (void)handle_key(metrics, ch(U'3'));
  // The keys count from 1 and the stored view from 0, so pressing 3 selects view 2.
  EXPECT_EQ(metrics.metrics_view, 2);
  EXPECT_EQ(metrics.scroll, 0);

  // The slash starts filter editing on Logs but is ignored on Overview, so typed keys there keep
  // their page meaning.
  auto overview = on(Screen::Overview);
  (void)handle_key(overview, ch(U'/'));
  EXPECT_FALSE(overview.filter_editing);

  auto logs = on(Screen::Logs);
  (void)handle_key(logs, ch(U'/'));
  ASSERT_TRUE(logs.filter_editing);
  // Traced: a and q are added, Tab is ignored, the control characters U+007F and U+0085 are
  // dropped, é is added and Backspace removes it, then b is added, which leaves "aqb". The é takes
  // two bytes in UTF-8, so a Backspace that removed one byte would leave a broken character
  // behind. The q is text here and must not quit.
  for (auto k : {ch(U'a'), ch(U'q'), code(KeyCode::Tab), ch(U'\x7f'), ch(U'\x85'), ch(U'é'),
                 code(KeyCode::Backspace), ch(U'b')})
    EXPECT_EQ(handle_key(logs, k), std::nullopt);
  EXPECT_EQ(logs.filter, "aqb");
  EXPECT_EQ(logs.screen, Screen::Logs) << "Tab is ignored while the filter is edited";
  (void)handle_key(logs, code(KeyCode::Enter));
  // Enter ends the editing and keeps the text; Esc, pressed below after reopening the filter, ends
  // it and clears the text.
  EXPECT_FALSE(logs.filter_editing);
  EXPECT_EQ(logs.filter, "aqb");
  (void)handle_key(logs, ch(U'/'));
  (void)handle_key(logs, code(KeyCode::Esc));
  EXPECT_FALSE(logs.filter_editing);
  EXPECT_EQ(logs.filter, "");
}

TEST(ConsoleKeys, ScrollBounds) {
  auto page = on(Screen::Routes);
  (void)handle_key(page, code(KeyCode::Up));
  EXPECT_EQ(page.scroll, 0);
  // The first Down reaches 65535 and the second must stay there: a 16-bit count that went one
  // further would wrap to 0 and jump to the top.
  page.scroll = 65534;
  (void)handle_key(page, code(KeyCode::Down));
  (void)handle_key(page, code(KeyCode::Down));
  EXPECT_EQ(page.scroll, 65535);

  // On this page the scroll is held to the list: five Downs over three containers stop at index 2,
  // the last one. With no container list in the document it stays at 0.
  auto containers = on(Screen::Containers);
  containers.document = parsed(R"({"containers":[{"name":"a"},{"name":"b"},{"name":"c"}]})");
  for (int i = 0; i < 5; ++i)
    (void)handle_key(containers, code(KeyCode::Down));
  EXPECT_EQ(containers.scroll, 2);
  auto none = on(Screen::Containers);
  (void)handle_key(none, code(KeyCode::Down));
  EXPECT_EQ(none.scroll, 0);
}

TEST(ConsoleKeys, LogsOfTheSelectedContainer) {
  auto app = on(Screen::Containers);
  app.document = parsed(R"({"containers":[{"name":"app"},{"name":"postgres"}]})");
  app.scroll = 9;  // past the end: the last entry
  // Index 9 lies beyond the two entries, so the last one, "postgres", is taken. The key also
  // switches to Logs and asks for a refresh, since the logs of the new source have yet to be
  // fetched.
  EXPECT_EQ(kind_of(handle_key(app, ch(U'l'))), Kind::Refresh);
  EXPECT_EQ(app.container, "postgres");
  EXPECT_EQ(app.screen, Screen::Logs);

  // A name that is not text, an empty list and a missing list all leave no container to open. The
  // key must then change nothing: the page stays and the source keeps its initial "app".
  for (const char* doc : {R"({"containers":[{"name":7}]})", R"({"containers":[]})", R"({})"}) {
    auto other = on(Screen::Containers);
    other.document = parsed(doc);
    EXPECT_EQ(handle_key(other, ch(U'l')), std::nullopt) << doc;
    EXPECT_EQ(other.screen, Screen::Containers);
    EXPECT_EQ(other.container, "app");
  }
}

// A maintenance key returns no action at first. It parks the action in app.confirm, and the action
// is handed to the caller when y is pressed, which also clears the confirmation. Anything that
// acted on the first key would skip the question.
TEST(ConsoleKeys, MaintenanceConfirmations) {
  const std::pair<char32_t, ConsoleAction> keys[] = {
      {U'a', ConsoleAction::of(Kind::ReplaceApp)},
      {U'b', ConsoleAction::of(Kind::Backup)},
      {U'p', ConsoleAction::of(Kind::Restart, "postgres")},
      {U'v', ConsoleAction::of(Kind::Restart, "redis")},
  };
  for (const auto& [key, expected] : keys) {
    auto app = on(Screen::Maintenance);
    EXPECT_EQ(handle_key(app, ch(key)), std::nullopt);
    ASSERT_TRUE(app.confirm);
    // Compares the text as well as the kind for a restart, so p and v cannot be mixed up: both are
    // restarts and differ just in the service named.
    EXPECT_TRUE(action_equals(*app.confirm, expected));
    // Other keys leave the confirmation, and do not change the page.
    EXPECT_EQ(handle_key(app, code(KeyCode::Tab)), std::nullopt);
    EXPECT_EQ(handle_key(app, ch(U'q')), std::nullopt);
    EXPECT_EQ(app.screen, Screen::Maintenance);
    ASSERT_TRUE(app.confirm);
    auto confirmed = handle_key(app, ch(U'y'));
    ASSERT_TRUE(confirmed);
    EXPECT_TRUE(action_equals(*confirmed, expected));
    EXPECT_FALSE(app.confirm);
  }
  auto app = on(Screen::Maintenance);
  (void)handle_key(app, ch(U'a'));
  (void)handle_key(app, ch(U'b'));  // a pending confirmation takes only y, n and Esc
  // The second key must not replace the pending action, or y would confirm something other than
  // what the operator was asked about.
  EXPECT_EQ(app.confirm->kind, Kind::ReplaceApp);
  EXPECT_EQ(handle_key(app, ch(U'n')), std::nullopt);
  EXPECT_FALSE(app.confirm);
  (void)handle_key(app, ch(U'a'));
  EXPECT_EQ(handle_key(app, code(KeyCode::Esc)), std::nullopt);
  EXPECT_FALSE(app.confirm);
  // The same letter on another page raises no confirmation; the maintenance keys belong to their
  // own page.
  auto elsewhere = on(Screen::Overview);
  (void)handle_key(elsewhere, ch(U'a'));
  EXPECT_FALSE(elsewhere.confirm);
}

// Ctrl+C is handled ahead of the modes that take over the keyboard. The three states cover a
// pending confirmation, a form that is submitting and so ignores typed keys, and an open filter
// that would take c as text.
TEST(ConsoleKeys, CtrlCQuitsInEveryMode) {
  auto confirm = on(Screen::Maintenance);
  confirm.confirm = ConsoleAction::of(Kind::Backup);
  auto form = on(Screen::Overview);
  form.enrol = new_enrol_form();
  form.enrol->submitting = true;
  auto filter = on(Screen::Logs);
  filter.filter_editing = true;
  for (auto* app : {&confirm, &form, &filter}) {
    EXPECT_EQ(kind_of(handle_key(*app, kCtrlC)), Kind::Quit);
  }
  EXPECT_TRUE(confirm.confirm) << "quitting leaves the confirmation as it was";
  // The letter is matched by case even with Ctrl held, so Ctrl with a capital C is not the quit
  // key.
  auto plain = on(Screen::Overview);
  EXPECT_EQ(handle_key(plain, ch(U'C', tui::kCtrl)), std::nullopt);
}

TEST(ConsoleKeys, PauseAndLicencePage) {
  auto app = on(Screen::Overview);
  (void)handle_key(app, ch(U' '));
  EXPECT_TRUE(app.paused);
  (void)handle_key(app, ch(U' '));
  EXPECT_FALSE(app.paused);

  // The selection is bounded by the counter passed in: with three licences five Downs stop at 2,
  // and PageDown does not go past it either.
  auto lic = on(Screen::Licences);
  for (int i = 0; i < 5; ++i)
    (void)handle_key(lic, code(KeyCode::Down), three_licences);
  EXPECT_EQ(lic.scroll, 2);
  (void)handle_key(lic, code(KeyCode::PageDown), three_licences);
  EXPECT_EQ(lic.scroll, 2);
  (void)handle_key(lic, code(KeyCode::Enter), three_licences);
  ASSERT_TRUE(lic.licence_detail);
  (void)handle_key(lic, code(KeyCode::PageDown), three_licences);
  (void)handle_key(lic, code(KeyCode::Down), three_licences);
  // The detail view has a scroll of its own. One PageDown and one Down bring it to 16, well beyond
  // the three licences, so the bound of the list does not apply to it.
  EXPECT_EQ(lic.detail_scroll, 16);
  (void)handle_key(lic, code(KeyCode::Home), three_licences);
  EXPECT_EQ(lic.detail_scroll, 0);
  (void)handle_key(lic, ch(U'/'), three_licences);
  EXPECT_FALSE(lic.filter_editing) << "no filter editing in the detail view";
  // Esc works outwards one level at a time: the first press closes the detail and returns no
  // action, the second one, on the list, quits.
  EXPECT_EQ(handle_key(lic, code(KeyCode::Esc), three_licences), std::nullopt);
  EXPECT_FALSE(lic.licence_detail);
  EXPECT_EQ(kind_of(handle_key(lic, code(KeyCode::Esc), three_licences)), Kind::Quit);
  (void)handle_key(lic, code(KeyCode::Enter), three_licences);
  (void)handle_key(lic, code(KeyCode::Tab), three_licences);
  EXPECT_EQ(lic.screen, Screen::Network);
  EXPECT_FALSE(lic.licence_detail) << "a page change closes the detail";

  // No counter is passed here and the page acts as an empty list: Enter has no licence to open and
  // Down has nowhere to go, so the selection stays at 0.
  auto empty = on(Screen::Licences);
  (void)handle_key(empty, code(KeyCode::Enter));
  (void)handle_key(empty, code(KeyCode::Down));
  EXPECT_FALSE(empty.licence_detail);
  EXPECT_EQ(empty.scroll, 0);
  empty.scroll = 5;
  empty.filter_editing = true;
  (void)handle_key(empty, ch(U'x'));
  EXPECT_EQ(empty.scroll, 0) << "editing the licence filter starts the list again";
}

TEST(ConsolePaste, FilterTakesTheFirstLineWithoutControls) {
  // A line feed ends the paste, a carriage return is merely dropped: "one\r\ntwo" gives "one" but
  // "a\rb\n" gives "ab". Tab, U+007F and U+0085 are dropped as well; the last is the byte pair c2
  // 85 and must go as one character, since dropping one byte would leave invalid UTF-8.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"one\ntwo", "one"}, {"one\r\ntwo", "one"}, {"a\rb\n", "ab"}, {"x\ty\x7f\xc2\x85z", "xyz"}, {"", ""},
  };
  for (auto [text, filter] : rows) {
    auto app = on(Screen::Logs);
    app.filter_editing = true;
    handle_paste(app, text);
    EXPECT_EQ(app.filter, filter) << text;
  }
  // A paste needs the filter open and no question pending. In the second case the filter is open
  // too, which shows that the confirmation alone blocks it.
  auto not_editing = on(Screen::Logs);
  handle_paste(not_editing, "x");
  EXPECT_EQ(not_editing.filter, "");
  auto confirm = on(Screen::Logs);
  confirm.filter_editing = true;
  confirm.confirm = ConsoleAction::of(Kind::Backup);
  handle_paste(confirm, "x");
  EXPECT_EQ(confirm.filter, "");
}

// Follows one state through several snapshots: the setup state "unconfigured" creates the form and
// fills it from the defaults, later snapshots leave its typed text alone, and another state
// removes it. The document is stored separately, and pausing affects just that part.
TEST(ConsoleSnapshot, FormFollowsTheSetupStateAndPauseKeepsTheDocument) {
  auto app = new_console_app();
  apply_snapshot(app, parsed(R"({"setup":{"state":"unconfigured","defaults":{"endpoint":"https://zor.example",
      "bootstrap_endpoint":" https://boot.example ","dns_ip":"10.0.0.9"}},"x":{"token":"t"}})"));
  ASSERT_TRUE(app.enrol);
  EXPECT_EQ(app.enrol->zor_endpoint, "https://zor.example");
  EXPECT_EQ(app.enrol->bootstrap_endpoint, " https://boot.example ") << "copied untrimmed";
  EXPECT_EQ(app.enrol->dns_ip, "10.0.0.9");
  EXPECT_EQ(app.enrol->join_token, "");
  EXPECT_FALSE(app.enrol->focus_dns);
  // Redaction happens while the snapshot is stored, so code that reads app.document sees the
  // replaced value.
  EXPECT_EQ(json::write_compact(app.document["x"]), R"({"token":"[redacted]"})");
  EXPECT_EQ(app.status, "Connected");

  // Typed input survives a refresh; a paused app still follows the setup state.
  app.enrol->join_token = "abc";
  app.paused = true;
  apply_snapshot(app, parsed(R"({"setup":{"state":"unconfigured"},"y":1})"));
  EXPECT_EQ(app.enrol->join_token, "abc");
  // The paused state kept the earlier document, so the new member y is absent although the same
  // snapshot was used for the setup state.
  EXPECT_EQ(app.document.find("y"), nullptr);
  apply_snapshot(app, parsed(R"({"setup":{"state":"enrolled"}})"));
  EXPECT_FALSE(app.enrol);

  // A blank endpoint, one that is a number and the word "unconfigured" as DNS IP all count as no
  // default. The endpoints then fall back to the built-in ones and the DNS IP to an empty field
  // for the operator to fill.
  for (const char* doc :
       {R"({"setup":{"state":"unconfigured","defaults":{"endpoint":"  ","dns_ip":"unconfigured",
      "bootstrap_endpoint":7}}})"}) {
    auto fresh = new_console_app();
    apply_snapshot(fresh, parsed(doc));
    ASSERT_TRUE(fresh.enrol);
    EXPECT_EQ(fresh.enrol->zor_endpoint, builtin_zor_endpoint());
    EXPECT_EQ(fresh.enrol->bootstrap_endpoint, builtin_bootstrap_endpoint());
    EXPECT_EQ(fresh.enrol->dns_ip, "");
  }
  // The state must be exactly "unconfigured". Another case, a missing state, a number or a
  // document that is no object all mean that no enrolment is wanted.
  for (const char* doc :
       {R"({"setup":{"state":"Unconfigured"}})", R"({"setup":{}})", R"({"setup":{"state":1}})", "3"}) {
    auto other = new_console_app();
    // A form is put in place first, so the check sees it being removed and not merely never
    // created.
    other.enrol = new_enrol_form();
    apply_snapshot(other, parsed(doc));
    EXPECT_FALSE(other.enrol) << doc;
  }
}

TEST(ConsoleSnapshot, FetchErrorText) {
  auto app = new_console_app();
  EXPECT_EQ(app.status, "Connecting to local agent...");
  show_fetch_error(app, "boom");
  EXPECT_EQ(app.status, "Agent unavailable: boom. Check the Tolvane service and local control permissions.");
}

TEST(EnrolEndpoint, CheckTable) {
  const std::string def = "https://default.example";
  struct Row {
    std::string_view text;
    std::optional<std::string> result;
  };
  const Row rows[] = {
      {"zor.example", "https://zor.example"},
      {"  https://zor.example///  ", "https://zor.example"},
      {"https://zor.example/path/", "https://zor.example/path"},
      {"", def},
      {"   ", def},
      {"///", def},
      {"https://", def},
      {"https:///", def},
      {"http://", std::nullopt},
      {"http://zor.example", std::nullopt},
      {"HTTPS://zor.example", std::nullopt},
      {"zor.example/x://y", std::nullopt},
      {"ftp://zor", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(check_zor_endpoint_text(row.text, def), row.result) << row.text;
  // Trailing slashes do not make an endpoint different from the default, but a path does.
  EXPECT_TRUE(endpoint_is_default(std::string(builtin_zor_endpoint()) + "//", builtin_zor_endpoint()));
  EXPECT_FALSE(endpoint_is_default(std::string(builtin_zor_endpoint()) + "/x", builtin_zor_endpoint()));
}

// GoogleTest builds a new fixture for each test, so every one starts from an untouched form. Keys
// go straight to the form and skip handle_key, so what the application does before passing a key
// on plays no part here.
struct Form : ::testing::Test {
  EnrolForm form = new_enrol_form();
  std::optional<ConsoleAction> press(KeyEvent k) { return enrol_form_key(form, k); }
};

TEST_F(Form, TypingNeverReachesThePageKeysAndTokenDropsWhiteSpace) {
  // The plain, no-break and ideographic spaces and the control character are dropped, leaving
  // "qxé". Letters such as q, which quit on a page, must be text here.
  for (auto k : {ch(U'q'), ch(U' '), ch(U'\u00a0'), ch(U'x'), ch(U'\u3000'), ch(U'\x7f'), ch(U'é')})
    EXPECT_EQ(press(k), std::nullopt);
  EXPECT_EQ(form.join_token, "qxé");
  EXPECT_EQ(press(code(KeyCode::Backspace)), std::nullopt);
  EXPECT_EQ(form.join_token, "qx") << "one character, not one byte";
  // A token copied from a wrapped line still works: the space, line breaks, tab and U+2028 are
  // removed, and the remaining "abcde" is added after the "qx" already typed.
  enrol_form_paste(form, "ab c\r\n\td\u2028e\n");
  EXPECT_EQ(form.join_token, "qxabcde");
  (void)press(code(KeyCode::Tab));
  ASSERT_TRUE(form.focus_dns);
  enrol_form_paste(form, " 10.0.0.2 \n");
  EXPECT_EQ(form.dns_ip, " 10.0.0.2 ") << "spaces are kept in the DNS IP, line breaks dropped";
  (void)press(ch(U'u', tui::kCtrl));
  EXPECT_EQ(form.dns_ip, "");
  (void)press(ch(U'x', tui::kCtrl));
  EXPECT_EQ(form.dns_ip, "") << "Ctrl with another character does nothing";
}

// Enter acts by focus: on the token it moves to the DNS IP and asks for a review, on the DNS IP it
// runs the checks and submits. A refused check returns no action and leaves its reason in the
// message, so the operator can correct the field and try again.
TEST_F(Form, EnterMovesToTheDnsIpThenSubmits) {
  enrol_form_paste(form, "tok");
  EXPECT_EQ(press(code(KeyCode::Enter)), std::nullopt);
  EXPECT_TRUE(form.focus_dns);
  EXPECT_EQ(form.message, "Review the DNS IP, then Enter to confirm and enrol.");
  EXPECT_FALSE(form.message_is_error);
  EXPECT_EQ(press(code(KeyCode::Enter)), std::nullopt);
  EXPECT_EQ(form.message, "Enter a valid DNS IP address.");
  EXPECT_TRUE(form.message_is_error);
  enrol_form_paste(form, "127.0.0.1");
  (void)press(code(KeyCode::Enter));
  EXPECT_EQ(form.message, "Use an address clients can reach, not loopback, link-local or multicast.");
  (void)press(ch(U'u', tui::kCtrl));
  // The field was cleared just before because a paste adds to what is there; otherwise the
  // loopback address would still stand in front.
  enrol_form_paste(form, " 10.0.0.2 ");
  auto action = press(code(KeyCode::Enter));
  ASSERT_TRUE(action);
  EXPECT_EQ(action->kind, Kind::Enrol);
  EXPECT_EQ(action->join_token, "tok");
  // The spaces are trimmed in the action, while the field keeps the text as pasted.
  EXPECT_EQ(action->dns_ip, "10.0.0.2");
  EXPECT_EQ(action->zor_endpoint, builtin_zor_endpoint());
  EXPECT_EQ(action->bootstrap_endpoint, builtin_bootstrap_endpoint());
  // The token leaves the form with the action, so after submitting it exists there and no longer
  // in the field. The DNS IP stays.
  EXPECT_EQ(form.join_token, "");
  EXPECT_EQ(form.dns_ip, " 10.0.0.2 ");
  EXPECT_TRUE(form.submitting);
  EXPECT_EQ(form.message, "Enrolling with ZOR and starting services…");
  EXPECT_EQ(press(ch(U'x')), std::nullopt);
  enrol_form_paste(form, "more");
  EXPECT_EQ(form.dns_ip, " 10.0.0.2 ") << "keys and pastes are ignored while submitting";
}

// The checks run in the order token, ZOR endpoint, bootstrap endpoint, DNS IP, and the first
// failure decides the message. The DNS IP is wrong through all three refusals yet is not the one
// reported.
TEST_F(Form, ChecksInOrder) {
  form.focus_dns = true;
  (void)press(code(KeyCode::Enter));
  EXPECT_EQ(form.message, "Paste the join token from ZOR first.");
  form.join_token = "t";
  form.zor_endpoint = "http://zor";
  form.dns_ip = "bad";
  (void)press(code(KeyCode::Enter));
  EXPECT_EQ(form.message, "ZOR endpoints must use HTTPS.");
  form.zor_endpoint = "";
  form.bootstrap_endpoint = "HTTPS://boot";
  (void)press(code(KeyCode::Enter));
  EXPECT_EQ(form.message, "ZOR endpoints must use HTTPS.");
  form.bootstrap_endpoint = "boot.example/";
  form.dns_ip = "10.1.2.3";
  auto action = press(code(KeyCode::Enter));
  ASSERT_TRUE(action);
  EXPECT_EQ(action->zor_endpoint, builtin_zor_endpoint()) << "an emptied endpoint falls back";
  EXPECT_EQ(action->bootstrap_endpoint, "https://boot.example");
}

TEST_F(Form, EndpointsModeAndQuitQuestion) {
  (void)press(ch(U'e', tui::kCtrl));
  // Index 0 edits the ZOR endpoint and index 1 the bootstrap endpoint; editing keys act on the one
  // selected.
  EXPECT_EQ(form.mode, (EnrolMode{EnrolMode::Kind::Endpoints, 0}));
  (void)press(ch(U'u', tui::kCtrl));
  EXPECT_EQ(form.zor_endpoint, "");
  enrol_form_paste(form, "zor.test");
  (void)press(code(KeyCode::Down));
  EXPECT_EQ(form.mode.index, 1);
  (void)press(code(KeyCode::Up));
  (void)press(code(KeyCode::Tab));
  EXPECT_EQ(form.mode.index, 1);
  (void)press(code(KeyCode::Backspace));
  // Backspace spoils the built-in value by one character so that the following Ctrl+R has
  // something to restore. Ctrl+R resets the selected endpoint alone: the edited ZOR endpoint still
  // reads "zor.test" afterwards.
  EXPECT_EQ(form.bootstrap_endpoint,
            builtin_bootstrap_endpoint().substr(0, builtin_bootstrap_endpoint().size() - 1));
  (void)press(ch(U'r', tui::kCtrl));
  EXPECT_EQ(form.bootstrap_endpoint, builtin_bootstrap_endpoint());
  (void)press(code(KeyCode::Esc));
  EXPECT_EQ(form.mode.kind, EnrolMode::Kind::Fields);
  // Esc leaves the endpoints mode but keeps the edits; it is no way to undo them.
  EXPECT_EQ(form.zor_endpoint, "zor.test");
  (void)press(ch(U'r', tui::kCtrl));
  EXPECT_EQ(form.zor_endpoint, "zor.test") << "Ctrl+R does nothing in Fields mode";
  (void)press(ch(U'e', tui::kCtrl));
  (void)press(code(KeyCode::Enter));
  EXPECT_EQ(form.mode.kind, EnrolMode::Kind::Fields);

  // Esc: DNS IP focused goes back to the token; a typed token asks first; y quits.
  form.focus_dns = true;
  EXPECT_EQ(press(code(KeyCode::Esc)), std::nullopt);
  EXPECT_FALSE(form.focus_dns);
  form.join_token = "t";
  EXPECT_EQ(press(code(KeyCode::Esc)), std::nullopt);
  EXPECT_TRUE(form.confirm_quit);
  EXPECT_EQ(press(ch(U'n')), std::nullopt);
  EXPECT_FALSE(form.confirm_quit);
  EXPECT_EQ(form.join_token, "t") << "another key only dismisses the question";
  (void)press(code(KeyCode::Esc));
  enrol_form_paste(form, "x");
  EXPECT_EQ(form.join_token, "t") << "pastes are ignored during the question";
  EXPECT_EQ(kind_of(press(ch(U'y'))), Kind::Quit);
  // With no token typed there is nothing to lose, so Esc quits at once without the question.
  form.join_token.clear();
  form.confirm_quit = false;
  EXPECT_EQ(kind_of(press(code(KeyCode::Esc))), Kind::Quit);
}

TEST(EnrolOutcome, ShownInTheFormOrTheStatusLine) {
  auto app = new_console_app();
  // Without an open form the outcome goes to the status line. A failure includes its text, but the
  // reply to a success is not shown.
  apply_submission_result(app, false, "no route");
  EXPECT_EQ(app.status, "Enrollment failed: no route");
  apply_submission_result(app, true, "{\"ok\":1}");
  EXPECT_EQ(app.status, "Appliance enrolled.");

  app.enrol = new_enrol_form();
  app.enrol->submitting = true;
  apply_submission_result(app, true, "{}");
  // Success does not end the submitting state: the form goes on ignoring input until a snapshot
  // reports another setup state and removes it. A failure, below, clears the flag so that the
  // operator can type again.
  EXPECT_TRUE(app.enrol->submitting);
  EXPECT_EQ(app.enrol->message, "Enrolled. Starting services…");
  EXPECT_FALSE(app.enrol->message_is_error);
  apply_submission_result(app, false, "refused");
  EXPECT_FALSE(app.enrol->submitting);
  EXPECT_EQ(app.enrol->message, "Enrollment failed: refused");
  EXPECT_TRUE(app.enrol->message_is_error);
  EXPECT_EQ(app.enrol->join_token, "") << "the token was handed over and must be pasted again";
}

// Covers an action that the form has released but the caller could not send. By then the token is
// held by the action alone, so it must be handed back or the operator would have to paste it
// again.
TEST(EnrolOutcome, AnUnsentEnrolReturnsToTheForm) {
  auto app = new_console_app();
  app.enrol = new_enrol_form();
  enrol_form_paste(*app.enrol, "secret");
  app.enrol->dns_ip = "10.0.0.2";
  // The first Enter moves from the token to the DNS IP, the second submits.
  auto action = handle_key(app, code(KeyCode::Enter));
  ASSERT_FALSE(action);
  action = handle_key(app, code(KeyCode::Enter));
  ASSERT_TRUE(action);
  ASSERT_TRUE(app.enrol->submitting);
  hand_back_enrol(app, std::move(*action), "An operation request is already in progress.");
  EXPECT_FALSE(app.enrol->submitting);
  EXPECT_EQ(app.enrol->join_token, "secret");
  EXPECT_EQ(app.enrol->message, "An operation request is already in progress.");
  EXPECT_TRUE(app.enrol->message_is_error);
  (void)handle_key(app, ch(U'x'));
  EXPECT_EQ(app.enrol->dns_ip, "10.0.0.2x") << "editing resumes";
}

}  // namespace
}  // namespace tolvane::console::keys_tests
