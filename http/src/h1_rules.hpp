#pragma once
// The pure rules of HTTP/1.1 message handling shared by the server and the client: request framing checks
// that keep a request from being read two ways, target forms, connection tokens and upstream framing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/http/error.hpp>
#include <tolvane/http/headers.hpp>
#include <tolvane/http/target.hpp>

namespace tolvane::http::h1 {

// Why a request head is refused before its body is read; `status` is the answer sent before closing.
struct Refusal {
  std::uint16_t status = 400;
  std::string reason;
};

// Checks a request head for framing that another server along the way could read differently
// (request smuggling): Content-Length together with Transfer-Encoding, a transfer coding list that does
// not end in exactly one "chunked", a coding other than chunked, or more than one Host field.
[[nodiscard]] std::optional<Refusal> check_request_framing(const HeaderMap& headers);

// True when a comma-separated list header `name` holds `token` (ASCII case ignored).
[[nodiscard]] bool has_token(const HeaderMap& headers, std::string_view name, std::string_view token);

// Where the client sends a request: the IP address and port of an absolute "http://" target, the text
// of its authority (for a Host field the caller did not give) and the origin-form target sent upstream.
struct UpstreamTarget {
  std::string address;  // IPv4 dotted or IPv6 without brackets
  std::uint16_t port = 80;
  std::string authority;
  std::string path_and_query;
};
[[nodiscard]] std::expected<UpstreamTarget, HttpError> parse_upstream_target(std::string_view target);

// Methods whose requests usually carry a body, so an empty one is announced with "Content-Length: 0".
[[nodiscard]] bool method_expects_body(std::string_view method);
// Methods a request may be repeated with when a reused connection was closed before any answer came.
[[nodiscard]] bool method_is_idempotent(std::string_view method);

// The reason phrase written for a status.
[[nodiscard]] std::string_view reason_phrase(unsigned status);

}  // namespace tolvane::http::h1
