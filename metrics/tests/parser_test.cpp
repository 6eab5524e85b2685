#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/metrics/parser.hpp>

namespace tolvane::metrics {
namespace {

// The defaults, which the limit tests below show to be 1 MiB of text and 1000 series.
const ParseLimits kLimits{};

// limits is a parameter so that the byte limit test can use a tiny one.
ParseError parse_error(std::string_view text, const ParseLimits& limits = kLimits) {
  auto r = parse_prometheus_text(text, limits);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? ParseError{} : r.error();
}

MetricsSnapshot parse_ok(std::string_view text) {
  auto r = parse_prometheus_text(text, kLimits);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().display());
  return r ? *r : MetricsSnapshot{};
}

// The expected line is where the parser stops, so for a duplicate it is the second occurrence.
struct ErrorCase {
  const char* text;
  uint64_t line;
  const char* message;
};

TEST(PrometheusParser, RefusesWithLineAndMessage) {
  // Some rows turn on a small detail. In x{a="v\"} the backslash escapes the closing quote, so the
  // label never ends. In x {a="1"} 1 the space ends the name and the braces are read as the value.
  // The timestamp 9223372036854775808 is one above the largest int64. The two x series with a and
  // b swapped are duplicates because label order does not matter.
  const ErrorCase cases[] = {
      {"# UNIT x seconds", 1, "OpenMetrics is not supported; request Prometheus text"},
      {"x 1\n# EOF", 2, "OpenMetrics is not supported; request Prometheus text"},
      {"# HELP", 1, "incomplete metadata"},
      {"# TYPE   ", 1, "incomplete metadata"},
      {"# HELP x", 1, "incomplete metadata"},
      {"# TYPE 1x counter", 1, "invalid metric name"},
      {"# HELP x a\\\"b", 1, "invalid escape"},
      {"# HELP x a\\tb", 1, "invalid escape"},
      {"# HELP x one\n# HELP x two", 2, "duplicate HELP"},
      {"# TYPE x Counter", 1, "unsupported metric type"},
      {"# TYPE x counter gauge", 1, "unsupported metric type"},
      {"# TYPE x counter\n# TYPE x gauge", 2, "duplicate TYPE"},
      {"x", 1, "missing sample value"},
      {"1x 1", 1, "invalid metric name"},
      {"{a=\"b\"} 1", 1, "invalid metric name"},
      {"x{a} 1", 1, "invalid label assignment"},
      {"x{=\"v\"} 1", 1, "invalid label name"},
      {"x{1a=\"v\"} 1", 1, "invalid label name"},
      {"x{a=v} 1", 1, "label value must be quoted"},
      {"x{a=\"v} 1", 1, "unterminated label"},
      {"x{a=\"v\\\"} 1", 1, "unterminated label"},
      {"x{a=\"\\q\"} 1", 1, "invalid escape"},
      {"x{a=\"1\",a=\"2\"} 1", 1, "duplicate label"},
      {"x{a=\"1\" b=\"2\"} 1", 1, "missing label separator"},
      {"x{a=\"1\"", 1, "missing label separator"},
      {"x{a=\"1\"}1", 1, "missing whitespace before sample value"},
      {"x{}", 1, "missing whitespace before sample value"},
      {"x {a=\"1\"} 1", 1, "invalid numeric value"},
      {"x abc", 1, "invalid numeric value"},
      {"x 0x1F", 1, "invalid numeric value"},
      {"x 1.2.3", 1, "invalid numeric value"},
      {"x .", 1, "invalid numeric value"},
      {"x 1e", 1, "invalid numeric value"},
      {"x inf", 1, "nonfinite value must use NaN or Inf notation"},
      {"x nan", 1, "nonfinite value must use NaN or Inf notation"},
      {"x Infinity", 1, "nonfinite value must use NaN or Inf notation"},
      {"x -INF", 1, "nonfinite value must use NaN or Inf notation"},
      {"x 1e999", 1, "nonfinite value must use NaN or Inf notation"},
      {"x -1e999", 1, "nonfinite value must use NaN or Inf notation"},
      {"x 1 # {trace=\"a\"} 1", 1, "invalid timestamp or unsupported exemplar"},
      {"x 1 1.5", 1, "invalid timestamp or unsupported exemplar"},
      {"x 1 -", 1, "invalid timestamp or unsupported exemplar"},
      {"x 1 1e3", 1, "invalid timestamp or unsupported exemplar"},
      {"x 1 9223372036854775808", 1, "invalid timestamp or unsupported exemplar"},
      {"x 1 123 # {trace=\"a\"} 1", 1, "trailing sample fields or unsupported exemplar"},
      {"x{b=\"1\",a=\"2\"} 1\nx{a=\"2\",b=\"1\"} 2", 2, "duplicate series"},
      {"x 1\nx 2", 2, "duplicate series"},
      // Blank and comment lines count: the bad sample is on line 3.
      {"\n# a comment\nx{", 3, "invalid label assignment"},
  };
  // EXPECT lets the loop run on after a mismatch, and the streamed text tells which row failed.
  for (const auto& c : cases) {
    ParseError e = parse_error(c.text);
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
  }
}

// display() puts the message in as it is, while debug() quotes it and escapes what is inside.
TEST(PrometheusParser, ErrorTextAndDebugForms) {
  ParseError e{3, "duplicate \"series\""};
  EXPECT_EQ(e.display(), "metrics line 3: duplicate \"series\"");
  EXPECT_EQ(e.debug(), "ParseError { line: 3, message: \"duplicate \\\"series\\\"\" }");
  // Every control character is escaped in the debug form, not only line feed, return and tab.
  ParseError controls{1, std::string("a\x1b\0\n", 4)};
  // The length 4 is passed when the string is built because it holds a NUL, which would otherwise
  // end it after two characters.
  EXPECT_EQ(controls.debug(), "ParseError { line: 1, message: \"a\\u{1b}\\0\\n\" }");
}

// A lone # and a lower-case help pass as comments, whereas the bare "# HELP" in the table above is
// refused as incomplete metadata.
TEST(PrometheusParser, EmptyAndCommentOnlyTextsGiveNoSamples) {
  for (const char* text : {"", "\n\n", "# just a comment\n#\n   \n# help lower case is a comment\n"})
    EXPECT_TRUE(parse_ok(text).samples.empty()) << text;
}

TEST(PrometheusParser, ByteLimitIsInclusive) {
  ParseLimits limits;
  limits.max_bytes = 16;
  // Four bytes of sample and 12 line feeds make exactly 16, and the text below with one more has
  // 17. Blank lines count towards the limit like other bytes.
  std::string exact = "x 1\n" + std::string(12, '\n');
  EXPECT_TRUE(parse_prometheus_text(exact, limits).has_value());
  auto e = parse_error(exact + "\n", limits);
  EXPECT_EQ(e, (ParseError{0, "scrape exceeds byte limit"}));
  // The appliance's limit is 1 MiB; one byte more fails whatever the text holds.
  EXPECT_EQ(parse_error(std::string(1048577, '#')), (ParseError{0, "scrape exceeds byte limit"}));
}

TEST(PrometheusParser, SeriesLimitCountsSampleLinesOnly) {
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += "# comment\nm" + std::to_string(i) + " 1\n";
  EXPECT_EQ(parse_ok(text).samples.size(), 1000u);
  text += "m_extra 1\n";
  EXPECT_EQ(parse_error(text), (ParseError{2001, "scrape exceeds series limit"}));
  // The limit is checked before the line itself is looked at.
  text.resize(text.size() - std::string("m_extra 1\n").size());
  EXPECT_EQ(parse_error(text + "{{{"), (ParseError{2001, "scrape exceeds series limit"}));
}

TEST(PrometheusParser, ValuesAndTimestamps) {
  auto s = parse_ok(
      "a +Inf\nb Inf\nc -Inf\nd NaN\ne -0.5e-3\nf 1e-999\ng 42 -17\nh .5\ni 5.\nj +3 +9223372036854775807\n"
      "k 1 -9223372036854775808\n");
  // An ASSERT, because the lines below index up to samples[10].
  ASSERT_EQ(s.samples.size(), 11u);
  EXPECT_EQ(s.samples[0].value.kind, MetricValue::Kind::PositiveInfinity);
  EXPECT_EQ(s.samples[1].value.kind, MetricValue::Kind::PositiveInfinity);
  EXPECT_EQ(s.samples[2].value.kind, MetricValue::Kind::NegativeInfinity);
  EXPECT_EQ(s.samples[3].value.kind, MetricValue::Kind::Nan);
  EXPECT_EQ(s.samples[4].value, MetricValue::finite_value(-0.0005));
  // Too small a number becomes 0, yet one too large, such as 1e999, is refused in the table above.
  EXPECT_EQ(s.samples[5].value, MetricValue::finite_value(0.0));  // underflow reads as 0
  EXPECT_EQ(s.samples[6].value, MetricValue::finite_value(42));
  EXPECT_EQ(s.samples[6].timestamp_ms, -17);
  EXPECT_EQ(s.samples[7].value, MetricValue::finite_value(0.5));
  EXPECT_EQ(s.samples[8].value, MetricValue::finite_value(5));
  // The two ends of the int64 range are valid timestamps, and a leading plus sign is accepted for
  // values and timestamps.
  EXPECT_EQ(s.samples[9].timestamp_ms, INT64_MAX);
  EXPECT_EQ(s.samples[10].timestamp_ms, INT64_MIN);
  EXPECT_FALSE(s.samples[0].timestamp_ms.has_value());
}

TEST(PrometheusParser, LabelsAreUnescapedAndOrderedByName) {
  // Spaces around names and commas and a trailing comma are allowed, and inside quotes the
  // characters =,} are plain text. b is written first but a comes first in the result.
  auto s = parse_ok("x{ b = \"a\\\\b\\\"c\\nd\" , a=\"=,}\", } 1\ny{} 2\n");
  ASSERT_EQ(s.samples.size(), 2u);
  Labels want = {{"a", "=,}"}, {"b", "a\\b\"c\nd"}};
  EXPECT_EQ(s.samples[0].labels, want);
  EXPECT_TRUE(s.samples[1].labels.empty());
}

// The literal is split before 1 and 5 because a hex escape takes in all hex digits that follow it.
// U+2028 stands between value and timestamp, U+0085 before the line end, and U+2000 and U+200A on
// either side of the name in the HELP line.
TEST(PrometheusParser, UnicodeWhiteSpaceSeparatesAndTrims) {
  // U+00A0 and U+3000 around the line and between fields; U+2028 inside a HELP line's separator.
  auto s = parse_ok(
      "\xC2\xA0x\xE3\x80\x80"
      "1\xE2\x80\xA8"
      "5\xC2\x85\r\n# HELP\xE2\x80\x80x\xE2\x80\x8A  text here");
  ASSERT_EQ(s.samples.size(), 1u);
  EXPECT_EQ(s.samples[0].value, MetricValue::finite_value(1));
  EXPECT_EQ(s.samples[0].timestamp_ms, 5);
  // Leading white space of the help text is dropped, while the space between its words stays.
  EXPECT_EQ(s.samples[0].help, "text here");
  // A non-white-space non-ASCII character inside a name makes it invalid.
  EXPECT_EQ(parse_error("x\xC3\xA9 1").message, "invalid metric name");
}

TEST(PrometheusParser, HelpTextRules) {
  auto s = parse_ok("# HELP x word\nx 1\n");
  EXPECT_EQ(s.samples[0].help, "word");
  // 4096 bytes of help are accepted and 4097 refused, so the limit is inclusive.
  std::string long_help(4096, 'h');
  EXPECT_TRUE(parse_prometheus_text("# HELP x " + long_help, kLimits).has_value());
  EXPECT_EQ(parse_error("# HELP x " + long_help + "h").message, "HELP exceeds 4096-byte limit");
  // Help text knows two escapes, a doubled backslash and \n.
  EXPECT_EQ(parse_ok("# HELP x a\\\\b\\nc\nx 1").samples[0].help, "a\\b\nc");
}

TEST(PrometheusParser, FamiliesKindsAndHelp) {
  struct Row {
    const char* text;
    const char* name;
    const char* family;
    MetricKind kind;
  };
  // The suffixes _bucket, _sum and _count join a sample to a family whose TYPE allows them:
  // x_count belongs to a histogram or summary x but not to a counter x. A TYPE for the full name
  // wins over the suffix rule. _total is not such a suffix, so jobs_total stays apart from jobs.
  // The last row puts TYPE after the sample and it still applies.
  const Row rows[] = {
      {"# TYPE x histogram\nx_bucket{le=\"1\"} 1\nx_sum 1\nx_count 1", "x_bucket", "x",
       MetricKind::Histogram},
      {"# TYPE x histogram\nx_bucket{le=\"1\"} 1\nx_sum 1\nx_count 1", "x_sum", "x", MetricKind::Histogram},
      {"# TYPE x summary\nx_count 1", "x_count", "x", MetricKind::Summary},
      {"# TYPE x counter\nx_count 1", "x_count", "x_count", MetricKind::Untyped},
      {"# TYPE x histogram\n# TYPE x_count gauge\nx_count 1", "x_count", "x_count", MetricKind::Gauge},
      {"# TYPE jobs counter\njobs_total 1", "jobs_total", "jobs_total", MetricKind::Untyped},
      {"jobs_total 1\n# TYPE jobs_total counter", "jobs_total", "jobs_total", MetricKind::Counter},
  };
  for (const auto& r : rows) {
    auto s = parse_ok(r.text);
    // The lookup goes by name because some rows yield several samples; the ASSERT then guards the
    // dereference.
    auto it =
        std::find_if(s.samples.begin(), s.samples.end(), [&](const Sample& x) { return x.name == r.name; });
    ASSERT_NE(it, s.samples.end()) << r.text;
    EXPECT_EQ(it->family, r.family) << r.text;
    EXPECT_EQ(it->kind, r.kind) << r.text;
  }
  // x_sum takes its help from the family x, and y gets a HELP line that follows it. Help alone
  // does not give a kind, so y stays untyped.
  auto s = parse_ok("# HELP x The x.\n# TYPE x histogram\nx_sum 1\ny 2\n# HELP y late help");
  EXPECT_EQ(s.samples[0].help, "The x.");
  EXPECT_EQ(s.samples[1].help, "late help");
  EXPECT_EQ(s.samples[1].kind, MetricKind::Untyped);
}

// The flag decides whether \" is a legal escape: label values allow it and help text does not. A
// backslash at the very end escapes nothing and is refused.
TEST(PrometheusParser, UnescapeLabelValue) {
  EXPECT_EQ(unescape_label_value("a\\\"b", true), "a\"b");
  EXPECT_EQ(unescape_label_value("a\\\"b", false), std::unexpected(std::string("invalid escape")));
  EXPECT_EQ(unescape_label_value("end\\", true), std::unexpected(std::string("invalid escape")));
}

}  // namespace
}  // namespace tolvane::metrics
