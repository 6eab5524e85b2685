#include <algorithm>
#include <array>

#include <tolvane/agent/proxy_pool/proxy_tunnel.hpp>
#include <tolvane/http/headers.hpp>

namespace tolvane::agent {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kInternal = "internal";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// No control character but tab: a value that cannot end the field early.
bool sendable_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

// Visible ASCII without the space: a target that cannot end the request line early or start another.
bool plain_target(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

constexpr std::array<std::string_view, 8> kDropped = {"te",
                                                      "host",
                                                      "trailer",
                                                      "connection",
                                                      "keep-alive",
                                                      "transfer-encoding",
                                                      "proxy-authenticate",
                                                      "proxy-authorization"};

void set_header(LocalRequestHead& request, std::string_view name, std::string_view value) {
  std::erase_if(request.headers, [&](const auto& field) { return field.first == name; });
  request.headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace

std::expected<LocalRequestHead, std::string> rewrite_proxied_request_head(const v1::ProxyRequestHead& head) {
  auto failed = [] { return std::unexpected(std::string(kInternal)); };
  LocalRequestHead request;
  // The method and the target go into the request line of a connection that later requests share: a
  // space, CR or LF in either would write a second request onto it.
  request.method = head.method().empty() ? "GET" : head.method();
  if (!http::is_valid_header_name(request.method)) return failed();
  request.target = head.path().empty() ? "/" : head.path();
  if (!request.target.starts_with('/') || request.target.starts_with("//") ||
      request.target.find('#') != std::string::npos || !plain_target(request.target))
    return failed();

  std::vector<std::string> hop;
  for (const auto& field : head.headers()) {
    if (lower(field.name()) != "connection") continue;
    std::string_view rest = field.value();
    while (true) {
      const auto comma = rest.find(',');
      const auto token = trim(rest.substr(0, comma));
      if (!token.empty()) hop.push_back(lower(token));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  for (const auto& field : head.headers()) {
    std::string name = lower(field.name());
    if (std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end()) continue;
    if (name == "upgrade") {
      if (!field.value().empty()) request.upgrade = true;
    } else if (std::find(hop.begin(), hop.end(), name) != hop.end()) {
      continue;
    }
    if (!http::is_valid_header_name(name) || !sendable_value(field.value())) return failed();
    request.headers.emplace_back(std::move(name), field.value());
  }

  // The forwarding fields say who asked; only the head knows that. A client's own x-forwarded-for or
  // -proto would let it name any address, so without the head's value the field goes.
  const std::array<std::pair<std::string_view, const std::string*>, 3> set = {{
      {"host"sv, &head.host()},
      {"x-forwarded-for"sv, &head.remote_ip()},
      {"x-forwarded-proto"sv, &head.scheme()},
  }};
  for (const auto& [name, value] : set) {
    if (value->empty()) {
      std::erase_if(request.headers, [&](const auto& field) { return field.first == name; });
      continue;
    }
    if (!sendable_value(*value)) return failed();
    set_header(request, name, *value);
  }
  if (request.upgrade) set_header(request, "connection", "upgrade");
  return request;
}

std::string pool_key(const LocalRequestHead& request) {
  for (const auto& [name, value] : request.headers) {
    if (name != "host") continue;
    return http::is_visible_ascii_text(value) ? value : std::string();
  }
  return {};
}

}  // namespace tolvane::agent
