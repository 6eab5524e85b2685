#pragma once
// Reading the protocol-buffer wire format: the part both message decoders share. Each decoder walks its
// own message tables and keeps its own error record; the cursor gives them one reading of keys, varints
// and lengths, and one text for each fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::platform::wire {

// Wire types by the names that decoding errors give them.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

[[nodiscard]] std::string_view wire_type_name(WireType type);

enum class WireFaultKind : std::uint8_t {
  InvalidVarint,
  LengthDelimiterTooLarge,
  InvalidWireTypeValue,
  InvalidKeyValue,
  InvalidTag,
  WrongWireType,
  BufferUnderflow,
  DelimitedLengthExceeded,
  UnexpectedEndGroup,
  RecursionLimit,
  InvalidUtf8,
  // Not faults of the wire format: inputs the generated classes cannot hold (2 GiB or more), and a refusal
  // of the generated parser after validation passed, which would be a fault of that decoder.
  TooLarge,
  ParserRejected,
};

// The first fault met, with what it names: the refused key or wire type value, or the wire type found
// where another was expected.
struct WireFault {
  WireFaultKind kind = WireFaultKind::InvalidVarint;
  std::uint64_t value = 0;
  WireType found = WireType::Varint;
  WireType expected = WireType::Varint;

  // The cause alone, such as "buffer underflow".
  [[nodiscard]] std::string description() const;
};

// A position in the input and its end. Every call that fails records the fault and returns false; the
// cursor is then left where the fault was met.
class WireCursor {
 public:
  WireCursor(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}
  explicit WireCursor(std::string_view bytes)
      : WireCursor(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                   reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()) {}

  [[nodiscard]] const std::uint8_t* position() const { return p_; }
  [[nodiscard]] bool at_end() const { return p_ == end_; }
  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  // Moves past `count` bytes that a successful `length` has shown are there.
  void advance(std::size_t count) { p_ += count; }

  // The short forms that make up most of any message are read inline; everything else (longer varints
  // and every fault) takes the out-of-line path from the same position.
  [[nodiscard]] bool varint(std::uint64_t& out) {
    if (p_ != end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    return varint_slow(out);
  }
  // A field key: its number (never 0) and wire type (0 to 5).
  [[nodiscard]] bool key(std::uint32_t& number, WireType& wire) {
    if (end_ - p_ >= 2) {
      std::uint32_t k = p_[0];
      int width = 1;
      if (k >= 0x80) {
        k = (k & 0x7F) | (std::uint32_t{p_[1]} << 7);
        width = p_[1] < 0x80 ? 2 : 0;
      }
      if (width != 0 && (k & 0x07) <= 5 && (k >> 3) != 0) {
        p_ += width;
        number = k >> 3;
        wire = static_cast<WireType>(k & 0x07);
        return true;
      }
    }
    return key_slow(number, wire);
  }
  // A length prefix and the check that its bytes are there; the cursor stays before them.
  [[nodiscard]] bool length(std::size_t& out) {
    if (p_ != end_ && *p_ < 0x80 && *p_ < static_cast<std::size_t>(end_ - p_)) {
      out = *p_++;
      return true;
    }
    return length_slow(out);
  }
  [[nodiscard]] bool skip_fixed(std::size_t width);
  // Skips the value of a field the message does not declare. A group nests like a message and takes one of
  // `depth` levels.
  [[nodiscard]] bool skip(WireType wire, std::uint32_t number, int depth);

  // Records a fault found by the decoder above (a wrong wire type, bad UTF-8, an overrun region).
  bool fail(WireFaultKind kind);
  bool fail_wire(WireType found, WireType expected);

  [[nodiscard]] const WireFault& fault() const { return fault_; }
  // A key or length took more than five bytes: valid, but beyond what some parsers read.
  [[nodiscard]] bool long_varints() const { return long_varints_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  [[nodiscard]] bool varint_slow(std::uint64_t& out);
  [[nodiscard]] bool key_slow(std::uint32_t& number, WireType& wire);
  [[nodiscard]] bool length_slow(std::size_t& out);

  bool long_varints_ = false;
  WireFault fault_;
};

}  // namespace tolvane::platform::wire
