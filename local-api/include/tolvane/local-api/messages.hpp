#pragma once
// The messages of tolvane.local.v1 and their codec, shared by the agent (decodes requests, encodes
// replies) and the console (the other way round). The byte form is the canonical one: fields in number
// order, empty strings and a zero tail left out. Decoding follows proto3: unknown fields are skipped, the
// last occurrence of a field wins, and every fault is reported with the message and field it was met in.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/platform/wire.hpp>

namespace tolvane::local_api {

// The request of Hello, Snapshot and Metrics.
struct Empty {
  bool operator==(const Empty&) const = default;
};

struct HelloReply {
  std::string version;
  std::vector<std::string> capabilities;
  bool operator==(const HelloReply&) const = default;
};

struct Document {
  std::string json;
  bool operator==(const Document&) const = default;
};

struct LogRequest {
  std::string name;
  std::uint32_t tail = 0;
  bool operator==(const LogRequest&) const = default;
};

struct SetupRequest {
  std::string token;
  std::string bootstrap_endpoint;
  std::string endpoint;
  std::string cluster_id;
  std::string appliance;
  std::string ca_pem;
  std::string dns_ip;
  bool operator==(const SetupRequest&) const = default;
};

struct OperationRequest {
  std::string request_id;
  std::string action;
  std::string target;
  bool operator==(const OperationRequest&) const = default;
};

// The wire types and the faults of the wire format, shared with the control plane's decoder.
using WireType = platform::wire::WireType;
using DecodeErrorKind = platform::wire::WireFaultKind;

// The fault (its kind, and the key or wire type value or the wire types it names) and where it lies.
struct DecodeError : platform::wire::WireFault {
  // Where the fault was met: the message, and the field when it lies inside one.
  std::string message;
  std::string field;

  // "failed to decode Protobuf message: " followed by "Message.field: " (when known) and the cause.
  [[nodiscard]] std::string display() const;
};

[[nodiscard]] std::string encode(const Empty& message);
[[nodiscard]] std::string encode(const HelloReply& message);
[[nodiscard]] std::string encode(const Document& message);
[[nodiscard]] std::string encode(const LogRequest& message);
[[nodiscard]] std::string encode(const SetupRequest& message);
[[nodiscard]] std::string encode(const OperationRequest& message);

// decode<T>(bytes) for each message type above.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode(std::string_view bytes);

template <>
std::expected<Empty, DecodeError> decode<Empty>(std::string_view bytes);
template <>
std::expected<HelloReply, DecodeError> decode<HelloReply>(std::string_view bytes);
template <>
std::expected<Document, DecodeError> decode<Document>(std::string_view bytes);
template <>
std::expected<LogRequest, DecodeError> decode<LogRequest>(std::string_view bytes);
template <>
std::expected<SetupRequest, DecodeError> decode<SetupRequest>(std::string_view bytes);
template <>
std::expected<OperationRequest, DecodeError> decode<OperationRequest>(std::string_view bytes);

}  // namespace tolvane::local_api
