#include "client_hello.hpp"

#include <algorithm>
#include <set>

namespace tolvane::proxy {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHelloType = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameType = 0;
// The largest record payload a peer may send before encryption.
constexpr std::size_t kMaxRecordPayload = 16384;

// A bounds-checked reader over one handshake message body.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t remaining() const { return bytes_.size(); }
  bool u8(std::size_t& out) { return number(1, out); }
  bool u16(std::size_t& out) { return number(2, out); }
  bool u24(std::size_t& out) { return number(3, out); }
  bool take(std::size_t n, std::string_view& out) {
    if (bytes_.size() < n) return false;
    out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return true;
  }
  bool skip(std::size_t n) {
    std::string_view ignored;
    return take(n, ignored);
  }
  // A vector with a length prefix of `width` bytes, its length within [min, max].
  bool vector(std::size_t width, std::size_t min, std::size_t max, std::string_view& out) {
    std::size_t n = 0;
    return number(width, n) && n >= min && n <= max && take(n, out);
  }

 private:
  bool number(std::size_t width, std::size_t& out) {
    if (bytes_.size() < width) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i)
      out = (out << 8) | static_cast<std::uint8_t>(bytes_[i]);
    bytes_.remove_prefix(width);
    return true;
  }

  std::string_view bytes_;
};

// A host name as it may stand in a server_name entry: printable ASCII without blanks. Anything else is a
// malformed hello rather than a name to look up.
bool is_acceptable_host_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
}

// The server_name extension body: a list of (name type, name) entries, at most one of each type. The
// host_name entry, if any, goes to `name`.
bool parse_server_name(std::string_view body, std::optional<std::string>& name) {
  Reader reader(body);
  std::string_view list;
  if (!reader.vector(2, 1, 0xffff, list) || reader.remaining() != 0) return false;
  Reader entries(list);
  std::set<std::size_t> seen;
  while (entries.remaining() != 0) {
    std::size_t type = 0;
    std::string_view value;
    if (!entries.u8(type) || !entries.vector(2, 1, 0xffff, value)) return false;
    if (!seen.insert(type).second) return false;
    if (type == kHostNameType) {
      if (!is_acceptable_host_name(value)) return false;
      name.emplace(value);
    }
  }
  return true;
}

}  // namespace

ClientHelloParser::Status ClientHelloParser::feed(std::string_view bytes) {
  while (status_ == Status::Incomplete && !bytes.empty()) {
    if (record_remaining_ == 0) {
      // Read (the rest of) a record header: content type, protocol version, payload length.
      const std::size_t n = std::min(bytes.size(), sizeof header_ - header_length_);
      std::copy_n(bytes.data(), n, header_ + header_length_);
      header_length_ += n;
      bytes.remove_prefix(n);
      if (header_[0] != kHandshakeRecord) return fail();
      if (header_length_ < sizeof header_) continue;
      header_length_ = 0;
      record_remaining_ = (std::size_t{header_[3]} << 8) | header_[4];
      // Handshake records are never empty, and no plaintext record is longer than the protocol allows.
      if (record_remaining_ == 0 || record_remaining_ > kMaxRecordPayload) return fail();
      continue;
    }
    const std::size_t n = std::min(bytes.size(), record_remaining_);
    handshake_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    record_remaining_ -= n;
    if (handshake_.size() >= 1 && static_cast<std::uint8_t>(handshake_[0]) != kClientHelloType) return fail();
    if (handshake_.size() < 4) continue;
    const std::size_t length = (std::size_t{static_cast<std::uint8_t>(handshake_[1])} << 16) |
                               (std::size_t{static_cast<std::uint8_t>(handshake_[2])} << 8) |
                               static_cast<std::uint8_t>(handshake_[3]);
    if (handshake_.size() >= 4 + length) {
      handshake_.resize(4 + length);
      return parse_hello();
    }
  }
  return status_;
}

ClientHelloParser::Status ClientHelloParser::parse_hello() {
  Reader reader(std::string_view(handshake_).substr(4));
  std::string_view ignored;
  if (!reader.skip(2 + 32)) return fail();               // legacy_version, random
  if (!reader.vector(1, 0, 32, ignored)) return fail();  // legacy_session_id
  std::string_view suites;
  if (!reader.vector(2, 2, 0xfffe, suites) || suites.size() % 2 != 0) return fail();
  if (!reader.vector(1, 1, 0xff, ignored)) return fail();  // legacy_compression_methods
  // A hello of the oldest form carries no extensions at all, and so no server name.
  std::optional<std::string> name;
  if (reader.remaining() != 0) {
    std::string_view extensions;
    if (!reader.vector(2, 0, 0xffff, extensions) || reader.remaining() != 0) return fail();
    Reader list(extensions);
    std::set<std::size_t> seen;
    while (list.remaining() != 0) {
      std::size_t type = 0;
      std::string_view body;
      if (!list.u16(type) || !list.vector(2, 0, 0xffff, body)) return fail();
      if (!seen.insert(type).second) return fail();
      if (type == kServerNameExtension) {
        // An empty body is what a server sends back; a client must name something.
        if (!parse_server_name(body, name)) return fail();
      }
    }
  }
  server_name_ = std::move(name);
  handshake_.clear();
  handshake_.shrink_to_fit();
  return status_ = Status::Complete;
}

}  // namespace tolvane::proxy
