/*
 * Converts IPv4 and IPv6 socket addresses between text, an in-memory value and the sockaddr
 * structures of the socket API. Parsing runs one cursor over the text: the readers put the
 * position back when they fail, and the public parse functions then insist that no text is left
 * over. Formatting picks one spelling for each IPv6 address. Address bytes stay in network order
 * throughout, while port and flow information are held in host order and swapped at the sockaddr
 * boundary.
 */
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <tolvane/platform/socket_address.hpp>

namespace tolvane::platform {
namespace {

// A cursor over the text; every read either consumes what it matched or leaves the position unchanged.
class Cursor {
 public:
  // Keeps a view, not a copy, so the text must outlive the cursor.
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t position() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Reads digits of `radix` into a value no larger than `max`. `max_digits` 0 means any number of digits.
  // A value with a leading zero and more digits fails unless `zero_prefix` allows it.
  std::optional<std::uint64_t> number(unsigned radix, std::size_t max_digits, bool zero_prefix,
                                      std::uint64_t max) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    std::size_t count = 0;
    while (pos_ < text_.size()) {
      const int digit = digit_value(text_[pos_], radix);
      if (digit < 0) break;
      ++pos_;
      ++count;
      // The bound is tested before the multiplication, so `value` can neither pass `max` nor wrap.
      // With max 255 and value 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6
      // gives 24 and fails.
      if ((max_digits != 0 && count > max_digits) || value > (max - digit) / radix) {
        pos_ = start;
        return std::nullopt;
      }
      value = value * radix + digit;
    }
    // A lone "0" is a valid number; "01" is refused unless `zero_prefix` is set.
    if (count == 0 || (!zero_prefix && count > 1 && text_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

 private:
  // Returns -1 for a character that is no digit of the radix. That ends the number without failing
  // it, so "80]" yields 80 and leaves the bracket for the caller.
  static int digit_value(char c, unsigned radix) {
    if (c >= '0' && c <= '9') return c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads exactly four octets without leading zeros, so "010" is refused instead of being taken for
// octal or decimal. Whatever follows the fourth octet is left unread.
std::optional<std::array<std::uint8_t, 4>> read_ipv4(Cursor& in) {
  const std::size_t start = in.position();
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0 && !in.take('.')) {
      in.reset(start);
      return std::nullopt;
    }
    auto octet = in.number(10, 3, false, 255);
    if (!octet) {
      in.reset(start);
      return std::nullopt;
    }
    octets[i] = static_cast<std::uint8_t>(*octet);
  }
  return octets;
}

// Reads up to groups.size() colon-separated groups; an embedded IPv4 address may take the last two slots.
// Returns how many groups were read and whether the last of them came from an IPv4 address.
std::pair<std::size_t, bool> read_groups(Cursor& in, std::uint16_t* groups, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    const std::size_t before = in.position();
    if (i + 1 < limit) {
      if (i == 0 || in.take(':')) {
        if (auto v4 = read_ipv4(in)) {
          groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
          return {i + 2, true};
        }
      }
      in.reset(before);
    }
    if (i > 0 && !in.take(':')) return {i, false};
    auto group = in.number(16, 4, true, 0xffff);
    if (!group) {
      // Gives back the colon as well. In "1::2" the second round takes one colon and finds no
      // digit, and read_ipv6 needs to see both colons.
      in.reset(before);
      return {i, false};
    }
    groups[i] = static_cast<std::uint16_t>(*group);
  }
  return {limit, false};
}

std::optional<std::array<std::uint8_t, 16>> read_ipv6(Cursor& in) {
  const std::size_t start = in.position();
  // Starts as zeros, because the groups that "::" stands for are simply never written.
  std::uint16_t head[8] = {};
  const auto [head_size, head_v4] = read_groups(in, head, 8);
  if (head_size < 8) {
    // An embedded IPv4 address may only end the address; "::" must stand for at least one zero group.
    if (head_v4 || !in.take(':') || !in.take(':')) {
      in.reset(start);
      return std::nullopt;
    }
    std::uint16_t tail[7] = {};
    // One slot is held back for "::", so after two head groups at most five may follow. With no
    // head the limit is 7, the size of `tail`.
    const auto [tail_size, tail_v4] = read_groups(in, tail, 8 - (head_size + 1));
    (void)tail_v4;
    // Moves the tail to the end of the address. For "2001:db8::1" the single tail group goes to
    // head[7], and groups 2 to 6 stay zero.
    for (std::size_t i = 0; i < tail_size; ++i)
      head[8 - tail_size + i] = tail[i];
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xff);
  }
  return bytes;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  Cursor in(text);
  auto v4 = read_ipv4(in);
  if (!v4 || !in.at_end()) return std::nullopt;
  return v4;
}

// Takes the bare address only: brackets are refused, and so is a scope, since the "%" would be
// left over.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  Cursor in(text);
  auto v6 = read_ipv6(in);
  if (!v6 || !in.at_end()) return std::nullopt;
  return v6;
}

std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes) {
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // IPv4-mapped addresses keep their dotted form; no other address is written with one.
  bool mapped = groups[5] == 0xffff;
  // Mapped means five zero groups followed by ffff.
  for (std::size_t i = 0; i < 5; ++i)
    mapped = mapped && groups[i] == 0;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);

  // The longest run of two or more zero groups becomes "::"; the first such run wins a tie.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    // The strict comparison keeps the earlier of two equal runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0"; a start of 8 matches no index in the loop below.
  if (best_len < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment makes the last step of the skip.
      i += best_len - 1;
      continue;
    }
    // "::" already ends in a colon, so the group after it gets none.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  a.port_ = port;
  return a;
}

// Returns a changed copy; an IPv4 address comes back unchanged, as it has no scope.
SocketAddress SocketAddress::with_scope_id(std::uint32_t scope_id) const {
  SocketAddress a = *this;
  if (a.is_v6()) a.scope_id_ = scope_id;
  return a;
}

SocketAddress SocketAddress::with_flowinfo(std::uint32_t flowinfo) const {
  SocketAddress a = *this;
  if (a.is_v6()) a.flowinfo_ = flowinfo;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  Cursor in(text);
  if (in.take('[')) {
    auto bytes = read_ipv6(in);
    if (!bytes) return std::nullopt;
    std::uint64_t scope = 0;
    if (in.take('%')) {
      // The scope must be a decimal number that fits 32 bits; an interface name such as "%eth0" is
      // refused.
      auto s = in.number(10, 0, true, 0xffffffffu);
      if (!s) return std::nullopt;
      scope = *s;
    }
    if (!in.take(']') || !in.take(':')) return std::nullopt;
    // Leading zeros are allowed, so "0080" is port 80, while 65536 exceeds the maximum and fails.
    auto port = in.number(10, 0, true, 0xffff);
    if (!port || !in.at_end()) return std::nullopt;
    return v6(*bytes, static_cast<std::uint16_t>(*port)).with_scope_id(static_cast<std::uint32_t>(scope));
  }
  auto octets = read_ipv4(in);
  if (!octets || !in.take(':')) return std::nullopt;
  auto port = in.number(10, 0, true, 0xffff);
  if (!port || !in.at_end()) return std::nullopt;
  return v4(*octets, static_cast<std::uint16_t>(*port));
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, unsigned length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in4;
    // Copying into a local structure avoids depending on the alignment of the caller's buffer.
    std::memcpy(&in4, address, sizeof in4);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in4.sin_addr, 4);
    return v4(octets, ntohs(in4.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return v6(bytes, ntohs(in6.sin6_port))
        .with_scope_id(in6.sin6_scope_id)
        .with_flowinfo(ntohl(in6.sin6_flowinfo));
  }
  return std::nullopt;
}

bool SocketAddress::is_unspecified() const {
  const std::size_t n = is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

bool SocketAddress::is_multicast() const {
  // The IPv4 mask covers first octets 224 to 239; for IPv6 it is the ff00::/8 block.
  return is_v4() ? (bytes_[0] & 0xf0) == 0xe0 : bytes_[0] == 0xff;
}

bool SocketAddress::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

std::string SocketAddress::address_text() const {
  if (is_v4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  std::string text = format_ipv6(bytes_);
  if (scope_id_ != 0) fmt::format_to(std::back_inserter(text), "%{}", scope_id_);
  return text;
}

// The brackets keep the port apart from the colons of an IPv6 address. Flow information does not
// appear in the text, so it is lost on a trip through parse.
std::string SocketAddress::to_string() const {
  if (is_v4()) return fmt::format("{}:{}", address_text(), port_);
  return fmt::format("[{}]:{}", address_text(), port_);
}

// Clears the whole storage first, so the bytes past the structure are zero, and returns the length
// that belongs with the family.
unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port_);
    std::memcpy(&in4.sin_addr, bytes_.data(), 4);
    std::memcpy(&out, &in4, sizeof in4);
    return sizeof in4;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flowinfo_);
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

}  // namespace tolvane::platform
