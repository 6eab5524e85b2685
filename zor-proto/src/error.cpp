#include <fmt/format.h>

#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {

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

std::string DecodeError::description() const {
  switch (kind) {
    case DecodeErrorKind::InvalidVarint:
      return "invalid varint";
    case DecodeErrorKind::LengthDelimiterTooLarge:
      return "length delimiter exceeds maximum usize value";
    case DecodeErrorKind::InvalidWireTypeValue:
      return fmt::format("invalid wire type value: {}", value);
    case DecodeErrorKind::InvalidKeyValue:
      return fmt::format("invalid key value: {}", value);
    case DecodeErrorKind::InvalidTag:
      return "invalid tag value: 0";
    case DecodeErrorKind::WrongWireType:
      return fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                         wire_type_name(expected));
    case DecodeErrorKind::BufferUnderflow:
      return "buffer underflow";
    case DecodeErrorKind::DelimitedLengthExceeded:
      return "delimited length exceeded";
    case DecodeErrorKind::UnexpectedEndGroup:
      return "unexpected end group tag";
    case DecodeErrorKind::RecursionLimit:
      return "recursion limit reached";
    case DecodeErrorKind::InvalidUtf8:
      return "invalid string value: data is not UTF-8 encoded";
    case DecodeErrorKind::TooLarge:
      return "message too large";
    case DecodeErrorKind::ParserRejected:
      return "message rejected by the Protobuf parser";
  }
  return "invalid varint";
}

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& level : path) {
    out.append(level.message);
    out.push_back('.');
    out.append(level.field);
    out.append(": ");
  }
  out += description();
  return out;
}

}  // namespace tolvane::zor_proto
