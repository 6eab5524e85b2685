/*
 * Draws the containers page from the console's JSON document: a list that scrolls with the
 * selection, then observed status, resource use, configuration and events of the selected
 * container. `app.scroll` serves as the selected index, clamped to the list before use. The
 * container's name then links its entry in `containers` to its record in `units`, which supplies
 * samples, history and events. Functions that turn JSON and the clock into text or numbers take no
 * frame, while the drawing functions split the area and place their results. Timestamps go through
 * one strict parser before uptime is worked out.
 */
#include "tolvane/dashboard/containers.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "tolvane/dashboard/bars.hpp"
#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/primitives.hpp"
#include "tolvane/tui/widgets.hpp"

namespace tolvane::dashboard {

namespace {

using tui::Direction;
using tui::Length;
using tui::Min;

// `current_member` is read from a unit's current sample and its history, `limit_member` from the
// container's config. `scale` divides raw sample values to give the displayed unit, so 1048576
// bytes become 1.00 MiB.
struct ResourcePanel {
  std::string_view title, current_member, limit_member;
  double scale;
  std::string_view unit;
};

// The page's draw loop counts to 2 and indexes this table without a bounds check, so its length
// and that loop must change together.
constexpr ResourcePanel kResourcePanels[] = {
    {"Container memory", "memory_bytes", "memory_bytes", 1048576.0, "MiB"},
    {"CPU usage", "cpu_cores", "cpu_nanos", 1.0, "cores"},
};

// Below this page width the two detail tables are stacked.
constexpr std::uint16_t kSideBySideWidth = 90;
constexpr std::size_t kShownEvents = 8;
constexpr std::size_t kDigestChars = 23;
// Full height of a bar. Sparkline data are integers, so usage is first stretched to 0–1000;
// otherwise 0.25 cores would be cut to zero.
constexpr std::uint64_t kBarTop = 1000;

std::optional<double> number_of(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.as_f64();
}

// Digits of a fixed count at `pos`, advancing it.
std::optional<int> fixed_digits(std::string_view s, std::size_t& pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  pos += count;
  return n;
}

// Accepts one character out of the set `any` and steps past it. On a mismatch `pos` stays, which
// lets the parser test for Z and then try a sign.
bool expect_char(std::string_view s, std::size_t& pos, std::string_view any) {
  if (pos >= s.size() || any.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so the month lengths
  // before it follow one formula. January and February therefore belong to the previous year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, era 4 gives 584388 and `doe` is 135080, which sum to 719468 and so return 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int year, int month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Only an explicit true counts as running, so a missing flag reads as Stopped. A missing or
// unparsable start time gives Unknown.
std::string uptime_of(const json::Value& container, const platform::Clock& clock) {
  if (member(container, "running").as_bool() != true) return "Stopped";
  const std::string* started = member(member(container, "config"), "started_at").as_string();
  const auto start = started ? parse_rfc3339_ms(*started) : std::nullopt;
  if (!start) return "Unknown";
  const std::int64_t now = clock.wall_ms();
  // A start time ahead of the local clock counts as zero instead of a negative uptime. For 3725
  // elapsed seconds the text is 1h 2m.
  const std::int64_t elapsed = now > *start ? (now - *start) / 1000 : 0;
  return fmt::format("{}h {}m", elapsed / 3600, elapsed % 3600 / 60);
}

void draw_observed_status(tui::Frame& frame, tui::Rect area, const json::Value& container,
                          const json::Value& unit, const platform::Clock& clock) {
  const json::Value& observed = member(unit, "observed");
  const json::Value& ready = member(observed, "ready");
  const json::Value& serving = member(observed, "serving");
  const char* ready_text = ready.as_bool() == true    ? "● Ready"
                           : ready.as_bool() == false ? "○ Not ready"
                                                      : "? Readiness unknown / not applicable";
  const char* serving_text = serving.as_bool() == true    ? "● Serving traffic"
                             : serving.as_bool() == false ? "○ Not serving"
                                                          : "? Routing unknown / not applicable";
  tui::Paragraph p;
  p.text.lines.emplace_back(
      fmt::format("{}   {}   {}   ·   {}   ·   Sample {}", text_or_dash(container, "name"), ready_text,
                  serving_text, text_or_dash(observed, "role"),
                  format_age(member(unit, "sampled_ms"), clock)),
      tui::Style{}.with_fg(colours().text));
  p.block = panel("Observed status");
  frame.render(p, area);
}

void draw_resource_panel(tui::Frame& frame, tui::Rect area, const json::Value& unit,
                         const json::Value& container, std::size_t index) {
  const Palette& c = colours();
  const ResourcePanel& entry = kResourcePanels[index];
  tui::Block block = panel(entry.title);
  frame.render(block, area);
  auto rows = split_area(block.inner(area), Direction::Vertical, {Length(1), Length(1), Length(1)});

  tui::Paragraph line;
  line.text.lines.emplace_back(resource_line(unit, container, index), tui::Style{}.with_fg(c.accent));
  frame.render(line, rows[0]);

  const std::vector<double> values =
      history_values(member(unit, "history"), entry.current_member, entry.scale);
  const std::size_t n = values.size();
  double maximum = 0;
  for (double v : values)
    maximum = std::max(maximum, v);
  if (n >= 2) {
    if (maximum > 0) {
      std::vector<std::uint64_t> bars;
      bars.reserve(n);
      for (double v : values)
        bars.push_back(container_bar_value(v, maximum));
      draw_newest_bars(frame, rows[1], bars, kBarTop, tui::Style{}.with_fg(c.success));
    } else {
      tui::Paragraph zero;
      zero.text.lines.emplace_back("Zero usage throughout history", tui::Style{}.with_fg(c.muted));
      frame.render(zero, rows[1]);
    }
  }
  tui::Paragraph label;
  label.text.lines.emplace_back(
      n >= 2 ? fmt::format("{} samples · auto scale 0–{:.3f} {}", n, maximum, entry.unit)
             : fmt::format("Collecting history · {}/2 samples", n),
      tui::Style{}.with_fg(c.muted));
  frame.render(label, rows[2]);
}

}  // namespace

// Reads the fields left to right through one shared `pos` and gives nullopt at the first departure
// from the format. A zone is required and trailing text is refused. For
// 1970-01-01T02:00:00.5+02:00 the two hours cancel against the offset and the result is 500.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  std::size_t pos = 0;
  const auto year = fixed_digits(s, pos, 4);
  if (!year || !expect_char(s, pos, "-")) return std::nullopt;
  const auto month = fixed_digits(s, pos, 2);
  if (!month || *month < 1 || *month > 12 || !expect_char(s, pos, "-")) return std::nullopt;
  const auto day = fixed_digits(s, pos, 2);
  if (!day || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month)) return std::nullopt;
  if (!expect_char(s, pos, "Tt")) return std::nullopt;
  const auto hour = fixed_digits(s, pos, 2);
  if (!hour || *hour > 23 || !expect_char(s, pos, ":")) return std::nullopt;
  const auto minute = fixed_digits(s, pos, 2);
  if (!minute || *minute > 59 || !expect_char(s, pos, ":")) return std::nullopt;
  const auto second = fixed_digits(s, pos, 2);
  if (!second || *second > 60) return std::nullopt;  // 60: a leap second
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // Digits past the third are consumed but dropped, so the fraction is truncated to
    // milliseconds; the loop after it pads short ones, turning .5 into 500.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos)
      if (pos - first < 3) millis = millis * 10 + (s[pos] - '0');
    if (pos == first) return std::nullopt;
    for (std::size_t k = pos - first; k < 3; ++k)
      millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (expect_char(s, pos, "Zz")) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = fixed_digits(s, pos, 2);
    if (!oh || *oh > 23 || !expect_char(s, pos, ":")) return std::nullopt;
    const auto om = fixed_digits(s, pos, 2);
    if (!om || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is how far local time runs ahead of UTC, so it is subtracted. A seconds field of 60
  // simply rolls over into the next minute. `days` is 64-bit, which keeps the product with 86400
  // from overflowing an int.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::string uptime_text(const json::Value& container, const platform::Clock& clock) {
  return uptime_of(container, clock);
}

// Scales a value against the peak: 0.5 with a peak of 2 gives 250. The tests are written so that
// NaN fails them and, like a negative value, yields 0 before the cast to unsigned.
std::uint64_t container_bar_value(double value, double maximum) {
  if (!(maximum > 0)) return 0;
  const double bar = std::round(value / maximum * static_cast<double>(kBarTop));
  return bar > 0 ? static_cast<std::uint64_t>(bar) : 0;
}

// Current use and limit are looked up separately and either may be missing; the percentage appears
// only when both exist. With 0.5 cores in use and a limit of 2000000000 nanos the line is 0.50 /
// 2.00 cores · 25.0%.
std::string resource_line(const json::Value& unit, const json::Value& container, std::size_t index) {
  const ResourcePanel& entry = kResourcePanels[index];
  const auto current = number_of(member(member(unit, "current"), entry.current_member));
  std::optional<double> limit;
  // A limit of zero or less counts as none, which also keeps the percentage from dividing by zero.
  // The CPU limit is stored in billionths of a core while its samples are in whole cores, hence
  // its own divisor.
  if (auto raw = number_of(member(member(container, "config"), entry.limit_member)); raw && *raw > 0)
    limit = entry.limit_member == "cpu_nanos" ? *raw / 1e9 : *raw / entry.scale;
  return fmt::format(
      "{} / {} {}{}", current ? fmt::format("{:.2f}", *current / entry.scale) : "—",
      limit ? fmt::format("{:.2f}", *limit) : "no reported limit", entry.unit,
      current && limit ? fmt::format(" · {:.1f}%", *current * 100 / entry.scale / *limit) : "");
}

std::vector<TableRow> deployment_rows(const json::Value& c, const json::Value& document,
                                      const platform::Clock& clock) {
  const json::Value& config = member(c, "config");
  const std::string* image = member(c, "image").as_string();
  std::string digest = "—";
  if (image) {
    if (auto at = image->find('@'); at != std::string::npos)
      digest = first_chars(std::string_view(*image).substr(at + 1), kDigestChars);
  }
  std::string ports = "None reported";
  if (const json::Object* object = member(config, "ports").as_object()) {
    ports.clear();
    for (const auto& [name, value] : *object) {  // the map keeps its names in byte order
      if (!ports.empty()) ports += ", ";
      ports += name;
    }
  }
  std::vector<TableRow> rows = {
      {"Image", image_without_digest(c)},
      {"Digest", std::move(digest)},
      {"Installed release", text_or_dash(member(c, "labels"), "tolvane.release")},
      {"Desired release", text_or_dash(member(document, "desired"), "revision")},
      {"Started", text_or_dash(config, "started_at")},
      {"Uptime", uptime_of(c, clock)},
      {"Restarts", value_text(member(config, "restart_count"))},
      {"Last exit", value_text(member(config, "exit_code"))},
      {"OOM killed", value_text(member(config, "oom_killed"))},
      {"Ports", std::move(ports)},
  };
  const json::Array* mounts = member(config, "mounts").as_array();
  if (!mounts || mounts->empty()) {
    rows.push_back({"Mounts", "None reported"});
    return rows;
  }
  // A mount text may itself hold a line break; each line gets its own row.
  std::string joined;
  for (const auto& m : *mounts) {
    if (!joined.empty()) joined += '\n';
    joined += mount_line(m);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = joined.find('\n', start);
    rows.push_back(
        {"Mount", joined.substr(start, end == std::string::npos ? std::string::npos : end - start)});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

void draw_containers_page(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                          const platform::Clock& clock) {
  const json::Value& document = app.document;
  const json::Value& containers = member(document, "containers");
  const json::Array* list = containers.as_array();
  const std::size_t total = list ? list->size() : 0;
  // The scroll position can outlast a shrinking list, so it is clamped here; without this the
  // index into `list` below could run past its end.
  const std::size_t sel = total == 0 ? 0 : std::min<std::size_t>(app.scroll, total - 1);

  auto bands = split_area(area, Direction::Vertical, {Length(8), Length(3), Length(5), Min(5)});
  const std::size_t visible = bands[0].height > 4 ? bands[0].height - 4u : 1u;
  // Scrolls just enough to keep the selection on the last visible row. With 10 containers, 4
  // visible rows and index 5 selected, `start` is 2 and the title reads 3–6/10. `visible` is at
  // least 1, so the subtraction cannot wrap.
  const std::size_t start = sel >= visible - 1 ? sel - (visible - 1) : 0;
  const std::size_t end = std::min(total, start + visible);
  const std::size_t first = total == 0 ? 0 : start + 1;
  draw_table(frame, bands[0],
             fmt::format("Containers · {}–{}/{} · ↑↓ select · l logs · m maintenance", first, end, total),
             {"UNIT", "STATE", "IMAGE", "ADDRESS"}, container_list_rows(containers, sel), start);
  if (total == 0) return;

  const json::Value& c = (*list)[sel];
  const std::string* name = member(c, "name").as_string();
  static const json::Value kNoUnit;
  const json::Value& unit = name ? member(member(document, "units"), *name) : kNoUnit;
  draw_observed_status(frame, bands[1], c, unit, clock);

  auto halves = split_area(bands[2], Direction::Horizontal, {tui::Percentage(50), tui::Percentage(50)});
  for (std::size_t i = 0; i < 2; ++i)
    draw_resource_panel(frame, halves[i], unit, c, i);

  auto details =
      split_area(bands[3], area.width < kSideBySideWidth ? Direction::Vertical : Direction::Horizontal,
                 {tui::Ratio(1, 2), tui::Ratio(1, 2)});
  draw_table(frame, details[0], "Deployment & configuration", {"FIELD", "VALUE"},
             deployment_rows(c, document, clock), 0);
  // Only an explicit false switches the title to the failure wording; a missing flag counts as
  // durable.
  const bool durable = member(unit, "events_durable").as_bool() != false;
  draw_table(frame, details[1],
             durable ? "Observed events · newest first" : "Observed events · persistence failed",
             {"WHEN", "CHANGE"}, unit_event_rows(member(unit, "events"), kShownEvents, clock), 0);
}

}  // namespace tolvane::dashboard
