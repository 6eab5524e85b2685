// The strict decoder: a validating pass over the bytes that finds the first fault and where it lies, then
// the generated class's own parser on bytes known to be valid.
//
// Where a length runs past the end: every length and fixed-width value is checked against the end of the
// whole input ("buffer underflow"); the end of an enclosing message, packed list or map entry is checked
// once its content has been read, and content that ran past it while staying inside the input gives
// "delimited length exceeded" for the enclosing field.
#include <climits>
#include <limits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <tolvane/platform/text.hpp>

#include "plan.hpp"
#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {
namespace {

using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;

class Validator {
 public:
  Validator(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  // The top-level message: fields until the input ends.
  bool top(const MessagePlan& plan) { return fields(plan, end_, kMaxDecodeDepth); }

  bool saw_unknown() const { return saw_unknown_; }
  // A key or length took more than five bytes: valid, but beyond what the generated parser reads.
  bool long_varints() const { return long_varints_; }
  DecodeError take_error() { return std::move(error_); }

 private:
  bool fail(DecodeErrorKind kind) {
    error_.kind = kind;
    return false;
  }
  bool fail_wire(WireType found, WireType expected) {
    error_.kind = DecodeErrorKind::WrongWireType;
    error_.found = found;
    error_.expected = expected;
    return false;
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
    std::uint64_t k;
    const std::uint8_t* start = p_;
    if (!varint(k)) return false;
    if (p_ - start > 5) long_varints_ = true;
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

  // A length prefix and the check that its bytes are there.
  bool length(std::size_t& out) {
    std::uint64_t len;
    const std::uint8_t* start = p_;
    if (!varint(len)) return false;
    if (p_ - start > 5) long_varints_ = true;
    if (len > remaining()) return fail(DecodeErrorKind::BufferUnderflow);
    out = static_cast<std::size_t>(len);
    return true;
  }

  bool skip_fixed(std::size_t width) {
    if (remaining() < width) return fail(DecodeErrorKind::BufferUnderflow);
    p_ += width;
    return true;
  }

  // Fields of one message up to `limit`; content may run past `limit` (the caller reports that).
  bool fields(const MessagePlan& plan, const std::uint8_t* limit, int depth) {
    while (p_ < limit) {
      std::uint32_t number;
      WireType wire;
      if (!key(number, wire)) return false;
      const FieldPlan* fp = plan.find(number);
      if (fp == nullptr) {
        saw_unknown_ = true;
        if (!skip(wire, number, depth)) return false;
        continue;
      }
      if (!field(*fp, wire, depth)) {
        error_.path.push_back({plan.name, fp->path_name});
        return false;
      }
    }
    return true;
  }

  // A region of `len` bytes starting here whose content `body` reads; reports overrunning it.
  template <class Body>
  bool delimited(Body&& body) {
    std::size_t len;
    if (!length(len)) return false;
    const std::uint8_t* limit = p_ + len;
    if (!body(limit)) return false;
    if (p_ != limit) return fail(DecodeErrorKind::DelimitedLengthExceeded);
    return true;
  }

  bool scalar(Kind kind, WireType wire) {
    switch (kind) {
      case Kind::Fixed32:
        if (wire != WireType::ThirtyTwoBit) return fail_wire(wire, WireType::ThirtyTwoBit);
        return skip_fixed(4);
      case Kind::Fixed64:
        if (wire != WireType::SixtyFourBit) return fail_wire(wire, WireType::SixtyFourBit);
        return skip_fixed(8);
      case Kind::String:
      case Kind::Bytes: {
        if (wire != WireType::LengthDelimited) return fail_wire(wire, WireType::LengthDelimited);
        std::size_t len;
        if (!length(len)) return false;
        if (kind == Kind::String && !platform::valid_utf8({reinterpret_cast<const char*>(p_), len}))
          return fail(DecodeErrorKind::InvalidUtf8);
        p_ += len;
        return true;
      }
      default: {
        if (wire != WireType::Varint) return fail_wire(wire, WireType::Varint);
        std::uint64_t ignored;
        return varint(ignored);
      }
    }
  }

  bool field(const FieldPlan& fp, WireType wire, int depth) {
    switch (fp.kind) {
      case Kind::Message:
        if (wire != WireType::LengthDelimited) return fail_wire(wire, WireType::LengthDelimited);
        if (depth == 0) return fail(DecodeErrorKind::RecursionLimit);
        return delimited([&](const std::uint8_t* limit) { return fields(*fp.sub, limit, depth - 1); });
      case Kind::Map:
        if (wire != WireType::LengthDelimited) return fail_wire(wire, WireType::LengthDelimited);
        if (depth == 0) return fail(DecodeErrorKind::RecursionLimit);
        return delimited([&](const std::uint8_t* limit) { return map_entry(*fp.sub, limit, depth - 1); });
      case Kind::String:
      case Kind::Bytes:
        return scalar(fp.kind, wire);
      default:
        // Repeated numbers come packed or one element per key.
        if (fp.repeated && wire == WireType::LengthDelimited) {
          return delimited([&](const std::uint8_t* limit) {
            const WireType element = fp.kind == Kind::Fixed32   ? WireType::ThirtyTwoBit
                                     : fp.kind == Kind::Fixed64 ? WireType::SixtyFourBit
                                                                : WireType::Varint;
            while (p_ < limit)
              if (!scalar(fp.kind, element)) return false;
            return true;
          });
        }
        return scalar(fp.kind, wire);
    }
  }

  // A map entry's faults are reported at the map field: the entry's own names are not part of the path.
  bool map_entry(const MessagePlan& entry, const std::uint8_t* limit, int depth) {
    while (p_ < limit) {
      std::uint32_t number;
      WireType wire;
      if (!key(number, wire)) return false;
      const FieldPlan* fp = entry.find(number);
      if (fp == nullptr) {
        saw_unknown_ = true;
        if (!skip(wire, number, depth)) return false;
        continue;
      }
      if (!field(*fp, wire, depth)) return false;
    }
    return true;
  }

  // Skips a field the message does not declare. A group nests like a message and takes a level.
  bool skip(WireType wire, std::uint32_t number, int depth) {
    switch (wire) {
      case WireType::Varint: {
        std::uint64_t ignored;
        return varint(ignored);
      }
      case WireType::SixtyFourBit:
        return skip_fixed(8);
      case WireType::ThirtyTwoBit:
        return skip_fixed(4);
      case WireType::LengthDelimited: {
        std::size_t len;
        if (!length(len)) return false;
        p_ += len;
        return true;
      }
      case WireType::StartGroup:
        if (depth == 0) return fail(DecodeErrorKind::RecursionLimit);
        for (;;) {
          std::uint32_t inner;
          WireType inner_wire;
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
  bool saw_unknown_ = false;
  bool long_varints_ = false;
  DecodeError error_;
};

// Rewrites valid bytes whose keys or lengths use varints longer than five bytes, which the generated
// parser refuses although they are valid: every key and length is written again in its shortest form and
// unknown fields (discarded anyway) are left out. Only called for bytes that passed validation.
class Normalizer {
 public:
  Normalizer(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  std::string top(const MessagePlan& plan) { return body(plan, end_); }

 private:
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      const std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) break;
    }
    return value;
  }
  static void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  void copy(std::string& out, const std::uint8_t* from) {
    out.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(p_ - from));
  }

  void skip(WireType wire, std::uint32_t number) {
    switch (wire) {
      case WireType::Varint:
        varint();
        return;
      case WireType::SixtyFourBit:
        p_ += 8;
        return;
      case WireType::ThirtyTwoBit:
        p_ += 4;
        return;
      case WireType::LengthDelimited:
        p_ += varint();
        return;
      case WireType::StartGroup:
        for (;;) {
          const std::uint64_t k = varint();
          const auto inner_wire = static_cast<WireType>(k & 7);
          if (inner_wire == WireType::EndGroup) return;
          skip(inner_wire, static_cast<std::uint32_t>(k >> 3));
        }
      case WireType::EndGroup:
        return;
    }
    (void)number;
  }

  std::string body(const MessagePlan& plan, const std::uint8_t* limit) {
    std::string out;
    while (p_ < limit) {
      const std::uint64_t k = varint();
      const auto number = static_cast<std::uint32_t>(k >> 3);
      const auto wire = static_cast<WireType>(k & 7);
      const FieldPlan* fp = plan.find(number);
      if (fp == nullptr) {
        skip(wire, number);
        continue;
      }
      put_varint(out, k);
      if (wire != WireType::LengthDelimited) {
        const std::uint8_t* from = p_;
        skip(wire, number);
        copy(out, from);
        continue;
      }
      const std::uint64_t len = varint();
      const std::uint8_t* inner_limit = p_ + len;
      if (fp->kind == Kind::Message || fp->kind == Kind::Map) {
        const std::string inner = body(*fp->sub, inner_limit);
        put_varint(out, inner.size());
        out += inner;
      } else {
        put_varint(out, len);
        out.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
        p_ = inner_limit;
      }
    }
    return out;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::expected<void, DecodeError> validate(std::string_view bytes, const google::protobuf::Descriptor& type) {
  Validator v(bytes_of(bytes), bytes_of(bytes) + bytes.size());
  if (!v.top(detail::plan_for(&type))) return std::unexpected(v.take_error());
  return {};
}

std::expected<void, DecodeError> decode_into(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  const MessagePlan& plan = detail::plan_for(out.GetDescriptor());
  Validator v(bytes_of(bytes), bytes_of(bytes) + bytes.size());
  if (!v.top(plan)) return std::unexpected(v.take_error());
  std::string normalized;
  if (v.long_varints()) {
    normalized = Normalizer(bytes_of(bytes), bytes_of(bytes) + bytes.size()).top(plan);
    bytes = normalized;
  }
  // The generated parser reads sizes as int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    DecodeError e;
    e.kind = DecodeErrorKind::TooLarge;
    return std::unexpected(std::move(e));
  }
  google::protobuf::io::CodedInputStream in(bytes_of(bytes), static_cast<int>(bytes.size()));
  // The depth rule was enforced above; the parser must not refuse what it accepted.
  in.SetRecursionLimit(4 * kMaxDecodeDepth);
  if (!out.MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    // Not reachable for bytes that passed validation; kept so a parser disagreement can never be taken
    // for a decoded message.
    out.Clear();
    DecodeError e;
    e.kind = DecodeErrorKind::ParserRejected;
    return std::unexpected(std::move(e));
  }
  if (v.saw_unknown()) out.DiscardUnknownFields();
  return {};
}

}  // namespace tolvane::zor_proto
