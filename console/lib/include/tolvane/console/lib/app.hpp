#pragma once
// The console's state (what is shown, which page, the filter, the log source, a pending confirmation,
// the stored document) and the steps that store a fetched document or a fetch failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/console/lib/enrol.hpp>
#include <tolvane/console/network/editor.hpp>
#include <tolvane/console/updates/update_check.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/tui/input.hpp>

namespace tolvane::console {

enum class Screen : std::uint8_t {
  Overview = 0,
  Containers,
  Logs,
  Metrics,
  Routes,
  Activity,
  Maintenance,
  Licences,
  Network,
};

struct ConsoleAction {
  enum class Kind { Refresh, Enrol, ReplaceApp, Restart, Backup, NetworkConfig, Quit };
  Kind kind = Kind::Refresh;
  // Restart: "postgres" or "redis"; NetworkConfig: the settings document as JSON text.
  std::string text;
  // Enrol only.
  std::string join_token;
  std::string dns_ip;
  std::string zor_endpoint;
  std::string bootstrap_endpoint;

  [[nodiscard]] static ConsoleAction of(Kind kind, std::string text = {}) {
    ConsoleAction a;
    a.kind = kind;
    a.text = std::move(text);
    return a;
  }
};

[[nodiscard]] bool action_equals(const ConsoleAction& a, const ConsoleAction& b);

inline constexpr std::string_view kConnectingStatus = "Connecting to local agent...";

struct ConsoleApp {
  std::optional<updates::UpdateOutcome> update;
  std::optional<EnrolForm> enrol;
  std::string status{kConnectingStatus};
  std::string container = "app";
  std::string filter;
  std::optional<NetworkEditor> network;  // the open network editor
  std::optional<ConsoleAction> confirm;
  json::Value document;  // redacted; null until a snapshot was stored
  Screen screen = Screen::Overview;
  std::uint8_t metrics_view = 0;
  std::uint16_t scroll = 0;
  std::uint16_t detail_scroll = 0;
  bool firewall_guide = false;
  bool paused = false;
  bool filter_editing = false;
  bool licence_detail = false;
  std::uint8_t firewall_choice = 0;
};

[[nodiscard]] ConsoleApp new_console_app();

// The page names in tab order, as the tabs and panel titles show them.
[[nodiscard]] std::string_view screen_name(Screen screen);

// The number of licence components that match a filter (the Licences page's list).
using LicenceCounter = std::size_t (*)(std::string_view filter);

// A key press: changes the state and may ask for an action.
[[nodiscard]] std::optional<ConsoleAction> handle_key(ConsoleApp& app, const tui::KeyEvent& key,
                                                      LicenceCounter licences = nullptr);
// Pasted text goes to the enrol form or, while it is being edited, to the filter.
void handle_paste(ConsoleApp& app, std::string_view text);
[[nodiscard]] std::optional<ConsoleAction> handle_event(ConsoleApp& app, const tui::Event& event,
                                                        LicenceCounter licences = nullptr);

// Lets the enrol form follow the setup state, stores the fetched snapshot redacted (unless paused) and
// sets the status line to "Connected".
void apply_snapshot(ConsoleApp& app, json::Value document);
void show_fetch_error(ConsoleApp& app, std::string_view error);

// The outcome of the Setup request: in the form while it is shown, else in the status line.
void apply_submission_result(ConsoleApp& app, bool ok, std::string_view text);

// The outcome of an operation request for the network editor: a failure leaves the save uncertain
// (the editor keeps `saving` and says so); a reply to a network change either carries the agent's
// refusal in a text member "rejected", which the editor shows and lets the operator edit again, or
// closes the editor. `network_change` is whether the request answered was a network change.
void apply_network_save_result(ConsoleApp& app, bool network_change, bool ok, std::string_view text);

inline constexpr std::string_view kNetworkEditingUnavailable =
    "Network editing unavailable; refresh or upgrade the agent.";

// An Enrol action the loop could not send goes back to the form: editing resumes with the token
// restored and the loop's reason as the form's error.
void hand_back_enrol(ConsoleApp& app, ConsoleAction action, std::string reason);

// A copy of the document whose units' objects lose their `history` unless it is kept.
[[nodiscard]] json::Value strip_unit_history(const json::Value& document, bool keep_history);

// The Logs page as one text: the header line naming the source, then the logs document pretty-printed
// (the whole document when it holds none).
[[nodiscard]] std::string render_scope_text(const ConsoleApp& app);

}  // namespace tolvane::console
