/*
 * Checks the cold backup that must exist before an adoption may touch the legacy storage. The
 * fixture writes a complete rollback directory, a case alters the record, the manifest or the
 * files, save() writes the record, and verification reads everything back from disk. Most cases
 * keep all but one property right, so that the refusal can come only from the rule they name.
 * Failures of the file system are tested apart, as they are passed on with a kind of their own.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/protection.hpp>
#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/sha256.hpp>

#include "adoption_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane::agent;

// A rollback directory with one archive per writable storage of the fixture, all listed.
struct Rollback {
  tolvane::harness::TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  fs::path root = dir.path() / "rollback";
  Protection protection;
  Manifest manifest = adoption_test::valid_manifest();

  Rollback() {
    fs::create_directories(root);
    protection.source_fingerprint = manifest.source_fingerprint;
    for (const auto& c : manifest.containers) {
      protection.containers_stopped.push_back(c.name);
      for (const auto& m : c.mounts) {
        // Named after the storage: uploads.tar, pgdata.tar and cache.tar, at index 0, 1 and 2 of
        // the archive list.
        const fs::path archive = root / (m.source + ".tar");
        // More than one 64 KiB piece, so the hash runs over several reads.
        const std::string bytes(150'000, m.source[0]);
        // 150000 bytes are two pieces of 65536 and a rest of 18928. The fill character is the
        // first letter of the source, so the three archives have different digests.
        tolvane::harness::write_file(archive, bytes);
        protection.archives.push_back({m.source, archive, tolvane::platform::sha256_hex(bytes)});
      }
    }
  }
  void save() const {
    // Nothing is on disk until this is called, so it has to come after the last change to the
    // record.
    tolvane::harness::write_file(root / "protection.json", *tolvane::json::to_json(protection));
  }
};

TEST(AdoptionProtection, Verification) {
  struct Case {
    const char* name;
    std::function<void(Rollback&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"complete", [](Rollback&) {}, ""},
      {"another fingerprint", [](Rollback& r) { r.protection.source_fingerprint = std::string(64, 'b'); },
       "cold protection identity mismatch"},
      {"a container not stopped", [](Rollback& r) { r.protection.containers_stopped.pop_back(); },
       "cold protection identity mismatch"},
      {"a writable storage without archive", [](Rollback& r) { r.protection.archives.pop_back(); },
       "writable storage lacks cold backup"},
      {"no archives and no writable mount",
       [](Rollback& r) {
         // An empty list is not wrong in itself: with each mount read-only there is nothing left
         // that needs a backup.
         r.protection.archives.clear();
         for (auto& c : r.manifest.containers)
           for (auto& m : c.mounts)
             m.read_only = true;
       },
       ""},
      {"a read-only storage needs none",
       [](Rollback& r) {
         // The app's only mount is uploads, whose archive is the first in the list. The storage
         // and the archive removed below therefore belong together.
         r.manifest.containers[0].mounts[0].read_only = true;
         r.protection.archives.erase(r.protection.archives.begin());
       },
       ""},
      {"a wrong digest", [](Rollback& r) { r.protection.archives[0].sha256 = std::string(64, '0'); },
       "cold backup verification failed"},
      {"an upper-case digest",
       [](Rollback& r) {
         // Digits stay as they are and a to f become capitals, so the value is the same number. It
         // is refused because digests are compared as exact text.
         for (auto& ch : r.protection.archives[0].sha256)
           ch = static_cast<char>(std::toupper(ch));
       },
       "cold backup verification failed"},
      {"an archive outside the rollback directory",
       [](Rollback& r) {
         // The copy has the same bytes and so the right digest; only its place is wrong.
         const fs::path outside = r.dir.path() / "elsewhere.tar";
         fs::copy_file(r.protection.archives[0].path, outside);
         r.protection.archives[0].path = outside;
       },
       "cold backup verification failed"},
      {"a directory",
       [](Rollback& r) {
         // Inside the rollback directory, so the location is right and the type of the file is
         // what gets refused.
         fs::create_directory(r.root / "dir.tar");
         r.protection.archives[0].path = r.root / "dir.tar";
       },
       "backup archive is not a regular file"},
      // The other storage's archive, reached through a link: the storage itself has no backup.
      {"a link to another archive",
       [](Rollback& r) {
         // The name has to be free before the link can take it. The digest is then set to that of
         // the link's target, so a check that followed the link would find everything in order.
         fs::remove(r.protection.archives[0].path);
         fs::create_symlink(r.protection.archives[1].path, r.protection.archives[0].path);
         r.protection.archives[0].sha256 = r.protection.archives[1].sha256;
       },
       "backup archive is not a regular file"},
      {"a directory link leading out",
       [](Rollback& r) {
         // The path begins with the rollback directory and ends in a regular file with the right
         // digest. Only resolving the directory link "sub" shows that the file lies outside.
         fs::create_directories(r.dir.path() / "other");
         const fs::path real = r.dir.path() / "other" / "a.tar";
         fs::copy_file(r.protection.archives[0].path, real);
         fs::create_directory_symlink(r.dir.path() / "other", r.root / "sub");
         r.protection.archives[0].path = r.root / "sub" / "a.tar";
       },
       "cold backup verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rollback r;
    c.change(r);
    r.save();
    auto v = verify_cold_protection(r.manifest, r.root);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(v.has_value()) << v.error().display();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().display(), c.message);
    }
  }
}

TEST(AdoptionProtection, ErrorsOfTheFileSystemAreReturned) {
  Rollback r;
  // save() has not been called yet, so there is no protection.json to read.
  auto absent = verify_cold_protection(r.manifest, r.root);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, AdoptionError::Kind::Io);
  // Now the record is readable and its names all match, but one listed archive does not exist.
  // That is an Io error, unlike an archive whose content is wrong.
  r.protection.archives[0].path = r.root / "missing.tar";
  r.save();
  auto missing = verify_cold_protection(r.manifest, r.root);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AdoptionError::Kind::Io);
}

}  // namespace
