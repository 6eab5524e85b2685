#pragma once
// DNS messages as multicast DNS carries them: a strict reader of packets from the network and a writer
// with name compression. The reader takes outside input: it never reads past the packet, follows a
// compression pointer only backwards (so a pointer loop cannot exist), and refuses a name longer than 255
// bytes or a label of a reserved kind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::host {

// A domain name as its labels (raw bytes each, at most 63), without the empty root label.
using DnsName = std::vector<std::string>;

// The labels of a dotted text ("printer.local." or "printer.local"); none when a label is empty or longer
// than 63 bytes, or the encoded name would exceed 255 bytes.
[[nodiscard]] std::optional<DnsName> dns_name_from_text(std::string_view text);
// Labels joined with '.', with a final '.'.
[[nodiscard]] std::string dns_name_text(const DnsName& name);
// DNS compares names without regard to ASCII case.
[[nodiscard]] bool same_dns_name(const DnsName& a, const DnsName& b);

namespace dns_type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kSrv = 33;
inline constexpr std::uint16_t kAny = 255;
}  // namespace dns_type

inline constexpr std::uint16_t kDnsClassIn = 1;
// The top bit of a question's class asks for a unicast answer; of a record's class, it flushes caches.
inline constexpr std::uint16_t kDnsClassTopBit = 0x8000;
inline constexpr std::uint16_t kDnsFlagResponse = 0x8000;
inline constexpr std::uint16_t kDnsFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kDnsFlagTruncated = 0x0200;

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // without the top bit
  bool unicast_response = false;
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // The record data as sent; for PTR and SRV the target name is also given decompressed below.
  std::vector<std::uint8_t> data;
  DnsName target;          // PTR and SRV
  std::uint16_t port = 0;  // SRV
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
  [[nodiscard]] bool is_response() const { return (flags & kDnsFlagResponse) != 0; }
};

struct DnsError {
  std::string message;
};

[[nodiscard]] std::expected<DnsMessage, DnsError> parse_dns_message(std::span<const std::uint8_t> packet);

// Builds one message. Records are added section by section (answers, then authorities, then additional
// records), as they follow each other in the packet; names are compressed against the names written
// before them.
class DnsWriter {
 public:
  enum class Section { Answer, Authority, Additional };

  DnsWriter(std::uint16_t id, std::uint16_t flags);

  void add_question(const DnsQuestion& question);
  // `data` is the record data except for PTR and SRV, whose target (and port) are written here.
  void add_record(Section section, const DnsRecord& record);

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  // Sets or clears the truncation flag.
  void set_truncated(bool truncated);
  // Removes every record added after a size() of `mark` (and their counts), for a packet that grew past
  // its limit. Only records may follow `mark`.
  void truncate_to(std::size_t mark, std::uint16_t answers, std::uint16_t authorities,
                   std::uint16_t additionals);
  [[nodiscard]] std::uint16_t count(Section section) const;
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void put16(std::uint16_t value);
  void put32(std::uint32_t value);
  void put_name(const DnsName& name);
  void set_count(std::size_t offset, std::uint16_t value);

  std::vector<std::uint8_t> bytes_;
  // Lower-cased dotted suffixes already written, with their offsets, for compression.
  std::map<std::string, std::uint16_t> suffixes_;
};

}  // namespace tolvane::host
