/*
 * Text is split into lines, and each trimmed line is skipped, recorded as HELP or TYPE metadata,
 * or turned into a sample. The first bad line ends the parse with its number, and no partial
 * result is returned. Samples, metadata maps and a set of sample indexes build up in one Parser
 * object, which serves a single run because its samples are moved out at the end. Families, kinds
 * and help are filled in after the last line, so metadata may follow the samples it describes.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include <tolvane/metrics/parser.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::metrics {

namespace {

// ---- White space (the Unicode White_Space property) over UTF-8 text ----

using platform::trim_white_space;
using platform::trim_white_space_start;
using platform::white_space_at;

// Position of the first white-space character at or after `from` (s.size() when none).
size_t find_ws(std::string_view s, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i)
    if (white_space_at(s, i) != 0) return i;
  return s.size();
}

// ---- Names ----

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool valid_metric_name(std::string_view s) {
  if (s.empty() || !(is_alpha(s[0]) || s[0] == '_' || s[0] == ':')) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == ':'; });
}

bool valid_label_name(std::string_view s) {
  if (s.empty() || !(is_alpha(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '_'; });
}

// ---- Values ----

enum class ValueFault { None, NotNumeric, Nonfinite };

// Reads a sample value field. Decimal literals that overflow are nonfinite; ones that underflow read as 0.
ValueFault read_value(std::string_view f, MetricValue& out) {
  // The comma expression stores the value and then returns None. Only these exact spellings are
  // accepted; `nan`, `+NaN` or `infinity` fall through to Nonfinite below.
  if (f == "NaN") return out = MetricValue::not_a_number(), ValueFault::None;
  if (f == "+Inf" || f == "Inf") return out = MetricValue::positive_infinity(), ValueFault::None;
  if (f == "-Inf") return out = MetricValue::negative_infinity(), ValueFault::None;
  std::string_view body = f;
  bool negative = false;
  // The sign is taken off here because std::from_chars rejects a leading plus; it is applied again
  // to the final value, so `-1e-400` reads as negative zero.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (platform::ascii_iequals(body, "inf") || platform::ascii_iequals(body, "infinity") ||
      platform::ascii_iequals(body, "nan"))
    return ValueFault::Nonfinite;
  // optional digits, at most one point, at least one digit, optional exponent
  size_t i = 0, digits = 0, first_nonzero = std::string_view::npos, point = std::string_view::npos;
  // This scan settles the grammar before from_chars runs and records positions counted in digits,
  // not bytes: for `0.001`, `point` is 1 and `first_nonzero` is 3.
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (is_digit(c)) {
      if (c != '0' && first_nonzero == std::string_view::npos) first_nonzero = digits;
      ++digits;
    } else if (c == '.' && point == std::string_view::npos) {
      point = digits;
    } else {
      break;
    }
  }
  if (digits == 0) return ValueFault::NotNumeric;
  long long exponent = 0;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return ValueFault::NotNumeric;
    size_t j = i + 1;
    bool exp_negative = false;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) exp_negative = body[j++] == '-';
    if (j == body.size()) return ValueFault::NotNumeric;
    for (; j < body.size(); ++j) {
      if (!is_digit(body[j])) return ValueFault::NotNumeric;
      // Growth stops once the value reaches 100000, so a long exponent cannot overflow; it ends at
      // 999999 at most, while the remaining characters are still checked as digits.
      if (exponent < 100000) exponent = exponent * 10 + (body[j] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the leading digit decides between overflow and underflow.
    long long int_digits = static_cast<long long>(point == std::string_view::npos ? digits : point);
    // `1e400` gives 400 + 1 - 0 - 1 = 400, an overflow; `0.001e-400` gives -400 + 1 - 3 - 1 =
    // -403, an underflow that reads as 0.
    long long magnitude = exponent + int_digits - static_cast<long long>(first_nonzero) - 1;
    if (magnitude >= 0) return ValueFault::Nonfinite;
    v = 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return ValueFault::NotNumeric;
  }
  if (!std::isfinite(v)) return ValueFault::Nonfinite;
  out = MetricValue::finite_value(negative ? -v : v);
  return ValueFault::None;
}

bool read_timestamp(std::string_view f, int64_t& out) {
  bool negative = false;
  std::string_view digits = f;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  // Accumulate negatively so that the most negative value fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests v * 10 - d against the minimum without computing it. Division truncates toward zero,
    // so with v at -922337203685477580 a digit 8 passes and lands exactly on the minimum, while 9
    // is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign.
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  out = v;
  return true;
}

// ---- Series identity within one scrape ----

struct SeriesKey {
  const Sample* sample;
};
// Labels are hashed in stored order. That works as an identity because parse_labels keeps them
// sorted, so `{a="1",b="2"}` and `{b="2",a="1"}` hash and compare equal.
struct SeriesHash {
  size_t operator()(const SeriesKey& k) const {
    size_t h = std::hash<std::string_view>{}(k.sample->name);
    for (const auto& [n, v] : k.sample->labels) {
      h = h * 1099511628211ULL ^ std::hash<std::string_view>{}(n);
      h = h * 1099511628211ULL ^ std::hash<std::string_view>{}(v);
    }
    return h;
  }
};
struct SeriesEq {
  bool operator()(const SeriesKey& a, const SeriesKey& b) const {
    return a.sample->name == b.sample->name && a.sample->labels == b.sample->labels;
  }
};

class Parser {
 public:
  explicit Parser(const ParseLimits& limits) : limits_(limits) {}

  std::expected<MetricsSnapshot, ParseError> run(std::string_view text) {
    if (text.size() > limits_.max_bytes) return std::unexpected(ParseError{0, "scrape exceeds byte limit"});
    // Samples are addressed by index while parsing: the vector may grow and move them.
    seen_.reserve(64);
    uint64_t number = 0;
    size_t pos = 0;
    // Text ending in a newline yields one last empty line, which parse_line accepts; empty text
    // gives a snapshot with no samples.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(pos, end - pos);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      if (auto msg = parse_line(trim_white_space(line)))
        return std::unexpected(ParseError{number, std::string(msg)});
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    assign_families();
    return MetricsSnapshot{std::move(samples_)};
  }

 private:
  // Returns the failure message, or nullptr when the line was accepted.
  const char* parse_line(std::string_view line) {
    if (line.empty()) return nullptr;
    if (line[0] == '#') return parse_comment(line.substr(1));
    return parse_sample(line);
  }

  const char* parse_comment(std::string_view rest) {
    rest = trim_white_space_start(rest);
    if (rest.empty()) return nullptr;
    size_t word_end = find_ws(rest);
    std::string_view word = rest.substr(0, word_end);
    if (word == "UNIT" || word == "EOF") return "OpenMetrics is not supported; request Prometheus text";
    bool help = word == "HELP";
    // Any other word makes an ordinary comment, accepted without reading further.
    if (!help && word != "TYPE") return nullptr;
    if (word_end == rest.size()) return "incomplete metadata";
    // White space may take several bytes in UTF-8, so the length returned by white_space_at is
    // skipped rather than one byte.
    rest = trim_white_space_start(rest.substr(word_end + white_space_at(rest, word_end)));
    size_t name_end = find_ws(rest);
    // The line was trimmed beforehand, so a HELP with a name but no text ends here as incomplete.
    if (name_end == rest.size()) return "incomplete metadata";
    std::string_view name = rest.substr(0, name_end);
    if (!valid_metric_name(name)) return "invalid metric name";
    std::string_view after = rest.substr(name_end + white_space_at(rest, name_end));
    if (help) {
      // The limit counts raw bytes before unescaping, including any extra leading white space.
      if (after.size() > 4096) return "HELP exceeds 4096-byte limit";
      auto text = unescape_label_value(trim_white_space_start(after), false);
      if (!text) return "invalid escape";
      if (!help_.emplace(std::string(name), std::move(*text)).second) return "duplicate HELP";
      return nullptr;
    }
    auto kind = metric_kind_from_word(trim_white_space(after));
    if (!kind) return "unsupported metric type";
    if (!type_.emplace(std::string(name), *kind).second) return "duplicate TYPE";
    return nullptr;
  }

  const char* parse_sample(std::string_view line) {
    // Checked before the line is read: with a limit of 64, the 65th sample line fails with this
    // message even if it is malformed or a duplicate.
    if (samples_.size() >= limits_.max_series) return "scrape exceeds series limit";
    size_t name_end = 0;
    while (name_end < line.size() && line[name_end] != '{' && white_space_at(line, name_end) == 0)
      ++name_end;
    if (name_end == line.size()) return "missing sample value";
    std::string_view name = line.substr(0, name_end);
    if (!valid_metric_name(name)) return "invalid metric name";
    Sample sample;
    sample.name.assign(name);
    std::string_view rest = line.substr(name_end);
    if (rest[0] == '{') {
      if (const char* msg = parse_labels(rest, sample.labels)) return msg;
    }
    // `rest` now starts right after the name or the closing brace.
    if (rest.empty() || white_space_at(rest, 0) == 0) return "missing whitespace before sample value";
    // The third slot only proves that something follows the timestamp; text beyond it is not
    // split.
    std::string_view fields[3];
    size_t count = 0;
    for (size_t i = 0; i < rest.size() && count < 3;) {
      if (size_t n = white_space_at(rest, i)) {
        i += n;
        continue;
      }
      size_t e = find_ws(rest, i);
      fields[count++] = rest.substr(i, e - i);
      i = e;
    }
    if (count == 0) return "missing sample value";
    switch (read_value(fields[0], sample.value)) {
      case ValueFault::NotNumeric:
        return "invalid numeric value";
      case ValueFault::Nonfinite:
        return "nonfinite value must use NaN or Inf notation";
      case ValueFault::None:
        break;
    }
    if (count >= 2) {
      int64_t ts = 0;
      if (!read_timestamp(fields[1], ts)) return "invalid timestamp or unsupported exemplar";
      sample.timestamp_ms = ts;
    }
    // Tested after the timestamp, so `x 1 foo bar` reports the timestamp and `x 1 2 bar` reports
    // trailing fields.
    if (count == 3) return "trailing sample fields or unsupported exemplar";
    // The sample has to be in the vector first, because the set hashes it through its index. On a
    // duplicate, insert stores nothing, so pop_back leaves no index pointing past the end.
    samples_.push_back(std::move(sample));
    if (!seen_.insert(samples_.size() - 1).second) {
      samples_.pop_back();
      return "duplicate series";
    }
    return nullptr;
  }

  // Reads `{...}` from the front of `rest` and leaves `rest` just after the closing brace.
  static const char* parse_labels(std::string_view& rest, Labels& labels) {
    rest.remove_prefix(1);  // the '{'
    while (true) {
      rest = trim_white_space_start(rest);
      // Accepts both an empty set `{}` and a trailing comma as in `{a="1",}`.
      if (!rest.empty() && rest[0] == '}') {
        rest.remove_prefix(1);
        return nullptr;
      }
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos) return "invalid label assignment";
      std::string_view label = trim_white_space(rest.substr(0, eq));
      if (!valid_label_name(label)) return "invalid label name";
      rest = trim_white_space_start(rest.substr(eq + 1));
      if (rest.empty() || rest[0] != '"') return "label value must be quoted";
      size_t i = 1;
      // A backslash carries the byte after it along, so `\"` does not close the value. If the line
      // ends in a backslash, `i` can step one past the size, which the next check covers.
      while (i < rest.size() && rest[i] != '"')
        i += rest[i] == '\\' ? 2 : 1;
      if (i >= rest.size()) return "unterminated label";
      auto value = unescape_label_value(rest.substr(1, i - 1), true);
      if (!value) return "invalid escape";
      // Inserting at the sorted place keeps the byte order that Labels requires, and an equal name
      // can only sit at `at`, so one comparison finds a duplicate.
      auto at = std::lower_bound(labels.begin(), labels.end(), label,
                                 [](const auto& p, std::string_view n) { return p.first < n; });
      if (at != labels.end() && at->first == label) return "duplicate label";
      labels.emplace(at, std::string(label), std::move(*value));
      rest = trim_white_space_start(rest.substr(i + 1));
      if (rest.empty() || (rest[0] != ',' && rest[0] != '}')) return "missing label separator";
      if (rest[0] == '}') {
        rest.remove_prefix(1);
        return nullptr;
      }
      rest.remove_prefix(1);  // the ','
    }
  }

  void assign_families() {
    for (Sample& s : samples_) {
      std::string_view name = s.name;
      std::string_view family = name;
      // A TYPE given for the full name wins, so `rpc_count` declared as a counter is its own
      // family even if `rpc` is a histogram.
      if (!type_.contains(name)) {
        for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
          // The strict size test keeps a name such as `_sum` from yielding an empty base.
          if (name.size() > suffix.size() && name.ends_with(suffix)) {
            std::string_view base = name.substr(0, name.size() - suffix.size());
            auto t = type_.find(base);
            // With `rpc` typed as histogram, `rpc_count` gets family `rpc`, kind Histogram and the
            // help of `rpc`; if `rpc` were a counter or had no TYPE, it would stay its own family.
            if (t != type_.end() && (t->second == MetricKind::Histogram || t->second == MetricKind::Summary))
              family = base;
            break;
          }
        }
      }
      if (family.size() != name.size())
        s.family.assign(family);
      else
        s.family = s.name;
      auto t = type_.find(family);
      s.kind = t == type_.end() ? MetricKind::Untyped : t->second;
      auto h = help_.find(family);
      if (h != help_.end()) s.help = h->second;
    }
  }

  struct IndexHash {
    const std::vector<Sample>* samples;
    size_t operator()(size_t i) const { return SeriesHash{}(SeriesKey{&(*samples)[i]}); }
  };
  struct IndexEq {
    const std::vector<Sample>* samples;
    bool operator()(size_t a, size_t b) const {
      return SeriesEq{}(SeriesKey{&(*samples)[a]}, SeriesKey{&(*samples)[b]});
    }
  };

  const ParseLimits& limits_;
  std::vector<Sample> samples_;
  // The hasher and comparer point at samples_ in this same object, so a copied or moved Parser
  // would still look into the old one.
  std::unordered_set<size_t, IndexHash, IndexEq> seen_{0, IndexHash{&samples_}, IndexEq{&samples_}};
  std::map<std::string, std::string, std::less<>> help_;
  std::map<std::string, MetricKind, std::less<>> type_;
};

}  // namespace

std::expected<std::string, std::string> unescape_label_value(std::string_view raw, bool allow_quote) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escaped character, so a pair is consumed at once: two backslashes and `n`
    // become one backslash and the letter n, not a newline. A lone backslash at the end is
    // refused.
    if (++i == raw.size()) return std::unexpected("invalid escape");
    switch (raw[i]) {
      case 'n':
        out += '\n';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        if (!allow_quote) return std::unexpected("invalid escape");
        out += '"';
        break;
      default:
        return std::unexpected("invalid escape");
    }
  }
  return out;
}

std::expected<MetricsSnapshot, ParseError> parse_prometheus_text(std::string_view text,
                                                                 const ParseLimits& limits) {
  return Parser(limits).run(text);
}

}  // namespace tolvane::metrics
