/*
 * Turns JSON data into rows of text for the dashboard's tables, and draws such rows under a header
 * inside a panel. The row builders take a JSON array or a list of pointers and return cells in a
 * fixed column order; draw_table then picks the column widths from the first header. Fields that
 * cannot be used become a dash or a word such as "Unknown", so a partial document still yields a
 * table. The rows hold their own strings and do not point into the JSON.
 */
#include "tolvane/dashboard/pages/tables.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/primitives.hpp"

namespace tolvane::dashboard {

namespace {

const json::Array kNoElements;

// A value that is not an array reads as an empty one, so callers can loop without a check.
// kNoElements lives as long as the program, which makes returning a reference to it valid.
const json::Array& elements(const json::Value& value) {
  const json::Array* a = value.as_array();
  return a ? *a : kNoElements;
}

std::string mark(bool selected) {
  return selected ? "›" : " ";
}

// The first header alone selects the plan, so a table that starts with "ID" must have the five
// columns listed here, and so on. Other tables share the width equally: three headers get a third
// each. headers must not be empty, because front() is read at once.
std::vector<tui::Constraint> column_plan(const std::vector<std::string>& headers) {
  using tui::Length;
  using tui::Min;
  const std::string& first = headers.front();
  if (first == "ID") return {Length(7), Length(18), Length(14), Length(20), Min(10)};
  if (first == "KEY") return {Length(6), Length(25), Min(12)};
  if (first == "WHEN") return {Length(12), Min(15)};
  if (first == "UNIT") return {Length(14), Length(12), Min(16), Length(17)};
  if (first == "FIELD") return {Length(19), Min(12)};
  const auto n = static_cast<std::uint32_t>(headers.size());
  return std::vector<tui::Constraint>(n, tui::Ratio(1, n));
}

// An integer within the signed 64-bit range, negative ones included.
std::optional<std::int64_t> signed_integer(const json::Value& v) {
  if (v.type() == json::Value::Type::I64) return v.as_i64();
  if (v.type() == json::Value::Type::U64) {
    auto u = *v.as_u64();
    // Tested before the cast, since a larger unsigned value has no signed 64-bit equivalent.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

void draw_table(tui::Frame& frame, tui::Rect area, std::string_view title,
                const std::vector<std::string>& headers, std::vector<TableRow> rows, std::size_t offset) {
  tui::Table table;
  table.widths = column_plan(headers);
  tui::Row header;
  for (const auto& h : headers)
    header.cells.emplace_back(h);
  header.style = tui::Style{}.with_fg(colours().accent);
  header.bottom_margin = 1;
  table.header = std::move(header);
  if (rows.empty()) rows.push_back({"No entries reported"});
  // Rows before offset are skipped here. Callers whose rows already start at the scroll position,
  // like those from metric_series_rows, must pass 0.
  for (std::size_t i = offset; i < rows.size(); ++i) {
    tui::Row row;
    for (auto& cell : rows[i])
      row.cells.emplace_back(std::move(cell));
    table.rows.push_back(std::move(row));
  }
  table.block = panel(title);
  frame.render(table, area);
}

// Cuts at the first "@": "app:1.2@sha256:ab" becomes "app:1.2". Without one, find returns npos and
// substr keeps the whole name.
std::string image_without_digest(const json::Value& entry) {
  const std::string* image = member(entry, "image").as_string();
  if (!image) return "—";
  return image->substr(0, image->find('@'));
}

// running has three outcomes here: a value that is not a boolean shows "Unknown", whereas
// installed_service_rows shows it as "Stopped".
std::vector<TableRow> container_list_rows(const json::Value& containers, std::size_t selected) {
  std::vector<TableRow> rows;
  const auto& list = elements(containers);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::Value& c = list[i];
    auto running = member(c, "running").as_bool();
    rows.push_back({mark(i == selected) + " " + text_or_dash(c, "name"),
                    running ? (*running ? "Running" : "Stopped") : "Unknown", image_without_digest(c),
                    text_or_dash(c, "address")});
  }
  return rows;
}

std::vector<TableRow> unit_event_rows(const json::Value& events, std::size_t limit,
                                      const platform::Clock& clock) {
  std::vector<TableRow> rows;
  const auto& list = elements(events);
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
    const json::Value& e = list[i];
    const json::Value& state = member(e, "state");
    const bool running = member(state, "running").as_bool().value_or(false);
    // The operation phase is preferred, then the role, and "Observed" stands in when neither is
    // text.
    const std::string* phase = member(state, "operation_phase").as_string();
    if (!phase) phase = member(state, "role").as_string();
    rows.push_back({format_age(member(e, "time_ms"), clock),
                    fmt::format("{} · {} · {}", text_or_dash(e, "description"),
                                running ? "Running" : "Stopped / unknown", phase ? *phase : "Observed")});
  }
  return rows;
}

std::vector<StyledRow> installed_service_rows(const json::Value& containers) {
  std::vector<StyledRow> rows;
  const Palette& c = colours();
  for (const auto& entry : elements(containers)) {
    const bool running = member(entry, "running").as_bool().value_or(false);
    rows.push_back({{text_or_dash(entry, "name"), std::nullopt},
                    running ? StyledCell{"Running", c.success} : StyledCell{"Stopped", c.muted},
                    {image_without_digest(entry), std::nullopt},
                    {text_or_dash(entry, "address"), std::nullopt}});
  }
  return rows;
}

// components may be a slice of a longer list, with first_index the place of its first entry.
// selected counts in the full list: with first_index 20 and selected 23, the fourth row is marked.
// The pointers must not be null.
std::vector<TableRow> licence_list_rows(const std::vector<const json::Value*>& components,
                                        std::size_t first_index, std::size_t selected) {
  std::vector<TableRow> rows;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const json::Value& c = *components[i];
    rows.push_back({mark(first_index + i == selected) + " " + text_or_dash(c, "name"),
                    text_or_dash(c, "version"), text_or_dash(c, "license")});
  }
  return rows;
}

std::vector<TableRow> deployment_queue_rows(
    const std::vector<std::pair<std::string, const json::Value*>>& entries) {
  static const json::Value kNull;
  std::vector<TableRow> rows;
  for (const auto& [label, entry_ptr] : entries) {
    // A null pointer stands for an empty slot and is read as JSON null, which gives the phase
    // "None".
    const json::Value& entry = entry_ptr ? *entry_ptr : kNull;
    auto id = signed_integer(member(entry, "operation_id"));
    rows.push_back({label, id ? std::to_string(*id) : "—",
                    entry.type() == json::Value::Type::Null ? "None" : phase_text(entry),
                    text_or_dash(member(entry, "journal"), "error_code")});
  }
  return rows;
}

// The pointers are dereferenced unchecked and must not be null. The id is written as compact JSON,
// whatever its type.
std::vector<TableRow> operator_history_rows(const std::vector<const json::Value*>& operations) {
  std::vector<TableRow> rows;
  for (const json::Value* op : operations) {
    rows.push_back({json::write_compact(member(*op, "operation_id")), text_or_dash(*op, "action"),
                    text_or_dash(*op, "target"), text_or_dash(*op, "phase"),
                    text_or_dash(*op, "request_id")});
  }
  return rows;
}

// now must be in Unix seconds, like the expiry. Days are rounded down: 259199 seconds left gives 2
// days, and less than a day gives 0. A certificate that expires exactly now is already "Expired".
std::vector<TableRow> certificate_rows(const json::Value& certificates, std::int64_t now) {
  std::vector<TableRow> rows;
  for (const auto& cert : elements(certificates)) {
    auto expires = signed_integer(member(cert, "expires_unix_seconds"));
    std::string validity = "Expiry unavailable";
    if (expires) {
      // Compared in 128 bits: the difference of two 64-bit times may not fit in 64.
      const __int128 left = static_cast<__int128>(*expires) - now;
      validity =
          left > 0 ? fmt::format("{} days remaining", static_cast<std::int64_t>(left / 86400)) : "Expired";
    }
    rows.push_back({text_or_dash(cert, "file"), std::move(validity)});
  }
  return rows;
}

std::string mount_line(const json::Value& mount) {
  return text_or_dash(mount, "source") + " → " + text_or_dash(mount, "target");
}

// Strings are returned without the quotes that write_compact would put around them.
std::string value_text(const json::Value& value) {
  if (const std::string* s = value.as_string()) return *s;
  if (value.type() == json::Value::Type::Null) return "—";
  return json::write_compact(value);
}

// Counts UTF-8 code points, not bytes, so a character is not cut in half: the first 3 of "naïve"
// are "naï", 4 bytes. The inner loop takes in continuation bytes, whose top two bits are 10.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      ++i;
  }
  return std::string(text.substr(0, i));
}

// Entries that are not numbers, not finite or negative are left out, so the result may be shorter
// than the history and its indexes need not match. Each kept value is divided by scale, which must
// not be zero.
std::vector<double> history_values(const json::Value& history, std::string_view name, double scale) {
  std::vector<double> out;
  for (const auto& entry : elements(history)) {
    const json::Value& v = member(entry, name);
    if (v.type() != json::Value::Type::U64 && v.type() != json::Value::Type::I64 &&
        v.type() != json::Value::Type::F64)
      continue;
    double d = *v.as_f64();
    if (!std::isfinite(d) || d < 0) continue;
    if (d == 0) d = 0;  // −0 counts as 0
    out.push_back(d / scale);
  }
  return out;
}

}  // namespace tolvane::dashboard
