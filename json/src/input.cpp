/*
 * Reads JSON through one pull interface over two sources: TextInput scans a byte range in place,
 * and ValueInput walks a Value tree that is already built. A caller begins an array or object,
 * asks next_element or next_key for the next item, and reads or skips its value before asking
 * again. In text, next_key leaves the colon unread, and prepare takes it when the value is next
 * peeked at, read or skipped. The typed readers check peek first and on a mismatch let the shared
 * invalid_type describe what was found. Whole values go through the recursive parse_value, which
 * shares elements_ and scratch_ across nesting levels.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include <tolvane/json/input.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::json {
namespace {

using platform::append_utf8;
using platform::utf8_sequence_length;

using Kind = Error::Kind;

// 1 for the bytes that end the fast scan of a string: the quote, the backslash, control characters
// and the lead bytes of multi-byte UTF-8 sequences (which must be checked).
constexpr std::array<std::uint8_t, 256> kStringStop = [] {
  // The table starts as zeros, so bytes not marked below, 0x7F among them, pass through the scan
  // without a check.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c)
    t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

constexpr bool is_ws(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
constexpr bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so the sign must be tested before the
// result is used. For example 'b' gives 'b' - 'a' + 10 = 11.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal number that does not fit a double overflows (true) or underflows (false).
bool number_overflows(std::string_view text) {
  // The text has already passed scan_number, so it is not empty and an exponent has at least one
  // digit. The unchecked indexing here and after the 'e' relies on that.
  std::size_t i = text[0] == '-' ? 1 : 0;
  // Estimates the decimal magnitude: the digits before the point, or minus the zeros right after
  // it, plus the exponent. "1e400" gives 1 + 400 = 401, an overflow; "0.001e-400" gives -2 - 400 =
  // -402, an underflow. A rough figure is enough, because numbers near 1 fit a double and do not
  // get here.
  long magnitude = 0;
  bool seen_nonzero = false;
  long leading_fraction_zeros = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      // Later fraction digits do not change the magnitude, but the loop must still pass them to
      // reach the exponent.
      if (seen_nonzero) continue;
      if (text[i] != '0') {
        seen_nonzero = true;
      } else {
        ++leading_fraction_zeros;
      }
    }
  }
  // Zero stays zero whatever its exponent, so it cannot overflow.
  if (!seen_nonzero) return false;
  if (magnitude == 0) magnitude = -leading_fraction_zeros;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    // The cap keeps a very long exponent from overflowing the long while leaving it far beyond the
    // range of a double.
    long exponent = 0;
    for (; i < text.size(); ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), 100000L);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

}  // namespace

// ---- found texts ----

std::string found_number(const Number& number) {
  switch (number.type) {
    case Number::Type::U64:
      return "integer `" + std::to_string(number.u) + "`";
    case Number::Type::I64:
      return "integer `" + std::to_string(number.i) + "`";
    case Number::Type::F64: {
      std::string text = "floating point `";
      // NaN and the infinities are written here, so append_double gets finite values only.
      if (std::isnan(number.f)) {
        text += "NaN";
      } else if (std::isinf(number.f)) {
        text += number.f < 0 ? "-inf" : "inf";
      } else {
        append_double(text, number.f);
      }
      return text + "`";
    }
  }
  // Reached only if type holds none of the listed enumerators.
  return {};
}

// The text as a debugging display shows it: quoted, with quotes, backslashes and control characters
// escaped.
std::string found_string(std::string_view text) {
  std::string out = "string \"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  auto hex_escape = [&out](std::uint32_t cp) {
    char buf[12];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out += '}';
  };
  while (p < end) {
    const unsigned char c = *p;
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          hex_escape(c);
        } else if (c == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) {
          // The bytes C2 80 to C2 9F encode the control characters U+0080 to U+009F, and there the
          // second byte equals the code point: C2 85 is (2 << 6) + 5 = 0x85. The extra increment
          // passes over that second byte.
          hex_escape(p[1]);
          ++p;
        } else {
          // Bytes of other multi-byte sequences are copied one by one, which leaves the sequences
          // intact.
          out += static_cast<char>(c);
        }
    }
    ++p;
  }
  return out + "\"";
}

// Joins names for an "expected" text: "`a`" for one, "`a` or `b`" for two, "one of `a`, `b`, `c`"
// for three.
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  auto quoted = [&out](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

// Builds the mismatch error by reading the offending value, so a scalar is consumed. If that value
// is itself malformed, such as "nul", its syntax error is returned instead. The readers call this
// only when their own type does not match, and the reader chosen here does match the token, so the
// two do not call each other endlessly.
Error Input::invalid_type(std::string_view expected) {
  auto token = peek();
  if (!token) return token.error();
  std::string found;
  switch (*token) {
    case Token::Null: {
      if (auto r = read_null(); !r) return r.error();
      found = "null";
      break;
    }
    case Token::Boolean: {
      auto b = read_bool();
      if (!b) return b.error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::Number: {
      auto n = read_number();
      if (!n) return n.error();
      found = found_number(*n);
      break;
    }
    case Token::String: {
      auto s = read_string();
      if (!s) return s.error();
      found = found_string(*s);
      break;
    }
    // Containers are named by kind only and are not entered, so the input stays before the opening
    // bracket.
    case Token::Array:
      found = "sequence";
      break;
    case Token::Object:
      found = "map";
      break;
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

Error Input::invalid_value(std::string_view found, std::string_view expected) const {
  return error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// ---- TextInput ----

TextInput::TextInput(std::string_view text) noexcept
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

Error TextInput::error_at(std::size_t index, std::string message, Error::Kind kind) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{kind, std::move(message), line, index - line_start};
}

// Blames the byte at p_, which has not been consumed, so that byte is counted in. The cap at size
// covers the end of input, where there is no such byte.
Error TextInput::peek_error(std::string message, Error::Kind kind) const {
  const auto index = static_cast<std::size_t>(p_ - begin_);
  const auto size = static_cast<std::size_t>(end_ - begin_);
  return error_at(std::min(size, index + 1), std::move(message), kind);
}

// Blames the last consumed byte. Callers that reject a byte step over it first, which gives the
// same column as peek_error would before the step.
Error TextInput::here_error(std::string message, Error::Kind kind) const {
  return error_at(static_cast<std::size_t>(p_ - begin_), std::move(message), kind);
}

Error TextInput::error(std::string message, Error::Kind kind) const {
  return here_error(std::move(message), kind);
}

// Adds the current position to an error that has none, such as one made by ValueInput; a position
// already set is kept because it is closer to the cause.
Error TextInput::locate(Error error) const {
  if (error.has_position()) return error;
  Error located = here_error(std::move(error.message), error.kind);
  return located;
}

void TextInput::skip_ws() noexcept {
  while (p_ < end_ && is_ws(*p_))
    ++p_;
}

// Must run before a value is looked at. After next_key it consumes the colon, and clearing the
// flag first lets peek and then a read run on the same value without asking for a second colon.
Result<void> TextInput::prepare() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  skip_ws();
  if (p_ == end_) return std::unexpected(peek_error("EOF while parsing an object", Kind::Eof));
  if (*p_ != ':') return std::unexpected(peek_error("expected `:`"));
  ++p_;
  return {};
}

// Steps over the opening bracket, which the caller has already seen at p_. The depth limit bounds
// the recursion of parse_value as well as the index into first_.
Result<void> TextInput::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  ++p_;
  // Marks the new level as having had no item yet, so its first element or key needs no comma.
  first_[static_cast<std::size_t>(depth_)] = true;
  return {};
}

// Matches the remainder of a keyword whose first letter the caller has consumed. It does not look
// at what follows, so in "nullx" the 'x' is left for the next step to reject.
Result<void> TextInput::literal(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return std::unexpected(here_error("EOF while parsing a value", Kind::Eof));
    if (*p_++ != expected) return std::unexpected(here_error("expected ident"));
  }
  return {};
}

// Expects p_ at a '-' or a digit. It checks the JSON grammar while summing the integer part, then
// picks the narrowest fit: U64 for non-negative integers, I64 for negative ones, and F64 for
// fractions, exponents and integers too large for either.
Result<Number> TextInput::scan_number() {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) {
    ++p_;
    if (p_ == end_) return std::unexpected(here_error("EOF while parsing a value", Kind::Eof));
  }
  std::uint64_t mantissa = 0;
  bool is_float = false;
  if (*p_ == '0') {
    ++p_;
    // JSON allows no digit after a leading zero, so "01" fails here and is not read as 0 followed
    // by 1.
    if (p_ < end_ && is_digit(*p_)) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // 18446744073709551615 is the largest u64: 1844674407370955161 * 10 + 5.
      if (mantissa > 1844674407370955161u || (mantissa == 1844674407370955161u && d > 5)) is_float = true;
      // The sum may wrap once is_float is set; that does no harm, as the digits are then converted
      // again from the text.
      mantissa = mantissa * 10 + d;
      ++p_;
    }
  } else {
    // Only a '-' followed by a non-digit gets here. Stepping over that byte makes here_error point
    // at it.
    ++p_;
    return std::unexpected(here_error("invalid number"));
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a value", Kind::Eof));
    if (!is_digit(*p_)) return std::unexpected(peek_error("invalid number"));
    while (p_ < end_ && is_digit(*p_))
      ++p_;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return std::unexpected(here_error("EOF while parsing a value", Kind::Eof));
    if (!is_digit(*p_)) {
      ++p_;
      return std::unexpected(here_error("invalid number"));
    }
    while (p_ < end_ && is_digit(*p_))
      ++p_;
    is_float = true;
  }
  Number number;
  if (!is_float) {
    if (!negative) {
      number.type = Number::Type::U64;
      number.u = mantissa;
      return number;
    }
    // "-0" is no negative integer; like other readers of this family it becomes the double -0.0.
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      // The bound 2^63 admits -9223372036854775808: 0 - 2^63 wraps to 2^63 in unsigned arithmetic,
      // and the cast turns it into the smallest int64. One further down falls through to a double.
      number.type = Number::Type::I64;
      number.i = static_cast<std::int64_t>(0 - mantissa);
      return number;
    }
  }
  number.type = Number::Type::F64;
  // Converts the whole token, sign included, without regard to the locale.
  auto r = std::from_chars(start, p_, number.f);
  // This code covers both too large and too small and leaves number.f unset, so the text decides
  // which it was. Too large is an error; too small becomes a zero that keeps its sign.
  if (r.ec == std::errc::result_out_of_range) {
    if (number_overflows(std::string_view(start, static_cast<std::size_t>(p_ - start))))
      return std::unexpected(here_error("number out of range"));
    number.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc{}) {
    return std::unexpected(here_error("invalid number"));
  }
  return number;
}

// Returns a view into the input when the string has no escapes, otherwise a view into scratch_.
// The second kind lasts only until another string with escapes is scanned, so a caller that needs
// the text longer must copy it.
Result<std::string_view> TextInput::scan_string() {
  ++p_;  // the opening quote
  const char* start = p_;
  for (;;) {
    while (p_ < end_ && kStringStop[static_cast<unsigned char>(*p_)] == 0)
      ++p_;
    if (p_ == end_) return std::unexpected(here_error("EOF while parsing a string", Kind::Eof));
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view text(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return text;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      // The bad byte is consumed first so that here_error counts it in the column.
      ++p_;
      return std::unexpected(here_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A length of 0 marks a malformed or cut-off sequence. Otherwise the whole sequence is
    // skipped, so the scan does not stop again on its later bytes.
    const std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                 reinterpret_cast<const unsigned char*>(end_));
    if (len == 0) {
      ++p_;
      return std::unexpected(here_error("invalid unicode code point"));
    }
    p_ += len;
  }
  // Slow path: the string holds escapes, so it is rebuilt in the scratch buffer.
  scratch_.assign(start, p_);
  // On entry p_ is at the first backslash and the text before it is already in scratch_, so the
  // first run is empty.
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && kStringStop[static_cast<unsigned char>(*p_)] == 0)
      ++p_;
    scratch_.append(run, p_);
    if (p_ == end_) return std::unexpected(here_error("EOF while parsing a string", Kind::Eof));
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      ++p_;
      return std::unexpected(here_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                   reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) {
        ++p_;
        return std::unexpected(here_error("invalid unicode code point"));
      }
      scratch_.append(p_, len);
      p_ += len;
      continue;
    }
    // A backslash.
    ++p_;
    if (p_ == end_) return std::unexpected(here_error("EOF while parsing a string", Kind::Eof));
    const char escape = *p_++;
    switch (escape) {
      case '"':
        scratch_ += '"';
        // This continues the outer loop, not the switch; only 'u' breaks out to the hex code
        // below.
        continue;
      case '\\':
        scratch_ += '\\';
        continue;
      case '/':
        scratch_ += '/';
        continue;
      case 'b':
        scratch_ += '\b';
        continue;
      case 'f':
        scratch_ += '\f';
        continue;
      case 'n':
        scratch_ += '\n';
        continue;
      case 'r':
        scratch_ += '\r';
        continue;
      case 't':
        scratch_ += '\t';
        continue;
      case 'u':
        break;
      default:
        return std::unexpected(here_error("invalid escape"));
    }
    // Reads exactly four hex digits and leaves p_ after them. With fewer than four bytes of input
    // left it moves to the end, so the error is placed there.
    auto hex4 = [this]() -> Result<std::uint32_t> {
      if (end_ - p_ < 4) {
        p_ = end_;
        return std::unexpected(here_error("EOF while parsing a string", Kind::Eof));
      }
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(*p_++);
        if (d < 0) return std::unexpected(here_error("invalid escape"));
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      return v;
    };
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    std::uint32_t cp = *first;
    // A low surrogate is valid only as the second half of a pair, and such a pair is consumed
    // whole below, so one met here stands alone.
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      return std::unexpected(here_error("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == end_) return std::unexpected(here_error("EOF while parsing a string", Kind::Eof));
      if (*p_ != '\\') {
        ++p_;
        return std::unexpected(here_error("unexpected end of hex escape"));
      }
      ++p_;
      if (p_ == end_) return std::unexpected(here_error("EOF while parsing a string", Kind::Eof));
      if (*p_ != 'u') {
        ++p_;
        return std::unexpected(here_error("unexpected end of hex escape"));
      }
      ++p_;
      auto second = hex4();
      if (!second) return std::unexpected(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF)
        return std::unexpected(here_error("lone leading surrogate in hex escape"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(scratch_, static_cast<char32_t>(cp));
  }
}

// Parses one value at p_, with leading white space already skipped by the caller, and stops right
// after it. On failure out may already hold a partial value, so it must be used only after
// success.
Result<void> TextInput::parse_value(Value& out) {
  if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a value", Kind::Eof));
  switch (*p_) {
    case 'n':
      ++p_;
      out = Value{};
      return literal("ull");
    case 't':
      ++p_;
      out = Value(true);
      return literal("rue");
    case 'f':
      ++p_;
      out = Value(false);
      return literal("alse");
    case '"': {
      auto s = scan_string();
      if (!s) return std::unexpected(s.error());
      // The copy is needed because the view may point into scratch_, which later strings
      // overwrite.
      out = Value(std::string(*s));
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      skip_ws();
      if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a list", Kind::Eof));
      if (*p_ == ']') {
        ++p_;
        --depth_;
        out = Value(Array{});
        return {};
      }
      // elements_ serves as one stack for the nested arrays being read. Each array owns the
      // entries from first upward, and an inner array removes its own before the outer one pushes
      // again. An index is kept instead of an iterator because growth may move the storage.
      const std::size_t first = elements_.size();
      // On an error the elements read so far are dropped with the rest of the value.
      struct Unwind {
        std::vector<Value>& elements;
        std::size_t first;
        // Runs on success too, where it removes the moved-from entries after they have gone into
        // the result.
        ~Unwind() { elements.resize(first); }
      } unwind{elements_, first};
      for (;;) {
        // The element is parsed into a local and not into a slot of elements_, since nested arrays
        // push to that vector and could move the slot.
        Value element;
        if (auto r = parse_value(element); !r) return r;
        elements_.push_back(std::move(element));
        skip_ws();
        if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a list", Kind::Eof));
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          // End of input after the comma is left to parse_value, which reports it on the next
          // round.
          if (p_ < end_ && *p_ == ']') return std::unexpected(peek_error("trailing comma"));
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          --depth_;
          Array array(std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(elements_.end()));
          out = Value(std::move(array));
          return {};
        }
        return std::unexpected(peek_error("expected `,` or `]`"));
      }
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      // The object goes into out first and its members are parsed straight into their slots, which
      // saves a move per member.
      out = Value(Object{});
      Object& object = *out.as_object();
      skip_ws();
      if (p_ == end_) return std::unexpected(peek_error("EOF while parsing an object", Kind::Eof));
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return {};
      }
      for (;;) {
        if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a value", Kind::Eof));
        if (*p_ != '"') {
          // The empty object was handled above, so a closing brace here can only follow a comma.
          if (*p_ == '}') return std::unexpected(peek_error("trailing comma"));
          return std::unexpected(peek_error("key must be a string"));
        }
        auto key = scan_string();
        if (!key) return std::unexpected(key.error());
        // A key given twice keeps its last value. Keys often come in ascending order (this writer's
        // own free objects do), which the end hint makes cheap.
        Value& member = object.empty() || object.rbegin()->first < *key
                            ? object.try_emplace(object.end(), std::string(*key))->second
                            : object.try_emplace(std::string(*key)).first->second;
        skip_ws();
        if (p_ == end_) return std::unexpected(peek_error("EOF while parsing an object", Kind::Eof));
        if (*p_ != ':') return std::unexpected(peek_error("expected `:`"));
        ++p_;
        skip_ws();
        // For a repeated key this is the existing slot, and parsing assigns over the earlier
        // value. The key view is no longer needed here, so nested strings may reuse scratch_.
        if (auto r = parse_value(member); !r) return r;
        skip_ws();
        if (p_ == end_) return std::unexpected(peek_error("EOF while parsing an object", Kind::Eof));
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          --depth_;
          return {};
        }
        return std::unexpected(peek_error("expected `,` or `}`"));
      }
    }
    default: {
      if (*p_ == '-' || is_digit(*p_)) {
        auto n = scan_number();
        if (!n) return std::unexpected(n.error());
        switch (n->type) {
          case Number::Type::U64:
            out = Value(n->u);
            break;
          case Number::Type::I64:
            out = Value(n->i);
            break;
          case Number::Type::F64:
            out = Value(n->f);
            break;
        }
        return {};
      }
      return std::unexpected(peek_error("expected value"));
    }
  }
}

// Decides by the first byte alone and leaves it unread, so repeated calls give the same answer.
// Malformed text such as "nul" still counts as Null and fails only when it is read.
Result<Token> TextInput::peek() {
  if (auto r = prepare(); !r) return std::unexpected(r.error());
  skip_ws();
  if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a value", Kind::Eof));
  switch (*p_) {
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Boolean;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    default:
      if (*p_ == '-' || is_digit(*p_)) return Token::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

Result<void> TextInput::read_null() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Null) return std::unexpected(invalid_type("null"));
  ++p_;
  return literal("ull");
}

Result<bool> TextInput::read_bool() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Boolean) return std::unexpected(invalid_type("a boolean"));
  // peek allows only 't' or 'f' here, so one comparison settles the value and literal checks the
  // remaining letters.
  const bool value = *p_++ == 't';
  if (auto r = literal(value ? "rue" : "alse"); !r) return std::unexpected(r.error());
  return value;
}

Result<Number> TextInput::read_number() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Number) return std::unexpected(invalid_type("a number"));
  return scan_number();
}

// The returned view follows the lifetime rule of scan_string: with escapes it lasts only until the
// next such string.
Result<std::string_view> TextInput::read_string() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::String) return std::unexpected(invalid_type("a string"));
  return scan_string();
}

Result<void> TextInput::begin_array() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Array) return std::unexpected(invalid_type("a sequence"));
  return enter();
}

// On true p_ is at the element, whose value the caller must read or skip before asking again. On
// `]` it closes the level itself and gives false, so end_array must not follow.
Result<bool> TextInput::next_element() {
  skip_ws();
  if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a list", Kind::Eof));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  auto first = first_[static_cast<std::size_t>(depth_)];
  if (first) {
    first = false;
    return true;
  }
  if (*p_ != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++p_;
  skip_ws();
  if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a value", Kind::Eof));
  if (*p_ == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// For callers that read a fixed number of elements and stop before next_element gives false. A
// comma followed by `]` is reported as a trailing comma, while further elements count as trailing
// characters.
Result<void> TextInput::end_array() {
  skip_ws();
  if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a list", Kind::Eof));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return {};
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

Result<void> TextInput::begin_object() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Object) return std::unexpected(invalid_type("a map"));
  return enter();
}

// Gives the next key, or no key once it has consumed the closing brace and left the level;
// end_object must not follow in that case. The view may lie in scratch_, so it should be used or
// copied before the member's value is read.
Result<std::optional<std::string_view>> TextInput::next_key() {
  skip_ws();
  if (p_ == end_) return std::unexpected(peek_error("EOF while parsing an object", Kind::Eof));
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return std::nullopt;
  }
  auto first = first_[static_cast<std::size_t>(depth_)];
  if (first) {
    first = false;
  } else {
    if (*p_ != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++p_;
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a value", Kind::Eof));
    if (*p_ == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (*p_ != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = scan_string();
  if (!key) return std::unexpected(key.error());
  // The colon is left to prepare, so a missing one is reported when the value is accessed and not
  // here.
  colon_pending_ = true;
  return std::optional<std::string_view>(*key);
}

// For callers that stop after a known key without asking next_key again: anything but the closing
// brace, a comma included, is an error.
Result<void> TextInput::end_object() {
  skip_ws();
  if (p_ == end_) return std::unexpected(here_error("EOF while parsing an object", Kind::Eof));
  if (*p_ != '}') return std::unexpected(here_error("expected value"));
  ++p_;
  --depth_;
  return {};
}

// The skipped value is parsed in full, so malformed text inside it is still reported and the depth
// limit still applies.
Result<void> TextInput::skip() {
  Value discarded;
  if (auto r = prepare(); !r) return r;
  skip_ws();
  return parse_value(discarded);
}

Result<Value> TextInput::read_value() {
  Value value;
  if (auto r = prepare(); !r) return std::unexpected(r.error());
  skip_ws();
  if (auto r = parse_value(value); !r) return std::unexpected(r.error());
  return value;
}

// Reading a value stops right after it, so this call is what rejects input such as "1 2".
Result<void> TextInput::finish() {
  skip_ws();
  if (p_ != end_) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Reads only part, but keeps begin at the start of the enclosing text so that errors give lines
// and columns in the whole document. begin and part must therefore belong to the same buffer.
TextInput::TextInput(const char* begin, std::string_view part, int depth) noexcept
    : begin_(begin), p_(part.data()), end_(part.data() + part.size()), depth_(depth) {}

// Parses the value once to check it and find its end, then returns its text without surrounding
// white space. The text is a view of the input, so the buffer must outlive it.
Result<RawValue> TextInput::read_raw() {
  if (auto r = prepare(); !r) return std::unexpected(r.error());
  skip_ws();
  const char* start = p_;
  // Saved so that a later reader of this part starts at the same nesting level and cannot exceed
  // the limit by starting again from zero.
  const int depth = depth_;
  Value discarded;
  if (auto r = parse_value(discarded); !r) return std::unexpected(r.error());
  return RawValue{std::string_view(start, static_cast<std::size_t>(p_ - start)), depth};
}

// The raw value must come from this input's text, because begin_ is used to place its errors.
TextInput TextInput::input_for(const RawValue& raw) const noexcept {
  return TextInput(begin_, raw.text, raw.depth);
}

// Accepts exactly one value, with white space allowed on either side.
Result<Value> parse(std::string_view text) {
  TextInput input(text);
  auto value = input.read_value();
  if (!value) return value;
  if (auto r = input.finish(); !r) return std::unexpected(r.error());
  return value;
}

// ---- ValueInput ----

Error ValueInput::error(std::string message, Error::Kind kind) const {
  return Error{kind, std::move(message)};
}

// Hands out the pending value and clears next_, so a second read without a new next_element or
// next_key fails instead of giving the same value twice.
Result<const Value*> ValueInput::take() {
  if (next_ == nullptr) return std::unexpected(error("no value to read"));
  const Value* value = next_;
  next_ = nullptr;
  return value;
}

// Leaves next_ in place, which is why the typed readers can check the type and then dereference
// the result of take without testing it.
Result<Token> ValueInput::peek() {
  if (next_ == nullptr) return std::unexpected(error("no value to read"));
  switch (next_->type()) {
    case Value::Type::Null:
      return Token::Null;
    case Value::Type::Boolean:
      return Token::Boolean;
    case Value::Type::U64:
    case Value::Type::I64:
    case Value::Type::F64:
      return Token::Number;
    case Value::Type::String:
      return Token::String;
    case Value::Type::Array:
      return Token::Array;
    case Value::Type::Object:
      return Token::Object;
  }
  return Token::Null;
}

Result<void> ValueInput::read_null() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Null) return std::unexpected(invalid_type("null"));
  next_ = nullptr;
  return {};
}

Result<bool> ValueInput::read_bool() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Boolean) return std::unexpected(invalid_type("a boolean"));
  return *(*take())->as_bool();
}

Result<Number> ValueInput::read_number() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Number) return std::unexpected(invalid_type("a number"));
  const Value* v = *take();
  Number number;
  switch (v->type()) {
    case Value::Type::U64:
      number.type = Number::Type::U64;
      number.u = *v->as_u64();
      break;
    case Value::Type::I64:
      number.type = Number::Type::I64;
      number.i = *v->as_i64();
      break;
    // peek has already limited the type to the three number kinds, so what remains is F64.
    default:
      number.type = Number::Type::F64;
      number.f = *v->as_f64();
  }
  return number;
}

// The view points into the tree, not into a buffer of this reader, so it stays valid while the
// tree is unchanged.
Result<std::string_view> ValueInput::read_string() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::String) return std::unexpected(invalid_type("a string"));
  return std::string_view(*(*take())->as_string());
}

Result<void> ValueInput::begin_array() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Array) return std::unexpected(invalid_type("a sequence"));
  // The frame keeps a pointer to the array and an index starting at its default, so the tree must
  // outlive the walk.
  Frame frame;
  frame.array = (*take())->as_array();
  frames_.push_back(frame);
  return {};
}

// Needs an open array frame. The index moves on when the element is handed out, so an element left
// unread is passed over by the next call. At the end it pops the frame and gives false, so
// end_array must not follow.
Result<bool> ValueInput::next_element() {
  Frame& frame = frames_.back();
  if (frame.index < frame.array->size()) {
    next_ = &(*frame.array)[frame.index++];
    return true;
  }
  frames_.pop_back();
  return false;
}

// Closes an array after a fixed number of elements and fails if some were not handed out.
Result<void> ValueInput::end_array() {
  Frame& frame = frames_.back();
  if (frame.index < frame.array->size()) return std::unexpected(error("trailing characters"));
  frames_.pop_back();
  return {};
}

Result<void> ValueInput::begin_object() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Object) return std::unexpected(invalid_type("a map"));
  const Object* object = (*take())->as_object();
  Frame frame;
  frame.object = object;
  frame.it = object->begin();
  frames_.push_back(frame);
  return {};
}

// Sets the member's value as pending along with returning its key, so no colon step is needed
// here. Keys come in the order of the object's iterators. After the last one the frame is popped,
// and end_object must not follow.
Result<std::optional<std::string_view>> ValueInput::next_key() {
  Frame& frame = frames_.back();
  if (frame.it != frame.object->end()) {
    next_ = &frame.it->second;
    std::string_view key = frame.it->first;
    ++frame.it;
    return std::optional<std::string_view>(key);
  }
  frames_.pop_back();
  return std::nullopt;
}

Result<void> ValueInput::end_object() {
  Frame& frame = frames_.back();
  // Only a member not yet handed out triggers this; whether the last value was read is not
  // checked.
  if (frame.it != frame.object->end())
    return std::unexpected(error("invalid value: map, expected map with a single key"));
  frames_.pop_back();
  return {};
}

// Dropping the pending pointer is enough, since the tree was checked when it was built and nothing
// has to be scanned.
Result<void> ValueInput::skip() {
  auto v = take();
  if (!v) return std::unexpected(v.error());
  return {};
}

Result<Value> ValueInput::read_value() {
  auto v = take();
  if (!v) return std::unexpected(v.error());
  // Returns a copy, so the source tree stays as it was and the result does not depend on its
  // lifetime.
  return **v;
}

}  // namespace tolvane::json
