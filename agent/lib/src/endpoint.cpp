/*
 * Checks an HTTPS endpoint and extracts its host, picks an appliance name, and turns raw log bytes
 * into printable text. Both log functions decode UTF-8 and drop control characters other than tab
 * and newline. They hold the result to kPrintableLogLimit bytes: printable_log_text keeps the
 * beginning, printable_log_tail the end.
 */
#include <tolvane/agent/lib/endpoint.hpp>
#include <tolvane/agent/lib/url.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {
namespace {

using platform::append_utf8;

std::size_t utf8_length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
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

std::string appliance_name_or_default(std::string_view preferred, std::string_view fallback) {
  // A name of nothing but white space counts as empty and falls through to the next choice.
  if (const auto name = platform::trim_white_space(preferred); !name.empty()) return std::string(name);
  if (const auto name = platform::trim_white_space(fallback); !name.empty()) return std::string(name);
  return "platform";
}

PrintableLogText printable_log_text(std::string_view bytes) {
  PrintableLogText out;
  out.text.reserve(std::min(bytes.size(), kPrintableLogLimit));
  for (std::size_t i = 0; i < bytes.size();) {
    const platform::DecodedCodePoint d = platform::decode_utf8_at(bytes, i);
    i += d.length;
    const char32_t c = d.code_point;
    const bool keep = c == '\t' || c == '\n' || (c >= 0x20 && !(c >= 0x7f && c <= 0x9f));
    if (!keep) continue;
    // Tested before appending, so a character of several bytes is kept whole or left out. Dropped
    // control characters never set `truncated`.
    if (out.text.size() + utf8_length(c) > kPrintableLogLimit) {
      out.truncated = true;
      return out;
    }
    append_utf8(out.text, c);
  }
  return out;
}

PrintableLogText printable_log_tail(std::string_view bytes) {
  PrintableLogText out;
  out.text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const platform::DecodedCodePoint d = platform::decode_utf8_at(bytes, i);
    i += d.length;
    const char32_t c = d.code_point;
    if (c == '\t' || c == '\n' || (c >= 0x20 && !(c >= 0x7f && c <= 0x9f))) append_utf8(out.text, c);
  }
  if (out.text.size() <= kPrintableLogLimit) return out;
  out.truncated = true;
  std::size_t start = out.text.size() - kPrintableLogLimit;
  // The text is longer than the limit here, so `start` is at least 1. A newline just before it
  // means the tail already begins a line; otherwise the partial line is skipped.
  if (out.text[start - 1] != '\n') {
    const std::size_t line_end = out.text.find('\n', start);
    if (line_end != std::string::npos) {
      start = line_end + 1;
    } else {
      // With no newline to cut at, continuation bytes are skipped so that the tail starts on a
      // whole character.
      while (start < out.text.size() && (static_cast<unsigned char>(out.text[start]) & 0xC0) == 0x80)
        ++start;
    }
  }
  out.text.erase(0, start);
  return out;
}

}  // namespace tolvane::agent
