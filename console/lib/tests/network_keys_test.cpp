// The keys of the Network page's two views (the firewall guide and the network editor), the review and
// confirmation of a change, and how the answer to a save comes back into the editor.
#include <gtest/gtest.h>

#include <tolvane/console/lib/app.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::console::network_keys_tests {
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

// The saved settings and the revision are what lets the editor open; the table below shows it
// refusing a document that lacks them.
constexpr std::string_view kDocument = R"({"network":{
  "saved":{"listen_enabled":true,"bind_addresses":[],"mdns_interfaces":["*"]},
  "interfaces":[{"address":"10.0.0.5","name":"eth0"}],"revision":"r1"}})";
// The change an untouched editor sends: the saved settings with the revision added, in member name
// order. It is compared as text, so a different order or spacing would fail.
constexpr std::string_view kAllAll =
    R"({"bind_addresses":[],"listen_enabled":true,"mdns_interfaces":["*"],"revision":"r1"})";

// Puts the document straight into the state without apply_snapshot, so neither the status nor the
// form is touched and the status keeps its initial text.
ConsoleApp network_page(std::string_view document = kDocument) {
  auto app = new_console_app();
  app.screen = Screen::Network;
  auto v = json::parse(document);
  EXPECT_TRUE(v);
  app.document = v ? *v : json::Value();
  return app;
}

std::optional<Kind> kind_of(const std::optional<ConsoleAction>& a) {
  return a ? std::optional<Kind>(a->kind) : std::nullopt;
}

TEST(NetworkPageKeys, OpeningTheViews) {
  // The flags editor and guide say which view is open after the key; both false means that the
  // page itself stays in view.
  struct Row {
    const char* what;
    std::string document;
    KeyEvent key;
    bool editor, guide;
    std::string status;
  };
  const std::string no_network = "{}";
  const Row rows[] = {
      {"e opens the editor", std::string(kDocument), ch(U'e'), true, false, "Connecting to local agent..."},
      {"Ctrl+e opens it too", std::string(kDocument), ch(U'e', tui::kCtrl), true, false,
       "Connecting to local agent..."},
      {"e without network settings says so", no_network, ch(U'e'), false, false,
       "Network editing unavailable; refresh or upgrade the agent."},
      {"e without a revision says so", R"({"network":{"saved":{}}})", ch(U'e'), false, false,
       "Network editing unavailable; refresh or upgrade the agent."},
      {"f opens the guide", no_network, ch(U'f'), false, true, "Connecting to local agent..."},
      {"E matches nothing", std::string(kDocument), ch(U'E'), false, false, "Connecting to local agent..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto app = network_page(row.document);
    // Starts away from 0 so that opening a view is seen to reset the scroll.
    app.scroll = 9;
    EXPECT_FALSE(handle_key(app, row.key));
    EXPECT_EQ(app.network.has_value(), row.editor);
    EXPECT_EQ(app.firewall_guide, row.guide);
    EXPECT_EQ(app.status, row.status);
    if (row.editor || row.guide) {
      EXPECT_EQ(app.scroll, 0);
    }
    // Opening the guide also sets the choice to 4; where it does not open, the choice keeps its
    // initial 0.
    EXPECT_EQ(app.firewall_choice, row.guide ? 4 : 0);
  }
  // Elsewhere e and f are no page keys.
  auto app = network_page();
  app.screen = Screen::Routes;
  EXPECT_FALSE(handle_key(app, ch(U'e')));
  EXPECT_FALSE(handle_key(app, ch(U'f')));
  EXPECT_FALSE(app.network);
  EXPECT_FALSE(app.firewall_guide);
  // The other keys of the Network page are the general ones.
  app = network_page();
  // Quitting is returned as an action and leaves the state alone, so the same app can take the
  // next key. Tab then wraps from Network, the last page, to Overview.
  EXPECT_EQ(kind_of(handle_key(app, ch(U'q'))), Kind::Quit);
  EXPECT_FALSE(handle_key(app, code(KeyCode::Tab)));
  EXPECT_EQ(app.screen, Screen::Overview);
}

// The open guide takes the keys for itself: page keys such as q, Tab and e do nothing until f or
// Esc closes it, which also returns the scroll to 0.
TEST(NetworkPageKeys, FirewallGuideScrollsAndCloses) {
  struct Row {
    const char* what;
    std::uint16_t scroll;
    KeyEvent key;
    std::uint16_t after;
    bool open;
  };
  // The scroll is a 16-bit number, so Down at 65535 and Up at 0 must stay put; a step further
  // would wrap round to the other end.
  const Row rows[] = {
      {"Down", 3, code(KeyCode::Down), 4, true},
      {"Down stops at the top of the range", 65535, code(KeyCode::Down), 65535, true},
      {"Up", 3, code(KeyCode::Up), 2, true},
      {"Up stops at 0", 0, code(KeyCode::Up), 0, true},
      {"digits do nothing", 3, ch(U'4'), 3, true},
      {"Tab does not change the page", 3, code(KeyCode::Tab), 3, true},
      {"q does not quit", 3, ch(U'q'), 3, true},
      {"e does not open the editor", 3, ch(U'e'), 3, true},
      {"f closes", 3, ch(U'f'), 0, false},
      {"Esc closes", 3, code(KeyCode::Esc), 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto app = network_page();
    EXPECT_FALSE(handle_key(app, ch(U'f')));
    app.scroll = row.scroll;
    EXPECT_FALSE(handle_key(app, row.key));
    EXPECT_EQ(app.scroll, row.after);
    EXPECT_EQ(app.firewall_guide, row.open);
    EXPECT_EQ(app.screen, Screen::Network);
    EXPECT_FALSE(app.network);
  }
  // Ctrl+C still quits.
  auto app = network_page();
  EXPECT_FALSE(handle_key(app, ch(U'f')));
  EXPECT_EQ(kind_of(handle_key(app, ch(U'c', tui::kCtrl))), Kind::Quit);
}

// Follows one save through its stages: edit, ask, send, wait. Enter builds the change and parks it
// in app.confirm, y hands it to the caller, and the editor stays open meanwhile because the save
// may still be refused or need repeating.
TEST(NetworkPageKeys, EditReviewConfirmAndRetry) {
  auto app = network_page();
  EXPECT_FALSE(handle_key(app, ch(U'e')));
  ASSERT_TRUE(app.network);
  // Keys go to the editor, not to the page: Tab switches the list, q is no quit.
  EXPECT_FALSE(handle_key(app, code(KeyCode::Tab)));
  EXPECT_EQ(app.network->focus, kMdnsList);
  EXPECT_EQ(app.screen, Screen::Network);
  EXPECT_FALSE(handle_key(app, ch(U'q')));
  EXPECT_FALSE(handle_key(app, code(KeyCode::Tab)));

  // Enter asks for confirmation; n (or Esc) goes back to the editor, unchanged.
  EXPECT_FALSE(handle_key(app, code(KeyCode::Enter)));
  ASSERT_TRUE(app.confirm);
  EXPECT_EQ(app.confirm->kind, Kind::NetworkConfig);
  EXPECT_EQ(app.confirm->text, kAllAll);
  EXPECT_FALSE(handle_key(app, ch(U'n')));
  EXPECT_FALSE(app.confirm);
  ASSERT_TRUE(app.network);
  EXPECT_FALSE(handle_key(app, code(KeyCode::Enter)));
  // With a question pending Esc answers the question and leaves the editor open; the same key
  // without one, at the end of this test, discards the editor.
  EXPECT_FALSE(handle_key(app, code(KeyCode::Esc)));
  EXPECT_FALSE(app.confirm);
  ASSERT_TRUE(app.network);

  // y sends it and the editor waits: only r acts, and it asks for a refresh (the loop's retry).
  EXPECT_FALSE(handle_key(app, code(KeyCode::Enter)));
  auto sent = handle_key(app, ch(U'y'));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, Kind::NetworkConfig);
  EXPECT_EQ(sent->text, kAllAll);
  EXPECT_TRUE(app.network->saving);
  // Enter is ignored while a save is waiting, so a second change cannot be confirmed before the
  // first has an answer.
  EXPECT_FALSE(handle_key(app, code(KeyCode::Enter)));
  EXPECT_FALSE(app.confirm);
  EXPECT_EQ(kind_of(handle_key(app, ch(U'r'))), Kind::Refresh);

  // A paste never reaches a filter while the editor is open.
  app.filter_editing = true;
  handle_paste(app, "pasted");
  EXPECT_EQ(app.filter, "");
  app.filter_editing = false;

  // Esc discards the editor without sending anything.
  EXPECT_FALSE(handle_key(app, code(KeyCode::Esc)));
  EXPECT_FALSE(app.network);
  EXPECT_EQ(app.screen, Screen::Network);
}

// The answer decides between three ends: a refusal with a text reopens the editor for changes, any
// other successful reply closes it, and a failed call keeps it waiting, because the agent may or
// may not have stored the change.
TEST(NetworkSaveOutcome, RefusalClosingAndUncertainty) {
  struct Row {
    // network_change tells whether the answered request was a network save, and ok whether an
    // answer came at all. A row without a message expects none in the editor.
    const char* what;
    bool network_change, ok;
    std::string text;
    bool open, saving;
    std::optional<std::string> message;
  };
  const Row rows[] = {
      {"a refusal shows in the editor", true, true, R"({"rejected":"revision is stale"})", true, false,
       "revision is stale"},
      {"any other reply closes it", true, true, R"({"saved":true})", false, false, std::nullopt},
      {"a rejected that is no text closes it", true, true, R"({"rejected":true})", false, false,
       std::nullopt},
      {"a reply that is no JSON closes it", true, true, "saved", false, false, std::nullopt},
      {"no answer leaves the save uncertain", true, false, "deadline exceeded", true, true,
       "Save outcome uncertain: deadline exceeded. Press r to retry the same save."},
      {"the answer to another request leaves the editor", false, true, R"({"rejected":"x"})", true, true,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto app = network_page();
    EXPECT_FALSE(handle_key(app, ch(U'e')));
    ASSERT_TRUE(app.network);
    // Set directly to skip the confirmation steps; this is the state in which y leaves the editor.
    app.network->saving = true;
    apply_network_save_result(app, row.network_change, row.ok, row.text);
    ASSERT_EQ(app.network.has_value(), row.open);
    // A closed editor has no fields to look at, and the ASSERT above has already established
    // whether it is open.
    if (!row.open) continue;
    EXPECT_EQ(app.network->saving, row.saving);
    EXPECT_EQ(app.network->message, row.message);
  }
  // Without an open editor nothing changes.
  auto app = network_page();
  apply_network_save_result(app, true, true, R"({"rejected":"x"})");
  EXPECT_FALSE(app.network);
  // After a refusal the operator edits again.
  app = network_page();
  EXPECT_FALSE(handle_key(app, ch(U'e')));
  app.network->saving = true;
  apply_network_save_result(app, true, true, R"({"rejected":"no"})");
  EXPECT_FALSE(handle_key(app, code(KeyCode::Down)));
  // The cursor moving from 0 to 1 shows that the refusal ended the waiting, in which such keys are
  // ignored.
  EXPECT_EQ(app.network->listen_cursor, 1u);
}

}  // namespace
}  // namespace tolvane::console::network_keys_tests
