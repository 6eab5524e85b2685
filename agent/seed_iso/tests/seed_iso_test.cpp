// The seed image against the layout written out by hand, and read back by three independent readers:
// xorriso (and its osirrox extraction), genisoimage's isoinfo and python3-pycdlib.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/seed_iso/seed_iso.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

// A failed build is reported without stopping the test and comes back as an empty vector, so tests
// that index into the image assert its size first.
std::vector<std::uint8_t> build_ok(const NoCloudFiles& files) {
  auto image = build_nocloud_seed_iso(files);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().display());
  return image ? std::move(*image) : std::vector<std::uint8_t>{};
}

// A sector given as runs of bytes at offsets; every other byte zero.
using Runs = std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>;

// Runs are laid over a zeroed sector, so a stray byte in the image outside them shows up as a
// mismatch. A run must end within 2048 bytes.
std::vector<std::uint8_t> sector_of(const Runs& runs) {
  std::vector<std::uint8_t> s(2048, 0);
  for (const auto& [offset, bytes] : runs)
    for (std::size_t i = 0; i < bytes.size(); ++i)
      s[offset + i] = bytes[i];
  return s;
}

// {0, ' '} repeated 9 times gives 18 bytes, nine UCS-2 spaces.
std::vector<std::uint8_t> repeat(std::initializer_list<std::uint8_t> unit, std::size_t times) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < times; ++i)
    out.insert(out.end(), unit);
  return out;
}

std::vector<std::uint8_t> ascii(std::string_view text) {
  return {text.begin(), text.end()};
}

// The image must hold at least n + 1 sectors.
std::vector<std::uint8_t> image_sector(const std::vector<std::uint8_t>& image, std::size_t n) {
  return {image.begin() + static_cast<std::ptrdiff_t>(n * 2048),
          image.begin() + static_cast<std::ptrdiff_t>((n + 1) * 2048)};
}

// "2026010100000000" and a zone byte 0, four times.
std::vector<std::uint8_t> four_dates() {
  // 4 * 17 = 68 bytes, which fill 813 to 880 of the descriptor.
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 4; ++i) {
    auto d = ascii("2026010100000000");
    out.insert(out.end(), d.begin(), d.end());
    out.push_back(0);
  }
  return out;
}

// The volume descriptor of a 29-sector image, from the descriptor table.
std::vector<std::uint8_t> expected_descriptor(bool joliet) {
  // Sector numbers are literals here, so a structure moved in the builder fails the comparison
  // instead of moving the expectation with it.
  const std::uint8_t root = joliet ? 24 : 23;
  // Numbers stored in both byte orders appear mirrored: 29 sectors is 29, 0, 0, 0 then 0, 0, 0,
  // 29, and the block size 2048, 0x0800, is 0, 8, 8, 0. The 29 is 25 fixed sectors plus one for
  // each one-byte file.
  Runs runs = {
      {0, {static_cast<std::uint8_t>(joliet ? 2 : 1), 'C', 'D', '0', '0', '1', 1}},
      {80, {29, 0, 0, 0, 0, 0, 0, 29}},
      {120, {1, 0, 0, 1, 1, 0, 0, 1, 0, 8, 8, 0}},
      {132, {10, 0, 0, 0, 0, 0, 0, 10}},
      {140, {static_cast<std::uint8_t>(joliet ? 21 : 19), 0, 0, 0}},
      {148, {0, 0, 0, static_cast<std::uint8_t>(joliet ? 22 : 20)}},
      {156, {34, 0,   root, 0, 0, 0, 0, 0, 0, root, 0, 8, 0, 0, 0, 0, 8,
             0,  126, 1,    1, 0, 0, 0, 0, 2, 0,    0, 1, 0, 0, 1, 1, 0}},
      {813, four_dates()},
      {881, {1}},
  };
  if (joliet) {
    // Seven UCS-2 characters from 8 end at 22 and nine spaces reach 40, where the volume
    // identifier starts; its six characters and ten spaces end at 72.
    runs.push_back({8, {0, 'T', 0, 'O', 0, 'L', 0, 'V', 0, 'A', 0, 'N', 0, 'E'}});
    runs.push_back({22, repeat({0, ' '}, 9)});
    runs.push_back({40, {0, 'C', 0, 'I', 0, 'D', 0, 'A', 0, 'T', 0, 'A'}});
    runs.push_back({52, repeat({0, ' '}, 10)});
    runs.push_back({88, {'%', '/', 'E'}});
    runs.push_back({190, repeat({0, ' '}, 256)});
  } else {
    // One run covers two adjacent 32-byte fields, the system identifier at 8 and the volume
    // identifier at 40.
    runs.push_back({8, ascii("TOLVANE                         CIDATA                          ")});
    runs.push_back({190, repeat({' '}, 512)});
  }
  return sector_of(runs);
}

// A directory record as the record table gives it, for a 1-byte file or the one-sector root.
std::vector<std::uint8_t> record(std::uint8_t extent, std::uint8_t size_low, std::uint8_t size_second,
                                 bool directory, const std::vector<std::uint8_t>& id) {
  // The builder's padding rule restated: an 11-byte name gives 44, and a 10-byte one also gives 44
  // through its pad byte.
  const std::uint8_t length = static_cast<std::uint8_t>(33 + id.size() + (id.size() % 2 == 0 ? 1 : 0));
  // The extent is one byte and the size two, enough for sectors below 256 and sizes below 65536.
  // Each number fills eight bytes, with its low byte first and last; a root of 2048 bytes is
  // size_low 0 and size_second 8.
  std::vector<std::uint8_t> r = {length,
                                 0,
                                 extent,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 extent,
                                 size_low,
                                 size_second,
                                 0,
                                 0,
                                 0,
                                 0,
                                 size_second,
                                 size_low,
                                 126,
                                 1,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(directory ? 2 : 0),
                                 0,
                                 0,
                                 1,
                                 0,
                                 0,
                                 1,
                                 static_cast<std::uint8_t>(id.size())};
  r.insert(r.end(), id.begin(), id.end());
  // Adds the zero pad byte after an identifier of even length and changes nothing otherwise.
  r.resize(length, 0);
  return r;
}

// A separate encoder, so the expected names do not depend on the builder's ucs2_be.
std::vector<std::uint8_t> ucs2(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (char c : text) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

std::vector<std::uint8_t> expected_root(bool joliet) {
  const std::uint8_t self = joliet ? 24 : 23;
  // Identifier 0 is the directory itself and 1 its parent, which for a root is the same extent.
  std::vector<std::vector<std::uint8_t>> records = {record(self, 0, 8, true, {0}),
                                                    record(self, 0, 8, true, {1})};
  if (joliet) {
    // One-byte files take a sector each, giving extents 25 to 28 in input order. The primary
    // records below must name the same extents, since the data is stored once.
    records.push_back(record(25, 1, 0, false, ucs2("user-data;1")));
    records.push_back(record(26, 1, 0, false, ucs2("meta-data;1")));
    records.push_back(record(27, 1, 0, false, ucs2("network-config;1")));
    records.push_back(record(28, 1, 0, false, ucs2("vendor-data;1")));
  } else {
    records.push_back(record(25, 1, 0, false, ascii("USER_DAT.;1")));
    records.push_back(record(26, 1, 0, false, ascii("META_DAT.;1")));
    records.push_back(record(27, 1, 0, false, ascii("NETWORK.;1")));
    records.push_back(record(28, 1, 0, false, ascii("VENDOR_D.;1")));
  }
  std::vector<std::uint8_t> s;
  for (const auto& r : records)
    s.insert(s.end(), r.begin(), r.end());
  // The Joliet records add up to 306 bytes and the primary ones to 244; the rest of the sector
  // must be zero.
  s.resize(2048, 0);
  return s;
}

// Compares every sector of the smallest image the builder can produce, 29 * 2048 = 59392 bytes.
TEST(SeedIsoLayout, OneByteFilesMatchTheHandWrittenSectors) {
  const auto image = build_ok({"u", "m", "n", "v"});
  ASSERT_EQ(image.size(), 59392u);
  for (std::size_t n = 0; n < 16; ++n)
    EXPECT_EQ(image_sector(image, n), std::vector<std::uint8_t>(2048, 0)) << "system area sector " << n;
  EXPECT_EQ(image_sector(image, 16), expected_descriptor(false));
  EXPECT_EQ(image_sector(image, 17), expected_descriptor(true));
  EXPECT_EQ(image_sector(image, 18), sector_of({{0, {255, 'C', 'D', '0', '0', '1', 1}}}));
  // Ten bytes: identifier length 1, the root's extent, parent 1, then identifier and pad byte 0.
  // In the big-endian copy, one sector on, 23 and 1 sit at the end of their fields.
  EXPECT_EQ(image_sector(image, 19), sector_of({{0, {1, 0, 23, 0, 0, 0, 1, 0, 0, 0}}}));
  EXPECT_EQ(image_sector(image, 20), sector_of({{0, {1, 0, 0, 0, 0, 23, 0, 1, 0, 0}}}));
  EXPECT_EQ(image_sector(image, 21), sector_of({{0, {1, 0, 24, 0, 0, 0, 1, 0, 0, 0}}}));
  EXPECT_EQ(image_sector(image, 22), sector_of({{0, {1, 0, 0, 0, 0, 24, 0, 1, 0, 0}}}));
  EXPECT_EQ(image_sector(image, 23), expected_root(false));
  EXPECT_EQ(image_sector(image, 24), expected_root(true));
  const std::string contents = "umnv";
  // Comparing the whole sector also checks the zero fill after the single content byte.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(image_sector(image, 25 + i), sector_of({{0, {static_cast<std::uint8_t>(contents[i])}}}));
}

// Just user-data changes size, so its rounding shows in where meta-data lands.
TEST(SeedIsoLayout, SizesAndPlacement) {
  struct Case {
    std::size_t user_data;
    std::size_t total_sectors;
    std::uint32_t meta_extent;
  };
  // The sizes straddle a sector boundary and reach the limit: 2048 bytes still fit one sector,
  // 2049 need two, and 8388608 take 4096, which puts meta-data at 25 + 4096 = 4121 and the total
  // at 4121 + 3 = 4124.
  for (const Case& c : {Case{1, 29, 26}, Case{2048, 29, 26}, Case{2049, 30, 27}, Case{8388608, 4124, 4121}}) {
    const std::string user(c.user_data, 'x');
    const auto image = build_ok({user, "m", "n", "v"});
    ASSERT_EQ(image.size(), c.total_sectors * 2048) << c.user_data;
    // meta-data's record is the fourth of the primary root: after ".", ".." (34 each) and user-data (44).
    const std::size_t meta = 23 * 2048 + 34 + 34 + 44;
    // 4121 is 0x1019, so the last case expects 0x19 here and 0x10 in the next byte; the smaller
    // extents leave that byte 0.
    EXPECT_EQ(image[meta + 2], c.meta_extent & 0xFF) << c.user_data;
    EXPECT_EQ(image[meta + 3], (c.meta_extent >> 8) & 0xFF) << c.user_data;
    EXPECT_EQ(image[static_cast<std::size_t>(c.meta_extent) * 2048], 'm') << c.user_data;
    // Volume space size, little-endian half.
    EXPECT_EQ(image[16 * 2048 + 80] | (image[16 * 2048 + 81] << 8), static_cast<int>(c.total_sectors));
  }
}

TEST(SeedIsoLayout, RefusesEmptyAndOversizedFiles) {
  // One byte above the limit. The refused cases hold views of this string, so it must outlive
  // them.
  const std::string big(8388609, 'x');
  // Emptiness is tried in each of the four positions and excess size in the first and the last, so
  // a check that skipped one of these would fail here.
  const std::vector<NoCloudFiles> refused = {{"", "m", "n", "v"}, {"u", "", "n", "v"},  {"u", "m", "", "v"},
                                             {"u", "m", "n", ""}, {big, "m", "n", "v"}, {"u", "m", "n", big}};
  for (const auto& files : refused) {
    auto image = build_nocloud_seed_iso(files);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind, SeedIsoError::Kind::InvalidInput);
    EXPECT_EQ(image.error().display(), "NoCloud files must be nonempty and at most 8 MiB each");
  }
}

// Fails if a clock or random value finds its way into the image. Two failed builds would compare
// equal as empty vectors, but build_ok has then already reported them.
TEST(SeedIsoLayout, EqualInputsGiveEqualImages) {
  const NoCloudFiles files{"#cloud-config\n", "instance-id: a\n", "version: 2\n", "#vendor\n"};
  EXPECT_EQ(build_ok(files), build_ok(files));
}

// Files with contents that cross sector boundaries, as a real seed would carry.
struct SeedFixture {
  // Declared before `image`, whose initializer calls dir.path(); members are initialized in
  // declaration order.
  harness::TempDir dir;
  // The order matches the fields of NoCloudFiles, because the constructor passes the contents by
  // index. user-data has 3033 bytes and network-config 2094, two sectors each, so the image has 25
  // + 2 + 1 + 2 + 1 = 31 sectors.
  std::vector<std::pair<std::string, std::string>> files = {
      {"user-data", "#cloud-config\nhostname: tolvane\n" + std::string(3000, 'u') + "\n"},
      {"meta-data", "instance-id: tolvane-1\nlocal-hostname: tolvane\n"},
      {"network-config", "version: 2\nethernets:\n  eth0:\n    dhcp4: true\n" + std::string(2048, 'n')},
      {"vendor-data", "#cloud-config\n{}\n"},
  };
  fs::path image = dir.path() / "seed.iso";

  SeedFixture() {
    auto built = build_ok({files[0].second, files[1].second, files[2].second, files[3].second});
    harness::write_file(image, std::string(built.begin(), built.end()));
  }
};

// A nonzero exit marks the test failed but still returns the output, so the caller's checks run
// and can print it. The program comes first in `argv`, which must not be empty.
harness::ProgramResult run_ok(const std::vector<std::string>& argv) {
  auto result = harness::run_program(argv);
  EXPECT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err;
  return result;
}

TEST(SeedIsoReaders, XorrisoReadsLabelTreeAndContents) {
  SeedFixture seed;
  auto pvd = run_ok({"xorriso", "-indev", seed.image.string(), "-pvd_info"});
  EXPECT_NE(pvd.out.find("Volume Id    : CIDATA"), std::string::npos) << pvd.out;
  EXPECT_NE(pvd.out.find("System Id    : TOLVANE"), std::string::npos) << pvd.out;
  // Paths are matched with their quotes and leading slash, so the files must sit in the root under
  // exactly these names, without the version suffix.
  auto found = run_ok({"xorriso", "-indev", seed.image.string(), "-find", "/", "-type", "f"});
  for (const auto& [name, content] : seed.files)
    EXPECT_NE(found.out.find("'/" + name + "'"), std::string::npos) << found.out;
  const fs::path out = seed.dir.path() / "extracted";
  // Extraction writes the tree to disk, where the two files that span sectors must come back byte
  // for byte.
  run_ok({"osirrox", "-indev", seed.image.string(), "-extract", "/", out.string()});
  for (const auto& [name, content] : seed.files)
    EXPECT_EQ(harness::read_file(out / name), content) << name;
}

TEST(SeedIsoReaders, IsoinfoListsBothTrees) {
  SeedFixture seed;
  auto d = run_ok({"isoinfo", "-d", "-i", seed.image.string()});
  EXPECT_NE(d.out.find("Volume id: CIDATA"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("Joliet with UCS level 3 found"), std::string::npos) << d.out;
  // Without -J isoinfo lists the primary tree, so this checks the short names and the -J run below
  // the long ones.
  auto primary = run_ok({"isoinfo", "-l", "-i", seed.image.string()});
  for (std::string_view name : {"USER_DAT.;1", "META_DAT.;1", "NETWORK.;1", "VENDOR_D.;1"})
    EXPECT_NE(primary.out.find(name), std::string::npos) << primary.out;
  auto joliet = run_ok({"isoinfo", "-J", "-l", "-i", seed.image.string()});
  // The spaces on both sides and the newline pin the whole name, so a longer name with the same
  // ending does not match.
  for (const auto& [name, content] : seed.files)
    EXPECT_NE(joliet.out.find("  " + name + ";1 \n"), std::string::npos) << joliet.out;
  // With -x isoinfo prints a file's bytes to standard output, so the output must equal the content
  // with nothing added.
  for (const auto& [name, content] : seed.files)
    EXPECT_EQ(run_ok({"isoinfo", "-J", "-i", seed.image.string(), "-x", "/" + name + ";1"}).out, content)
        << name;
}

// The Debian module lives beside the system interpreter, not a development one first on PATH.
TEST(SeedIsoReaders, PycdlibReadsJolietAndPrimaryContents) {
  SeedFixture seed;
  // Reads each file through both trees, prints whether the two results agree and saves the Joliet
  // one under the second argument. Sorting the names makes the expected line independent of the
  // record order in the image.
  const std::string script = R"(
import sys, io, pycdlib
iso = pycdlib.PyCdlib()
iso.open(sys.argv[1])
pvd = iso.pvds[0]
print("label", pvd.volume_identifier.decode().strip())
names = sorted(c.file_identifier().decode("utf-16-be") for c in iso.list_children(joliet_path="/") if c.is_file())
print("joliet", ",".join(names))
for name, primary in [("user-data", "USER_DAT.;1"), ("meta-data", "META_DAT.;1"),
                      ("network-config", "NETWORK.;1"), ("vendor-data", "VENDOR_D.;1")]:
    a, b = io.BytesIO(), io.BytesIO()
    iso.get_file_from_iso_fp(a, joliet_path="/" + name + ";1")
    iso.get_file_from_iso_fp(b, iso_path="/" + primary)
    open(sys.argv[2] + "/" + name, "wb").write(a.getvalue())
    print(name, a.getvalue() == b.getvalue())
iso.close()
)";
  // With -c, sys.argv[0] is "-c" itself, so the image is argv[1] and the output directory argv[2].
  auto result = run_ok({"/usr/bin/python3", "-c", script, seed.image.string(), seed.dir.path().string()});
  EXPECT_NE(result.out.find("label CIDATA\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("joliet meta-data;1,network-config;1,user-data;1,vendor-data;1\n"),
            std::string::npos)
      << result.out;
  // "True" says that the primary and Joliet bytes agree, and the saved file ties the Joliet bytes
  // to the input, so together both trees are checked against it.
  for (const auto& [name, content] : seed.files) {
    EXPECT_NE(result.out.find(name + " True\n"), std::string::npos) << result.out;
    EXPECT_EQ(harness::read_file(seed.dir.path() / name), content) << name;
  }
}

}  // namespace
}  // namespace tolvane::agent
