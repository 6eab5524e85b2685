#pragma once
// The licence inventory carried inside the console: the components of both programs with their licence
// texts, read for the Licences page and rendered as the plain-text notice of the `licences` command.
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/json/json.hpp>

namespace tolvane::console {

// The carried JSON text, as made at build time.
[[nodiscard]] std::string_view licence_inventory_text();
// Parsed on first use, once per process, whichever thread asks first.
[[nodiscard]] const json::Value& licence_inventory();

// The components whose name, version and licence (as compact JSON, joined by blanks) contain the filter,
// both lowered; in inventory order.
[[nodiscard]] std::vector<const json::Value*> list_licence_components(std::string_view filter);
[[nodiscard]] std::vector<const json::Value*> list_licence_components(const json::Value& inventory,
                                                                      std::string_view filter);
[[nodiscard]] bool licence_component_matches(std::string_view lowered_filter, const json::Value& component);
// The detail view's text of one component: its header lines, then each file.
[[nodiscard]] std::string format_licence_component(const json::Value& component);

// The plain-text notice: the scope, the targets, then each component and its files.
[[nodiscard]] std::string render_licence_notice(const json::Value& inventory);
[[nodiscard]] const std::string& licence_notice();

}  // namespace tolvane::console
