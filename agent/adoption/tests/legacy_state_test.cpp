/*
 * Places files in a temporary state directory and checks whether enrollment may go on, and if not,
 * with which kind of error. The outcome depends on the presence of two exact file names, and the
 * adoption record takes precedence over the legacy database. The second test makes the lookup
 * itself fail, which must end in an Io error and not in permission to enroll.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/legacy_state.hpp>
#include <tolvane/harness/harness.hpp>

namespace {

namespace fs = std::filesystem;
using tolvane::agent::detect_legacy_state;
using Kind = tolvane::agent::LegacyStateError::Kind;

TEST(LegacyState, WhatStopsEnrollment) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the state directory
    // No value means that enrollment may go on.
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"a file named like neither", {"crdt.db.bak", "adoption.json.tmp"}, std::nullopt},
      {"legacy database", {"crdt.db"}, Kind::LegacyState},
      {"adoption record", {"adoption.json"}, Kind::AdoptionStarted},
      {"both: the adoption record first", {"crdt.db", "adoption.json"}, Kind::AdoptionStarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, or the files of an earlier one would still be found.
    tolvane::harness::TempDir dir;
    tolvane::agent::Config config;
    config.state_dir = dir.path() / "state";
    fs::create_directories(config.state_dir);
    for (const auto& f : c.files)
      tolvane::harness::write_file(config.state_dir / f, "");
    // The files written above are empty, so a result other than success can come only from their
    // names.
    auto r = detect_legacy_state(config);
    if (!c.kind) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      // Leaves before the error is read, as a successful result has none.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *c.kind);
    // The table holds only the two kinds that have a fixed text; an Io error shows the system's
    // message instead and is tested separately.
    EXPECT_EQ(r.error().display(), *c.kind == Kind::LegacyState
                                       ? "legacy state requires adoption before bootstrap"
                                       : "legacy adoption must resume instead of bootstrap");
  }
}

// A path whose metadata cannot be read is not taken as absent: the check stops with the error.
TEST(LegacyState, UnreadableIsNotAbsent) {
  tolvane::harness::TempDir dir;
  tolvane::agent::Config config;
  config.state_dir = dir.path() / "state";
  fs::create_directories(config.state_dir);
  // A link that leads to itself.
  fs::create_symlink("adoption.json", config.state_dir / "adoption.json");
  // Following the link leads back to the link, so the system reports ELOOP, number 40 on Linux.
  // The name does exist, and treating the failure as absence would let enrollment start over an
  // adoption.
  auto looped = detect_legacy_state(config);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().kind, Kind::Io);
  EXPECT_EQ(looped.error().display(), "Too many levels of symbolic links (os error 40)");

  // A state directory that is a file: its entries cannot be looked at.
  fs::remove(config.state_dir / "adoption.json");
  // Works only because the link was removed first: fs::remove deletes a directory only when it is
  // empty.
  fs::remove(config.state_dir);
  tolvane::harness::write_file(config.state_dir, "not a directory");
  // Looking below a file gives ENOTDIR, which std::filesystem::status reports as "not found" just
  // like a missing file. The check has to tell the two apart.
  auto blocked = detect_legacy_state(config);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, Kind::Io);
}

}  // namespace
