// The state file is read at every start of the proxy service; a damaged file must be refused, never crash
// the service, and a file that reads writes back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <tolvane/proxy-control/lib/state.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::proxy_control;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = state_from_json(text)) {
    auto again = state_from_json(state_to_json(*state));
    if (!again || !(*again == *state)) std::abort();
  }
  return 0;
}
