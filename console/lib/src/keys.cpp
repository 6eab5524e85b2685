/*
 * Turns key presses and pastes into changes of the console state and, at times, an action for the
 * caller to carry out. handle_key offers a key to one layer after another: a pending confirmation,
 * the setup form, the firewall guide, the network editor, the filter being edited, then the page.
 * Operations that change the appliance from the Maintenance page or the editor are first parked in
 * `confirm`, and only a y releases them. The last functions write the outcome of such requests
 * back into the editor, the form or the status line.
 */
#include <algorithm>

#include <tolvane/console/lib/app.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::console {

namespace {

using tui::KeyCode;
using Kind = ConsoleAction::Kind;

// The largest value the 16-bit scroll fields can hold.
constexpr std::uint16_t kMaxScroll = 65535;
// The host firewall the guide describes.
constexpr std::uint8_t kWindowsFirewall = 4;

Screen step(Screen s, int by) {
  // Adding 9, the number of screens, keeps the sum from going negative: one step back from
  // Overview is (0 - 1 + 9) % 9 = 8, Network. A new screen must change both nines here, and the
  // names and the modulus in screen_name.
  return static_cast<Screen>((static_cast<int>(s) + by + 9) % 9);
}

bool is_char(const tui::KeyEvent& key, char32_t c) {
  // Modifiers are not looked at; a caller that needs Ctrl tests it separately.
  return key.code == KeyCode::Char && key.ch == c;
}

void append_filter(std::string& filter, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = platform::decode_utf8_at(text, i);
    i += d.length;
    if (!platform::is_control(d.code_point)) platform::append_utf8(filter, d.code_point);
  }
}

void pop_char(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  // Skips the continuation bytes of the last character: "€" is E2 82 AC, so the index goes from 2
  // to 0 and the whole character is removed.
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
    --i;
  if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i = text.size() - 1;
  text.resize(i);
}

std::size_t containers_count(const json::Value& document) {
  const json::Value* c = document.find("containers");
  const json::Array* a = c ? c->as_array() : nullptr;
  // A missing or non-array member counts as no containers.
  return a ? a->size() : 0;
}

void change_page(ConsoleApp& app, int by) {
  app.screen = step(app.screen, by);
  // The pages share `scroll`, so an offset from the page just left would be meaningless on the
  // next one.
  app.scroll = 0;
  app.licence_detail = false;
}

std::optional<ConsoleAction> filter_key(ConsoleApp& app, const tui::KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Backspace:
      pop_char(app.filter);
      break;
    case KeyCode::Enter:
      // Enter keeps the filter in force and only ends the editing, while Esc also drops the text.
      app.filter_editing = false;
      break;
    case KeyCode::Esc:
      app.filter.clear();
      app.filter_editing = false;
      break;
    case KeyCode::Char: {
      std::string one;
      platform::append_utf8(one, key.ch);
      append_filter(app.filter, one);
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

// The Licences page's own keys; false when the key goes on to the general keys.
bool licence_key(ConsoleApp& app, const tui::KeyEvent& key, std::size_t count,
                 std::optional<ConsoleAction>& action) {
  const bool detail = app.licence_detail;
  auto add = [](std::uint16_t v, int by) {
    // The sum is made as int and clamped before it is narrowed, so 10 - 15 becomes 0 instead of
    // wrapping to a large offset.
    return static_cast<std::uint16_t>(std::clamp(static_cast<int>(v) + by, 0, int{kMaxScroll}));
  };
  switch (key.code) {
    case KeyCode::Enter:
      // With no matching component there is nothing to open, but the key is still consumed.
      if (count > 0) {
        app.licence_detail = true;
        app.detail_scroll = 0;
      }
      return true;
    case KeyCode::Up:
      if (detail)
        app.detail_scroll = add(app.detail_scroll, -1);
      else
        app.scroll = add(app.scroll, -1);
      return true;
    case KeyCode::Down:
      if (detail) {
        app.detail_scroll = add(app.detail_scroll, 1);
      } else {
        // In the list `scroll` is an index into the matches: with 3 of them it stops at 2, and
        // with none it goes to 0.
        const std::size_t last = count == 0 ? 0 : std::min<std::size_t>(count - 1, kMaxScroll);
        app.scroll = static_cast<std::uint16_t>(std::min<std::size_t>(std::size_t{app.scroll} + 1, last));
      }
      return true;
    case KeyCode::PageUp:
      // Paging works only in the detail view; in the list the key is swallowed.
      if (detail) app.detail_scroll = add(app.detail_scroll, -15);
      return true;
    case KeyCode::PageDown:
      if (detail) app.detail_scroll = add(app.detail_scroll, 15);
      return true;
    case KeyCode::Home:
      if (detail) app.detail_scroll = 0;
      return true;
    case KeyCode::Esc:
      // The first Esc closes the detail view, and only one pressed in the list quits.
      if (detail)
        app.licence_detail = false;
      else
        action = ConsoleAction::of(Kind::Quit);
      return true;
    case KeyCode::Left:
    case KeyCode::Right:
    case KeyCode::Tab:
    case KeyCode::BackTab:
    case KeyCode::Char:
      // These keys change the page or are general commands, so general_key handles them, even with
      // the detail view open.
      return false;
    default:
      return true;
  }
}

std::optional<ConsoleAction> firewall_guide_key(ConsoleApp& app, const tui::KeyEvent& key) {
  // The bounds are tested first because the unsigned 16-bit offset would wrap at either end.
  if (key.code == KeyCode::Up && app.scroll > 0) --app.scroll;
  if (key.code == KeyCode::Down && app.scroll < kMaxScroll) ++app.scroll;
  if (key.code == KeyCode::Esc || is_char(key, U'f')) {
    app.firewall_guide = false;
    // The guide borrows the page's `scroll`, so closing it starts the page at the top again.
    app.scroll = 0;
  }
  return std::nullopt;
}

std::optional<ConsoleAction> network_editor_key(ConsoleApp& app, const tui::KeyEvent& key) {
  // Taken before the editor sees the key, so Esc closes it and discards its edits.
  if (key.code == KeyCode::Esc) {
    app.network.reset();
    return std::nullopt;
  }
  auto request = edit_network_settings(*app.network, key);
  if (!request) return std::nullopt;
  if (request->kind == NetworkEditRequest::Kind::Refresh) return ConsoleAction::of(Kind::Refresh);
  // The save is not returned yet: handle_key asks for confirmation and sends this document on y.
  app.confirm = ConsoleAction::of(Kind::NetworkConfig, std::move(request->document));
  return std::nullopt;
}

std::optional<ConsoleAction> general_key(ConsoleApp& app, const tui::KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Right:
    case KeyCode::Tab:
      change_page(app, 1);
      return std::nullopt;
    case KeyCode::Left:
    case KeyCode::BackTab:
      change_page(app, -1);
      return std::nullopt;
    case KeyCode::Up:
      if (app.scroll > 0) --app.scroll;
      return std::nullopt;
    case KeyCode::Down: {
      std::size_t limit = kMaxScroll;
      if (app.screen == Screen::Containers) {
        const std::size_t n = containers_count(app.document);
        // On Containers `scroll` selects a row, so 4 containers give a limit of 3. Other pages are
        // bounded only by the range of the field.
        limit = n == 0 ? 0 : std::min<std::size_t>(n - 1, kMaxScroll);
      }
      // Adding in size_t keeps 65535 + 1 from wrapping to 0 before the limit is applied.
      app.scroll = static_cast<std::uint16_t>(std::min<std::size_t>(std::size_t{app.scroll} + 1, limit));
      return std::nullopt;
    }
    case KeyCode::Esc:
      return ConsoleAction::of(Kind::Quit);
    case KeyCode::Char:
      break;
    default:
      return std::nullopt;
  }
  const char32_t c = key.ch;
  const Screen s = app.screen;
  switch (c) {
    case U'q':
      return ConsoleAction::of(Kind::Quit);
    case U'r':
      return ConsoleAction::of(Kind::Refresh);
    case U' ':
      app.paused = !app.paused;
      return std::nullopt;
    case U'/':
      // An open licence detail hides the list that the filter applies to, so editing does not
      // start there.
      if ((s == Screen::Logs || s == Screen::Metrics || s == Screen::Licences) && !app.licence_detail)
        app.filter_editing = true;
      return std::nullopt;
    default:
      break;
  }
  if (s == Screen::Maintenance) {
    // These keys only set the pending question; the operation is returned once y is pressed.
    if (c == U'a') app.confirm = ConsoleAction::of(Kind::ReplaceApp);
    if (c == U'b') app.confirm = ConsoleAction::of(Kind::Backup);
    if (c == U'p') app.confirm = ConsoleAction::of(Kind::Restart, "postgres");
    if (c == U'v') app.confirm = ConsoleAction::of(Kind::Restart, "redis");
    return std::nullopt;
  }
  if (s == Screen::Containers) {
    if (c == U'm') {
      app.screen = Screen::Maintenance;
      app.scroll = 0;
    } else if (c == U'l') {
      const json::Value* list = app.document.find("containers");
      const json::Array* a = list ? list->as_array() : nullptr;
      if (!a || a->empty()) return std::nullopt;
      // A newer snapshot may hold fewer containers than when the row was chosen, so the index is
      // clamped: row 5 of a list of 3 picks the last entry, 2.
      const json::Value& entry = (*a)[std::min<std::size_t>(app.scroll, a->size() - 1)];
      const json::Value* name = entry.find("name");
      const std::string* text = name ? name->as_string() : nullptr;
      if (!text) return std::nullopt;
      app.container = *text;
      app.screen = Screen::Logs;
      app.scroll = 0;
      // The log source has changed, so new data is requested along with the change of page.
      return ConsoleAction::of(Kind::Refresh);
    }
    return std::nullopt;
  }
  if (s == Screen::Metrics && c >= U'1' && c <= U'3') {
    // Keys 1 to 3 are stored as views 0 to 2.
    app.metrics_view = static_cast<std::uint8_t>(c - U'1');
    app.scroll = 0;
    return std::nullopt;
  }
  if (s == Screen::Logs && c >= U'1' && c <= U'5') {
    static constexpr std::string_view kSources[] = {"app", "postgres", "redis", "proxy", "agent"};
    // The range test above keeps the index within the five sources; 4 gives index 3, "proxy". The
    // order must match the header line of render_scope_text.
    app.container = std::string(kSources[c - U'1']);
    return ConsoleAction::of(Kind::Refresh);
  }
  return std::nullopt;
}

}  // namespace

std::string_view screen_name(Screen screen) {
  static constexpr std::string_view kNames[] = {"Overview", "Containers",  "Logs",     "Metrics", "Routes",
                                                "Activity", "Maintenance", "Licences", "Network"};
  // The modulus keeps a value outside the enumeration from reading past the array.
  return kNames[static_cast<std::size_t>(screen) % 9];
}

std::optional<ConsoleAction> handle_key(ConsoleApp& app, const tui::KeyEvent& key, LicenceCounter licences) {
  if (key.kind != tui::KeyKind::Press) return std::nullopt;
  // Comes before the layers below, so Ctrl+C quits from the setup form, the editor or an open
  // question as well.
  if (is_char(key, U'c') && (key.modifiers & tui::kCtrl)) return ConsoleAction::of(Kind::Quit);
  if (app.confirm) {
    if (is_char(key, U'y')) {
      // The action is moved out before the reset destroys the stored one.
      auto action = std::move(*app.confirm);
      app.confirm.reset();
      // From here on the editor waits for the agent's answer and only r (a retry) acts.
      if (action.kind == Kind::NetworkConfig && app.network) app.network->saving = true;
      return action;
    }
    // Keys other than y, n and Esc leave the question open and reach nothing behind it.
    if (is_char(key, U'n') || key.code == KeyCode::Esc) app.confirm.reset();
    return std::nullopt;
  }
  if (app.enrol) return enrol_form_key(*app.enrol, key);
  if (app.firewall_guide) return firewall_guide_key(app, key);
  if (app.network) return network_editor_key(app, key);
  if (app.screen == Screen::Network && key.code == KeyCode::Char && (key.ch == U'e' || key.ch == U'f')) {
    app.scroll = 0;
    if (key.ch == U'f') {
      app.firewall_choice = kWindowsFirewall;
      app.firewall_guide = true;
      return std::nullopt;
    }
    const json::Value* network = app.document.find("network");
    // An empty result means the settings could not be edited; the editor then stays closed and the
    // status line says so.
    app.network = parse_network_settings(network ? *network : json::Value());
    if (!app.network) app.status = std::string(kNetworkEditingUnavailable);
    return std::nullopt;
  }
  if (app.filter_editing) {
    // Editing the filter changes which components match, so the old list position no longer fits.
    if (app.screen == Screen::Licences) app.scroll = 0;
    return filter_key(app, key);
  }
  if (app.screen == Screen::Licences) {
    // Counted for the current filter on each key; without a counter the list is treated as empty.
    const std::size_t count = licences ? licences(app.filter) : 0;
    std::optional<ConsoleAction> action;
    if (licence_key(app, key, count, action)) return action;
  }
  return general_key(app, key);
}

void handle_paste(ConsoleApp& app, std::string_view text) {
  if (app.enrol) {
    enrol_form_paste(*app.enrol, text);
    return;
  }
  if (!app.filter_editing || app.confirm || app.network) return;
  // The filter is a single line, so only the text before the first newline is used: "abc\r\ndef"
  // adds "abc".
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  append_filter(app.filter, line);
}

std::optional<ConsoleAction> handle_event(ConsoleApp& app, const tui::Event& event, LicenceCounter licences) {
  if (const auto* key = std::get_if<tui::KeyEvent>(&event)) return handle_key(app, *key, licences);
  if (const auto* paste = std::get_if<tui::PasteEvent>(&event)) handle_paste(app, paste->text);
  return std::nullopt;
}

void apply_network_save_result(ConsoleApp& app, bool network_change, bool ok, std::string_view text) {
  if (!app.network) return;
  if (!ok) {
    app.network->message =
        "Save outcome uncertain: " + std::string(text) + ". Press r to retry the same save.";
    return;
  }
  if (!network_change) return;
  auto reply = json::parse(text);
  const json::Value* rejected = reply ? reply->find("rejected") : nullptr;
  // A reply of {"rejected":"Bad range"} shows that text and unlocks the editor. A reply that does
  // not parse, or has no text under that name, counts as accepted and closes it.
  if (const std::string* refusal = rejected ? rejected->as_string() : nullptr) {
    app.network->message = *refusal;
    app.network->saving = false;
    return;
  }
  app.network.reset();
}

void apply_submission_result(ConsoleApp& app, bool ok, std::string_view text) {
  if (!app.enrol) {
    app.status = ok ? std::string("Appliance enrolled.") : "Enrollment failed: " + std::string(text);
    return;
  }
  if (ok) {
    // `submitting` stays set, so the form takes no more input until a snapshot with another setup
    // state removes it.
    app.enrol->message = "Enrolled. Starting services…";
    app.enrol->message_is_error = false;
  } else {
    // Unlocks the form for another try; submitting had moved the token out of it.
    app.enrol->submitting = false;
    app.enrol->message = "Enrollment failed: " + std::string(text);
    app.enrol->message_is_error = true;
  }
}

void hand_back_enrol(ConsoleApp& app, ConsoleAction action, std::string reason) {
  if (!app.enrol) {
    // With the form gone nobody needs the token, so this copy is wiped rather than just freed.
    platform::wipe_string(action.join_token);
    return;
  }
  EnrolForm& form = *app.enrol;
  form.submitting = false;
  // Wiped before the assignment, which could otherwise release the old buffer with a token still
  // in it.
  platform::wipe_string(form.join_token);
  form.join_token = std::move(action.join_token);
  action.join_token.clear();
  form.message = std::move(reason);
  form.message_is_error = true;
}

}  // namespace tolvane::console
