// A controller request is outside input from any local process that reaches the pipe: no payload may crash
// the reader, and what it reads writes back to a text that reads as the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <tolvane/proxy-control/lib/messages.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::proxy_control;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = read_request_json(text)) {
    auto again = read_request_json(write_request_json(*request));
    if (!again || !(*again == *request)) std::abort();
  }
  if (auto response = read_response_json(text)) {
    auto again = read_response_json(write_response_json(*response));
    if (!again || !(*again == *response)) std::abort();
  }
  return 0;
}
