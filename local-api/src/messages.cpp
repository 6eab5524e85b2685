#include <array>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include <tolvane/local-api/messages.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::local_api {
namespace {

// Unknown groups nest; their depth is bounded like that of messages.
constexpr int kRecursionLimit = 100;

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

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_string(std::string& out, std::uint8_t key, const std::string& value, bool even_empty = false) {
  if (value.empty() && !even_empty) return;
  out.push_back(static_cast<char>(key));
  put_varint(out, value.size());
  out.append(value);
}

// What a field of a message holds, for the reader.
enum class FieldKind { String, Uint32 };

struct FieldSpec {
  std::uint32_t number;
  std::string_view name;
  FieldKind kind;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  // Reads every field; `store` receives the known ones (spec index, string value or number).
  template <class Store>
  std::expected<void, DecodeError> run(std::string_view message, std::span<const FieldSpec> fields,
                                       Store&& store) {
    while (p_ != end_) {
      std::uint32_t number = 0;
      WireType wire = WireType::Varint;
      if (!key(number, wire)) return failure(message, {});
      const FieldSpec* spec = nullptr;
      for (const auto& f : fields)
        if (f.number == number) spec = &f;
      if (spec == nullptr) {
        if (!skip(wire, number, kRecursionLimit)) return failure(message, {});
        continue;
      }
      if (spec->kind == FieldKind::String) {
        if (wire != WireType::LengthDelimited) {
          wrong_wire(wire, WireType::LengthDelimited);
          return failure(message, spec->name);
        }
        std::size_t len = 0;
        if (!length(len)) return failure(message, spec->name);
        std::string_view value(reinterpret_cast<const char*>(p_), len);
        if (!platform::valid_utf8(value)) {
          error_.kind = DecodeErrorKind::InvalidUtf8;
          return failure(message, spec->name);
        }
        p_ += len;
        store(*spec, value, 0);
      } else {
        if (wire != WireType::Varint) {
          wrong_wire(wire, WireType::Varint);
          return failure(message, spec->name);
        }
        std::uint64_t value = 0;
        if (!varint(value)) return failure(message, spec->name);
        // A uint32 written as a longer varint keeps its low 32 bits.
        store(*spec, std::string_view{}, static_cast<std::uint32_t>(value));
      }
    }
    return {};
  }

 private:
  std::unexpected<DecodeError> failure(std::string_view message, std::string_view field) {
    error_.message = std::string(message);
    error_.field = std::string(field);
    return std::unexpected(std::move(error_));
  }
  bool fail(DecodeErrorKind kind) {
    error_.kind = kind;
    return false;
  }
  void wrong_wire(WireType found, WireType expected) {
    error_.kind = DecodeErrorKind::WrongWireType;
    error_.found = found;
    error_.expected = expected;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail(DecodeErrorKind::InvalidVarint);
      const std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // The tenth byte may only carry the 64th bit.
        if (i == 9 && b > 0x01) return fail(DecodeErrorKind::InvalidVarint);
        out = value;
        return true;
      }
    }
    return fail(DecodeErrorKind::InvalidVarint);
  }

  bool key(std::uint32_t& number, WireType& wire) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > std::numeric_limits<std::uint32_t>::max()) {
      error_.value = k;
      return fail(DecodeErrorKind::InvalidKeyValue);
    }
    const std::uint64_t w = k & 0x07;
    if (w > 5) {
      error_.value = w;
      return fail(DecodeErrorKind::InvalidWireTypeValue);
    }
    number = static_cast<std::uint32_t>(k >> 3);
    if (number == 0) return fail(DecodeErrorKind::InvalidTag);
    wire = static_cast<WireType>(w);
    return true;
  }

  bool length(std::size_t& out) {
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    if (len > remaining()) return fail(DecodeErrorKind::BufferUnderflow);
    out = static_cast<std::size_t>(len);
    return true;
  }

  bool skip_fixed(std::size_t width) {
    if (remaining() < width) return fail(DecodeErrorKind::BufferUnderflow);
    p_ += width;
    return true;
  }

  bool skip(WireType wire, std::uint32_t number, int depth) {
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
        if (depth == 0) return fail(DecodeErrorKind::RecursionLimit);
        for (;;) {
          std::uint32_t inner = 0;
          WireType inner_wire = WireType::Varint;
          if (!key(inner, inner_wire)) return false;
          if (inner_wire == WireType::EndGroup) {
            if (inner != number) return fail(DecodeErrorKind::UnexpectedEndGroup);
            return true;
          }
          if (!skip(inner_wire, inner, depth - 1)) return false;
        }
      case WireType::EndGroup:
        return fail(DecodeErrorKind::UnexpectedEndGroup);
    }
    return fail(DecodeErrorKind::InvalidWireTypeValue);
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  DecodeError error_;
};

// Decodes a message made only of string fields into the members `targets` point at, in spec order.
template <class T, std::size_t N>
std::expected<T, DecodeError> decode_strings(std::string_view bytes, std::string_view name,
                                             const std::array<FieldSpec, N>& specs,
                                             std::array<std::string T::*, N> members) {
  T out{};
  Reader reader(bytes);
  auto done = reader.run(name, specs, [&](const FieldSpec& spec, std::string_view value, std::uint32_t) {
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

std::string DecodeError::description() const {
  switch (kind) {
    case DecodeErrorKind::InvalidVarint:
      return "invalid varint";
    case DecodeErrorKind::InvalidKeyValue:
      return fmt::format("invalid key value: {}", value);
    case DecodeErrorKind::InvalidWireTypeValue:
      return fmt::format("invalid wire type value: {}", value);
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
  }
  return "invalid varint";
}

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
    out.push_back(16);
    put_varint(out, message.tail);
  }
  return out;
}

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
  return decode_strings<OperationRequest, 3>(
      bytes, "OperationRequest", kOperationFields,
      {&OperationRequest::request_id, &OperationRequest::action, &OperationRequest::target});
}

}  // namespace tolvane::local_api
