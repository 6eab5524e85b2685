#pragma once
// The metric series model: what one scrape of the hosted application's Prometheus text becomes, and the
// bounded view of series with short histories that the agent answers and the console draws.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::metrics {

enum class MetricKind : uint8_t { Counter, Gauge, Histogram, Summary, Untyped };

[[nodiscard]] std::string_view metric_kind_word(MetricKind kind);
[[nodiscard]] std::optional<MetricKind> metric_kind_from_word(std::string_view word);

// A sample or point value. `finite` never holds an infinity or NaN; the other three kinds stand for them.
struct MetricValue {
  enum class Kind : uint8_t { Finite, Nan, PositiveInfinity, NegativeInfinity };
  Kind kind = Kind::Finite;
  double value = 0.0;  // meaningful for `finite` only

  static MetricValue finite_value(double v) { return {Kind::Finite, v}; }
  static MetricValue not_a_number() { return {Kind::Nan, 0.0}; }
  static MetricValue positive_infinity() { return {Kind::PositiveInfinity, 0.0}; }
  static MetricValue negative_infinity() { return {Kind::NegativeInfinity, 0.0}; }

  [[nodiscard]] bool is_finite() const { return kind == Kind::Finite; }
  friend bool operator==(const MetricValue& a, const MetricValue& b) {
    return a.kind == b.kind && (a.kind != Kind::Finite || a.value == b.value);
  }
};

[[nodiscard]] std::string_view metric_value_kind_word(MetricValue::Kind kind);

// Label name to value, kept sorted by name in ascending byte order (the order they are written and compared
// in). A sorted vector: scrapes hold few labels per sample, and it avoids a node allocation per label.
using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  std::string name;    // as written on the sample line, suffixes included
  std::string family;  // the name, or for _bucket/_sum/_count of a histogram or summary the base name
  std::optional<std::string> help;
  MetricKind kind = MetricKind::Untyped;
  Labels labels;
  MetricValue value;
  std::optional<int64_t> timestamp_ms;

  friend bool operator==(const Sample&, const Sample&) = default;
};

struct MetricsSnapshot {
  std::vector<Sample> samples;
};

struct SourceId {
  std::string slot;  // "app-a" or "app-b"
  std::string incarnation;

  friend bool operator==(const SourceId&, const SourceId&) = default;
  friend auto operator<=>(const SourceId&, const SourceId&) = default;
};

struct Point {
  uint64_t timestamp_ms = 0;  // the agent's wall clock at the scrape
  MetricValue value;
  std::optional<double> rate_per_second;
  bool reset = false;

  friend bool operator==(const Point&, const Point&) = default;
};

struct Series {
  SourceId source;
  Sample sample;
  std::vector<Point> history;  // oldest first

  friend bool operator==(const Series&, const Series&) = default;
};

struct MetricsView {
  std::vector<Series> series;
  std::optional<uint64_t> last_success_ms;
  std::optional<std::string> last_error;
  bool stale = true;

  friend bool operator==(const MetricsView&, const MetricsView&) = default;
};

// Limits shared by the parser, the ingestion and the view.
struct ParseLimits {
  uint64_t max_bytes = 1048576;
  uint64_t max_series = 1000;
  uint64_t history_points = 60;
  uint64_t stale_after_ms = 30000;
};

// Why a scrape was refused: the 1-based line where parsing stopped, or 0 for the scrape as a whole.
struct ParseError {
  uint64_t line = 0;
  std::string message;

  [[nodiscard]] std::string display() const;  // "metrics line {line}: {message}"
  [[nodiscard]] std::string debug() const;    // ParseError { line: 3, message: "..." }
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

}  // namespace tolvane::metrics
