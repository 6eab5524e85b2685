#pragma once
// The part of the WHATWG URL Standard that the agent needs to judge endpoints: parsing an absolute URL (no
// base) into its components, with host parsing (IDNA through UTS #46, IPv4 in all its historic forms,
// IPv6) and path normalisation as browsers do it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::agent {

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // as written (not percent-encoded here)
  std::string password;
  std::optional<std::string> host;    // serialised: domain in ASCII lower case, dotted IPv4, [IPv6]
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;           // "mailto:x": the path is one opaque text
  std::vector<std::string> path;      // segments after dot-segment removal (not percent-encoded here)
  std::optional<std::string> query;   // present (maybe empty) when the URL has '?'
  std::optional<std::string> fragment;

  // The path as serialised: "/" and the segments joined with '/', or the opaque text.
  [[nodiscard]] std::string path_text() const;
};

// None when the text is not a valid absolute URL.
[[nodiscard]] std::optional<Url> parse_url(std::string_view input);

}  // namespace tolvane::agent
