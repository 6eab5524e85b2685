/*
 * Validates and cleans text from outside: it extracts the host of an HTTPS origin, picks an
 * appliance name and makes bytes fit to print in a log. Name trimming and log cleaning both walk
 * their input through one UTF-8 decoder, which returns a length of at least 1, so their loops
 * advance even over malformed bytes. No state is kept between calls.
 */
#include <tolvane/agent/endpoint.hpp>
#include <tolvane/agent/url.hpp>

namespace tolvane::agent {
namespace {

// One code point decoded from UTF-8 at `bytes[i]`: its value and length, or U+FFFD with the length of the
// maximal subpart of a well-formed sequence that starts there (at least 1), as the Unicode standard
// recommends for replacement.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode_one(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    // After E0, a second byte below A0 would be an overlong form of a value under 0x800. The F0
    // bound below likewise bars overlong forms, and the F4 bound bars values above 0x10FFFF.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0xfffd, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= bytes.size()) return {0xfffd, k};
    const unsigned char b = byte(i + k);
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xbf;
    // The offending byte is not counted, so the caller decodes it afresh: E2 82 41 gives U+FFFD
    // with length 2, then "A".
    if (b < low || b > high) return {0xfffd, k};
    cp = (cp << 6) | (b & 0x3f);
  }
  // Here k is need + 1, the whole sequence: E2 82 AC goes 0x02, 0x82, 0x20AC and returns length 3.
  return {cp, k};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::size_t utf8_length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_one(text, start);
    if (!is_white_space(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = start;
  // Scans forward, since code points vary in width, and moves `end` past each one that is not
  // white space. For "a b " it ends at 3, keeping the inner space; all-blank text leaves `end` at
  // `start`, giving an empty view.
  for (std::size_t i = start; i < text.size();) {
    const Decoded d = decode_one(text, i);
    i += d.length;
    if (!is_white_space(d.code_point)) end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace

std::expected<std::string, EndpointError> https_endpoint_host(std::string_view endpoint) {
  const auto url = parse_url(endpoint);
  if (!url) return std::unexpected(EndpointError{"invalid HTTPS endpoint"});
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->query ||
      url->fragment || url->opaque_path || url->path_text() != "/") {
    return std::unexpected(EndpointError{"expected an HTTPS origin"});
  }
  if (!url->host || url->host->empty()) return std::unexpected(EndpointError{"endpoint host missing"});
  return *url->host;
}

// A blank name counts as absent: "  " with fallback " lab " gives "lab".
std::string appliance_name_or_default(std::string_view preferred, std::string_view fallback) {
  if (const auto name = trim(preferred); !name.empty()) return std::string(name);
  if (const auto name = trim(fallback); !name.empty()) return std::string(name);
  return "platform";
}

PrintableLogText printable_log_text(std::string_view bytes) {
  PrintableLogText out;
  out.text.reserve(std::min(bytes.size(), printable_log_limit));
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes, i);
    i += d.length;
    const char32_t c = d.code_point;
    // Drops control characters except tab and newline, so carriage return and escape vanish.
    // U+FFFD passes, leaving malformed input visible.
    const bool keep = c == '\t' || c == '\n' || (c >= 0x20 && !(c >= 0x7f && c <= 0x9f));
    if (!keep) continue;
    // Measured on the output, because one malformed byte becomes three. Stopping before the append
    // keeps a code point from being split, and text that exactly fills the limit is not marked
    // truncated.
    if (out.text.size() + utf8_length(c) > printable_log_limit) {
      out.truncated = true;
      return out;
    }
    append_utf8(out.text, c);
  }
  return out;
}

}  // namespace tolvane::agent
