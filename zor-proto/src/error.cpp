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
    case DecodeErrorKind::invalid_varint:
      return "invalid varint";
    case DecodeErrorKind::length_delimiter_too_large:
      return "length delimiter exceeds maximum usize value";
    case DecodeErrorKind::invalid_wire_type_value:
      return fmt::format("invalid wire type value: {}", value);
    case DecodeErrorKind::invalid_key_value:
      return fmt::format("invalid key value: {}", value);
    case DecodeErrorKind::invalid_tag:
      return "invalid tag value: 0";
    case DecodeErrorKind::wrong_wire_type:
      return fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                         wire_type_name(expected));
    case DecodeErrorKind::buffer_underflow:
      return "buffer underflow";
    case DecodeErrorKind::delimited_length_exceeded:
      return "delimited length exceeded";
    case DecodeErrorKind::unexpected_end_group:
      return "unexpected end group tag";
    case DecodeErrorKind::recursion_limit:
      return "recursion limit reached";
    case DecodeErrorKind::invalid_utf8:
      return "invalid string value: data is not UTF-8 encoded";
    case DecodeErrorKind::too_large:
      return "message too large";
    case DecodeErrorKind::parser_rejected:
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
