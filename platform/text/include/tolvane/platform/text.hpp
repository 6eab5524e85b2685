#pragma once
// The small text routines every layer needs, written once: UTF-8 checks and decoding, the Unicode
// White_Space property, trimming, ASCII case, control characters, the debug quoting of error forms,
// decimal integers, normalized absolute container paths, and the operating system's error text and
// whole-file reads. Standard library only, so that even the lowest layers (json/, appliance/) may use it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// ---- UTF-8 ----

// Length of the well-formed UTF-8 sequence that starts at p (p < end), or 0 when none starts there: no
// overlong forms, no surrogates, nothing above U+10FFFF. An ASCII byte is a sequence of length 1.
// Inline: the JSON reader calls it for every non-ASCII byte of its input.
[[nodiscard]] inline std::size_t utf8_sequence_length(const unsigned char* p,
                                                      const unsigned char* end) noexcept {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return length;
}

// True when the bytes are well-formed UTF-8 in the sense above.
[[nodiscard]] bool valid_utf8(std::string_view bytes) noexcept;

// One code point decoded at bytes[i] (i < bytes.size()): its value and length, or, where the bytes are
// ill-formed, U+FFFD with the length of the maximal subpart of a well-formed sequence that starts there
// (at least 1), as the Unicode standard recommends for replacement.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
  bool valid;  // false for a replacement of ill-formed bytes
};
[[nodiscard]] DecodedCodePoint decode_utf8_at(std::string_view bytes, std::size_t i) noexcept;

// Decodes UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
[[nodiscard]] std::u32string decode_utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);
[[nodiscard]] std::string encode_utf8(std::u32string_view text);

// ---- Character classes ----

// The Unicode White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The control characters: C0 (below 32), DEL and the C1 controls (127 to 159).
[[nodiscard]] constexpr bool is_control(char32_t c) noexcept {
  return c < 32 || (c >= 127 && c <= 159);
}

// Length in bytes of the white-space character that starts at text[i] (i < text.size()), or 0 when none
// starts there (ill-formed bytes are not white space). Inline for the ASCII case: the metrics parser asks
// it for every byte between its tokens.
[[nodiscard]] inline std::size_t white_space_at(std::string_view text, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return b == 0x20 || (b >= 0x09 && b <= 0x0D) ? 1 : 0;
  const DecodedCodePoint d = decode_utf8_at(text, i);
  return d.valid && is_white_space(d.code_point) ? d.length : 0;
}

// ---- Trimming ----

// The UTF-8 text without Unicode white space at either end. Ill-formed bytes count as other characters.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text) noexcept;
[[nodiscard]] std::u32string_view trim_white_space(std::u32string_view text) noexcept;
// The text without spaces and horizontal tabs at either end: the optional white space of HTTP fields and
// of comma-separated lists.
[[nodiscard]] std::string_view trim_blanks(std::string_view text) noexcept;

// ---- ASCII case ----

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only A-Z change; every other byte, UTF-8 included, is kept.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
// Equal when lowered as above.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// ---- Quoting ----

// The debug form of a text, as a developer would type it back: in double quotes, with the quote, the
// backslash, \n, \r, \t and \0 escaped by a backslash and every other control byte below 0x20 and DEL as
// \u{x} (lower-case hexadecimal, no leading zeros); other bytes, UTF-8 included, as they are.
// "a \"b\"\n" is the quoted form of a "b" and a line feed.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// ---- Paths ----

// A container path the system accepts for mounts, volumes and files: at least two bytes, beginning with
// "/", well-formed UTF-8 without control characters, and every "/"-separated component after the first
// "/" non-empty and neither "." nor ".." (so no lone, doubled or trailing slash).
[[nodiscard]] bool is_normalized_absolute_path(std::string_view path) noexcept;

// ---- Decimal integers ----

enum class IntegerError : std::uint8_t {
  InvalidDigit,  // no digits, a sign alone, or a character other than an ASCII digit after the sign
  TooLarge,      // above the type's range
  TooSmall,      // below the type's range
};
// "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".
[[nodiscard]] std::string_view integer_error_text(IntegerError error) noexcept;

// An optional "+" or "-", then one or more ASCII digits, nothing else; -0 reads as 0. The first fault
// from the left decides the error, as the digits are read.
[[nodiscard]] std::expected<std::int64_t, IntegerError> parse_i64(std::string_view text) noexcept;
// An optional "+", then one or more ASCII digits, with a value of at most `max`; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                                  std::uint64_t max) noexcept;

// ---- Encodings ----

// Two lower-case hexadecimal digits per byte, no separator.
[[nodiscard]] std::string hex_encode(std::string_view bytes);
// ASCII letters, digits, '-', '.', '_' and '~' unchanged; every other byte as '%' and two upper-case
// hexadecimal digits (the unreserved set of URLs, so the text fits any part of a URL).
[[nodiscard]] std::string percent_encode(std::string_view text);

// ---- Operating-system errors and files ----

// The text of an operating-system error as it is shown to users: "<description> (os error N)".
[[nodiscard]] std::string os_error_text(int error_number);

// The whole content of a file, or the errno of the open or read that failed. The file is opened
// close-on-exec; no size limit (callers that need one read the file themselves).
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// The same for a file that holds secrets: no copy of its bytes is left behind in freed or stack memory
// (each buffer that is outgrown or given up is overwritten with zeros first). The caller wipes the result.
[[nodiscard]] std::expected<std::string, int> read_secret_file(const std::filesystem::path& path);
// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t size) noexcept;
void wipe_string(std::string& text) noexcept;

}  // namespace tolvane::platform
