#pragma once
// Small pure functions beside the configuration that serve the local control API: the host of an HTTPS
// origin given in a setup request, the appliance name to use, and log bytes made safe to show.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane::agent {

// One of "invalid HTTPS endpoint", "expected an HTTPS origin" or "endpoint host missing"; the local API
// answers it as an invalid-argument status.
struct EndpointError {
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

// The host of `endpoint` when it is a bare HTTPS origin (scheme https, no credentials, path "/", no query
// or fragment; a port is allowed and dropped): a domain in lower-case ASCII, a dotted IPv4 address or an
// IPv6 address in brackets.
[[nodiscard]] std::expected<std::string, EndpointError> https_endpoint_host(std::string_view endpoint);

// `preferred` without surrounding Unicode white space when anything remains, else `fallback` likewise,
// else "platform".
[[nodiscard]] std::string appliance_name_or_default(std::string_view preferred, std::string_view fallback);

// The most text a log tail shows.
inline constexpr std::size_t kPrintableLogLimit = 256 * 1024;

struct PrintableLogText {
  std::string text;
  bool truncated = false;
  bool operator==(const PrintableLogText&) const = default;
};

// Lossy UTF-8 (one U+FFFD per maximal invalid subpart), without control characters but tab and line feed,
// cut before the first character that would pass 256 KiB.
[[nodiscard]] PrintableLogText printable_log_text(std::string_view bytes);

// The same cleaning for a log tail, where the newest lines matter: the whole text is cleaned, and when it
// passes 256 KiB its front is dropped up to a line boundary (or, for one line longer than that, up to a
// character boundary), so the end of the log is what stays.
[[nodiscard]] PrintableLogText printable_log_tail(std::string_view bytes);

}  // namespace tolvane::agent
