/*
 * Runs the setup form from its creation to the Enrol action. A snapshot creates or removes the
 * form; keys and pastes then edit the one focused field, and the Enter that confirms the DNS IP
 * has the token, the endpoints and the address checked in turn. When they pass, the token moves
 * into the action and `submitting` locks the form against further input until a failure is
 * reported or the action is handed back.
 */
#include <tolvane/console/lib/app.hpp>
#include <tolvane/console/lib/builtin_endpoints.hpp>
#include <tolvane/console/lib/enrol.hpp>
#include <tolvane/local-api/address.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::console {

namespace {

constexpr std::string_view kHttps = "https://";

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return text;
}

// Removes the last character (not byte) of a UTF-8 text.
void pop_char(std::string& text) {
  if (text.empty()) return;
  // Walks back from the last byte to its lead byte: for "aé" (61 C3 A9) it starts at index 2,
  // stops at 1 and leaves "a".
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
    --i;
  // Continuation bytes without a lead byte before them are one ill-formed character each.
  if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i = text.size() - 1;
  text.resize(i);
}

void set_message(EnrolForm& form, std::string text, bool error) {
  form.message = std::move(text);
  form.message_is_error = error;
}

std::string& focused_field(EnrolForm& form) {
  // Typing, pastes, Backspace and the Ctrl keys that change a field find their target here;
  // `focus_dns` counts only in Fields mode.
  if (form.mode.kind == EnrolMode::Kind::Endpoints)
    return form.mode.index == 0 ? form.zor_endpoint : form.bootstrap_endpoint;
  return form.focus_dns ? form.dns_ip : form.join_token;
}

bool token_focused(const EnrolForm& form) {
  // Must agree with the case in which focused_field returns `join_token`, since it decides whether
  // white space is dropped.
  return form.mode.kind == EnrolMode::Kind::Fields && !form.focus_dns;
}

// A default the agent proposes is taken only when it says something.
const std::string* usable_default(const json::Value& document, std::string_view name) {
  // The result points into `document` and lives no longer than it does. A missing member, a
  // non-string, a blank text or "unconfigured" gives null, and the form then keeps its initial
  // value.
  const json::Value* setup = document.find("setup");
  const json::Value* defaults = setup ? setup->find("defaults") : nullptr;
  const json::Value* value = defaults ? defaults->find(name) : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  if (!text || platform::trim_white_space(*text).empty() || *text == "unconfigured") return nullptr;
  return text;
}

}  // namespace

std::string_view builtin_zor_endpoint() {
  return kBuiltinZorEndpoint;
}
std::string_view builtin_bootstrap_endpoint() {
  return kBuiltinBootstrapEndpoint;
}

EnrolForm::~EnrolForm() {
  // Also runs when follow_setup_state resets the form, so a token that was typed but not sent is
  // wiped too.
  platform::wipe_string(join_token);
}

EnrolForm new_enrol_form() {
  return EnrolForm{};
}

std::optional<std::string> check_zor_endpoint_text(std::string_view text, std::string_view fallback) {
  std::string_view trimmed = platform::trim_white_space(text);
  // The scheme is judged before any slash is taken off: "https://" alone is the default and "http://"
  // alone is refused, not read as hosts named "https:" or "http:".
  if (trimmed.find("://") != std::string_view::npos && !trimmed.starts_with(kHttps)) return std::nullopt;
  std::string_view rest = without_trailing_slashes(trimmed);
  if (rest.empty() || rest == "https:") return std::string(fallback);
  if (rest.starts_with(kHttps)) return std::string(rest);
  return std::string(kHttps) + std::string(rest);
}

bool endpoint_is_default(std::string_view endpoint, std::string_view builtin) {
  // Only `endpoint` loses its slashes; `builtin` is compared as it stands.
  return without_trailing_slashes(endpoint) == builtin;
}

void append_field_text(std::string& field, std::string_view text, bool is_token) {
  for (std::size_t i = 0; i < text.size();) {
    // Works by code point, so multi-byte characters stay whole: "ab c\n" is added to the token as
    // "abc" and to another field as "ab c".
    auto decoded = platform::decode_utf8_at(text, i);
    i += decoded.length;
    if (platform::is_control(decoded.code_point)) continue;
    if (is_token && platform::is_white_space(decoded.code_point)) continue;
    platform::append_utf8(field, decoded.code_point);
  }
}

std::optional<ConsoleAction> submit_enrol_form(EnrolForm& form) {
  // The checks come before anything is moved out, so a failed one leaves the token in the form for
  // another try.
  if (form.join_token.empty()) {
    set_message(form, "Paste the join token from ZOR first.", true);
    return std::nullopt;
  }
  auto zor = check_zor_endpoint_text(form.zor_endpoint, builtin_zor_endpoint());
  auto bootstrap = check_zor_endpoint_text(form.bootstrap_endpoint, builtin_bootstrap_endpoint());
  if (!zor || !bootstrap) {
    set_message(form, std::string(kHttpsOnlyMessage), true);
    return std::nullopt;
  }
  auto dns = local_api::validate_dns_ip(form.dns_ip);
  if (!dns) {
    // Puts the focus on the field the error is about.
    form.focus_dns = true;
    set_message(form, dns.error(), true);
    return std::nullopt;
  }
  form.submitting = true;
  set_message(form, "Enrolling with ZOR and starting services…", false);
  ConsoleAction action;
  action.kind = ConsoleAction::Kind::Enrol;
  action.join_token = std::move(form.join_token);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  form.join_token.clear();
  action.dns_ip = std::move(*dns);
  action.zor_endpoint = std::move(*zor);
  action.bootstrap_endpoint = std::move(*bootstrap);
  return action;
}

std::optional<ConsoleAction> enrol_form_key(EnrolForm& form, const tui::KeyEvent& key) {
  using tui::KeyCode;
  if (form.submitting) return std::nullopt;
  if (form.confirm_quit) {
    // One key settles the question: a plain y quits, and another key only returns to the form
    // without being applied to it.
    form.confirm_quit = false;
    if (key.code == KeyCode::Char && key.ch == U'y' && !(key.modifiers & tui::kCtrl))
      return ConsoleAction::of(ConsoleAction::Kind::Quit);
    return std::nullopt;
  }
  const bool endpoints = form.mode.kind == EnrolMode::Kind::Endpoints;
  const bool ctrl = (key.modifiers & tui::kCtrl) != 0;
  auto to_fields = [&] { form.mode = EnrolMode{}; };
  switch (key.code) {
    case KeyCode::Backspace:
      pop_char(focused_field(form));
      return std::nullopt;
    case KeyCode::Enter:
      if (endpoints) {
        to_fields();
        return std::nullopt;
      }
      // The first Enter moves on to the DNS IP and the second submits. Without a token it goes
      // straight to submit_enrol_form, which reports that the token is missing.
      if (!form.focus_dns && !form.join_token.empty()) {
        form.focus_dns = true;
        set_message(form, "Review the DNS IP, then Enter to confirm and enrol.", false);
        return std::nullopt;
      }
      return submit_enrol_form(form);
    case KeyCode::Up:
    case KeyCode::Down:
      // Flips between 0 and 1, so with two endpoints Up and Down do the same.
      if (endpoints) form.mode.index ^= 1;
      return std::nullopt;
    case KeyCode::Tab:
    case KeyCode::BackTab:
      if (endpoints)
        form.mode.index ^= 1;
      else
        form.focus_dns = !form.focus_dns;
      return std::nullopt;
    case KeyCode::Esc:
      // Esc goes back one step at a time, from the DNS IP to the token. From there it quits at
      // once if the token is empty and asks first otherwise.
      if (endpoints) {
        to_fields();
      } else if (form.focus_dns) {
        form.focus_dns = false;
      } else if (form.join_token.empty()) {
        return ConsoleAction::of(ConsoleAction::Kind::Quit);
      } else {
        form.confirm_quit = true;
      }
      return std::nullopt;
    case KeyCode::Char:
      if (ctrl) {
        if (key.ch == U'e') {
          form.mode = endpoints ? EnrolMode{} : EnrolMode{EnrolMode::Kind::Endpoints, 0};
          form.focus_dns = false;
        } else if (key.ch == U'r' && endpoints) {
          focused_field(form) =
              std::string(form.mode.index == 0 ? builtin_zor_endpoint() : builtin_bootstrap_endpoint());
        } else if (key.ch == U'u') {
          std::string& field = focused_field(form);
          // The focused field may be the join token, and clear() alone would leave its bytes in
          // the buffer.
          platform::wipe_string(field);
          field.clear();
        }
        return std::nullopt;
      } else {
        std::string one;
        platform::append_utf8(one, key.ch);
        append_field_text(focused_field(form), one, token_focused(form));
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void enrol_form_paste(EnrolForm& form, std::string_view text) {
  if (form.submitting || form.confirm_quit) return;
  append_field_text(focused_field(form), text, token_focused(form));
}

void follow_setup_state(std::optional<EnrolForm>& form, const json::Value& document) {
  const json::Value* setup = document.find("setup");
  const json::Value* state = setup ? setup->find("state") : nullptr;
  const std::string* word = state ? state->as_string() : nullptr;
  // A missing or non-text state also removes the form, along with what was typed into it.
  if (!word || *word != "unconfigured") {
    form.reset();
    return;
  }
  // Later snapshots must not overwrite what the operator has entered, so the defaults are read
  // only when the form is created.
  if (form) return;
  form = new_enrol_form();
  if (const auto* v = usable_default(document, "bootstrap_endpoint")) form->bootstrap_endpoint = *v;
  if (const auto* v = usable_default(document, "endpoint")) form->zor_endpoint = *v;
  if (const auto* v = usable_default(document, "dns_ip")) form->dns_ip = *v;
}

}  // namespace tolvane::console
