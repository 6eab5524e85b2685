// The network editor's model: how it is built from the snapshot's `network` member, what each key does
// to it, the bytes of the network-config document it sends, and the summary texts.
#include <gtest/gtest.h>

#include <tolvane/console/network/editor.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::console::network_editor_tests {
namespace {

using tui::KeyCode;
using tui::KeyEvent;
using Sel = InterfaceSelection;

// A text that does not parse marks the test as failed but still yields a default Value, so the
// caller runs on and the failure message shows the offending text.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The modifiers are empty and the kind falls back to its default, Press. A code other than Char
// needs no character, so `ch` is 0.
KeyEvent key(KeyCode k) {
  return KeyEvent{k, 0, tui::kNoModifier};
}
KeyEvent ch(char32_t c) {
  return KeyEvent{KeyCode::Char, c, tui::kNoModifier};
}
const KeyEvent kSpace = ch(U' ');

// Two adapters on one host: eth0 with two addresses, wlan0 with one.
constexpr std::string_view kInterfaces =
    R"([{"address":"10.0.0.5","name":"eth0"},{"address":"10.0.0.6","name":"eth0"},
        {"address":"192.168.1.9","name":"wlan0"}])";

// The arguments are spliced in as raw JSON, not as strings to be quoted, so each must be valid
// JSON by itself. That is why the default revision carries its own quotes, and why a test can pass
// an object where an array is expected.
std::string network(std::string_view saved, std::string_view interfaces = kInterfaces,
                    std::string_view revision = R"("rev-7")") {
  return std::string(R"({"saved":)") + std::string(saved) + R"(,"interfaces":)" + std::string(interfaces) +
         R"(,"revision":)" + std::string(revision) + "}";
}

// EXPECT is used because the ASSERT macros need a function returning void. When parsing gives
// nothing, the test fails and goes on with a default editor instead of dereferencing an empty
// result.
NetworkEditor open_editor(std::string_view saved, std::string_view interfaces = kInterfaces) {
  auto e = parse_network_settings(parsed(network(saved, interfaces)));
  EXPECT_TRUE(e);
  return e ? *e : NetworkEditor{};
}

TEST(NetworkEditorParse, SelectionsFromTheSavedSettings) {
  struct Row {
    const char* what;
    std::string saved;
    Sel listen, mdns;
  };
  // An empty list means opposite things on the two sides: with listening enabled, no bind
  // addresses is All, while no mDNS names is None. A member that is missing or not an array counts
  // as empty, so a string for `bind_addresses` gives All and an object for `mdns_interfaces` gives
  // None.
  const Row rows[] = {
      {"all and all", R"({"listen_enabled":true,"bind_addresses":[],"mdns_interfaces":["*"]})", Sel::all(),
       Sel::all()},
      {"disabled listening ignores its addresses",
       R"({"listen_enabled":false,"bind_addresses":["10.0.0.5"],"mdns_interfaces":[]})", Sel::none(),
       Sel::none()},
      {"a missing listen_enabled counts as enabled",
       R"({"bind_addresses":["10.0.0.6"],"mdns_interfaces":["eth0"]})", Sel::chosen({"10.0.0.6"}),
       Sel::chosen({"eth0"})},
      {"a listen_enabled of another kind counts as enabled",
       R"({"listen_enabled":"no","bind_addresses":[],"mdns_interfaces":["wlan0","*"]})", Sel::all(),
       Sel::all()},
      {"a star among names is all", R"({"mdns_interfaces":["eth0","*"]})", Sel::all(), Sel::all()},
      {"non-strings are skipped", R"({"bind_addresses":[5,"10.0.0.5",null],"mdns_interfaces":[1,"wlan0"]})",
       Sel::chosen({"10.0.0.5"}), Sel::chosen({"wlan0"})},
      {"members of other kinds", R"({"bind_addresses":"10.0.0.5","mdns_interfaces":{"a":1}})", Sel::all(),
       Sel::none()},
  };
  for (const auto& row : rows) {
    // Adds the row's description to each failure reported in this pass; without it, a failing line
    // would not tell which row was at fault.
    SCOPED_TRACE(row.what);
    auto e = open_editor(row.saved);
    EXPECT_EQ(e.listen, row.listen);
    EXPECT_EQ(e.mdns, row.mdns);
    EXPECT_EQ(e.revision, "rev-7");
    EXPECT_FALSE(e.message);
    // Both cursors start on row 0 whatever is selected, even when the selection is None, whose own
    // row is 1.
    EXPECT_EQ(e.listen_cursor, 0u);
    EXPECT_EQ(e.mdns_cursor, 0u);
    EXPECT_EQ(e.focus, kListenList);
    EXPECT_FALSE(e.saving);
  }
}

TEST(NetworkEditorParse, ChoicesInInterfaceOrderWithoutRepeats) {
  struct Row {
    const char* what;
    std::string saved;
    std::string interfaces;
    std::vector<NetworkChoice> listen;
    std::vector<NetworkChoice> mdns;
  };
  const Row rows[] = {
      {"one listen choice per address, one mDNS choice per name",
       R"({})",
       R"([{"address":"10.0.0.5","name":"eth0"},{"address":"10.0.0.5","name":"eth1"},
           {"address":"10.0.0.6","name":"eth0"}])",
       {{"10.0.0.5", "10.0.0.5  ·  eth0"}, {"10.0.0.6", "10.0.0.6  ·  eth0"}},
       {{"eth0", "eth0"}, {"eth1", "eth1"}}},
      {"no name: Adapter, and no mDNS choice; no address: no listen choice",
       R"({})",
       R"([{"address":"10.0.0.7"},{"name":"wg0"},{"address":7,"name":8},"junk"])",
       {{"10.0.0.7", "10.0.0.7  ·  Adapter"}},
       {{"wg0", "wg0"}}},
      {"saved selections the host lost are offered as unavailable, after the host's",
       R"({"bind_addresses":["10.9.9.9","10.0.0.5"],"mdns_interfaces":["gone0","eth0"]})",
       R"([{"address":"10.0.0.5","name":"eth0"}])",
       {{"10.0.0.5", "10.0.0.5  ·  eth0"}, {"10.9.9.9", "10.9.9.9  (unavailable)"}},
       {{"eth0", "eth0"}, {"gone0", "gone0  (unavailable)"}}},
      {"addresses of disabled listening are not offered",
       R"({"listen_enabled":false,"bind_addresses":["10.9.9.9"]})",
       R"([])",
       {},
       {}},
      {"interfaces not an array", R"({"mdns_interfaces":["*","x"]})", R"({"address":"1.2.3.4"})", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto e = open_editor(row.saved, row.interfaces);
    EXPECT_EQ(e.listen_choices, row.listen);
    EXPECT_EQ(e.mdns_choices, row.mdns);
  }
}

// `saved` must be an object and `revision` a string. The last two rows have a good `saved`, so
// only the revision can be what rejects them.
TEST(NetworkEditorParse, NothingWithoutSavedSettingsOrRevision) {
  const char* rows[] = {
      "null",
      "[]",
      R"({"interfaces":[],"revision":"r"})",
      R"({"saved":[],"revision":"r"})",
      R"({"saved":{},"revision":3})",
      R"({"saved":{}})",
  };
  for (const char* row : rows)
    EXPECT_FALSE(parse_network_settings(parsed(row))) << row;
  // The `interfaces` member may be missing altogether; an empty `saved` object with a string
  // revision is enough to get an editor.
  EXPECT_TRUE(parse_network_settings(parsed(R"({"saved":{},"revision":""})")));
}

TEST(NetworkEditorKeys, CursorStaysWithinTheRows) {
  struct Row {
    const char* what;
    std::vector<KeyEvent> keys;
    std::size_t listen_cursor, mdns_cursor;
    std::uint8_t focus;
  };
  // Each list has two fixed rows before its choices, All at 0 and None at 1, so its last row is
  // the number of choices plus one: 3 + 1 = 4 for listening and 2 + 1 = 3 for mDNS.
  const KeyEvent down = key(KeyCode::Down), up = key(KeyCode::Up);
  const Row rows[] = {
      // Three listen choices: rows 0 to 4.
      {"Down five times stops at row 4", {down, down, down, down, down}, 4, 0, kListenList},
      {"Up at row 0 stays", {up, up}, 0, 0, kListenList},
      {"End goes to the last row", {key(KeyCode::End)}, 4, 0, kListenList},
      {"Home goes to row 0", {down, down, key(KeyCode::Home)}, 0, 0, kListenList},
      // Two mDNS choices: rows 0 to 3.
      {"Tab moves the keys to the mDNS list", {key(KeyCode::Tab), down, down, down, down}, 0, 3, kMdnsList},
      {"BackTab switches too", {key(KeyCode::BackTab), key(KeyCode::BackTab), down}, 1, 0, kListenList},
      {"other keys do nothing", {ch(U'x'), key(KeyCode::Left), key(KeyCode::PageDown)}, 0, 0, kListenList},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // An editor is opened for each row, so cursor positions and focus do not carry over from one
    // key sequence to the next.
    auto e = open_editor(R"({})");
    for (const auto& k : row.keys)
      EXPECT_FALSE(edit_network_settings(e, k));
    EXPECT_EQ(e.listen_cursor, row.listen_cursor);
    EXPECT_EQ(e.mdns_cursor, row.mdns_cursor);
    EXPECT_EQ(e.focus, row.focus);
  }
}

TEST(NetworkEditorKeys, SpaceToggles) {
  struct Row {
    const char* what;
    std::string saved;
    std::vector<std::size_t> rows;  // Space on each row in turn, in the listen list
    Sel after;
  };
  const Row rows[] = {
      {"one address replaces All", R"({})", {2}, Sel::chosen({"10.0.0.5"})},
      {"choosing it again gives None", R"({})", {2, 2}, Sel::none()},
      {"choices keep the order they were chosen in",
       R"({})",
       {4, 2},
       Sel::chosen({"192.168.1.9", "10.0.0.5"})},
      {"removing one keeps the others", R"({})", {2, 3, 4, 3}, Sel::chosen({"10.0.0.5", "192.168.1.9"})},
      {"a choice replaces None", R"({"listen_enabled":false})", {3}, Sel::chosen({"10.0.0.6"})},
      {"row 0 is All", R"({"bind_addresses":["10.0.0.5"]})", {0}, Sel::all()},
      {"row 1 is None", R"({"bind_addresses":["10.0.0.5"]})", {1}, Sel::none()},
      {"All again after None", R"({})", {1, 0}, Sel::all()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto e = open_editor(row.saved);
    for (std::size_t r : row.rows) {
      // The cursor is set directly, so these rows test Space alone and do not depend on how the
      // arrow keys move.
      e.listen_cursor = r;
      EXPECT_FALSE(edit_network_settings(e, kSpace));
    }
    EXPECT_EQ(e.listen, row.after);
    // Opening the same settings afresh gives the mDNS selection as it was before any key, so no
    // copy has to be kept.
    EXPECT_EQ(e.mdns, open_editor(row.saved).mdns) << "the other list is untouched";
  }
  // The mDNS list toggles with the focus on it.
  auto e = open_editor(R"({"mdns_interfaces":["*"]})");
  EXPECT_FALSE(edit_network_settings(e, key(KeyCode::Tab)));
  // Row 3 is the second mDNS choice, wlan0, after All, None and eth0. Choosing it replaces All, as
  // it does in the listen list.
  e.mdns_cursor = 3;
  EXPECT_FALSE(edit_network_settings(e, kSpace));
  EXPECT_EQ(e.mdns, Sel::chosen({"wlan0"}));
  EXPECT_EQ(e.listen, Sel::all());
}

TEST(NetworkEditorKeys, EnterGivesTheDocumentAndChangesNothing) {
  struct Row {
    const char* what;
    std::string saved;
    std::vector<std::pair<std::uint8_t, std::size_t>> toggles;  // (list, row)
    std::string document;
  };
  const Row rows[] = {
      {"all and all at once",
       R"({"listen_enabled":true,"bind_addresses":[],"mdns_interfaces":["*"]})",
       {},
       R"({"bind_addresses":[],"listen_enabled":true,"mdns_interfaces":["*"],"revision":"rev-7"})"},
      {"disabled listening sends no addresses",
       R"({"listen_enabled":false,"bind_addresses":["10.0.0.5"],"mdns_interfaces":[]})",
       {},
       R"({"bind_addresses":[],"listen_enabled":false,"mdns_interfaces":[],"revision":"rev-7"})"},
      {"chosen keys in selection order",
       R"({"mdns_interfaces":["*"]})",
       {{0, 4}, {0, 2}, {1, 3}, {1, 2}},
       R"({"bind_addresses":["192.168.1.9","10.0.0.5"],"listen_enabled":true,)"
       R"("mdns_interfaces":["wlan0","eth0"],"revision":"rev-7"})"},
      {"an unavailable address is kept",
       R"({"bind_addresses":["10.9.9.9"],"mdns_interfaces":["*"]})",
       {},
       R"({"bind_addresses":["10.9.9.9"],"listen_enabled":true,"mdns_interfaces":["*"],"revision":"rev-7"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto e = open_editor(row.saved);
    for (auto [list, r] : row.toggles) {
      // Space acts on the focused list at that list's own cursor, so both must be set before the
      // key is sent.
      e.focus = list;
      (list == kMdnsList ? e.mdns_cursor : e.listen_cursor) = r;
      EXPECT_FALSE(edit_network_settings(e, kSpace));
    }
    // These copies are taken after the toggles and before Enter, so the later comparison covers
    // the effect of Enter alone.
    const auto before_listen = e.listen;
    const auto before_mdns = e.mdns;
    auto request = edit_network_settings(e, key(KeyCode::Enter));
    // The lines below dereference the request, so an empty one has to end the test here; the
    // remaining rows are then not run.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, NetworkEditRequest::Kind::NetworkConfig);
    EXPECT_EQ(request->document, row.document);
    EXPECT_EQ(e.listen, before_listen);
    EXPECT_EQ(e.mdns, before_mdns);
    // Enter hands back the request but leaves `saving` false; the key handler does not mark a save
    // as started by itself.
    EXPECT_FALSE(e.saving);
  }
  // A revision with characters JSON must escape stays one string.
  auto e = parse_network_settings(parsed(network("{}", "[]", R"("a\"b\\c")")));
  ASSERT_TRUE(e);
  EXPECT_EQ(edit_network_settings(*e, key(KeyCode::Enter))->document,
            R"({"bind_addresses":[],"listen_enabled":true,"mdns_interfaces":[],"revision":"a\"b\\c"})");
}

TEST(NetworkEditorKeys, OnlyRActsWhileSaving) {
  auto e = open_editor(R"({})");
  e.saving = true;
  const auto before = e.listen;
  // Enter is among the ignored keys, so no second document can come out while a save is marked as
  // running. The checks after the loop show that Space, Tab and Down left the selection, focus and
  // cursor alone.
  for (const auto& k : {kSpace, key(KeyCode::Enter), key(KeyCode::Tab), key(KeyCode::Down), ch(U'x')})
    EXPECT_FALSE(edit_network_settings(e, k));
  EXPECT_EQ(e.listen, before);
  EXPECT_EQ(e.focus, kListenList);
  EXPECT_EQ(e.listen_cursor, 0u);
  auto r = edit_network_settings(e, ch(U'r'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, NetworkEditRequest::Kind::Refresh);
  // Asking for a refresh does not end the saving state, so `r` can be pressed again and the other
  // keys stay blocked.
  EXPECT_TRUE(e.saving);
  // Not saving, r is just another key.
  e.saving = false;
  EXPECT_FALSE(edit_network_settings(e, ch(U'r')));
}

TEST(NetworkEditorSummaries, CheckedRowsAndSelectionTexts) {
  struct Row {
    Sel sel;
    std::vector<bool> checked;  // rows 0 to 4 of the listen list
    std::string summary;
  };
  const Row rows[] = {
      {Sel::all(), {true, false, false, false, false}, "All"},
      {Sel::none(), {false, true, false, false, false}, "None"},
      {Sel::chosen({"192.168.1.9", "10.0.0.5"}), {false, false, true, false, true}, "192.168.1.9, 10.0.0.5"},
  };
  for (const auto& row : rows) {
    auto e = open_editor(R"({})");
    e.listen = row.sel;
    for (std::size_t r = 0; r < row.checked.size(); ++r)
      EXPECT_EQ(is_choice_checked(e, kListenList, r), row.checked[r]) << row.summary << " row " << r;
    // A row past the end of the list counts as unchecked; the list here has only rows 0 to 4.
    EXPECT_FALSE(is_choice_checked(e, kListenList, 99));
    EXPECT_EQ(selection_summary(e, kListenList), row.summary);
  }
}

TEST(NetworkEditorSummaries, AddressListsAndSettings) {
  struct Row {
    const char* value;
    bool is_mdns;
    const char* summary;
  };
  // The flag decides how the same array reads: empty is None for mDNS but All for addresses, and a
  // star means All only for mDNS, being plain text among addresses. Entries that are not strings
  // are left out, and a value that is not an array is Unavailable.
  const Row rows[] = {
      {"null", false, "Unavailable"},
      {R"("10.0.0.5")", true, "Unavailable"},
      {"[]", false, "All"},
      {"[]", true, "None"},
      {R"(["eth0","*"])", true, "All"},
      {R"(["eth0","*"])", false, "eth0, *"},
      {R"(["10.0.0.5",3,"10.0.0.6"])", false, "10.0.0.5, 10.0.0.6"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(address_list_summary(parsed(row.value), row.is_mdns), row.summary) << row.value;

  struct Settings {
    const char* settings;
    const char* listen;
    const char* mdns;
  };
  const Settings settings[] = {
      {R"({"listen_enabled":false,"bind_addresses":["10.0.0.5"],"mdns_interfaces":["eth0"]})", "None",
       "eth0"},
      {R"({"listen_enabled":true,"bind_addresses":[],"mdns_interfaces":[]})", "All", "None"},
      {R"({"bind_addresses":["10.0.0.5"],"mdns_interfaces":["*"]})", "10.0.0.5", "All"},
      {"null", "Unavailable", "Unavailable"},
  };
  for (const auto& s : settings) {
    EXPECT_EQ(listen_settings_summary(parsed(s.settings)), s.listen) << s.settings;
    EXPECT_EQ(mdns_settings_summary(parsed(s.settings)), s.mdns) << s.settings;
  }
}

}  // namespace
}  // namespace tolvane::console::network_editor_tests
