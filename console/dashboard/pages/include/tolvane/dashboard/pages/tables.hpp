#pragma once
// The page tables and the builders that turn arrays of the stored document into their rows. All pure:
// they read JSON and return texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/json/json.hpp"
#include "tolvane/platform/clock.hpp"
#include "tolvane/tui/style.hpp"
#include "tolvane/tui/terminal.hpp"

namespace tolvane::dashboard {

using TableRow = std::vector<std::string>;

struct StyledCell {
  std::string text;
  std::optional<tui::Color> fg;
  friend bool operator==(const StyledCell&, const StyledCell&) = default;
};
using StyledRow = std::vector<StyledCell>;

// A titled table in a panel; the column widths follow the first header. `headers` is never empty.
void draw_table(tui::Frame& frame, tui::Rect area, std::string_view title,
                const std::vector<std::string>& headers, std::vector<TableRow> rows, std::size_t offset);

[[nodiscard]] std::vector<TableRow> container_list_rows(const json::Value& containers, std::size_t selected);
[[nodiscard]] std::vector<TableRow> unit_event_rows(const json::Value& events, std::size_t limit,
                                                    const platform::Clock& clock = platform::system_clock());
[[nodiscard]] std::vector<StyledRow> installed_service_rows(const json::Value& containers);
[[nodiscard]] std::vector<TableRow> licence_list_rows(const std::vector<const json::Value*>& components,
                                                      std::size_t first_index, std::size_t selected);
[[nodiscard]] std::vector<TableRow> deployment_queue_rows(
    const std::vector<std::pair<std::string, const json::Value*>>& entries);
[[nodiscard]] std::vector<TableRow> operator_history_rows(const std::vector<const json::Value*>& operations);
[[nodiscard]] std::vector<TableRow> certificate_rows(const json::Value& certificates, std::int64_t now);

[[nodiscard]] std::string mount_line(const json::Value& mount);
[[nodiscard]] std::string value_text(const json::Value& value);
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);
[[nodiscard]] std::vector<double> history_values(const json::Value& history, std::string_view member,
                                                 double scale);
// The image text before its digest ("—" when missing or not a text).
[[nodiscard]] std::string image_without_digest(const json::Value& entry);

}  // namespace tolvane::dashboard
