/*
 * Decodes the primitives of the Protobuf wire format from a byte range and words the faults met on
 * the way. Reads move p_ towards end_; one that fails returns false and leaves its reason in
 * fault_, so callers only pass the false on. key_slow and length_slow read through varint and add
 * their own range checks, and skip combines these reads to step over a field, calling itself for
 * the fields inside a group.
 */
#include <limits>

#include <tolvane/platform/wire.hpp>

namespace tolvane::platform::wire {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Varint";
}

// kind decides which other members count: value for the two key faults, found and expected for
// WrongWireType.
std::string WireFault::description() const {
  switch (kind) {
    case WireFaultKind::InvalidVarint:
      return "invalid varint";
    case WireFaultKind::LengthDelimiterTooLarge:
      return "length delimiter exceeds maximum usize value";
    case WireFaultKind::InvalidWireTypeValue:
      return "invalid wire type value: " + std::to_string(value);
    case WireFaultKind::InvalidKeyValue:
      return "invalid key value: " + std::to_string(value);
    case WireFaultKind::InvalidTag:
      return "invalid tag value: 0";
    case WireFaultKind::WrongWireType:
      return "invalid wire type: " + std::string(wire_type_name(found)) + " (expected " +
             std::string(wire_type_name(expected)) + ")";
    case WireFaultKind::BufferUnderflow:
      return "buffer underflow";
    case WireFaultKind::DelimitedLengthExceeded:
      return "delimited length exceeded";
    case WireFaultKind::UnexpectedEndGroup:
      return "unexpected end group tag";
    case WireFaultKind::RecursionLimit:
      return "recursion limit reached";
    case WireFaultKind::InvalidUtf8:
      return "invalid string value: data is not UTF-8 encoded";
    case WireFaultKind::TooLarge:
      return "message too large";
    case WireFaultKind::ParserRejected:
      return "message rejected by the Protobuf parser";
  }
  return "invalid varint";
}

// Writes kind alone, so a fault that prints value must store it before this call.
bool WireCursor::fail(WireFaultKind kind) {
  fault_.kind = kind;
  return false;
}

bool WireCursor::fail_wire(WireType found, WireType expected) {
  fault_.kind = WireFaultKind::WrongWireType;
  fault_.found = found;
  fault_.expected = expected;
  return false;
}

// Joins seven bits per byte, lowest group first: AC 02 gives 0x2C | (0x02 << 7) = 44 + 256 = 300.
// out is written only on success, but p_ stays past the bytes already read.
bool WireCursor::varint_slow(std::uint64_t& out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    // Input that ends inside a varint counts as an invalid varint, not as an underflow.
    if (p_ == end_) return fail(WireFaultKind::InvalidVarint);
    const std::uint8_t b = *p_++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      // The tenth byte may only carry the 64th bit.
      if (i == 9 && b > 0x01) return fail(WireFaultKind::InvalidVarint);
      out = value;
      return true;
    }
  }
  // Ten bytes all had the continuation bit, more than 64 bits can need.
  return fail(WireFaultKind::InvalidVarint);
}

bool WireCursor::key_slow(std::uint32_t& number, WireType& wire) {
  std::uint64_t k = 0;
  const std::uint8_t* start = p_;
  if (!varint(k)) return false;
  // Five bytes carry 35 bits, enough for a 32-bit key, so a longer form is padded or out of range.
  // It is only noted here; the range test below decides.
  if (p_ - start > 5) long_varints_ = true;
  if (k > std::numeric_limits<std::uint32_t>::max()) {
    fault_.value = k;
    return fail(WireFaultKind::InvalidKeyValue);
  }
  // The low three bits are the wire type, the rest the field number: 0x12 gives type 2 and field
  // 2.
  const std::uint64_t w = k & 0x07;
  if (w > 5) {
    fault_.value = w;
    return fail(WireFaultKind::InvalidWireTypeValue);
  }
  number = static_cast<std::uint32_t>(k >> 3);
  if (number == 0) return fail(WireFaultKind::InvalidTag);
  wire = static_cast<WireType>(w);
  return true;
}

bool WireCursor::length_slow(std::size_t& out) {
  std::uint64_t len = 0;
  const std::uint8_t* start = p_;
  if (!varint(len)) return false;
  if (p_ - start > 5) long_varints_ = true;
  // This bound keeps p_ += len in skip from passing end_, and makes the narrowing cast lossless.
  if (len > remaining()) return fail(WireFaultKind::BufferUnderflow);
  out = static_cast<std::size_t>(len);
  return true;
}

bool WireCursor::skip_fixed(std::size_t width) {
  // Tested before p_ moves, so an underflow leaves the position unchanged.
  if (remaining() < width) return fail(WireFaultKind::BufferUnderflow);
  p_ += width;
  return true;
}

bool WireCursor::skip(WireType wire, std::uint32_t number, int depth) {
  switch (wire) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      return varint(ignored);
    }
    case WireType::SixtyFourBit:
      return skip_fixed(8);
    case WireType::ThirtyTwoBit:
      return skip_fixed(4);
    case WireType::LengthDelimited: {
      std::size_t len = 0;
      if (!length(len)) return false;
      p_ += len;
      return true;
    }
    case WireType::StartGroup:
      // depth is the number of group levels still allowed: 1 admits a group without nested groups,
      // 0 refuses even an empty one.
      if (depth == 0) return fail(WireFaultKind::RecursionLimit);
      for (;;) {
        std::uint32_t inner = 0;
        WireType inner_wire = WireType::Varint;
        if (!key(inner, inner_wire)) return false;
        if (inner_wire == WireType::EndGroup) {
          // An end tag must carry the field number of the group it closes.
          if (inner != number) return fail(WireFaultKind::UnexpectedEndGroup);
          return true;
        }
        if (!skip(inner_wire, inner, depth - 1)) return false;
      }
    // The loop above consumes the end tag of an open group, so one arriving here has no start.
    case WireType::EndGroup:
      return fail(WireFaultKind::UnexpectedEndGroup);
  }
  return fail(WireFaultKind::InvalidWireTypeValue);
}

}  // namespace tolvane::platform::wire
