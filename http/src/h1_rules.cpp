#include "h1_rules.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>

#include <tolvane/platform/text.hpp>

namespace tolvane::http::h1 {
namespace {

using platform::ascii_iequals;
using platform::trim_blanks;

// The elements of every field `name`, trimmed, in order; empty elements (",,") are skipped as the list
// grammar allows.
std::vector<std::string_view> list_elements(const HeaderMap& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view value : headers.all(name)) {
    while (true) {
      auto comma = value.find(',');
      auto element = trim_blanks(value.substr(0, comma));
      if (!element.empty()) out.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Dotted-quad IPv4 text as inet_pton reads it: four decimal parts of at most 255, without leading zeros.
// Upstream targets are nearly always such text; anything else takes the general address parser.
bool is_dotted_v4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (parts != 0) {
      if (text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255 || (text[start] == '0' && i - start > 1)) return false;
    if (++parts > 4) return false;
  }
  return parts == 4;
}

// The first '/', '?' or '#' of `text`, or npos: one walk, where find_first_of would search the set of
// three for every byte.
std::size_t find_path_start(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#') return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<Refusal> check_request_framing(const HeaderMap& headers) {
  if (headers.count("host") > 1) return Refusal{400, "more than one Host field"};
  if (!headers.contains("transfer-encoding")) return std::nullopt;
  if (headers.contains("content-length")) return Refusal{400, "both Content-Length and Transfer-Encoding"};
  auto codings = list_elements(headers, "transfer-encoding");
  if (codings.empty() || !ascii_iequals(codings.back(), "chunked")) {
    return Refusal{400, "the final transfer coding is not chunked"};
  }
  auto chunked = std::count_if(codings.begin(), codings.end(),
                               [](std::string_view c) { return ascii_iequals(c, "chunked"); });
  if (chunked > 1) return Refusal{400, "chunked applied more than once"};
  // Other codings would reach the service undecoded and then be forwarded without their label.
  if (codings.size() > 1) return Refusal{501, "unsupported transfer coding"};
  return std::nullopt;
}

bool has_token(const HeaderMap& headers, std::string_view name, std::string_view token) {
  // Walked in place: this runs for the Connection field of every message.
  for (const auto& field : headers) {
    // Most fields differ from `name` in length: passed over without a call.
    if (field.name.size() != name.size() || !ascii_iequals(field.name, name)) continue;
    std::string_view value = field.value;
    while (true) {
      auto comma = value.find(',');
      if (ascii_iequals(trim_blanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace tolvane::http::h1

namespace tolvane::http {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The scheme of an absolute-form target ("http" of "http://h/p"), or empty when the text before "://" is
// no scheme.
std::string_view target_scheme(std::string_view target) {
  const auto end = target.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  const auto scheme = target.substr(0, end);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return {};
  for (char c : scheme)
    if (!is_scheme_char(c)) return {};
  return scheme;
}

}  // namespace

TargetParts target_parts(std::string_view target) {
  TargetParts parts;
  std::string_view rest;
  bool absolute = false;
  if (!target.empty() && target.front() == '/') {
    rest = target;
  } else if (target == "*") {
    parts.path = "*";
    parts.path_and_query = "*";
    return parts;
  } else if (const auto scheme = target_scheme(target); !scheme.empty()) {
    absolute = true;
    parts.scheme = platform::ascii_lowercase(scheme);
    const auto after = target.substr(scheme.size() + 3);
    const auto end = h1::find_path_start(after);
    parts.authority = std::string(after.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  } else {
    // Authority form, as in CONNECT: neither path, query nor scheme.
    parts.authority = std::string(target);
    parts.path_and_query = "/";
    return parts;
  }
  std::size_t query = 0;
  while (query < rest.size() && rest[query] != '?' && rest[query] != '#')
    ++query;
  parts.path = std::string(rest.substr(0, query));
  const bool has_query = query < rest.size() && rest[query] == '?';
  if (parts.path.empty() && (has_query || absolute)) parts.path = "/";
  if (rest.empty()) {
    parts.path_and_query = "/";
  } else if (rest.front() != '/') {
    parts.path_and_query = "/" + std::string(rest);
  } else {
    parts.path_and_query = std::string(rest);
  }
  return parts;
}

}  // namespace tolvane::http

namespace tolvane::http::h1 {

std::expected<UpstreamTarget, HttpError> parse_upstream_target(std::string_view target) {
  auto invalid = [&] {
    return std::unexpected(HttpError::invalid_input("invalid upstream target: " + std::string(target)));
  };
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !ascii_iequals(target.substr(0, kScheme.size()), kScheme))
    return invalid();
  auto rest = target.substr(kScheme.size());
  auto authority_end = find_path_start(rest);
  auto authority = rest.substr(0, authority_end);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid();

  UpstreamTarget out;
  out.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (authority.front() != '[' && is_dotted_v4(host)) {
    // Already in its canonical form.
    out.address = std::string(host);
  } else {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || (authority.front() == '[') != address.is_v6()) return invalid();
    // Dotted IPv4 text that parsed is already in its canonical form (no leading zeros are accepted).
    out.address = address.is_v4() ? std::string(host) : address.to_string();
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (err != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return invalid();
    out.port = static_cast<std::uint16_t>(value);
  }
  out.path_and_query = path.empty() ? "/" : std::string(path);
  if (out.path_and_query.front() == '?') out.path_and_query.insert(0, "/");
  return out;
}

bool method_expects_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool method_is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
         method == "DELETE" || method == "TRACE";
}

std::string_view reason_phrase(unsigned status) {
  auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return "Unknown";
  auto text = boost::beast::http::obsolete_reason(known);
  return std::string_view(text.data(), text.size());
}

}  // namespace h1
