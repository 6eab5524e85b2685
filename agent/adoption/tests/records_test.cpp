/*
 * Pins down the stored form of two adoption records: the resume record that is written and read
 * back, and the protection record that is read. Writing must give an exact text, so that a changed
 * key order or added space is noticed. Reading accepts a structure as an object or as an array of
 * its fields in order, and is strict about the rest. The last test shows that a failed write
 * leaves the previous record intact.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/harness/harness.hpp>

namespace {

namespace fs = std::filesystem;
using namespace tolvane::agent;

// The time is larger than 32 bits can hold, so a narrower field on the way to the file and back
// would show up.
Resume sample_resume() {
  Resume r;
  r.manifest = "/srv/source/manifest.json";
  r.rollback = "/srv/rollback";
  r.manifest_digest = std::string(64, 'b');
  r.phase_started_ms = 1'700'000'000'123;
  r.journal = {std::string(64, 'a'), AdoptionPhase::Staged};
  return r;
}

// The text of sample_resume(), byte for byte; a change to one needs the same change in the other.
// The neighbouring literals join into one string, with the two 64-character values on lines of
// their own.
constexpr const char* kSampleText =
    R"({"manifest":"/srv/source/manifest.json","rollback":"/srv/rollback","manifest_digest":")"
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    R"(","phase_started_ms":1700000000123,"journal":{"fingerprint":")"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    R"(","phase":"Staged"}})";

TEST(AdoptionRecords, ResumeWrittenCompactInKeyOrderAndReadBack) {
  tolvane::harness::TempDir dir;
  ASSERT_TRUE(write_resume(dir.path(), sample_resume()).has_value());
  // Compares text and not parsed values, because parsing would hide a difference in spacing or key
  // order.
  EXPECT_EQ(tolvane::harness::read_file(dir.path() / "adoption.json"), kSampleText);
  // write_resume is given the directory and adds the file name itself, while read_resume is given
  // the file.
  auto back = read_resume(dir.path() / "adoption.json");
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, sample_resume());
}

TEST(AdoptionRecords, ReadersAreStrict) {
  const std::string fp(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    // A part of the message that must occur in it. An empty one is found in each text, so such a
    // case checks only the refusal and its kind.
    std::string error_part;
  };
  // A valid journal for the cases that break something else, so the error cannot come from here.
  const std::string journal = R"({"fingerprint":")" + fp + R"(","phase":"Validated"})";
  const Case cases[] = {
      {"the object form",
       R"({"manifest":"/m","rollback":"/r","manifest_digest":"d","phase_started_ms":0,"journal":)" + journal +
           "}",
       true, ""},
      {"the array form, journal too", R"(["/m","/r","d",5,[")" + fp + R"(","Committed"]])", true, ""},
      {"fewer values", R"(["/m","/r","d",5])", false, "struct Resume with 5 elements"},
      {"an extra key",
       R"({"manifest":"/m","rollback":"/r","manifest_digest":"d","phase_started_ms":0,"extra":1,"journal":)" +
           journal + "}",
       false, "extra"},
      {"an extra key in the journal",
       R"({"manifest":"/m","rollback":"/r","manifest_digest":"d","phase_started_ms":0,"journal":{"fingerprint":"x","phase":"Staged","x":1}})",
       false, "unknown field"},
      {"a phase in lower case",
       R"({"manifest":"/m","rollback":"/r","manifest_digest":"d","phase_started_ms":0,"journal":{"fingerprint":"x","phase":"staged"}})",
       false, "staged"},
      {"a missing key",
       R"({"manifest":"/m","rollback":"/r","manifest_digest":"d","journal":)" + journal + "}", false,
       "phase_started_ms"},
      {"a duplicate key",
       R"({"manifest":"/m","manifest":"/m","rollback":"/r","manifest_digest":"d","phase_started_ms":0,"journal":)" +
           journal + "}",
       false, "duplicate"},
      {"a negative time",
       R"({"manifest":"/m","rollback":"/r","manifest_digest":"d","phase_started_ms":-1,"journal":)" +
           journal + "}",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvane::harness::TempDir dir;
    tolvane::harness::write_file(dir.path() / "adoption.json", c.text);
    auto r = read_resume(dir.path() / "adoption.json");
    // EXPECT lets the test go on, so after a wrong outcome the error's text is still shown below.
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      // The file is there and readable in each case, so a refusal must count as bad JSON and not
      // as an Io error.
      EXPECT_EQ(r.error().kind, AdoptionError::Kind::Json);
      EXPECT_NE(r.error().display().find(c.error_part), std::string::npos) << r.error().display();
    }
  }
}

TEST(AdoptionRecords, ProtectionInBothForms) {
  tolvane::harness::TempDir dir;
  // One list holds both forms: the first archive is an object, the second an array. The form is
  // chosen for each value, not once for the file.
  tolvane::harness::write_file(
      dir.path() / "protection.json",
      R"({"source_fingerprint":"f","containers_stopped":["a","b"],"archives":[)"
      R"({"source":"pgdata","path":"/r/pg.tar","sha256":"00"},["/srv","/r/srv.tar","11"]]})");
  auto p = read_protection(dir.path());
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->containers_stopped, (std::vector<std::string>{"a", "b"}));
  // ASSERT, because the next line reads index 1.
  ASSERT_EQ(p->archives.size(), 2u);
  EXPECT_EQ(p->archives[1], (Archive{"/srv", "/r/srv.tar", "11"}));
  // An empty archive list is a valid record; whether it is enough is the cold-protection check's matter.
  tolvane::harness::write_file(dir.path() / "protection.json", R"(["f",[],[]])");
  EXPECT_TRUE(read_protection(dir.path()).has_value());
  tolvane::harness::write_file(dir.path() / "protection.json", R"(["f",[],[["s","/p"]]])");
  // The archive has two of its three values. A short array is refused rather than filled up with a
  // default digest.
  auto short_archive = read_protection(dir.path());
  ASSERT_FALSE(short_archive.has_value());
  EXPECT_NE(short_archive.error().display().find("struct Archive with 3 elements"), std::string::npos);
}

// A path that is not UTF-8 cannot be stored: nothing is written, the previous record stays.
TEST(AdoptionRecords, InvalidUtf8PathWritesNothing) {
  tolvane::harness::TempDir dir;
  ASSERT_TRUE(write_resume(dir.path(), sample_resume()).has_value());
  Resume bad = sample_resume();
  // The literal is split because a hex escape takes in all hex digits that follow, and 'b', 'a'
  // and 'c' are hex digits. The byte 0xff occurs nowhere in valid UTF-8.
  bad.rollback = std::string(
      "/srv/roll\xff"
      "back");
  auto r = write_resume(dir.path(), bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(tolvane::harness::read_file(dir.path() / "adoption.json"), kSampleText);
  // The record is the only entry, so the failed write has not left a temporary file behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
