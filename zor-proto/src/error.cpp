/*
 * Joins a fixed prefix, one "message.field: " per path level in stored order, and then the error's
 * own description.
 */
#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {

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
