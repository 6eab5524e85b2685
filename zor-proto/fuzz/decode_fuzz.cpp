// Decodes arbitrary bytes as one of the messages the agent reads from outside (the first byte chooses
// which). Whatever decodes must encode to bytes that libprotobuf parses to the same message and that our
// decoder turns into the same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "tolvane/v1/channel.pb.h"
#include "tolvane/v1/domain.pb.h"
#include "tolvane/v1/enrollment.pb.h"
#include "tolvane/v1/events.pb.h"
#include "tolvane/v1/proxy.pb.h"
#include "tolvane/zor-proto/codec.hpp"

namespace {

// The remainder spreads the 256 byte values over ten types: 23 gives 3, a DomainTcpRoute, and 9,
// 19 or 249 falls to the default. The result depends on the selector alone, so repeated calls with
// one input's first byte build messages of the same type, which the comparisons below need.
std::unique_ptr<google::protobuf::Message> make(std::uint8_t selector) {
  switch (selector % 10) {
    case 0:
      return std::make_unique<tolvane::v1::DownstreamMessage>();
    case 1:
      return std::make_unique<tolvane::v1::CommandEnvelope>();
    case 2:
      return std::make_unique<tolvane::v1::DomainHttpRoute>();
    case 3:
      return std::make_unique<tolvane::v1::DomainTcpRoute>();
    case 4:
      return std::make_unique<tolvane::v1::DomainTlsConfig>();
    case 5:
      return std::make_unique<tolvane::v1::RegisterResponse>();
    case 6:
      return std::make_unique<tolvane::v1::ClusterMetadata>();
    case 7:
      return std::make_unique<tolvane::v1::EventAck>();
    case 8:
      return std::make_unique<tolvane::v1::ProxyDownstream>();
    default:
      return std::make_unique<tolvane::v1::UpstreamMessage>();
  }
}

// Aborting is what makes the fuzzer record the input as a crash; returning would count it as a
// pass.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "decode fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto message = make(data[0]);
  auto decoded = tolvane::zor_proto::decode_into(bytes, *message);
  if (!decoded) {
    // Arbitrary bytes are mostly expected to be refused, so an ordinary decode error ends the run
    // quietly. ParserRejected is different: the validator accepted the bytes and the generated
    // parser did not, so the two disagree.
    if (decoded.error().kind == tolvane::zor_proto::DecodeErrorKind::ParserRejected)
      fault("libprotobuf refused bytes that passed validation");
    if (decoded.error().display().empty()) fault("empty error text");
    return 0;
  }
  const std::string canonical = tolvane::zor_proto::encode(*message);
  // encoded_size and encode must agree byte for byte on the length.
  if (canonical.size() != tolvane::zor_proto::encoded_size(*message))
    fault("size pass disagrees with writer");
  auto reparsed = make(data[0]);
  if (!reparsed->ParseFromString(canonical)) fault("libprotobuf cannot parse canonical bytes");
  // decode_into drops unknown fields, so both messages should hold known fields only and can be
  // compared directly.
  if (!google::protobuf::util::MessageDifferencer::Equals(*message, *reparsed))
    fault("canonical bytes parse to another message");
  auto again = make(data[0]);
  if (!tolvane::zor_proto::decode_into(canonical, *again)) fault("canonical bytes do not decode");
  // Comparing bytes rather than messages also catches differences in field order, map order or
  // written defaults.
  if (tolvane::zor_proto::encode(*again) != canonical) fault("canonical form is not stable");
  return 0;
}
