#pragma once
// The setup form shown while the agent reports the appliance as unconfigured: the join token, the DNS IP
// and the two control-plane endpoints, its keys and pastes, the checks made before it yields the Enrol
// action, and how the outcome of the enrolment is shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/json/json.hpp>
#include <tolvane/tui/input.hpp>

namespace tolvane::console {

struct ConsoleAction;

// The build's built-in endpoints: the same settings the agent proposes and enrols with by default.
[[nodiscard]] std::string_view builtin_zor_endpoint();
[[nodiscard]] std::string_view builtin_bootstrap_endpoint();

inline constexpr std::string_view kHttpsOnlyMessage = "ZOR endpoints must use HTTPS.";

struct EnrolMode {
  enum class Kind : std::uint8_t { Fields, Endpoints };
  Kind kind = Kind::Fields;
  std::uint8_t index = 0;  // Endpoints: 0 the ZOR endpoint, 1 the bootstrap endpoint
  friend bool operator==(const EnrolMode&, const EnrolMode&) = default;
};

struct EnrolForm {
  EnrolMode mode;
  std::string join_token;
  std::string dns_ip;
  std::string zor_endpoint{builtin_zor_endpoint()};
  std::string bootstrap_endpoint{builtin_bootstrap_endpoint()};
  std::optional<std::string> message;
  bool message_is_error = false;
  bool focus_dns = false;
  bool confirm_quit = false;
  bool submitting = false;

  EnrolForm() = default;
  EnrolForm(const EnrolForm&) = default;
  EnrolForm& operator=(const EnrolForm&) = default;
  EnrolForm(EnrolForm&&) noexcept = default;
  EnrolForm& operator=(EnrolForm&&) noexcept = default;
  // The token must not linger in freed memory.
  ~EnrolForm();
};

[[nodiscard]] EnrolForm new_enrol_form();

// The endpoint to use: trimmed, without trailing slashes, "https://" put before a bare host; the default
// for an empty one; kHttpsOnlyMessage for any other scheme.
[[nodiscard]] std::optional<std::string> check_zor_endpoint_text(std::string_view text,
                                                                 std::string_view fallback);

// Checks the form; the Enrol action (the token moved out of the form) or nothing, with the reason in the
// form's message.
[[nodiscard]] std::optional<ConsoleAction> submit_enrol_form(EnrolForm& form);

// A key while the form is shown (after Ctrl+C, which the caller handles); Quit or Enrol, or nothing.
[[nodiscard]] std::optional<ConsoleAction> enrol_form_key(EnrolForm& form, const tui::KeyEvent& key);
void enrol_form_paste(EnrolForm& form, std::string_view text);

// Appends `text` to the field, leaving out control characters and, for the join token, white space.
void append_field_text(std::string& field, std::string_view text, bool is_token);

// Creates and prefills the form for an unconfigured appliance, keeps an existing one, removes it
// otherwise.
void follow_setup_state(std::optional<EnrolForm>& form, const json::Value& document);

// Whether an endpoint, less its trailing slashes, is exactly the built-in one.
[[nodiscard]] bool endpoint_is_default(std::string_view endpoint, std::string_view builtin);

}  // namespace tolvane::console
