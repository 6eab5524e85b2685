#include <tolvane/host/text_routines.hpp>
#include <tolvane/host/unicode.hpp>

namespace tolvane::host {

namespace {

std::expected<std::int64_t, std::string> parse_i64(std::u32string_view piece) {
  bool negative = false;
  size_t i = 0;
  if (!piece.empty() && (piece[0] == U'+' || piece[0] == U'-')) {
    negative = piece[0] == U'-';
    i = 1;
  }
  if (i >= piece.size()) return std::unexpected("invalid digit found in string");
  // Accumulate as a negative number: its range holds the magnitude of the smallest value.
  // The first fault found from the left decides, as the digits are read.
  std::int64_t value = 0;
  for (; i < piece.size(); ++i) {
    char32_t c = piece[i];
    if (c < U'0' || c > U'9') return std::unexpected("invalid digit found in string");
    int digit = static_cast<int>(c - U'0');
    bool fits = negative ? value >= (INT64_MIN + digit) / 10 : value >= (INT64_MIN + 1 + digit) / 10;
    if (!fits) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return -value;
}

}  // namespace

std::expected<std::vector<std::int64_t>, std::string> parse_whitespace_integers(std::string_view text) {
  std::u32string decoded = unicode::decode_lossy(text);
  std::vector<std::int64_t> values;
  size_t i = 0;
  while (i < decoded.size()) {
    while (i < decoded.size() && unicode::is_white_space(decoded[i]))
      ++i;
    size_t start = i;
    while (i < decoded.size() && !unicode::is_white_space(decoded[i]))
      ++i;
    if (i == start) break;
    auto value = parse_i64(std::u32string_view(decoded).substr(start, i - start));
    if (!value) return std::unexpected(value.error());
    values.push_back(*value);
  }
  return values;
}

}  // namespace tolvane::host
