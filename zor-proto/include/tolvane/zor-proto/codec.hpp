#pragma once
// The canonical encoder and the strict decoder shared by every tolvane.v1 message.
//
// Encoding writes fields in declaration order, leaves scalars at their default out, always writes present
// messages and set oneof members, writes map entries in ascending byte order of their keys (with an empty
// key or value left out), sign-extends int32 and never writes fields that decoding skipped.
//
// Decoding first validates the bytes against the message's descriptor (key rules, wire types, UTF-8,
// nesting depth) and reports the first fault with the message and field path, then fills the generated
// class. Bytes are carried in std::string, as the generated classes do.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/platform/wire.hpp>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace tolvane::zor_proto {

// The wire types and the faults of the wire format, shared with the console's decoder.
using WireType = platform::wire::WireType;
using platform::wire::wire_type_name;
using DecodeErrorKind = platform::wire::WireFaultKind;

// One level of the place where decoding failed: a message name and the field being read (for a oneof
// member, the oneof's name). The views point into the descriptor pool, which lives as long as the program.
struct DecodePathElement {
  std::string_view message;
  std::string_view field;
  friend bool operator==(const DecodePathElement&, const DecodePathElement&) = default;
};

// The fault (its kind, and the key or wire type value or the wire types it names) and where it lies.
class DecodeError : public platform::wire::WireFault {
 public:
  // Innermost level first.
  std::vector<DecodePathElement> path;

  // "failed to decode Protobuf message: " + "Message.field: " per level + description().
  [[nodiscard]] std::string display() const;
};

// Nesting budget of a top-level message: messages may nest this many levels below it.
inline constexpr int kMaxDecodeDepth = 100;

// The canonical encoding; encoding cannot fail.
[[nodiscard]] std::string encode(const google::protobuf::Message& message);
// Appends the canonical encoding to `out`.
void encode_append(const google::protobuf::Message& message, std::string& out);
// The exact length of the canonical encoding.
[[nodiscard]] std::size_t encoded_size(const google::protobuf::Message& message);

// Checks that `bytes` hold exactly one valid encoding of a message of `type`, without building it.
[[nodiscard]] std::expected<void, DecodeError> validate(std::string_view bytes,
                                                        const google::protobuf::Descriptor& type);

// Decodes `bytes` (one message, no length prefix) into `out`, which is cleared first. Unknown fields are
// skipped and not kept. On failure `out` is left cleared.
[[nodiscard]] std::expected<void, DecodeError> decode_into(std::string_view bytes,
                                                           google::protobuf::Message& out);

template <class M>
[[nodiscard]] std::expected<M, DecodeError> decode(std::string_view bytes) {
  M message;
  if (auto done = decode_into(bytes, message); !done) return std::unexpected(std::move(done.error()));
  return message;
}

}  // namespace tolvane::zor_proto
