// Endpoints from local setup requests, log bytes shown by the local API and configuration files are outside
// input: none may crash the parsers, and their answers keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/endpoint.hpp>
#include <tolvane/agent/lib/url.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto host = tolvane::agent::https_endpoint_host(text)) {
    if (host->empty()) std::abort();
    for (char c : *host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    // A host that came out of a URL makes a URL with the same host again.
    auto again = tolvane::agent::https_endpoint_host("https://" + *host + "/");
    if (!again || *again != *host) std::abort();
  }
  (void)tolvane::agent::parse_url(text);
  const auto shown = tolvane::agent::printable_log_text(text);
  if (shown.text.size() > tolvane::agent::kPrintableLogLimit) std::abort();
  (void)tolvane::agent::parse_config(text);
  return 0;
}
