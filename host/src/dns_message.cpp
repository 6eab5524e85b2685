/*
 * Turns DNS packets into DnsMessage values and back. On the way in, one Reader runs over the
 * header, the questions and the three record sections, following compression pointers on the side,
 * and the first error ends the parse. On the way out, DnsWriter starts with a header of zero
 * counts, appends entries and raises the matching count after each one. It remembers where names
 * were written, so later names can point back to them. Because it only appends, callers must add
 * questions first and then records in section order.
 */
#include <algorithm>
#include <optional>

#include <tolvane/host/dns_message.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {
namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxNameBytes = 255;  // encoded, root label included
constexpr std::size_t kMaxLabelBytes = 63;

// Builds the compression key for the labels from `from` to the end. Letters are lowered so that
// names differing only in case share an entry: {"www", "Example"} from 1 gives the byte 7 followed
// by "example".
std::string lower_key(const DnsName& name, std::size_t from) {
  std::string key;
  for (std::size_t i = from; i < name.size(); ++i) {
    // A length byte before each label keeps "a.b" and a label "a.b" apart.
    key.push_back(static_cast<char>(name[i].size()));
    for (char c : name[i])
      key.push_back(platform::ascii_lower(c));
  }
  return key;
}

// A forward cursor over the packet. position_ must never exceed the packet's size, or the
// subtraction in remaining() would wrap; u16, skip and name_at check this themselves, while bytes
// leaves it to the caller.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  [[nodiscard]] std::size_t position() const { return position_; }
  [[nodiscard]] std::size_t remaining() const { return packet_.size() - position_; }

  std::optional<std::uint16_t> u16() {
    if (remaining() < 2) return std::nullopt;
    // Network byte order, high byte first: 0x01 0x2c gives 300.
    const auto value = static_cast<std::uint16_t>((packet_[position_] << 8) | packet_[position_ + 1]);
    position_ += 2;
    return value;
  }

  std::optional<std::uint32_t> u32() {
    // The high half must be read first. If only two bytes are left they are consumed although the
    // result is none, so a caller should stop at a failure rather than read on.
    auto high = u16();
    auto low = u16();
    if (!high || !low) return std::nullopt;
    return (std::uint32_t{*high} << 16) | *low;
  }

  bool skip(std::size_t count) {
    if (remaining() < count) return false;
    position_ += count;
    return true;
  }

  // A name at the current position, which moves past its encoding in place (not past the compressed
  // parts it points to).
  std::expected<DnsName, DnsError> name() { return name_at(position_, true); }

  // A name that starts at `offset`; with `advance` the reading position moves behind it.
  std::expected<DnsName, DnsError> name_at(std::size_t offset, bool advance) {
    DnsName name;
    std::size_t encoded = 1;  // the root label
    std::size_t at = offset;
    std::optional<std::size_t> end;  // where reading resumes: behind the first pointer, or the root label
    // Every pointer must point before itself, so a run of pointers always moves back and ends; a loop that
    // passes through labels grows the name and meets the 255-byte limit.
    for (;;) {
      if (at >= packet_.size()) return std::unexpected(DnsError{"name runs past the packet"});
      const std::uint8_t length = packet_[at];
      if (length == 0) {
        if (!end) end = at + 1;
        break;
      }
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= packet_.size()) return std::unexpected(DnsError{"name runs past the packet"});
        // The low six bits of the first byte and all of the second form an offset from the
        // packet's start: 0xc0 0x0c gives 12, the first byte after the header.
        const std::size_t target = (std::size_t{length & 0x3fu} << 8) | packet_[at + 1];
        if (target >= at) return std::unexpected(DnsError{"compression pointer does not point backwards"});
        // Only the first pointer sets the resume position. A pointer at 40 that leads to 12
        // resumes at 42, however many further jumps follow.
        if (!end) end = at + 2;
        at = target;
        continue;
      }
      if ((length & 0xc0) != 0) return std::unexpected(DnsError{"reserved label type"});
      if (at + 1 + length > packet_.size()) return std::unexpected(DnsError{"label runs past the packet"});
      encoded += 1 + length;
      if (encoded > kMaxNameBytes) return std::unexpected(DnsError{"name is longer than 255 bytes"});
      name.emplace_back(reinterpret_cast<const char*>(packet_.data() + at + 1), length);
      at += 1 + length;
    }
    // The loop is left without an error only at a root label, and by then `end` has been set,
    // either there or at an earlier pointer.
    if (advance) position_ = *end;
    return name;
  }

  // Does no bounds check: the caller must have compared `count` with remaining() first, as
  // read_record does.
  std::span<const std::uint8_t> bytes(std::size_t count) {
    auto out = packet_.subspan(position_, count);
    position_ += count;
    return out;
  }

 private:
  std::span<const std::uint8_t> packet_;
  std::size_t position_ = 0;
};

// Reads one record at the reader's position and leaves the reader behind its data. The raw data is
// kept for every type; PTR and SRV records also get their target name decoded, since a compressed
// name in the raw bytes means nothing outside this packet.
std::expected<DnsRecord, DnsError> read_record(Reader& reader, std::span<const std::uint8_t> packet) {
  DnsRecord record;
  auto name = reader.name();
  if (!name) return std::unexpected(name.error());
  record.name = std::move(*name);
  auto type = reader.u16();
  auto klass = reader.u16();
  auto ttl = reader.u32();
  auto length = reader.u16();
  if (!type || !klass || !ttl || !length) return std::unexpected(DnsError{"record runs past the packet"});
  if (reader.remaining() < *length) return std::unexpected(DnsError{"record data runs past the packet"});
  record.type = *type;
  // The top bit of the class field is a flag here, so it is split off and klass can be compared
  // with plain class numbers.
  record.klass = *klass & ~kDnsClassTopBit;
  record.cache_flush = (*klass & kDnsClassTopBit) != 0;
  record.ttl = *ttl;
  const std::size_t data_start = reader.position();
  const auto data = reader.bytes(*length);
  record.data.assign(data.begin(), data.end());
  if (record.type == dns_type::kPtr || record.type == dns_type::kSrv) {
    // The target is read from the whole packet (it may point back into it) but must lie inside the data.
    Reader inner(packet.first(data_start + *length));
    // Offsets in pointers count from the packet's start, so the inner reader begins there and
    // skips to the data instead of starting on a subspan of it.
    if (!inner.skip(data_start)) return std::unexpected(DnsError{"record data runs past the packet"});
    if (record.type == dns_type::kSrv) {
      auto priority = inner.u16();
      auto weight = inner.u16();
      auto port = inner.u16();
      // Priority and weight are read only to step over them; DnsRecord receives just the port.
      if (!priority || !weight || !port) return std::unexpected(DnsError{"SRV data is too short"});
      record.port = *port;
    }
    auto target = inner.name();
    if (!target) return std::unexpected(target.error());
    // The name must end exactly where the data does: a PTR length of 10 around a name that takes 8
    // bytes is refused.
    if (inner.remaining() != 0) return std::unexpected(DnsError{"record data holds more than its name"});
    record.target = std::move(*target);
  }
  return record;
}

}  // namespace

// Splits dotted text into labels, with one trailing dot allowed: "a.b" and "a.b." both give {"a",
// "b"}. Empty text, "." and empty labels as in "a..b" give none. Dots always separate, as there is
// no escape for one inside a label.
std::optional<DnsName> dns_name_from_text(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  DnsName name;
  std::size_t encoded = 1;
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelBytes) return std::nullopt;
    // The same count as in Reader::name_at: one length byte per label plus the root label, so
    // "a.b" takes 5 bytes.
    encoded += 1 + label.size();
    name.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return std::nullopt;  // ".." at the end
  }
  if (name.empty() || encoded > kMaxNameBytes) return std::nullopt;
  return name;
}

// Every label is followed by a dot, so {"a", "b"} gives "a.b." and a name without labels gives
// ".".
std::string dns_name_text(const DnsName& name) {
  std::string out;
  for (const std::string& label : name) {
    out += label;
    out += '.';
  }
  return out.empty() ? "." : out;
}

// The sizes are compared first because std::equal takes its length from `a` alone and would run
// past the end of a shorter `b`.
bool same_dns_name(const DnsName& a, const DnsName& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return platform::ascii_iequals(x, y);
         });
}

std::expected<DnsMessage, DnsError> parse_dns_message(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderBytes) return std::unexpected(DnsError{"packet is shorter than a DNS header"});
  Reader reader(packet);
  DnsMessage message;
  // The six reads take 2 bytes each, exactly the 12 checked above, so these results can be
  // dereferenced without a test.
  message.id = *reader.u16();
  message.flags = *reader.u16();
  const std::uint16_t questions = *reader.u16();
  const std::uint16_t answers = *reader.u16();
  const std::uint16_t authorities = *reader.u16();
  const std::uint16_t additionals = *reader.u16();
  // The counts are the sender's word; each entry needs at least 5 bytes, so the packet's size bounds them.
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto name = reader.name();
    if (!name) return std::unexpected(name.error());
    auto type = reader.u16();
    auto klass = reader.u16();
    if (!type || !klass) return std::unexpected(DnsError{"question runs past the packet"});
    message.questions.push_back(DnsQuestion{std::move(*name), *type,
                                            static_cast<std::uint16_t>(*klass & ~kDnsClassTopBit),
                                            (*klass & kDnsClassTopBit) != 0});
  }
  // Sections follow each other without markers, so they must be read in this order; the counts
  // alone tell where one ends. Bytes left after the last record are ignored.
  const std::pair<std::uint16_t, std::vector<DnsRecord>*> sections[] = {
      {answers, &message.answers}, {authorities, &message.authorities}, {additionals, &message.additionals}};
  for (const auto& [count, records] : sections) {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto record = read_record(reader, packet);
      if (!record) return std::unexpected(record.error());
      records->push_back(std::move(*record));
    }
  }
  return message;
}

DnsWriter::DnsWriter(std::uint16_t id, std::uint16_t flags) {
  bytes_.reserve(512);
  put16(id);
  put16(flags);
  // Four zero counts complete the header: questions at offset 4, answers at 6, authorities at 8
  // and additionals at 10. Later methods patch these places.
  for (int i = 0; i < 4; ++i)
    put16(0);
}

void DnsWriter::put16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value));
}

void DnsWriter::put32(std::uint32_t value) {
  put16(static_cast<std::uint16_t>(value >> 16));
  put16(static_cast<std::uint16_t>(value));
}

// Tries the longest suffix first and ends with a pointer at the first match. After
// "a.example.com", the name "b.example.com" is written as the label "b" and a two-byte pointer to
// "example"; a full repeat takes only the pointer. Without a match the name ends with the root
// label.
void DnsWriter::put_name(const DnsName& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::string key = lower_key(name, i);
    if (auto found = suffixes_.find(key); found != suffixes_.end()) {
      // The two top bits mark a pointer and the other 14 hold the offset, so offset 12 is written
      // as 0xc00c.
      put16(static_cast<std::uint16_t>(0xc000 | found->second));
      return;
    }
    // Offsets beyond 14 bits cannot be pointed at.
    if (bytes_.size() < 0x3fff) suffixes_.emplace(key, static_cast<std::uint16_t>(bytes_.size()));
    bytes_.push_back(static_cast<std::uint8_t>(name[i].size()));
    bytes_.insert(bytes_.end(), name[i].begin(), name[i].end());
  }
  bytes_.push_back(0);
}

// Overwrites two bytes already written. Besides the counts it also patches the flags and a
// record's data length, so `offset` may be any 16-bit field in bytes_.
void DnsWriter::set_count(std::size_t offset, std::uint16_t value) {
  bytes_[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes_[offset + 1] = static_cast<std::uint8_t>(value);
}

std::uint16_t DnsWriter::count(Section section) const {
  const std::size_t offset = section == Section::Answer ? 6 : section == Section::Authority ? 8 : 10;
  return static_cast<std::uint16_t>((bytes_[offset] << 8) | bytes_[offset + 1]);
}

void DnsWriter::add_question(const DnsQuestion& question) {
  put_name(question.name);
  put16(question.type);
  put16(static_cast<std::uint16_t>(question.klass | (question.unicast_response ? kDnsClassTopBit : 0)));
  set_count(4, static_cast<std::uint16_t>(((bytes_[4] << 8) | bytes_[5]) + 1));
}

void DnsWriter::add_record(Section section, const DnsRecord& record) {
  put_name(record.name);
  put16(record.type);
  put16(static_cast<std::uint16_t>(record.klass | (record.cache_flush ? kDnsClassTopBit : 0)));
  put32(record.ttl);
  const std::size_t length_at = bytes_.size();
  // Holds the place of the data length, which is unknown until a compressed name has been written;
  // it is filled in below.
  put16(0);
  if (record.type == dns_type::kSrv) {
    put16(0);  // priority
    put16(0);  // weight
    put16(record.port);
  }
  // The target is encoded afresh and record.data is ignored for these types, because raw data from
  // a parsed packet may hold pointers that are valid only there.
  if (record.type == dns_type::kPtr || record.type == dns_type::kSrv) {
    put_name(record.target);
  } else {
    bytes_.insert(bytes_.end(), record.data.begin(), record.data.end());
  }
  // The 2 taken off is the length field itself: with the field at 40 and the buffer ending at 52,
  // the length is 10.
  set_count(length_at, static_cast<std::uint16_t>(bytes_.size() - length_at - 2));
  const std::size_t offset = section == Section::Answer ? 6 : section == Section::Authority ? 8 : 10;
  set_count(offset, static_cast<std::uint16_t>(count(section) + 1));
}

void DnsWriter::set_truncated(bool truncated) {
  std::uint16_t flags = static_cast<std::uint16_t>((bytes_[2] << 8) | bytes_[3]);
  flags = truncated ? (flags | kDnsFlagTruncated) : (flags & ~kDnsFlagTruncated);
  set_count(2, flags);
}

// Rolls the packet back to an earlier size. `mark` must be a record boundary behind the questions,
// and the counts must be those that held at that point, as neither is checked and the question
// count stays as it is.
void DnsWriter::truncate_to(std::size_t mark, std::uint16_t answers, std::uint16_t authorities,
                            std::uint16_t additionals) {
  bytes_.resize(mark);
  // Names noted in the dropped part must be forgotten, or a later name would point at bytes that
  // are gone or replaced.
  std::erase_if(suffixes_, [&](const auto& entry) { return entry.second >= mark; });
  set_count(6, answers);
  set_count(8, authorities);
  set_count(10, additionals);
}

}  // namespace tolvane::host
