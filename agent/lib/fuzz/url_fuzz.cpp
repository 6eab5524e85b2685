// Endpoints and probe URLs reach the URL parser from configuration files and local setup requests: no text
// may crash it, and what it accepts keeps the promises of its form. A host it serialises reads back as the
// same host, and a path it keeps reads back as the same segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/url.hpp>

namespace {

bool has_upper_ascii(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// The special schemes with a host of their own ("file" has its own rules for hosts and drive letters).
bool network_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = tolvane::agent::parse_url(text);
  if (!url) return 0;
  if (url->scheme.empty() || has_upper_ascii(url->scheme)) std::abort();
  const std::string path = url->path_text();
  if (!network_scheme(url->scheme)) return 0;

  // A network URL always has a host, in its serialised form, and a hierarchical path.
  if (!url->host || url->host->empty() || has_upper_ascii(*url->host) || url->opaque_path) std::abort();
  if (!path.empty() && path.front() != '/') std::abort();
  // Read back behind the same scheme and port, with a query so that nothing at the path's end is trimmed.
  std::string again = url->scheme + "://" + *url->host;
  if (url->port) again += ":" + std::to_string(*url->port);
  again += path + "?";
  const auto reread = tolvane::agent::parse_url(again);
  if (!reread || reread->host != url->host || reread->port != url->port || reread->path != url->path)
    std::abort();
  return 0;
}
