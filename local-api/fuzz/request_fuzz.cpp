// The local API's requests come from any process that can open the pipe: none may crash the decoder,
// and whatever it accepts encodes to bytes that decode to the same message. The call's headers are
// outside input too: the grpc-timeout reader, and the message text written back into a trailer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/messages.hpp>

namespace {

namespace la = tolvane::local_api;

template <class Message>
void round_trip(std::string_view bytes) {
  auto decoded = la::decode<Message>(bytes);
  if (!decoded) {
    if (decoded.error().display().empty()) std::abort();
    return;
  }
  const std::string encoded = la::encode(*decoded);
  auto again = la::decode<Message>(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  // The canonical form is a fixed point.
  if (la::encode(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip<la::Empty>(bytes);
  round_trip<la::LogRequest>(bytes);
  round_trip<la::SetupRequest>(bytes);
  round_trip<la::OperationRequest>(bytes);
  // The replies, as the console decodes them.
  round_trip<la::HelloReply>(bytes);
  round_trip<la::Document>(bytes);

  if (auto timeout = la::parse_grpc_timeout(bytes); timeout && timeout->count() < 0) std::abort();
  for (unsigned char c : la::percent_encode_message(bytes))
    if (c < 0x20 || c > 0x7e) std::abort();
  return 0;
}
