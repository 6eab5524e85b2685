// The legacy identity, password and release taken into a real credential file and state store.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/admission.hpp>
#include <tolvane/agent/adoption/intent.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/secrets.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>

#include "release_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane::agent;

// A complete set of inputs in its own temporary directory. Each instance issues its own
// certificate and key, so two of them share the manifest's other fields but differ in identity.
struct Staging {
  tolvane::harness::TempDir dir;
  tolvane::harness::TestCa ca;
  Manifest manifest = adoption_test::manifest_with_release();
  Config config;
  Intent intent;
  tolvane::store::ClusterKey key{};

  Staging() {
    const auto leaf = ca.issue({"node-1"});
    const std::string key_pem = leaf.key.pkcs8_pem();
    const std::string ca_pem = ca.cert_pem();
    manifest.identity.private_key.assign(key_pem.begin(), key_pem.end());
    manifest.identity.certificate.assign(leaf.chain_pem.begin(), leaf.chain_pem.end());
    manifest.identity.ca_chain.assign(ca_pem.begin(), ca_pem.end());
    // The tests read the stored password back with this key, so it has to equal the cluster key in
    // the manifest.
    std::ranges::copy(manifest.identity.cluster_secret_key, key.begin());
    config.appliance = manifest.appliance;
    config.credentials = dir.path() / "credentials.json";
    config.database = dir.path() / "agent.db";
    // Built after the identity has been filled in, so the intent comes from the same manifest that
    // the tests pass to the admission.
    intent = *build_adoption_intent(manifest, adoption_test::kPassingChecks);
  }
  // Opens the database at the path the admission uses, so the tests look at what was really stored
  // and not at a returned value.
  tolvane::store::Store store() const { return *tolvane::store::open_store(config.database, 64); }
};

// Checks the credential file, the secret and the operation after the first admission, then admits
// the same input again. A repeated adoption step relies on this second call succeeding.
TEST(AdoptionAdmission, AdmitsOnceAndAcceptsWhatAnEarlierAttemptLeft) {
  Staging s;
  auto first = stage_adoption_admission(s.config, s.manifest, s.intent);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto bundle = tolvane::zor_client::load_credential_bundle(s.config.credentials);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->private_key, s.manifest.identity.private_key);
  EXPECT_EQ(bundle->cluster_uuid, s.manifest.identity.cluster_uuid);
  auto db = s.store();
  auto secret = tolvane::store::get_secret(db, "postgres", s.manifest.identity.cluster_uuid, s.key);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(std::string(secret->begin(), secret->end()), s.manifest.postgres.password);
  // The operation is looked up by the appliance name and the intent's revision, which serves as
  // its command id.
  auto op = tolvane::store::operation_by_command(db, "shop-1", s.intent.revision);
  ASSERT_TRUE(op.has_value() && op->has_value());
  EXPECT_EQ((*op)->phase, "accepted");

  ASSERT_TRUE(stage_adoption_admission(s.config, s.manifest, s.intent).has_value());
  auto again = tolvane::store::operation_by_command(db, "shop-1", s.intent.revision);
  // The same id and a count of one show that the second call found the earlier operation and did
  // not queue another.
  EXPECT_EQ((*again)->id, (*op)->id);
  EXPECT_EQ(*tolvane::store::count_unfinished_operations(db), 1u);
}

TEST(AdoptionAdmission, RefusesWhatBelongsToAnotherInstallation) {
  {
    SCOPED_TRACE("another identity in the credential file");
    Staging s;
    Staging other;
    // The other installation is admitted in full, so the copied file is a well-formed credential
    // bundle and the refusal comes from its identity, not from a parse error.
    ASSERT_TRUE(stage_adoption_admission(other.config, other.manifest, other.intent).has_value());
    fs::copy_file(other.config.credentials, s.config.credentials);
    auto r = stage_adoption_admission(s.config, s.manifest, s.intent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "existing Tolvane Agent identity differs");
  }
  {
    SCOPED_TRACE("another PostgreSQL password in the store");
    Staging s;
    ASSERT_TRUE(stage_adoption_admission(s.config, s.manifest, s.intent).has_value());
    // Only the password changes, while identity and intent stay as first admitted. The refusal can
    // therefore be traced to the comparison with the stored secret.
    Manifest changed = s.manifest;
    changed.postgres.password = "something else";
    auto r = stage_adoption_admission(s.config, changed, s.intent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "existing Tolvane Agent password differs");
  }
  {
    SCOPED_TRACE("an operation of the control plane before the adoption");
    Staging s;
    {
      auto db = s.store();
      // The command id "release-1" stands for work accepted outside the adoption. An unrelated
      // operation is enough for a refusal, even though no credentials or password have been stored
      // yet.
      ASSERT_TRUE(
          tolvane::store::accept_operation(
              db, {"shop-1", "release-1", "corr", std::vector<uint8_t>(32, 1), std::vector<uint8_t>(20, 2)})
              .has_value());
    }
    auto r = stage_adoption_admission(s.config, s.manifest, s.intent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "existing Tolvane Agent operations without matching adoption");
  }
}

}  // namespace
