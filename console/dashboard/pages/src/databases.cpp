/*
 * Turns database statistics and metric series into rows of ready-made text, and draws the page
 * that shows one database at a time. draw_databases_page picks Postgres or Valkey from the app
 * state, finds that database's object in the app's JSON document, and puts a status box above the
 * table built by database_rows. That function walks a fixed list of statistics, so the table keeps
 * its shape whatever the sample holds. metric_series_rows is a separate path that filters and
 * scrolls metric series before formatting them. Nothing is kept between draws.
 */
#include "tolvane/dashboard/pages/databases.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "tolvane/console/lib/text.hpp"
#include "tolvane/dashboard/colours.hpp"
#include "tolvane/dashboard/primitives.hpp"
#include "tolvane/tui/layout.hpp"
#include "tolvane/tui/widgets.hpp"

namespace tolvane::dashboard {

namespace {

constexpr double kMiB = 1048576.0;

// The key is looked up under both "values" and "rates" of the sample. A unit of "MiB" means the
// raw figure is in bytes and gets divided by kMiB; another unit is only printed after the value.
struct Statistic {
  std::string_view key, label, unit;
};

constexpr Statistic kPostgres[] = {
    {"connections", "Connections", ""},
    {"connection_limit", "Connection limit", ""},
    {"active_queries", "Active queries", ""},
    {"waiting_sessions", "Sessions waiting for locks", ""},
    {"blocked_queries", "Blocked sessions", ""},
    {"transactions", "Committed transactions", ""},
    {"rollbacks", "Rollbacks", ""},
    {"deadlocks", "Deadlocks", ""},
    {"database_bytes", "Database size", "MiB"},
    {"temporary_bytes", "Temporary data written", "MiB"},
    {"cache_hits", "Shared-buffer cache hits", ""},
    {"disk_reads", "Blocks read", ""},
};

constexpr Statistic kValkey[] = {
    {"used_memory", "Memory used", "MiB"},
    {"maxmemory", "Memory limit (0 = unlimited)", "MiB"},
    {"connected_clients", "Connected clients", ""},
    {"blocked_clients", "Blocked clients", ""},
    {"total_commands_processed", "Commands processed", ""},
    {"keyspace_hits", "Cache hits", ""},
    {"keyspace_misses", "Cache misses", ""},
    {"evicted_keys", "Evicted keys", ""},
    {"rdb_last_bgsave_status", "Last RDB save", ""},
    {"aof_enabled", "AOF enabled (0/1)", ""},
    {"aof_last_bgrewrite_status", "Last AOF rewrite", ""},
    {"uptime_in_seconds", "Uptime", "seconds"},
};

struct HitRatio {
  std::string_view label, hits, misses;
};
constexpr HitRatio kPostgresRatio{"Shared-buffer hit ratio (cumulative)", "cache_hits", "disk_reads"};
constexpr HitRatio kValkeyRatio{"Keyspace hit ratio (cumulative)", "keyspace_hits", "keyspace_misses"};

// An integer is written exactly; "{:.0f}" of its double would round the ones beyond 2^53.
std::string whole_number(const json::Value& v) {
  if (v.type() == json::Value::Type::U64) return std::to_string(*v.as_u64());
  if (v.type() == json::Value::Type::I64) return std::to_string(*v.as_i64());
  return fmt::format("{:.0f}", *v.as_f64());
}

// Text is tested before numbers so that status words are shown as they are; a value that is
// neither gives a dash. With the unit "MiB", 10485760 becomes "10.00 MiB".
std::string statistic_value(const json::Value& v, std::string_view unit) {
  if (const std::string* s = v.as_string()) return *s;
  if (!v.is_number()) return "—";
  if (unit == "MiB") return fmt::format("{:.2f} MiB", *v.as_f64() / kMiB);
  return fmt::format("{} {}", whole_number(v), unit);
}

std::string statistic_rate(const json::Value& v, std::string_view unit) {
  if (!v.is_number()) return "—";
  if (unit == "MiB") return fmt::format("{:.2f} MiB/s", *v.as_f64() / kMiB);
  return fmt::format("{:.2f}/s", *v.as_f64());
}

// Appends text to out in double quotes, with quotes, backslashes and control characters escaped.
// Other bytes are copied one by one, which leaves multi-byte UTF-8 characters intact.
void escape_debug(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Inside this switch, continue moves the for loop on to the next byte, so a byte escaped here
    // skips the tests below.
    switch (b) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080..U+009F) are two bytes in UTF-8.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // The second byte is already written as part of the escape; without this step it would be
      // copied again as a raw byte.
      ++i;
    } else {
      out += text[i];
    }
  }
  out += '"';
}

}  // namespace

// absent is tested first, so it wins over staleness. draw_databases_page compares the result with
// "LIVE" to pick the colour, so that word must stay the same in both.
std::string database_status_word(const json::Value& view) {
  if (member(view, "absent").as_bool() == true) return "NOT INSTALLED (this appliance runs without Valkey)";
  if (!view.is_null()) return member(view, "stale").as_bool() == true ? "STALE" : "LIVE";
  return "Waiting for first sample";
}

std::vector<TableRow> database_rows(const json::Value& view, bool postgres) {
  const json::Value& values = member(view, "values");
  const json::Value& rates = member(view, "rates");
  std::vector<TableRow> rows;
  for (const Statistic& s :
       postgres ? std::span<const Statistic>(kPostgres) : std::span<const Statistic>(kValkey))
    rows.push_back({std::string(s.label), statistic_value(member(values, s.key), s.unit),
                    statistic_rate(member(rates, s.key), s.unit)});
  const HitRatio& r = postgres ? kPostgresRatio : kValkeyRatio;
  const json::Value& h = member(values, r.hits);
  const json::Value& m = member(values, r.misses);
  std::string ratio = "No samples";
  if (h.is_number() && m.is_number()) {
    const double hits = *h.as_f64(), sum = hits + *m.as_f64();
    // With zero hits and zero misses there is no percentage to compute, so the text stays "No
    // samples". 950 hits and 50 misses give "95.0%".
    if (sum > 0) ratio = fmt::format("{:.1f}%", hits * 100 / sum);
  }
  rows.push_back({std::string(r.label), std::move(ratio), "—"});
  return rows;
}

void draw_databases_page(tui::Frame& frame, tui::Rect area, const console::ConsoleApp& app,
                         const platform::Clock& clock) {
  const Palette& c = colours();
  const bool postgres = app.metrics_view == 1;
  const json::Value& databases = member(member(app.document, "metrics"), "databases");
  const json::Value& view = member(databases, postgres ? "postgres" : "valkey");
  auto parts = split_area(area, tui::Direction::Vertical, {tui::Length(5), tui::Min(3)});

  const std::string status = database_status_word(view);
  const std::string second =
      postgres ? "Last backup " + format_age(member(member(databases, "backup"), "completed_unix_ms"), clock)
               : "Persistence fields reflect the server configuration";
  const std::string* error = member(view, "error").as_string();
  tui::Paragraph p;
  p.text = tui::Text::raw(
      fmt::format("{} · Last sample {} · Collection every 30s\n{}\n{}", status,
                  format_age(member(view, "last_success_ms"), clock), second, error ? *error : ""),
      tui::Style{}.with_fg(status == "LIVE" ? c.success : c.warning));
  p.block = panel(postgres ? "Postgres · postgres database" : "Valkey");
  frame.render(p, parts[0]);

  draw_table(frame, parts[1], "Database statistics · rates require two samples", {"METRIC", "VALUE", "RATE"},
             database_rows(view, postgres), app.scroll);
}

// Writes labels as {"db": "main", "mode": "ro"}, in the order the container yields them.
// metric_series_rows searches this quoted form, while the table shows key=value.
std::string labels_debug_text(const metrics::Labels& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out += ", ";
    first = false;
    escape_debug(out, key);
    out += ": ";
    escape_debug(out, value);
  }
  out += '}';
  return out;
}

// A value that is not finite becomes "Unavailable". Names ending in _bytes are shown in MiB, so
// 1572864 reads "1.5 MiB". The rate comes from the last history entry and is a dash if there is no
// history or that entry has no rate.
TableRow format_metric_row(const metrics::Series& series) {
  const metrics::Sample& s = series.sample;
  std::string value = "Unavailable";
  if (s.value.is_finite() && std::isfinite(s.value.value))
    value = s.name.ends_with("_bytes") ? fmt::format("{:.1f} MiB", s.value.value / kMiB)
                                       : fmt::format("{:.2f}", s.value.value);
  std::string rate = "—";
  if (!series.history.empty() && series.history.back().rate_per_second)
    rate = fmt::format("{:.2f}/s", *series.history.back().rate_per_second);
  std::string labels;
  for (const auto& [key, v] : s.labels) {
    if (!labels.empty()) labels += ' ';
    labels += key + "=" + v;
  }
  return {s.name, std::move(value), std::move(rate), std::move(labels)};
}

std::vector<TableRow> metric_series_rows(const metrics::MetricsView& view, const console::ConsoleApp& app) {
  std::vector<TableRow> rows;
  // Lowered once per draw rather than once per series.
  const std::string filter = console::lower_unicode(app.filter);
  // Counts down only on series that pass both tests below, so scrolling moves through the visible
  // rows. With scroll 2 and five matches, the result starts at the third; the caller must not
  // apply the scroll again.
  std::size_t skip = app.scroll;
  for (const metrics::Series& series : view.series) {
    const std::string& name = series.sample.name;
    if (name.ends_with("_bucket")) continue;
    // Both sides are lowered by the same function, so case does not matter. Name and labels are
    // joined by a space, and one filter can span both.
    if (!filter.empty() &&
        console::lower_unicode(name + " " + labels_debug_text(series.sample.labels)).find(filter) ==
            std::string::npos)
      continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    rows.push_back(format_metric_row(series));
  }
  return rows;
}

}  // namespace tolvane::dashboard
