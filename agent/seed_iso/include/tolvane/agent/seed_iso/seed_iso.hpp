#pragma once
// The NoCloud seed image: a CD-ROM volume labelled CIDATA carrying user-data, meta-data, network-config and
// vendor-data under ISO 9660 level-1 names and Joliet long names, both trees sharing the data sectors.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::agent {

struct SeedIsoError {
  enum class Kind : std::uint8_t { InvalidInput };
  Kind kind = Kind::InvalidInput;
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

inline constexpr std::size_t kIsoSectorSize = 2048;
inline constexpr std::size_t kSeedFileLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kSeedFileSizeMessage =
    "NoCloud files must be nonempty and at most 8 MiB each";

// The four file contents, in the order the image stores them.
struct NoCloudFiles {
  std::string_view user_data;
  std::string_view meta_data;
  std::string_view network_config;
  std::string_view vendor_data;
};

// The whole image in whole 2048-byte sectors. A file that is empty or larger than 8 MiB is refused
// (InvalidInput).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SeedIsoError> build_nocloud_seed_iso(
    const NoCloudFiles& files);

// One volume descriptor of an image of `total_sectors` sectors: the primary one, or the Joliet
// supplementary one when `joliet` is set.
[[nodiscard]] std::array<std::uint8_t, kIsoSectorSize> write_iso9660_image(std::uint32_t total_sectors,
                                                                           bool joliet);

}  // namespace tolvane::agent
