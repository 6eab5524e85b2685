// A worker reads every envelope from its link, and the supervisor every reply: no text may crash either
// reader, and what one reads writes back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <tolvane/proxy-control/link/messages.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::proxy_control;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto envelope = worker_envelope_from_json(text)) {
    const std::string written = write_worker_envelope(*envelope);
    auto again = worker_envelope_from_json(written);
    if (!again || write_worker_envelope(*again) != written) std::abort();
  }
  if (auto reply = worker_reply_from_json(text)) {
    const std::string written = write_worker_reply_json(*reply);
    auto again = worker_reply_from_json(written);
    if (!again || write_worker_reply_json(*again) != written) std::abort();
  }
  return 0;
}
