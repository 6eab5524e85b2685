/*
 * Validates, decodes, encodes, trims, escapes and parses text that may hold ill-formed UTF-8.
 * decode_utf8_at is the shared reader: the lossy decoder, the trailing trim and the path check
 * step through their input by the length it returns, which is at least 1 even for a bad byte, so
 * their loops advance. valid_utf8 steps by utf8_sequence_length instead. No function keeps state
 * between calls, and the trimming ones return views into the caller's bytes, so that storage must
 * outlive the result.
 */
#include <cstring>
#include <limits>

#include <tolvane/platform/text.hpp>

namespace tolvane::platform {

bool valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  // Most text is ASCII throughout (the wire decoder checks every string field): one pass without branches
  // settles that before the sequences are read.
  {
    std::uint64_t seen = 0;
    const unsigned char* q = p;
    for (; end - q >= 8; q += 8) {
      std::uint64_t word;
      // Copying into a word avoids an unaligned or wrongly typed read through the byte pointer.
      std::memcpy(&word, q, sizeof word);
      seen |= word;
    }
    for (; q < end; ++q)
      seen |= *q;
    // The mask has the top bit of each byte, so byte order does not matter, and the tail bytes,
    // ORed into the lowest byte, are tested as well. Empty input leaves `seen` at 0 and is valid.
    if ((seen & 0x8080808080808080ULL) == 0) return true;
  }
  while (p < end) {
    // Long runs of ASCII are checked eight bytes at a time: the wire decoder checks every string field.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const std::size_t length = utf8_sequence_length(p, end);
    // Zero marks an ill-formed or cut-off sequence; it must end the loop, since adding it would
    // never move `p`.
    if (length == 0) return false;
    p += length;
  }
  return true;
}

// Requires i < bytes.size(). On failure the length covers only the bytes that could still have
// begun a sequence, and `valid` tells a replacement from a U+FFFD that really stands in the text.
DecodedCodePoint decode_utf8_at(std::string_view bytes, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A smaller second byte would be overlong: E0 9F BF would give U+07FF, which fits in two
    // bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 would already start at U+110000, past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {U'\uFFFD', 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // `k` counts the bytes accepted so far, here and in the range check below. In E2 82 'b' the
    // fault is met at k = 2, so the length is 2 and 'b' is read afresh as the next character.
    if (i + k >= bytes.size()) return {U'\uFFFD', k, false};
    const unsigned char b = byte(i + k);
    if (b < lo || b > hi) return {U'\uFFFD', k, false};
    // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  // Each code point uses up at least one byte, so this is an upper bound and the loop does not
  // reallocate.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const DecodedCodePoint d = decode_utf8_at(bytes, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // The lead byte takes the top four bits and the others six each: U+20AC gives E2, 82, AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text)
    append_utf8(out, c);
  return out;
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = white_space_at(text, start);
    // Zero means no white space character begins here, which includes an ill-formed byte, so such
    // a byte ends the trim.
    if (n == 0) break;
    start += n;
  }
  return text.substr(start);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  text = trim_white_space_start(text);
  // Walk forward, remembering where the last character that is not white space ends: a UTF-8 sequence
  // cannot be told reliably from its last byte once ill-formed bytes are possible.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCodePoint d = decode_utf8_at(text, i);
    i += d.length;
    // For "a b " `end` becomes 1 after 'a', stays there over the inner space, becomes 3 after 'b'
    // and ignores the last space. Ill-formed bytes count as content. If all is white space, `end`
    // stays 0 and the result is empty.
    if (!d.valid || !is_white_space(d.code_point)) end = i;
  }
  return text.substr(0, end);
}

std::u32string_view trim_white_space(std::u32string_view text) noexcept {
  while (!text.empty() && is_white_space(text.front()))
    text.remove_prefix(1);
  // Each element is a whole code point, so unlike the byte version this one can work from the
  // back.
  while (!text.empty() && is_white_space(text.back()))
    text.remove_suffix(1);
  return text;
}

// Only space and tab go; line breaks stay, so " \t\r\n" becomes "\r\n".
std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // The loop below indexes `b` by the size of `a`, so it depends on this check.
  if (a.size() != b.size()) return false;
  // Names compared here are mostly in one case already: equal bytes settle it in one comparison.
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for controls in the
    // comparison below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool is_normalized_absolute_path(std::string_view path) noexcept {
  if (path.size() < 2 || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    const DecodedCodePoint d = decode_utf8_at(path, i);
    // This pass covers the whole path before it is split, so the component loop need only look at
    // slashes and dots.
    if (!d.valid || is_control(d.code_point)) return false;
    i += d.length;
  }
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // An empty component comes from a doubled or trailing slash: "/a/" yields "a" and then "".
    // Names that merely begin with dots, such as "..d", pass.
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string_view integer_error_text(IntegerError error) noexcept {
  switch (error) {
    case IntegerError::InvalidDigit:
      return "invalid digit found in string";
    case IntegerError::TooLarge:
      return "number too large to fit in target type";
    case IntegerError::TooSmall:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

std::expected<std::int64_t, IntegerError> parse_i64(std::string_view text) noexcept {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  bool negative = false;
  std::size_t i = 0;
  // At most one sign is taken; a second one, as in "+-1", fails as a digit.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return std::unexpected(IntegerError::InvalidDigit);
  // Accumulated as a negative number: its range holds the magnitude of the smallest value.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(IntegerError::InvalidDigit);
    const int digit = c - '0';
    // Tested before the multiplication, as signed overflow is undefined. Division truncates toward
    // zero, which rounds these negative limits up to the smallest `value` that still fits. With
    // `value` at -922337203685477580, a negative number may take a final 8 but not 9; the extra 1
    // in the positive limit allows 7 but not 8.
    const bool fits = negative ? value >= (kMin + digit) / 10 : value >= (kMin + 1 + digit) / 10;
    if (!fits) return std::unexpected(negative ? IntegerError::TooSmall : IntegerError::TooLarge);
    value = value * 10 - digit;
  }
  // Negation cannot overflow: a positive number was kept at or above kMin + 1.
  return negative ? value : -value;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) noexcept {
  // One plus sign is allowed, but a minus is refused as a non-digit. Leading zeros are harmless:
  // "0080" gives 80.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shifted value within 0 to 15, the range of the digit table.
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Everything else is escaped, '/' included, so this suits a single component: a whole path
    // would lose its separators, "b/c" becoming "b%2Fc".
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace tolvane::platform
