#pragma once
// The network editor: where the ingress listens and on which adapters the agent announces its local
// names. Built from the snapshot's `network` member, changed by keys, and turned into the
// network-config document the agent checks and saves. Pure state; the Network page draws it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/json/json.hpp>
#include <tolvane/tui/input.hpp>

namespace tolvane::console {

// One selectable row of a list: an address (listen list) or an interface name (mDNS list).
struct NetworkChoice {
  std::string key;
  std::string label;
  friend bool operator==(const NetworkChoice&, const NetworkChoice&) = default;
};

// All addresses or adapters, none (listening disabled, no announcements), or the keys in the order they
// were chosen (never empty).
struct InterfaceSelection {
  enum class Kind : std::uint8_t { All, None, Chosen };
  Kind kind = Kind::All;
  std::vector<std::string> keys;

  [[nodiscard]] static InterfaceSelection all() { return {}; }
  [[nodiscard]] static InterfaceSelection none() { return {Kind::None, {}}; }
  [[nodiscard]] static InterfaceSelection chosen(std::vector<std::string> keys) {
    return {Kind::Chosen, std::move(keys)};
  }
  friend bool operator==(const InterfaceSelection&, const InterfaceSelection&) = default;
};

inline constexpr std::uint8_t kListenList = 0;
inline constexpr std::uint8_t kMdnsList = 1;

struct NetworkEditor {
  std::vector<NetworkChoice> listen_choices;
  std::vector<NetworkChoice> mdns_choices;
  std::string revision;  // sent back unchanged: the agent refuses a change made against older settings
  std::optional<std::string> message;
  InterfaceSelection listen;
  InterfaceSelection mdns;
  std::size_t listen_cursor = 0;
  std::size_t mdns_cursor = 0;
  std::uint8_t focus = kListenList;
  bool saving = false;
};

// What a key in the editor asks of the console: a refresh (which retries a save in flight), or the
// network-config document to confirm and send.
struct NetworkEditRequest {
  enum class Kind : std::uint8_t { Refresh, NetworkConfig };
  Kind kind = Kind::Refresh;
  std::string document;
  friend bool operator==(const NetworkEditRequest&, const NetworkEditRequest&) = default;
};

// The editor for the snapshot's `network` value; nothing when it has no saved settings object or no
// revision text.
[[nodiscard]] std::optional<NetworkEditor> parse_network_settings(const json::Value& network);

[[nodiscard]] std::optional<NetworkEditRequest> edit_network_settings(NetworkEditor& editor,
                                                                      const tui::KeyEvent& key);

// The network-config document: {"bind_addresses":[…],"listen_enabled":…,"mdns_interfaces":[…],
// "revision":…}, compact.
[[nodiscard]] std::string network_config_document(const InterfaceSelection& listen,
                                                  const InterfaceSelection& mdns, std::string_view revision);

// `list` is kListenList or kMdnsList; rows are 0 All, 1 None, k + 2 choice k.
[[nodiscard]] bool is_choice_checked(const NetworkEditor& editor, std::uint8_t list, std::size_t row);
[[nodiscard]] std::string selection_summary(const NetworkEditor& editor, std::uint8_t list);
[[nodiscard]] std::string address_list_summary(const json::Value& value, bool is_mdns);

// The summaries of a saved or running settings object.
[[nodiscard]] std::string listen_settings_summary(const json::Value& settings);
[[nodiscard]] std::string mdns_settings_summary(const json::Value& settings);

}  // namespace tolvane::console
