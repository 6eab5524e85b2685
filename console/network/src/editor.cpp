/*
 * Turns the snapshot's network settings into editable state, applies keys to it and writes the
 * result back as JSON. Parsing builds two choice lists with a selection each, keys change these in
 * place, and Enter produces a document that reverses the parsing. Both directions must keep the
 * same encoding: an empty bind list with listening enabled means all addresses, whereas an empty
 * mDNS list means none and "*" means all. Rows 0 and 1 are the fixed All and None, so choice k
 * sits at row k + 2 wherever rows are handled.
 */
#include "tolvane/console/network/editor.hpp"

#include <algorithm>
#include <cassert>

namespace tolvane::console {

namespace {

using Kind = InterfaceSelection::Kind;
using tui::KeyCode;

// member returns a reference to this for an absent key, so it has to live as long as the program.
const json::Value kNull;

// Lets lookups be chained without a test at each step: an absent key reads as null, which then
// fails the caller's type check. The result otherwise points into value and must not outlive it.
const json::Value& member(const json::Value& value, std::string_view key) {
  const json::Value* m = value.find(key);
  return m ? *m : kNull;
}

// Anything but an array gives an empty list, and elements that are not strings are skipped: ["a",
// 3, "b"] gives a and b.
std::vector<std::string> strings_of(const json::Value& value) {
  std::vector<std::string> out;
  if (const json::Array* a = value.as_array())
    for (const auto& v : *a)
      if (const std::string* s = v.as_string()) out.push_back(*s);
  return out;
}

bool has_key(const std::vector<NetworkChoice>& choices, std::string_view key) {
  return std::any_of(choices.begin(), choices.end(), [&](const NetworkChoice& c) { return c.key == key; });
}

// Saved keys the host no longer reports stay selectable, so a save keeps them unless the operator
// removes them.
void add_unavailable(std::vector<NetworkChoice>& choices, const InterfaceSelection& selection) {
  if (selection.kind != Kind::Chosen) return;
  // The check runs against the growing list, so a key saved twice still gets one row.
  for (const auto& key : selection.keys)
    if (!has_key(choices, key)) choices.push_back({key, key + "  (unavailable)"});
}

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// Rows 0 and 1 replace the whole selection; a choice row adds or removes its key. Starting from
// All, row 3 selects just choices[1], and pressing it again leaves None, not All.
void toggle(InterfaceSelection& selection, const std::vector<NetworkChoice>& choices, std::size_t row) {
  if (row == 0) {
    selection = InterfaceSelection::all();
    return;
  }
  if (row == 1) {
    selection = InterfaceSelection::none();
    return;
  }
  // Rows 0 and 1 have already returned, so the unsigned subtraction cannot wrap.
  if (row - 2 >= choices.size()) return;
  const std::string& key = choices[row - 2].key;
  std::vector<std::string> keys =
      selection.kind == Kind::Chosen ? selection.keys : std::vector<std::string>{};
  if (auto it = std::find(keys.begin(), keys.end(), key); it != keys.end())
    keys.erase(it);
  else
    keys.push_back(key);
  // Keeps the rule that Chosen is never empty. An empty Chosen listen selection would be written
  // as an empty bind list with listening enabled, which reads back as All.
  selection = keys.empty() ? InterfaceSelection::none() : InterfaceSelection::chosen(std::move(keys));
}

json::Value string_array(const std::vector<std::string>& keys) {
  json::Array a;
  for (const auto& k : keys)
    a.emplace_back(k);
  return json::Value(std::move(a));
}

}  // namespace

std::optional<NetworkEditor> parse_network_settings(const json::Value& network) {
  const json::Value& saved = member(network, "saved");
  if (!saved.as_object()) return std::nullopt;
  const std::string* revision = member(network, "revision").as_string();
  if (!revision) return std::nullopt;

  NetworkEditor editor;
  const std::vector<std::string> bind = strings_of(member(saved, "bind_addresses"));
  const std::vector<std::string> names = strings_of(member(saved, "mdns_interfaces"));
  const auto enabled = member(saved, "listen_enabled").as_bool();
  // as_bool gives an optional, so a missing or non-boolean value is not equal to false and counts
  // as enabled. An explicit false wins over any saved addresses.
  if (enabled == false)
    editor.listen = InterfaceSelection::none();
  else
    editor.listen = bind.empty() ? InterfaceSelection::all() : InterfaceSelection::chosen(bind);
  // A "*" anywhere in the list outweighs the names beside it: ["eth0", "*"] becomes All.
  if (names.empty())
    editor.mdns = InterfaceSelection::none();
  else if (std::find(names.begin(), names.end(), "*") != names.end())
    editor.mdns = InterfaceSelection::all();
  else
    editor.mdns = InterfaceSelection::chosen(names);

  // Each list removes duplicates by its own key, so an adapter with two addresses gives two listen
  // rows but one mDNS row. An entry without a name still gets a listen row, labelled "Adapter".
  if (const json::Array* interfaces = member(network, "interfaces").as_array()) {
    for (const auto& entry : *interfaces) {
      const std::string* address = member(entry, "address").as_string();
      const std::string* name = member(entry, "name").as_string();
      if (address && !has_key(editor.listen_choices, *address))
        editor.listen_choices.push_back({*address, *address + "  ·  " + (name ? *name : "Adapter")});
      if (name && !has_key(editor.mdns_choices, *name)) editor.mdns_choices.push_back({*name, *name});
    }
  }
  // Has to follow the loop above: run earlier, it would mark keys the host does report as
  // unavailable.
  add_unavailable(editor.listen_choices, editor.listen);
  add_unavailable(editor.mdns_choices, editor.mdns);
  editor.revision = *revision;
  return editor;
}

std::optional<NetworkEditRequest> edit_network_settings(NetworkEditor& editor, const tui::KeyEvent& key) {
  const bool is_char = key.code == KeyCode::Char;
  // While a save is in flight, keys other than r are swallowed, so the selections stay as they
  // were when it was sent. The flag is only read here; the caller sets and clears it.
  if (editor.saving) {
    if (is_char && key.ch == U'r') return NetworkEditRequest{NetworkEditRequest::Kind::Refresh, {}};
    return std::nullopt;
  }
  const bool mdns = editor.focus == kMdnsList;
  std::size_t& cursor = mdns ? editor.mdns_cursor : editor.listen_cursor;
  const auto& choices = mdns ? editor.mdns_choices : editor.listen_choices;
  // There are choices.size() + 2 rows, so the last index is one more than the size. With no
  // choices the cursor still moves between rows 0 and 1.
  const std::size_t last = choices.size() + 1;
  switch (key.code) {
    case KeyCode::Up:
      if (cursor > 0) --cursor;
      return std::nullopt;
    case KeyCode::Down:
      cursor = std::min(cursor + 1, last);
      return std::nullopt;
    case KeyCode::Home:
      cursor = 0;
      return std::nullopt;
    case KeyCode::End:
      cursor = last;
      return std::nullopt;
    case KeyCode::Tab:
    case KeyCode::BackTab:
      // Each list has its own cursor, so returning to a list finds it where it was left.
      editor.focus = mdns ? kListenList : kMdnsList;
      return std::nullopt;
    case KeyCode::Enter:
      // The document covers both lists, whichever has the focus.
      return NetworkEditRequest{NetworkEditRequest::Kind::NetworkConfig,
                                network_config_document(editor.listen, editor.mdns, editor.revision)};
    case KeyCode::Char:
      if (key.ch == U' ') toggle(mdns ? editor.mdns : editor.listen, choices, cursor);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string network_config_document(const InterfaceSelection& listen, const InterfaceSelection& mdns,
                                    std::string_view revision) {
  // The object's members are kept in name order, which is the order the agent's document has.
  json::Object doc;
  // All and None both write an empty list here; listen_enabled below is what tells them apart.
  doc.emplace("bind_addresses",
              string_array(listen.kind == Kind::Chosen ? listen.keys : std::vector<std::string>{}));
  doc.emplace("listen_enabled", json::Value(listen.kind != Kind::None));
  std::vector<std::string> names;
  // None leaves the list empty, which parsing reads back as None.
  if (mdns.kind == Kind::All) names = {"*"};
  if (mdns.kind == Kind::Chosen) names = mdns.keys;
  doc.emplace("mdns_interfaces", string_array(names));
  doc.emplace("revision", json::Value(revision));
  return json::write_compact(json::Value(std::move(doc)));
}

bool is_choice_checked(const NetworkEditor& editor, std::uint8_t list, std::size_t row) {
  assert(list <= kMdnsList);
  const InterfaceSelection& sel = list == kMdnsList ? editor.mdns : editor.listen;
  const auto& choices = list == kMdnsList ? editor.mdns_choices : editor.listen_choices;
  switch (sel.kind) {
    case Kind::All:
      return row == 0;
    case Kind::None:
      return row == 1;
    case Kind::Chosen:
      // The row >= 2 test comes first so that row - 2 cannot wrap, and the size test guards the
      // index into choices.
      return row >= 2 && row - 2 < choices.size() &&
             std::find(sel.keys.begin(), sel.keys.end(), choices[row - 2].key) != sel.keys.end();
  }
  return false;
}

std::string selection_summary(const NetworkEditor& editor, std::uint8_t list) {
  assert(list <= kMdnsList);
  const InterfaceSelection& sel = list == kMdnsList ? editor.mdns : editor.listen;
  switch (sel.kind) {
    case Kind::All:
      return "All";
    case Kind::None:
      return "None";
    case Kind::Chosen:
      // Keys appear in the order they were chosen, not in row order, and without the labels'
      // "(unavailable)" mark.
      return joined(sel.keys);
  }
  return {};
}

// Works on the raw JSON list rather than on an editor. A value that is not an array, including a
// missing one, gives "Unavailable", which keeps it apart from an empty list.
std::string address_list_summary(const json::Value& value, bool is_mdns) {
  const json::Array* a = value.as_array();
  if (!a) return "Unavailable";
  // An empty bind-address list means every address.
  if (a->empty()) return is_mdns ? "None" : "All";
  if (is_mdns && std::any_of(a->begin(), a->end(), [](const json::Value& v) {
        const std::string* s = v.as_string();
        return s && *s == "*";
      }))
    return "All";
  return joined(strings_of(value));
}

std::string listen_settings_summary(const json::Value& settings) {
  // The same rule as in parsing: only an explicit false means None. If the flag is missing, the
  // address list decides.
  if (member(settings, "listen_enabled").as_bool() == false) return "None";
  return address_list_summary(member(settings, "bind_addresses"), false);
}

std::string mdns_settings_summary(const json::Value& settings) {
  return address_list_summary(member(settings, "mdns_interfaces"), true);
}

}  // namespace tolvane::console
