// The adoption run's record and resume rules, on the podman stand-in's legacy host.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/run.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/platform/sha256.hpp>

#include "legacy_host.hpp"
#include "release_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane::agent;
using adoption_test::LegacyHost;

// Members are initialised in declaration order, and the three paths are built from host.dir, so
// host has to stay the first member. The constructor stores a lambda holding `this` in options, so
// a copied or moved Adoption would read the clock of the old object.
struct Adoption {
  LegacyHost host;
  tolvane::harness::TestCa ca;
  fs::path source_dir = host.dir.path() / "source";
  fs::path source = source_dir / "manifest.json";
  fs::path rollback = host.dir.path() / "rollback";
  Config config;
  std::uint64_t clock = 1'000;
  AdoptionOptions options;

  // Builds a source that passes the identity check: a key and chain for node-1 issued by the test
  // CA, and a release command naming the same appliance as the manifest. The configuration is
  // copied from that manifest, so the two agree until a test changes one of them. The state
  // directory is named but not created; a test that writes a record before any run must create it.
  Adoption() {
    const auto command = adoption_test::manifest_with_release().command;
    const auto leaf = ca.issue({"node-1"});
    const std::string key_pem = leaf.key.pkcs8_pem();
    const std::string ca_pem = ca.cert_pem();
    host.manifest.identity.private_key.assign(key_pem.begin(), key_pem.end());
    host.manifest.identity.certificate.assign(leaf.chain_pem.begin(), leaf.chain_pem.end());
    host.manifest.identity.ca_chain.assign(ca_pem.begin(), ca_pem.end());
    host.manifest.appliance = "shop-1";
    host.manifest.command = command;
    host.save();
    fs::create_directories(source_dir);
    fs::create_directories(rollback);
    // Comes after every change to the manifest and after source_dir exists, because the run is
    // given the file's path and not the object in memory.
    save_manifest();
    config.appliance = host.manifest.appliance;
    config.cluster_id = host.manifest.cluster_id;
    config.endpoint = host.manifest.endpoint;
    config.state_dir = host.dir.path() / "state";
    config.database = config.state_dir / "agent.db";
    // Each reading moves the clock on by a second, so the first gives 2000 and the next 3000. A
    // later run therefore records a strictly later time without the test sleeping.
    options.now_ms = [this] { return clock += 1000; };
    options.readiness_pause = std::chrono::milliseconds(1);
  }
  void save_manifest() const { tolvane::harness::write_file(source, *tolvane::json::to_json(host.manifest)); }
  std::expected<void, AdoptionError> run(const fs::path& manifest_path, const fs::path& rollback_path) const {
    return run_adoption(config, manifest_path, rollback_path, adoption_test::kPassingChecks, options);
  }
  std::expected<void, AdoptionError> run() const { return run(source, rollback); }
  // Reads the file again on each call, so a test sees what was stored on disk. A readable record
  // must exist, as the result is dereferenced unchecked.
  Resume record() const { return *read_resume(config.state_dir / "adoption.json"); }
};

// The ASSERT leaves this helper alone, before error() is read from a result that has none; the
// calling test continues.
void expect_error(const std::expected<void, AdoptionError>& r, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), message);
}

// The receipt stops each accepted run at a known error while the phase is still Discovered. That
// leaves an unfinished record, against which every scope below tries one difference.
TEST(AdoptionRun, ResumesOnlyTheSameSource) {
  Adoption a;
  a.host.manifest.receipts = {{"cmd-1", "corr-1", std::vector<uint8_t>(32, 9)}};
  a.save_manifest();
  expect_error(a.run(), "legacy delivery receipt import is not yet supported");
  const Resume first = a.record();
  EXPECT_EQ(first.journal.phase, AdoptionPhase::Discovered);
  // The record holds canonical paths, which is why the linked directory further down counts as the
  // same source.
  EXPECT_EQ(first.manifest, fs::canonical(a.source));
  EXPECT_EQ(first.rollback, fs::canonical(a.rollback));
  EXPECT_EQ(first.manifest_digest, tolvane::platform::sha256_hex(tolvane::harness::read_file(a.source)));
  // The mask keeps the nine permission bits, and the result must be 0700: no access for group or
  // others.
  EXPECT_EQ(fs::status(a.config.state_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // Every run rewrites the time the phase began.
  expect_error(a.run(), "legacy delivery receipt import is not yet supported");
  EXPECT_GT(a.record().phase_started_ms, first.phase_started_ms);

  {
    SCOPED_TRACE("the same files through a linked directory");
    fs::create_directory_symlink(a.source_dir, a.host.dir.path() / "via-link");
    expect_error(a.run(a.host.dir.path() / "via-link" / "manifest.json", a.rollback),
                 "legacy delivery receipt import is not yet supported");
  }
  {
    SCOPED_TRACE("a copy elsewhere");
    // The copy has the same bytes and so the same digest; the path alone causes the refusal.
    fs::copy_file(a.source, a.host.dir.path() / "copy.json");
    expect_error(a.run(a.host.dir.path() / "copy.json", a.rollback), "adoption paths changed");
    // The directory is created first, so the refusal is about a changed path and not a missing
    // one.
    fs::create_directories(a.host.dir.path() / "other-rollback");
    expect_error(a.run(a.source, a.host.dir.path() / "other-rollback"), "adoption paths changed");
  }
  const std::string bytes = tolvane::harness::read_file(a.source);
  {
    SCOPED_TRACE("the manifest edited after the start");
    // A trailing line feed leaves the JSON value as it was but changes the digest, so the
    // comparison is of the file's bytes and not of its parsed content.
    tolvane::harness::write_file(a.source, bytes + "\n");
    expect_error(a.run(), "manifest changed during adoption");
  }
  {
    SCOPED_TRACE("another source");
    Manifest other = a.host.manifest;
    // The fingerprint is well formed, so validation lets it through. The file's bytes differ from
    // the recorded digest too, yet the source is what gets reported: the fingerprint is compared
    // before the digest.
    other.source_fingerprint = std::string(64, 'b');
    tolvane::harness::write_file(a.source, *tolvane::json::to_json(other));
    expect_error(a.run(), "source changed during adoption");
  }
  {
    SCOPED_TRACE("a configuration of another appliance");
    // Restoring the recorded bytes leaves the configuration as the sole difference.
    tolvane::harness::write_file(a.source, bytes);
    // b is another name for a, not a copy, so the changed cluster stays in a.config. A scope added
    // after this one would meet that refusal first.
    Adoption& b = a;
    b.config.cluster_id = "cluster-2";
    expect_error(b.run(), "configuration and legacy identity differ");
  }
  // None of the refused runs may have altered the journal.
  EXPECT_EQ(a.record().journal, first.journal);
}

// Past discovery the phase is recorded before the next step runs; a failed step keeps it.
TEST(AdoptionRun, PhasesAdvanceDurably) {
  Adoption a;
  tolvane::harness::write_file(a.rollback / "protection.json",
                               R"({"source_fingerprint":")" + a.host.manifest.source_fingerprint +
                                   R"(","containers_stopped":["legacy-app"],"archives":[]})");
  expect_error(a.run(), "cold protection identity mismatch");
  EXPECT_EQ(a.record().journal.phase, AdoptionPhase::Validated);
}

// After the commit a run checks as at every start, rewrites the record, and runs no step.
TEST(AdoptionRun, CommittedRunsNoStep) {
  Adoption a;
  fs::create_directories(a.config.state_dir);
  // Paths and digest are computed as a run records them; any difference would end in a refusal
  // before the committed phase mattered. The 5 is the phase's start time, far below the fixture
  // clock's first reading of 2000, so a larger value afterwards proves the rewrite.
  Resume done{fs::canonical(a.source), fs::canonical(a.rollback),
              tolvane::platform::sha256_hex(tolvane::harness::read_file(a.source)), 5,
              AdoptionJournal{a.host.manifest.source_fingerprint, AdoptionPhase::Committed}};
  ASSERT_TRUE(write_resume(a.config.state_dir, done).has_value());
  auto r = a.run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GT(a.record().phase_started_ms, 5u);
  EXPECT_TRUE(tolvane::harness::read_stand_in_file(a.host.dir.path(), "quadlet/calls.jsonl").empty());
}

TEST(AdoptionRun, PendingAdoption) {
  Adoption a;
  fs::create_directories(a.config.state_dir);
  // The state directory exists but holds no record, which counts as success with nothing to do.
  auto nothing = resume_pending_adoption(a.config, adoption_test::kPassingChecks, a.options);
  EXPECT_TRUE(nothing.has_value()) << nothing.error().display();
  // Unfinished: run on with the recorded paths, to the same stop as before.
  a.host.manifest.receipts = {{"cmd-1", "corr-1", std::vector<uint8_t>(32, 9)}};
  a.save_manifest();
  expect_error(a.run(), "legacy delivery receipt import is not yet supported");
  // No paths are passed here, so reaching the same stop shows that they came from the record.
  expect_error(resume_pending_adoption(a.config, adoption_test::kPassingChecks, a.options),
               "legacy delivery receipt import is not yet supported");
  // A record that cannot be examined is not taken for none.
  fs::remove(a.config.state_dir / "adoption.json");
  // The link points to itself, so looking it up fails with a loop error and not with "not found".
  // Treating that as no record would silently drop an unfinished adoption.
  fs::create_symlink("adoption.json", a.config.state_dir / "adoption.json");
  auto looped = resume_pending_adoption(a.config, adoption_test::kPassingChecks, a.options);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().kind, AdoptionError::Kind::Io);
}

TEST(AdoptionRun, LegacyIdentityChecks) {
  Adoption a;
  tolvane::harness::LeafSpec spec;
  spec.dns_names = {"node-1"};
  // The certificate was valid from two hours ago until one hour ago. Its CA, name and key pair are
  // in order, so the dates are the one thing left to refuse.
  spec.not_before = tolvane::harness::unix_now() - 7200;
  spec.not_after = tolvane::harness::unix_now() - 3600;
  const auto expired = a.ca.issue(spec);
  Manifest m = a.host.manifest;
  const std::string key_pem = expired.key.pkcs8_pem();
  m.identity.private_key.assign(key_pem.begin(), key_pem.end());
  m.identity.certificate.assign(expired.chain_pem.begin(), expired.chain_pem.end());
  auto r = check_adoption_identity(a.config, m, adoption_test::kPassingChecks);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "legacy ZOR certificate is expired or not yet valid");

  // Joins the fixture's current certificate with the key of the expired one: the dates pass, but
  // the key does not belong to the certificate.
  Manifest unpaired = a.host.manifest;
  unpaired.identity.private_key = m.identity.private_key;
  auto mismatch = check_adoption_identity(a.config, unpaired, adoption_test::kPassingChecks);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, AdoptionError::Kind::Credential);
  EXPECT_TRUE(check_adoption_identity(a.config, a.host.manifest, adoption_test::kPassingChecks).has_value());
}

TEST(AdoptionRun, ReadinessDeadline) {
  Resume resume;
  resume.phase_started_ms = 1'000'000;
  struct Case {
    const char* name;
    std::uint64_t now;
    bool passes;
  };
  // The limit is 180,000 ms and inclusive: 1,180,000 - 1,000,000 is exactly that and passes, one
  // millisecond more fails. With the clock at 10, a plain unsigned difference would wrap to a huge
  // number and look overdue; the check must let it pass.
  const Case cases[] = {
      {"just begun", 1'000'000, true},
      {"at the deadline", 1'180'000, true},
      {"past it", 1'180'001, false},
      {"the clock went back", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptionOptions options;
    options.now_ms = [&] { return c.now; };
    options.readiness_pause = std::chrono::milliseconds(1);
    auto r = check_adoption_deadline(resume, options);
    EXPECT_EQ(r.has_value(), c.passes);
    if (!r) {
      EXPECT_EQ(r.error().display(),
                "adoption readiness deadline exceeded; inspect existing services before resuming");
    }
  }
}

}  // namespace
