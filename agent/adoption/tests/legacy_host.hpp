#pragma once
// A legacy host on the podman stand-in: podman's records of the fixture's containers, their volumes on
// disk, and a PostgreSQL data directory.

#include <filesystem>
#include <string>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>

#include "adoption_fixture.hpp"

namespace adoption_test {

namespace fs = std::filesystem;
using tolvane::agent::Manifest;
using tolvane::json::Array;
using tolvane::json::Object;
using tolvane::json::Value;

struct LegacyHost {
  tolvane::harness::TempDir dir;
  tolvane::harness::StandInHost host{dir.path()};
  Manifest manifest = adoption_test::valid_manifest();
  // Keyed by container name, image reference and volume name, in this order.
  Object containers, images, volumes;

  LegacyHost() {
    for (const auto& c : manifest.containers) {
      Array mounts;
      for (const auto& m : c.mounts) {
        const fs::path point = dir.path() / "volumes" / m.source;
        fs::create_directories(point);
        // The volume's mountpoint is the same path as the Source of the mount below, so the two
        // records of one volume do not contradict each other.
        volumes[m.source] = Value(point.string());
        mounts.push_back(Value(Object{{"Type", Value(m.kind)},
                                      {"Name", Value(m.source)},
                                      {"Source", Value(point.string())},
                                      {"Destination", Value(m.target)},
                                      {"RW", Value(!m.read_only)}}));
      }
      // Index 7 is the first character after "legacy-": 'a' for the app, 'd' for the database and
      // 'c' for the cache. The three ids therefore differ. A container name must have at least
      // eight characters for this.
      const std::string id = "sha256:" + std::string(64, c.name[7]);
      containers[c.name] = Value(Object{{"Name", Value(c.name)},
                                        {"Image", Value(id)},
                                        {"State", Value(Object{{"Running", Value(false)}})},
                                        {"Mounts", Value(std::move(mounts))}});
      // The image carries the id that the container reports, which is what makes the image
      // evidence match.
      images[c.image] = Value(Object{{"Id", Value(id)}});
    }
    // The first pgdata is the volume, the second the subdirectory that the manifest's data path
    // names below the mount target.
    const fs::path pgdata = dir.path() / "volumes" / "pgdata" / "pgdata";
    // pg_wal is not created, which leaves the name free for a test to put a link there.
    fs::create_directories(pgdata / "pg_tblspc");
    tolvane::harness::write_file(pgdata / "PG_VERSION", "15\n");
  }
  fs::path pgdata() const { return dir.path() / "volumes" / "pgdata" / "pgdata"; }
  // Returns a reference, so edits change the record in place; they still need save().
  Value& container(const std::string& name) { return containers[name]; }
  void save() const {
    tolvane::harness::write_stand_in_file(
        dir.path(), "podman/legacy.json",
        tolvane::json::write_compact(Value(Object{
            {"containers", Value(containers)}, {"images", Value(images)}, {"volumes", Value(volumes)}})));
  }
};

}  // namespace adoption_test
