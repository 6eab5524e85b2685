/*
 * Builds the seed image in memory as one zero-filled buffer of 2048-byte sectors.
 * build_nocloud_seed_iso first checks the four inputs and sums their sectors, because the
 * descriptors carry the total. It then fills descriptors, path tables and file data, and last the
 * two root directories, which need the extents fixed while the data is placed. The record and path
 * table writers skip padding and unused fields, so they depend on being handed zeroed memory with
 * enough room.
 */
#include <algorithm>
#include <cstring>

#include <tolvane/agent/seed_iso/seed_iso.hpp>

namespace tolvane::agent {

namespace {

// The fixed layout: descriptors, path tables and the two root directories come first, file data after.
constexpr std::uint32_t kPrimaryDescriptor = 16;
constexpr std::uint32_t kJolietDescriptor = 17;
// Readers walk the descriptors from sector 16 up to this one, so the three must stay consecutive
// with the terminator last.
constexpr std::uint32_t kTerminator = 18;
constexpr std::uint32_t kPrimaryPathL = 19;
constexpr std::uint32_t kPrimaryPathM = 20;
constexpr std::uint32_t kJolietPathL = 21;
constexpr std::uint32_t kJolietPathM = 22;
constexpr std::uint32_t kPrimaryRoot = 23;
constexpr std::uint32_t kJolietRoot = 24;
// Each structure before this takes a single sector, so adding one moves this value and with it all
// data extents.
constexpr std::uint32_t kFirstDataSector = 25;

constexpr std::string_view kSystemId = "TOLVANE";
constexpr std::string_view kVolumeId = "CIDATA";
// Every date of the image, so that equal inputs give equal images.
constexpr std::string_view kVolumeDate = "2026010100000000";
// Years count from 1900, so 126 is 2026, the same moment as kVolumeDate.
constexpr std::array<std::uint8_t, 7> kRecordDate = {126, 1, 1, 0, 0, 0, 0};

// Holds views into the caller's text; the contents are copied once, into the data sectors.
struct SeedFile {
  std::string_view content;
  std::string_view primary_name;
  std::string_view joliet_name;
};

void put_le16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_be16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
void put_le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
// ISO 9660's "both-byte orders" numbers: little-endian, then big-endian.
void put_both16(std::uint8_t* at, std::uint16_t v) {
  put_le16(at, v);
  put_be16(at + 2, v);
}
void put_both32(std::uint8_t* at, std::uint32_t v) {
  put_le32(at, v);
  put_be32(at + 4, v);
}

void put_text(std::uint8_t* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
}

// An ASCII text in a field of `width` bytes: as it is and padded with spaces, or for Joliet in UCS-2
// big-endian padded with UCS-2 spaces.
void put_padded(std::uint8_t* at, std::size_t width, std::string_view text, bool joliet) {
  if (!joliet) {
    std::memset(at, ' ', width);
    put_text(at, text);
    return;
  }
  // The width counts bytes, so a 32-byte field holds 16 characters: "TOLVANE" is followed by 9
  // spaces. Longer text is cut here, whereas the ASCII branch needs text that fits the field.
  for (std::size_t i = 0; i + 1 < width; i += 2) {
    const std::size_t c = i / 2;
    at[i] = 0;
    at[i + 1] = static_cast<std::uint8_t>(c < text.size() ? text[c] : ' ');
  }
}

std::string ucs2_be(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

// 33 fixed bytes, the identifier, and a pad byte when the identifier is even, so the length is
// always even: "USER_DAT.;1" has 11 bytes and gives 44, "network-config;1" in UCS-2 has 32 and
// gives 66.
std::size_t record_length(std::size_t identifier_length) {
  return 33 + identifier_length + (identifier_length % 2 == 0 ? 1 : 0);
}

// Writes one directory record at `at` and answers its length.
std::size_t put_record(std::uint8_t* at, std::uint32_t extent, std::uint32_t size, bool directory,
                       std::string_view identifier) {
  const std::size_t length = record_length(identifier.size());
  at[0] = static_cast<std::uint8_t>(length);
  at[1] = 0;
  put_both32(at + 2, extent);
  put_both32(at + 10, size);
  std::copy(kRecordDate.begin(), kRecordDate.end(), at + 18);
  // The value 2 marks a directory. Bytes 26 and 27 and a pad byte after the identifier are not
  // written and keep the buffer's zero.
  at[25] = directory ? 2 : 0;
  put_both16(at + 28, 1);
  at[32] = static_cast<std::uint8_t>(identifier.size());
  put_text(at + 33, identifier);
  return length;
}

// One entry for the root, which is its own parent, number 1. The identifier byte 0 and its pad
// byte come from the zeroed sector, giving 8 + 1 + 1 = 10 bytes, the table size the descriptor
// states.
void put_path_table(std::uint8_t* at, std::uint32_t root, bool big_endian) {
  at[0] = 1;
  if (big_endian) {
    put_be32(at + 2, root);
    put_be16(at + 6, 1);
  } else {
    put_le32(at + 2, root);
    put_le16(at + 6, 1);
  }
}

// Rounds up: 2048 bytes take 1 sector, 2049 take 2. The sizing loop and the copying loop both use
// it, which keeps them in step.
std::uint32_t sectors_of(std::size_t size) {
  return static_cast<std::uint32_t>((size + kIsoSectorSize - 1) / kIsoSectorSize);
}

std::uint8_t* sector(std::vector<std::uint8_t>& image, std::uint32_t n) {
  return image.data() + static_cast<std::size_t>(n) * kIsoSectorSize;
}

}  // namespace

std::array<std::uint8_t, kIsoSectorSize> write_iso9660_image(std::uint32_t total_sectors, bool joliet) {
  std::array<std::uint8_t, kIsoSectorSize> d{};
  std::uint8_t* at = d.data();
  at[0] = joliet ? 2 : 1;
  put_text(at + 1, "CD001");
  at[6] = 1;
  put_padded(at + 8, 32, kSystemId, joliet);
  put_padded(at + 40, 32, kVolumeId, joliet);
  put_both32(at + 80, total_sectors);
  // Joliet level 3 (UCS-2); a primary descriptor carries no escape sequences.
  if (joliet) put_text(at + 88, "%/E");
  put_both16(at + 120, 1);
  put_both16(at + 124, 1);
  put_both16(at + 128, static_cast<std::uint16_t>(kIsoSectorSize));
  put_both32(at + 132, 10);
  put_le32(at + 140, joliet ? kJolietPathL : kPrimaryPathL);
  put_be32(at + 148, joliet ? kJolietPathM : kPrimaryPathM);
  // The length 1 is spelled out because a view made from "\0" alone would stop at the NUL and be
  // empty. The 34-byte record ends at 189, right before the identifiers.
  put_record(at + 156, joliet ? kJolietRoot : kPrimaryRoot, kIsoSectorSize, true, std::string_view("\0", 1));
  // Volume set, publisher, data preparer and application identifiers: blank.
  put_padded(at + 190, 512, "", joliet);
  // Four dates of 17 bytes, 16 digits and a zone byte left 0, start at 813, 830, 847 and 864.
  for (std::size_t offset = 813; offset < 881; offset += 17)
    put_text(at + offset, kVolumeDate);
  at[881] = 1;
  return d;
}

std::expected<std::vector<std::uint8_t>, SeedIsoError> build_nocloud_seed_iso(const NoCloudFiles& files) {
  const std::array<SeedFile, 4> seed = {{
      {files.user_data, "USER_DAT.;1", "user-data;1"},
      {files.meta_data, "META_DAT.;1", "meta-data;1"},
      {files.network_config, "NETWORK.;1", "network-config;1"},
      {files.vendor_data, "VENDOR_D.;1", "vendor-data;1"},
  }};
  std::uint32_t total = kFirstDataSector;
  for (const SeedFile& file : seed) {
    if (file.content.empty() || file.content.size() > kSeedFileLimit)
      return std::unexpected(
          SeedIsoError{SeedIsoError::Kind::InvalidInput, std::string(kSeedFileSizeMessage)});
    // A file takes at most 4096 sectors, so the sum stays within 25 + 4 * 4096 = 16409.
    total += sectors_of(file.content.size());
  }

  // The zero fill supplies the system area in sectors 0 to 15 and the tail of each file's last
  // sector.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(total) * kIsoSectorSize, 0);
  for (bool joliet : {false, true}) {
    const auto descriptor = write_iso9660_image(total, joliet);
    std::copy(descriptor.begin(), descriptor.end(),
              sector(image, joliet ? kJolietDescriptor : kPrimaryDescriptor));
  }
  std::uint8_t* terminator = sector(image, kTerminator);
  terminator[0] = 255;
  put_text(terminator + 1, "CD001");
  terminator[6] = 1;

  put_path_table(sector(image, kPrimaryPathL), kPrimaryRoot, false);
  put_path_table(sector(image, kPrimaryPathM), kPrimaryRoot, true);
  put_path_table(sector(image, kJolietPathL), kJolietRoot, false);
  put_path_table(sector(image, kJolietPathM), kJolietRoot, true);

  // The data sectors, shared by both trees.
  std::array<std::uint32_t, 4> extents{};
  std::uint32_t next = kFirstDataSector;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    extents[i] = next;
    std::copy(seed[i].content.begin(), seed[i].content.end(), sector(image, next));
    next += sectors_of(seed[i].content.size());
  }

  for (bool joliet : {false, true}) {
    const std::uint32_t root = joliet ? kJolietRoot : kPrimaryRoot;
    std::uint8_t* at = sector(image, root);
    // Self and parent entries: the root is its own parent, so both give the same extent.
    at += put_record(at, root, kIsoSectorSize, true, std::string_view("\0", 1));
    at += put_record(at, root, kIsoSectorSize, true, "\1");
    // Input order, not sorted by identifier: the four records always fit the one sector.
    for (std::size_t i = 0; i < seed.size(); ++i) {
      const std::string name = joliet ? ucs2_be(seed[i].joliet_name) : std::string(seed[i].primary_name);
      at += put_record(at, extents[i], static_cast<std::uint32_t>(seed[i].content.size()), false, name);
    }
  }
  return image;
}

}  // namespace tolvane::agent
