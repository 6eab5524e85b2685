// The credential bundle and the pending enrollment record on real files, with certificates made by a
// test CA.
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace {

namespace fs = std::filesystem;
using tolvane::harness::mode_of;
using tolvane::harness::read_file;
using tolvane::harness::temporary_files;
using tolvane::harness::write_file;
using namespace tolvane::zor_client;
using Kind = CredentialError::Kind;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string byte_array(std::string_view s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i)
    out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(s[i]));
  return out + "]";
}

struct Credentials : ::testing::Test {
  tolvane::harness::TestCa ca;
  tolvane::harness::Issued leaf = ca.issue({"node-1"});
  tolvane::harness::TempDir dir;

  CredentialBundle bundle() const {
    CredentialBundle b;
    b.node_id = "node-1";
    b.cluster_uuid = "cluster-1";
    b.private_key = bytes(leaf.key.pkcs8_pem());
    b.certificate = bytes(leaf.chain_pem);
    b.ca_chain = bytes(ca.cert_pem());
    b.cluster_secret_key = Bytes(32, 7);
    return b;
  }
};

TEST_F(Credentials, ValidationInOrder) {
  tolvane::harness::TestCa other_ca;
  const std::string malformed = "-----BEGIN CERTIFICATE-----\nnot base64 !\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::function<void(CredentialBundle&)> change;
    std::optional<Kind> kind;  // none: valid
    std::string detail;        // checked when not empty
  };
  const std::string missing(kMissingIdentityMessage);
  const Case cases[] = {
      {"as enrolled", [](CredentialBundle&) {}, std::nullopt, ""},
      {"SEC1 key", [&](CredentialBundle& b) { b.private_key = bytes(leaf.key.traditional_pem()); },
       std::nullopt, ""},
      {"RSA key in PKCS#1",
       [&](CredentialBundle& b) {
         tolvane::harness::LeafSpec spec;
         spec.key_type = tolvane::harness::KeyType::Rsa;
         auto rsa = ca.issue(spec);
         b.private_key = bytes(rsa.key.traditional_pem());
         b.certificate = bytes(rsa.leaf_pem);
       },
       std::nullopt, ""},
      {"other sections before the key",
       [&](CredentialBundle& b) { b.private_key = bytes(ca.cert_pem() + leaf.key.pkcs8_pem()); },
       std::nullopt, ""},
      {"certificate not PEM", [&](CredentialBundle& b) { b.certificate = bytes(malformed); }, Kind::Io, ""},
      {"no certificate at all", [](CredentialBundle& b) { b.certificate = bytes("text only\n"); },
       Kind::Invalid, "certificate chain is empty"},
      {"key not PEM",
       [](CredentialBundle& b) {
         b.private_key = bytes("-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----\n");
       },
       Kind::Io, ""},
      {"no key section", [&](CredentialBundle& b) { b.private_key = bytes(ca.cert_pem()); }, Kind::Invalid,
       "missing key"},
      {"key the library cannot load",
       [](CredentialBundle& b) {
         b.private_key = bytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
       },
       Kind::Invalid, ""},
      {"certificate of another key",
       [&](CredentialBundle& b) { b.certificate = bytes(ca.issue({"node-2"}).leaf_pem); }, Kind::Invalid, ""},
      {"CA text not PEM", [&](CredentialBundle& b) { b.ca_chain = bytes(malformed); }, Kind::Io, ""},
      {"CA chain of a private key alone",
       [&](CredentialBundle& b) { b.ca_chain = bytes(leaf.key.pkcs8_pem()); }, Kind::Invalid, missing},
      {"CA chain of two CAs",
       [&](CredentialBundle& b) { b.ca_chain = bytes(ca.cert_pem() + other_ca.cert_pem()); }, std::nullopt,
       ""},
      {"empty node id", [](CredentialBundle& b) { b.node_id.clear(); }, Kind::Invalid, missing},
      {"empty cluster", [](CredentialBundle& b) { b.cluster_uuid.clear(); }, Kind::Invalid, missing},
      {"31-byte cluster key", [](CredentialBundle& b) { b.cluster_secret_key.resize(31); }, Kind::Invalid,
       missing},
      {"33-byte cluster key", [](CredentialBundle& b) { b.cluster_secret_key.resize(33); }, Kind::Invalid,
       missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialBundle b = bundle();
    c.change(b);
    auto checked = validate_credential_bundle(b);
    if (!c.kind) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), *c.kind) << checked.error().display();
    if (!c.detail.empty()) {
      EXPECT_EQ(checked.error().detail(), c.detail);
    }
  }
}

TEST_F(Credentials, SavedOwnerOnlyCompactAndLoadedBack) {
  const fs::path path = dir.path() / "identity.json";
  ASSERT_TRUE(save_credential_bundle(bundle(), path).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string text = read_file(path);
  const CredentialBundle b = bundle();
  EXPECT_EQ(text, R"({"node_id":"node-1","cluster_uuid":"cluster-1","private_key":)" +
                      byte_array(leaf.key.pkcs8_pem()) + R"(,"certificate":)" + byte_array(leaf.chain_pem) +
                      R"(,"ca_chain":)" + byte_array(ca.cert_pem()) + R"(,"cluster_secret_key":)" +
                      byte_array(std::string(32, '\x07')) + "}");
  auto loaded = load_credential_bundle(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->node_id, "node-1");
  EXPECT_EQ(loaded->private_key, b.private_key);
  EXPECT_EQ(loaded->cluster_secret_key, b.cluster_secret_key);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST_F(Credentials, LoadingFailures) {
  const std::string good = credential_bundle_json(bundle());
  const std::string body = good.substr(1);  // without the opening brace
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<Kind> kind;
    std::string display;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, Kind::Io,
       "credential IO: No such file or directory (os error 2): " + (dir.path() / "identity.json").string()},
      {"unknown key", R"({"extra":1,)" + body, std::nullopt, ""},
      {"node_id twice", R"({"node_id":"x",)" + body, Kind::Encoding, ""},
      {"not JSON", "{", Kind::Encoding, ""},
      {"key missing", R"({"node_id":"n"})", Kind::Encoding, ""},
      {"byte field as a string",
       R"({"node_id":"n","cluster_uuid":"c","private_key":"-----",)" +
           good.substr(good.find("\"certificate\"")),
       Kind::Encoding, ""},
      {"byte value above 255", R"({"cluster_secret_key":[256],)" + body, Kind::Encoding, ""},
      {"valid JSON, invalid bundle", R"({"node_id":"",)" + body.substr(body.find("\"cluster_uuid\"")),
       Kind::Invalid, "invalid certificate bundle: missing identity, CA, or 32-byte cluster key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "identity.json";
    fs::remove(path);
    if (c.text) write_file(path, *c.text);
    auto loaded = load_credential_bundle(path);
    if (!c.kind) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), *c.kind) << loaded.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(loaded.error().display(), c.display);
    }
  }
}

TEST_F(Credentials, RefusedBundleLeavesTheFileAsItWas) {
  const fs::path path = dir.path() / "identity.json";
  write_file(path, "previous content");
  CredentialBundle wrong = bundle();
  wrong.certificate = bytes(ca.issue({"node-2"}).leaf_pem);
  auto saved = save_credential_bundle(wrong, path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), Kind::Invalid);
  EXPECT_EQ(read_file(path), "previous content");
  EXPECT_TRUE(temporary_files(dir.path()).empty());

  // A directory that cannot be written: the temporary file cannot be made, the target is untouched.
  if (::geteuid() != 0) {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = save_credential_bundle(bundle(), path);
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::Io);
    EXPECT_EQ(read_file(path), "previous content");
  }
}

TEST_F(Credentials, PendingRecord) {
  const fs::path path = dir.path() / "identity.pending.json";
  auto created = save_pending_enrollment(path, "", bytes("KEY"));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(created->path, path);
  EXPECT_EQ(read_file(path), R"({"identity":"","private_key":[75,69,89],"attempted":false})");
  EXPECT_EQ(mode_of(path), 0600u);

  // Never replaced by a second creation.
  auto again = save_pending_enrollment(path, "", bytes("OTHER"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), Kind::Io);
  EXPECT_EQ(again.error().display(), "credential IO: File exists (os error 17): " + path.string());
  EXPECT_EQ(read_file(path), R"({"identity":"","private_key":[75,69,89],"attempted":false})");

  created->record.attempted = true;
  ASSERT_TRUE(write_pending_enrollment(path, created->record).has_value());
  EXPECT_EQ(read_file(path), R"({"identity":"","private_key":[75,69,89],"attempted":true})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST_F(Credentials, OfConcurrentCreatorsOneWins) {
  for (int round = 0; round < 20; ++round) {
    const fs::path path = dir.path() / ("p" + std::to_string(round) + ".pending.json");
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        if (save_pending_enrollment(path, "", bytes(std::to_string(t)))) ++won;
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(won.load(), 1);
  }
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST_F(Credentials, PathsAndParents) {
  EXPECT_EQ(pending_enrollment_path("C:\\data\\identity.json"), "C:\\data\\identity.pending.json");
  EXPECT_EQ(pending_enrollment_path("C:\\data\\creds"), "C:\\data\\creds.pending.json");
  EXPECT_EQ(pending_enrollment_path("/srv/agent/identity.json"), "/srv/agent/identity.pending.json");
  EXPECT_EQ(pending_enrollment_path("identity.json"), "identity.pending.json");

  for (const char* no_parent : {"", "/"}) {
    SCOPED_TRACE(no_parent);
    auto refused = write_pending_enrollment(no_parent, Pending{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "invalid certificate bundle: missing parent");
  }

  // A bare file name is written in the current directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto bare = write_pending_enrollment("bare.pending.json", Pending{});
  fs::current_path(before);
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  EXPECT_TRUE(fs::exists(dir.path() / "bare.pending.json"));
}

TEST(CredentialErrorForms, DisplayAndDebug) {
  EXPECT_EQ(CredentialError::uncertain_enrollment().display(),
            "enrollment may have consumed token; explicit fresh-token recovery required");
  EXPECT_EQ(CredentialError::uncertain_enrollment().debug(), "UncertainEnrollment");
  EXPECT_EQ(CredentialError::rejected("no seats").display(), "enrollment rejected: no seats");
  EXPECT_EQ(CredentialError::invalid("missing key").debug(), "Invalid(\"missing key\")");
  EXPECT_EQ(CredentialError::encoding("x").display(), "credential encoding: x");
}

}  // namespace
