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

using detail::Check;
using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;

class Validator {
 public:
  Validator(const std::uint8_t* begin, const std::uint8_t* end) : in_(begin, end), end_(end) {}

  // The top-level message: fields until the input ends.
  bool top(const MessagePlan& plan) { return fields<true>(plan, end_, kMaxDecodeDepth); }

  bool saw_unknown() const { return saw_unknown_; }
  // A key or length took more than five bytes: valid, but beyond what the generated parser reads.
  bool long_varints() const { return in_.long_varints(); }
  DecodeError take_error() {
    DecodeError error;
    static_cast<platform::wire::WireFault&>(error) = in_.fault();
    error.path = std::move(path_);
    return error;
  }

 private:
  // Fields of one message up to `limit`; content may run past `limit` (the caller reports that). A map
  // entry's faults are reported at the map field (kPath false): the entry's own names are not part of
  // the path.
  template <bool kPath>
  bool fields(const MessagePlan& plan, const std::uint8_t* limit, int depth) {
    while (in_.position() < limit) {
      std::uint32_t number;
      WireType wire;
      if (!in_.key(number, wire)) return false;
      const FieldPlan* fp = plan.find(number);
      if (fp == nullptr) {
        saw_unknown_ = true;
        if (!in_.skip(wire, number, depth)) return false;
        continue;
      }
      if (!value(*fp, wire, depth)) {
        if constexpr (kPath) path_.push_back({plan.name, fp->path_name});
        return false;
      }
    }
    return true;
  }

  // One value of a known field, read in a single switch on what the plan says it holds.
  bool value(const FieldPlan& fp, WireType wire, int depth) {
    if (static_cast<std::uint8_t>(wire) != fp.value_wire) [[unlikely]] {
      // Repeated numbers come packed or one element per key.
      const bool number =
          fp.check == Check::Varint || fp.check == Check::Fixed32 || fp.check == Check::Fixed64;
      if (fp.repeated && number && wire == WireType::LengthDelimited) return packed(fp.check);
      return in_.fail_wire(wire, static_cast<WireType>(fp.value_wire));
    }
    switch (fp.check) {
      case Check::Varint:
        return skip_varint();
      case Check::Fixed32:
        return in_.skip_fixed(4);
      case Check::Fixed64:
        return in_.skip_fixed(8);
      case Check::Bytes:
      case Check::Utf8: {
        std::size_t len;
        if (!in_.length(len)) return false;
        if (fp.check == Check::Utf8 &&
            !platform::valid_utf8({reinterpret_cast<const char*>(in_.position()), len}))
          return in_.fail(DecodeErrorKind::InvalidUtf8);
        in_.advance(len);
        return true;
      }
      case Check::Message:
        if (depth == 0) return in_.fail(DecodeErrorKind::RecursionLimit);
        return nested<true>(*fp.sub, depth - 1);
      case Check::Map:
        if (depth == 0) return in_.fail(DecodeErrorKind::RecursionLimit);
        return nested<false>(*fp.sub, depth - 1);
    }
    return true;
  }

  // A nested message or map entry: its length, its fields, and the check that they ended at its end.
  template <bool kPath>
  bool nested(const MessagePlan& plan, int depth) {
    std::size_t len;
    if (!in_.length(len)) return false;
    const std::uint8_t* limit = in_.position() + len;
    if (!fields<kPath>(plan, limit, depth)) return false;
    if (in_.position() != limit) return in_.fail(DecodeErrorKind::DelimitedLengthExceeded);
    return true;
  }

  bool packed(Check element) {
    std::size_t len;
    if (!in_.length(len)) return false;
    const std::uint8_t* limit = in_.position() + len;
    while (in_.position() < limit) {
      const bool ok = element == Check::Fixed32   ? in_.skip_fixed(4)
                      : element == Check::Fixed64 ? in_.skip_fixed(8)
                                                  : skip_varint();
      if (!ok) return false;
    }
    if (in_.position() != limit) return in_.fail(DecodeErrorKind::DelimitedLengthExceeded);
    return true;
  }

  // Values of one and two bytes (most numbers in practice) are taken here; the cursor reads the rest.
  bool skip_varint() {
    const std::uint8_t* p = in_.position();
    if (in_.remaining() >= 2) {
      if (p[0] < 0x80) {
        in_.advance(1);
        return true;
      }
      if (p[1] < 0x80) {
        in_.advance(2);
        return true;
      }
    }
    std::uint64_t ignored;
    return in_.varint(ignored);
  }

  platform::wire::WireCursor in_;
  const std::uint8_t* end_;
  bool saw_unknown_ = false;
  std::vector<DecodePathElement> path_;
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
