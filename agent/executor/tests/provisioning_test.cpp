// Local provisioning on a simulated host: the steps stop at the first failure, in order, and a success
// leaves the store with its PostgreSQL credential and the private proxy state directory.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/executor/provisioning.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/store/secrets.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

store::Bytes bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Declaration order matters here: `root_` precedes `host_`, so the simulated host is destroyed
// before its directory, and `ca_` precedes `leaf_`, whose initializer issues from it.
class Provisioning : public ::testing::Test {
 protected:
  // The default state is an unenrolled host: the state directory exists, but neither
  // `identity.json` nor a `proxy` directory does.
  void SetUp() override {
    host_.emplace(root_.path());
    fs::create_directories(root_.path() / "state");
    config_.appliance = "shop-1";
    config_.credentials = root_.path() / "identity.json";
    config_.database = root_.path() / "state" / "state.db";
    config_.state_dir = root_.path() / "state";
  }

  // Must return void because of the ASSERT, which on failure leaves only this helper and not the
  // calling test.
  void enroll() {
    zor_client::CredentialBundle bundle;
    bundle.node_id = "node-1";
    bundle.cluster_uuid = "cluster-1";
    bundle.private_key = bytes(leaf_.key.pkcs8_pem());
    bundle.certificate = bytes(leaf_.chain_pem);
    bundle.ca_chain = bytes(ca_.cert_pem());
    bundle.cluster_secret_key = store::Bytes(32, 7);
    ASSERT_TRUE(zor_client::save_credential_bundle(bundle, config_.credentials));
  }

  [[nodiscard]] std::string wslc_calls() const {
    return harness::read_stand_in_file(root_.path(), "wslc/calls.jsonl");
  }

  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  harness::TestCa ca_;
  harness::Issued leaf_ = ca_.issue({"node-1"});
  Config config_;
};

// Without `enroll()` there is no bundle to load. The missing database then shows that the load
// comes before the store is opened.
TEST_F(Provisioning, ABundleThatDoesNotLoadLeavesNoStateDatabase) {
  auto provisioned = provision_local_runtime(config_);
  ASSERT_FALSE(provisioned);
  EXPECT_FALSE(fs::exists(config_.database));
  EXPECT_EQ(wslc_calls(), "");
}

TEST_F(Provisioning, AStoreThatDoesNotOpenRunsNoContainerCommand) {
  enroll();
  // The parent `missing` is never created, so the open fails. `state_dir` stays usable, so an
  // absent `proxy` below means that its step was not reached.
  config_.database = root_.path() / "missing" / "state.db";
  auto provisioned = provision_local_runtime(config_);
  ASSERT_FALSE(provisioned);
  EXPECT_EQ(wslc_calls(), "");
  EXPECT_FALSE(fs::exists(config_.state_dir / "proxy"));
}

TEST_F(Provisioning, EveryStepDoneLeavesTheCredentialAndTheProxyDirectory) {
  enroll();
  // The second pass meets the credential and directory left by the first, so provisioning must
  // also succeed when repeated.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto provisioned = provision_local_runtime(config_);
    ASSERT_TRUE(provisioned) << provisioned.error().display();
  }
  // The credential was checked against the host's evidence through wslc.
  EXPECT_NE(wslc_calls(), "");
  auto store = store::open_store(config_.database, store::kDefaultCapacity);
  ASSERT_TRUE(store);
  auto presence = store::secret_and_binding_exist(*store, "postgres");
  ASSERT_TRUE(presence);
  EXPECT_EQ(*presence, store::SecretPresence::Present);
  EXPECT_TRUE(fs::is_directory(config_.state_dir / "proxy"));
  // The mask drops the set-id and sticky bits. What remains must equal 0700, so a single group or
  // other bit fails the test.
  EXPECT_EQ(fs::status(config_.state_dir / "proxy").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Provisioning, AConfiguredProxyDirectoryMustAlreadyExist) {
  enroll();
  config_.proxy_state_dir = root_.path() / "elsewhere";
  auto provisioned = provision_local_runtime(config_);
  ASSERT_FALSE(provisioned);
  // The exact text ties the failure to the directory step, since an earlier step's error would
  // also leave `provisioned` empty.
  EXPECT_EQ(provisioned.error().display(), "proxy service state must be an installed private directory");
  // The steps before it kept their effects.
  auto store = store::open_store(config_.database, store::kDefaultCapacity);
  ASSERT_TRUE(store);
  // The refusal must not create the configured path, unlike the default `proxy` directory, which
  // provisioning makes itself.
  EXPECT_FALSE(fs::exists(root_.path() / "elsewhere"));
}

}  // namespace
}  // namespace tolvane::agent
