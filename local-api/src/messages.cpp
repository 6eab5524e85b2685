/*
 * Writes and reads the local API's messages in the Protobuf wire format by hand. Each encode()
 * appends its fields in number order and leaves out those at their default value, except entries
 * of a repeated field. Each decode() gives a Reader a table of known fields and a callback; the
 * Reader walks the bytes once, checks wire type and UTF-8, skips unknown fields and passes known
 * values on. The first fault stops the walk and comes back as a DecodeError, naming the field
 * where one is known.
 */
#include <array>
#include <span>
#include <string_view>

#include <tolvane/local-api/messages.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::local_api {
namespace {

// Unknown groups nest; their depth is bounded like that of messages.
constexpr int kRecursionLimit = 100;

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
// Zero still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// `key` is the field number times 8 plus 2, the wire type for length-delimited data, so 10 is
// field 1 and 18 is field 2. It is written as one byte, which holds for field numbers up to 15.
void put_string(std::string& out, std::uint8_t key, const std::string& value, bool even_empty = false) {
  if (value.empty() && !even_empty) return;
  out.push_back(static_cast<char>(key));
  put_varint(out, value.size());
  out.append(value);
}

// What a field of a message holds, for the reader.
enum class FieldKind { String, Uint32 };

// The number is matched against the input; the name serves only for error messages.
struct FieldSpec {
  std::uint32_t number;
  std::string_view name;
  FieldKind kind;
};

// Holds a view of the input, which must outlive it. A fault is first recorded in the cursor and
// then copied out by failure(), so a check made here has to call fail() or fail_wire() before
// that.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : in_(bytes) {}

  // Reads every field; `store` receives the known ones (spec index, string value or number).
  template <class Store>
  std::expected<void, DecodeError> run(std::string_view message, std::span<const FieldSpec> fields,
                                       Store&& store) {
    while (!in_.at_end()) {
      std::uint32_t number = 0;
      WireType wire = WireType::Varint;
      // No field name is given, as the key that would tell it could not be read.
      if (!in_.key(number, wire)) return failure(message, {});
      const FieldSpec* spec = nullptr;
      for (const auto& f : fields)
        if (f.number == number) spec = &f;
      if (spec == nullptr) {
        // Fields added by a newer sender are passed over, but they must still be well formed. The
        // number goes along because a group ends with a key of the same number.
        if (!in_.skip(wire, number, kRecursionLimit)) return failure(message, {});
        continue;
      }
      if (spec->kind == FieldKind::String) {
        if (wire != WireType::LengthDelimited) {
          in_.fail_wire(wire, WireType::LengthDelimited);
          return failure(message, spec->name);
        }
        std::size_t len = 0;
        if (!in_.length(len)) return failure(message, spec->name);
        // A view into the input, not a copy, so `store` has to copy what it keeps.
        std::string_view value(reinterpret_cast<const char*>(in_.position()), len);
        if (!platform::valid_utf8(value)) {
          in_.fail(DecodeErrorKind::InvalidUtf8);
          return failure(message, spec->name);
        }
        in_.advance(len);
        // Called once for each occurrence, so a plain field sent twice ends up with its last
        // value, while a repeated one can collect them.
        store(*spec, value, 0);
      } else {
        if (wire != WireType::Varint) {
          in_.fail_wire(wire, WireType::Varint);
          return failure(message, spec->name);
        }
        // Read at full width first, so 4294967301 is accepted and stored as 5.
        std::uint64_t value = 0;
        if (!in_.varint(value)) return failure(message, spec->name);
        // A uint32 written as a longer varint keeps its low 32 bits.
        store(*spec, std::string_view{}, static_cast<std::uint32_t>(value));
      }
    }
    return {};
  }

 private:
  std::unexpected<DecodeError> failure(std::string_view message, std::string_view field) {
    DecodeError error;
    // Assigns only the base part, the fault; the message and field names are added below.
    static_cast<platform::wire::WireFault&>(error) = in_.fault();
    error.message = std::string(message);
    error.field = std::string(field);
    return std::unexpected(std::move(error));
  }

  platform::wire::WireCursor in_;
};

// Decodes a message made only of string fields into the members `targets` point at, in spec order.
template <class T, std::size_t N>
std::expected<T, DecodeError> decode_strings(std::string_view bytes, std::string_view name,
                                             const std::array<FieldSpec, N>& specs,
                                             std::array<std::string T::*, N> members) {
  // Fields absent from the input keep the value they get here.
  T out{};
  Reader reader(bytes);
  auto done = reader.run(name, specs, [&](const FieldSpec& spec, std::string_view value, std::uint32_t) {
    // Works only while the specs are numbered from 1 without gaps and `members` has the same
    // order: field 3 goes to members[2].
    out.*members[spec.number - 1] = std::string(value);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

constexpr std::array<FieldSpec, 1> kDocumentFields{{{1, "json", FieldKind::String}}};
constexpr std::array<FieldSpec, 2> kHelloFields{
    {{1, "version", FieldKind::String}, {2, "capabilities", FieldKind::String}}};
constexpr std::array<FieldSpec, 2> kLogFields{
    {{1, "name", FieldKind::String}, {2, "tail", FieldKind::Uint32}}};
// The order is tied to the member list in decode<SetupRequest>; changing one without the other
// would put values into the wrong members.
constexpr std::array<FieldSpec, 7> kSetupFields{{{1, "token", FieldKind::String},
                                                 {2, "bootstrap_endpoint", FieldKind::String},
                                                 {3, "endpoint", FieldKind::String},
                                                 {4, "cluster_id", FieldKind::String},
                                                 {5, "appliance", FieldKind::String},
                                                 {6, "ca_pem", FieldKind::String},
                                                 {7, "dns_ip", FieldKind::String}}};
constexpr std::array<FieldSpec, 3> kOperationFields{{{1, "request_id", FieldKind::String},
                                                     {2, "action", FieldKind::String},
                                                     {3, "target", FieldKind::String}}};

}  // namespace

// A fault in `tail` reads `failed to decode Protobuf message: LogRequest.tail: ` and the
// description. Without a field, the message name is left out as well.
std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  if (!field.empty()) {
    out.append(message);
    out.push_back('.');
    out.append(field);
    out.append(": ");
  }
  out += description();
  return out;
}

std::string encode(const Empty&) {
  return {};
}

// Each capability is a record of its own under the same key. Empty ones are written too, otherwise
// the reader would get a shorter list.
std::string encode(const HelloReply& message) {
  std::string out;
  put_string(out, 10, message.version);
  for (const auto& capability : message.capabilities)
    put_string(out, 18, capability, true);
  return out;
}

std::string encode(const Document& message) {
  std::string out;
  put_string(out, 10, message.json);
  return out;
}

std::string encode(const LogRequest& message) {
  std::string out;
  put_string(out, 10, message.name);
  if (message.tail != 0) {
    // Field 2 with wire type 0, a varint: 2 times 8 plus 0. A tail of 300 is written as 10 AC 02
    // in hex.
    out.push_back(16);
    put_varint(out, message.tail);
  }
  return out;
}

// The keys rise by 8 with the field number, from 10 for field 1 to 58 for field 7, and must agree
// with kSetupFields.
std::string encode(const SetupRequest& message) {
  std::string out;
  put_string(out, 10, message.token);
  put_string(out, 18, message.bootstrap_endpoint);
  put_string(out, 26, message.endpoint);
  put_string(out, 34, message.cluster_id);
  put_string(out, 42, message.appliance);
  put_string(out, 50, message.ca_pem);
  put_string(out, 58, message.dns_ip);
  return out;
}

std::string encode(const OperationRequest& message) {
  std::string out;
  put_string(out, 10, message.request_id);
  put_string(out, 18, message.action);
  put_string(out, 26, message.target);
  return out;
}

template <>
std::expected<Empty, DecodeError> decode<Empty>(std::string_view bytes) {
  // With no known fields, whatever arrives is skipped, yet malformed bytes still make the decoding
  // fail.
  Reader reader(bytes);
  auto done = reader.run("Empty", std::span<const FieldSpec>{},
                         [](const FieldSpec&, std::string_view, std::uint32_t) {});
  if (!done) return std::unexpected(std::move(done.error()));
  return Empty{};
}

template <>
std::expected<HelloReply, DecodeError> decode<HelloReply>(std::string_view bytes) {
  HelloReply out;
  Reader reader(bytes);
  auto done = reader.run("HelloReply", kHelloFields,
                         [&](const FieldSpec& spec, std::string_view value, std::uint32_t) {
                           // Only numbers listed in kHelloFields get here, so the other branch is
                           // field 2, whose values are added in the order they arrive.
                           if (spec.number == 1) {
                             out.version = std::string(value);
                           } else {
                             out.capabilities.emplace_back(value);
                           }
                         });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <>
std::expected<Document, DecodeError> decode<Document>(std::string_view bytes) {
  return decode_strings<Document, 1>(bytes, "Document", kDocumentFields, {&Document::json});
}

template <>
std::expected<LogRequest, DecodeError> decode<LogRequest>(std::string_view bytes) {
  LogRequest out;
  Reader reader(bytes);
  auto done = reader.run("LogRequest", kLogFields,
                         [&](const FieldSpec& spec, std::string_view value, std::uint32_t number) {
                           // The Reader has checked the wire type against the table, so `value` is
                           // meaningful for field 1 and `number` for field 2.
                           if (spec.number == 1) {
                             out.name = std::string(value);
                           } else {
                             out.tail = number;
                           }
                         });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <>
std::expected<SetupRequest, DecodeError> decode<SetupRequest>(std::string_view bytes) {
  return decode_strings<SetupRequest, 7>(
      bytes, "SetupRequest", kSetupFields,
      {&SetupRequest::token, &SetupRequest::bootstrap_endpoint, &SetupRequest::endpoint,
       &SetupRequest::cluster_id, &SetupRequest::appliance, &SetupRequest::ca_pem, &SetupRequest::dns_ip});
}

template <>
std::expected<OperationRequest, DecodeError> decode<OperationRequest>(std::string_view bytes) {
  // The members stand in the order of kOperationFields, as decode_strings() picks them by field
  // number.
  return decode_strings<OperationRequest, 3>(
      bytes, "OperationRequest", kOperationFields,
      {&OperationRequest::request_id, &OperationRequest::action, &OperationRequest::target});
}

}  // namespace tolvane::local_api
