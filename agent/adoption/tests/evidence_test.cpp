// The manifest against what podman (the stand-in, with a legacy installation from a fixture) and the host
// file system say.
#include <filesystem>
#include <functional>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <tolvane/agent/adoption/evidence.hpp>
#include <tolvane/agent/adoption/intent.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/zor-proto/command.hpp>

#include "adoption_fixture.hpp"
#include "legacy_host.hpp"
#include "release_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane::agent;
using adoption_test::LegacyHost;
using tolvane::json::Array;
using tolvane::json::Object;
using tolvane::json::Value;

// Gives a pointer into the record itself, so a case that assigns through it changes what save()
// writes later.
Value* mounts_of(Value& container) {
  return container.find("Mounts");
}

// Each case starts from a host that agrees with its manifest and changes one side, mostly podman's
// records or the disk. An empty message means that the evidence must be accepted; otherwise the
// whole error text is compared.
TEST(AdoptionEvidence, ManifestAgainstTheHost) {
  struct Case {
    const char* name;
    std::function<void(LegacyHost&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"as listed", [](LegacyHost&) {}, ""},
      {"a writer running",
       [](LegacyHost& h) { *h.container("legacy-db").find("State")->find("Running") = Value(true); },
       "legacy writer is still running or ambiguous"},
      {"no state", [](LegacyHost& h) { h.container("legacy-cache").as_object()->erase("State"); },
       "legacy writer is still running or ambiguous"},
      {"Running as text",
       [](LegacyHost& h) { *h.container("legacy-app").find("State")->find("Running") = Value("false"); },
       "legacy writer is still running or ambiguous"},
      {"another image",
       [](LegacyHost& h) { *h.container("legacy-app").find("Image") = Value("sha256:other"); },
       "legacy container image evidence differs"},
      {"mounts not an array", [](LegacyHost& h) { *mounts_of(h.container("legacy-db")) = Value(Object{}); },
       "legacy mounts unavailable"},
      {"an extra mount",
       [](LegacyHost& h) {
         // The app then has two mounts on the host against one in the manifest, and the surplus
         // alone must be refused.
         mounts_of(h.container("legacy-app"))->as_array()->push_back(Value(Object{{"Type", Value("bind")}}));
       },
       "legacy storage inventory differs"},
      {"the generated resolver mount is left out",
       [](LegacyHost& h) {
         // The manifest names the same file that the added mount has as its source. The host again
         // lists two mounts against one, yet the evidence passes, because this one is known to be
         // generated.
         h.manifest.containers[0].generated_resolv_conf = "/run/containers/files/x/resolv.conf";
         mounts_of(h.container("legacy-app"))
             ->as_array()
             ->push_back(Value(Object{{"Type", Value("bind")},
                                      {"Destination", Value("/etc/resolv.conf")},
                                      {"Source", Value("/run/containers/files/x/resolv.conf")}}));
       },
       ""},
      {"a mount read-only on the host",
       [](LegacyHost& h) {
         *(*mounts_of(h.container("legacy-cache"))->as_array())[0].find("RW") = Value(false);
       },
       "legacy mount evidence differs"},
      {"a mount elsewhere",
       [](LegacyHost& h) {
         *(*mounts_of(h.container("legacy-cache"))->as_array())[0].find("Destination") = Value("/var/data");
       },
       "legacy mount evidence differs"},
      {"a volume's data gone", [](LegacyHost& h) { fs::remove_all(h.dir.path() / "volumes" / "uploads"); },
       "existing mount source unavailable"},
      {"a volume without mountpoint", [](LegacyHost& h) { h.volumes["cache"] = Value(); },
       "existing volume mountpoint absent"},
      {"a relative mountpoint", [](LegacyHost& h) { h.volumes["cache"] = Value("var/cache"); },
       "invalid existing volume mountpoint"},
      {"no PG_VERSION", [](LegacyHost& h) { fs::remove(h.pgdata() / "PG_VERSION"); },
       "existing PostgreSQL data not established"},
      {"a blank PG_VERSION",
       [](LegacyHost& h) { tolvane::harness::write_file(h.pgdata() / "PG_VERSION", " \n\t"); },
       "existing PostgreSQL data not established"},
      {"the data directory a link",
       [](LegacyHost& h) {
         // The directory is moved before the link takes its name. PG_VERSION stays readable
         // through the link, so what is refused is the link itself and not missing data.
         fs::rename(h.pgdata(), h.dir.path() / "real");
         fs::create_directory_symlink(h.dir.path() / "real", h.pgdata());
       },
       "existing PostgreSQL data not established"},
      {"WAL elsewhere",
       [](LegacyHost& h) { fs::create_directory_symlink(h.dir.path(), h.pgdata() / "pg_wal"); },
       "external PostgreSQL WAL requires explicit migration support"},
      {"a tablespace",
       [](LegacyHost& h) { fs::create_directory_symlink(h.dir.path(), h.pgdata() / "pg_tblspc" / "16384"); },
       "external PostgreSQL tablespaces require explicit migration support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, since the changes remove directories and rewrite records.
    LegacyHost h;
    c.change(h);
    h.save();
    Intent intent;
    // Gives the intent an app with default values; the cases are about the manifest and the host,
    // not about the app's settings.
    intent.app.emplace();
    // The same order as the checks depend on: evidence is collected only when the writers are
    // known to be stopped. If the first step refuses, r keeps its error and the second is not run.
    auto r = check_legacy_writers_stopped(h.manifest.containers);
    if (r) r = collect_legacy_evidence(h.manifest, intent);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      // Stops this test when the evidence was wrongly accepted, because error() may not be read
      // from a result that holds a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

TEST(AdoptionEvidence, PodmanFailuresWithholdOutput) {
  LegacyHost h;
  // The manifest still names legacy-cache but podman no longer knows it, so the inspection fails.
  // The expected text is fixed and carries nothing of what podman printed.
  h.containers.erase("legacy-cache");
  h.save();
  auto r = check_legacy_writers_stopped(h.manifest.containers);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "adoption host command failed (output withheld)");
  // A record without a state is no evidence of a stopped writer.
  tolvane::harness::write_stand_in_file(h.dir.path(), "podman/legacy.json",
                                        R"({"containers":{"legacy-app":[]}})");
  // Passes the app container alone, as the rewritten file has a record for no other. That record
  // is an empty array, in which no State can be found.
  auto empty = check_legacy_writers_stopped({h.manifest.containers[0]});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "legacy writer is still running or ambiguous");
}

// The adoption intent: the legacy release validated, pinned to what the legacy containers run.
TEST(AdoptionEvidence, AdoptionIntent) {
  const auto& kChecks = adoption_test::kPassingChecks;
  auto manifest_with = [](const std::string& extra) { return adoption_test::manifest_with_release(extra); };
  const std::string valkey = adoption_test::kValkeyCommand;
  // The manifest whose release includes the Valkey command; the garbled variant below is a copy of
  // it.
  Manifest m = manifest_with(valkey);
  auto intent = build_adoption_intent(m, kChecks);
  ASSERT_TRUE(intent.has_value()) << intent.error().display();
  // The revision ends in 16 characters of the fingerprint, not all 64. With a fingerprint made of
  // 'a' it reads adopt-aaaaaaaaaaaaaaaa.
  EXPECT_EQ(intent->revision, "adopt-" + std::string(16, 'a'));
  // From here on the images and the environment must be those of the legacy containers, so that
  // adoption does not change what runs.
  EXPECT_EQ(intent->app->image, m.containers[0].image);
  EXPECT_EQ(intent->app->env, m.containers[0].env);
  EXPECT_EQ(intent->databases.at("postgres").image, m.containers[1].image);
  EXPECT_EQ(intent->databases.at("valkey").image, m.containers[2].image);
  ASSERT_TRUE(intent->adoption.has_value());
  // Index 1 is the PostgreSQL container. Its PGDATA must be the directory the manifest records, or
  // the server would look for its data in another place.
  EXPECT_EQ((*intent->adoption)[1].env.at("PGDATA"), m.postgres.pgdata);

  // Without the Valkey command the release does not cover the databases, and the whole intent is
  // refused instead of being built in part.
  auto without_valkey = build_adoption_intent(manifest_with(""), kChecks);
  ASSERT_FALSE(without_valkey.has_value());
  EXPECT_EQ(without_valkey.error().display(), "database missing");

  Manifest garbled = m;
  // Each byte has its top bit set, which in a protobuf varint announces another byte; the input
  // ends first, so no message can be parsed. Only the refusal is checked, not its wording.
  garbled.command = {0xff, 0xff, 0xff};
  EXPECT_FALSE(build_adoption_intent(garbled, kChecks).has_value());
}

}  // namespace
