// The candidate's pieces that need no appliance: the private publishing rewrite, the cases in which a cold
// recreation has nothing to do, and the pinned identity of a pass-through backend against a real TLS
// server on loopback.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/harness/tls_backend.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

std::string options_of(const std::string& definition) {
  auto parsed = json::parse(definition);
  EXPECT_TRUE(parsed);
  return json::write_compact(*parsed->find("options"));
}

TEST(CandidatePreparation, PublishPrivateSlot) {
  struct Case {
    const char* name;
    std::string definition;
    std::set<std::uint16_t> ports;
    std::string options;  // compact, or the error text
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"appends each port in ascending order",
       R"({"image":"app","options":["--name","app-a"]})",
       {8443, 8080},
       R"(["--name","app-a","--publish","127.0.0.1::8080","--publish","127.0.0.1::8443"])"},
      {"keeps a port already published on the loopback address",
       R"({"options":["--publish","127.0.0.1:9000:8080"]})",
       {8080},
       R"(["--publish","127.0.0.1:9000:8080"])"},
      {"a port published on every address is published privately as well",
       R"({"options":["--publish","0.0.0.0:80:8080"]})",
       {8080},
       R"(["--publish","0.0.0.0:80:8080","--publish","127.0.0.1::8080"])"},
      {"a port that only ends like another is not published",
       R"({"options":["--publish","127.0.0.1:80:18080"]})",
       {8080},
       R"(["--publish","127.0.0.1:80:18080","--publish","127.0.0.1::8080"])"},
      {"no ports changes nothing", R"({"options":[]})", {}, "[]"},
      {"port 0", R"({"options":[]})", {0}, std::string(kNonzeroPublishingPort), false},
      {"options missing", R"({"image":"app"})", {8080}, std::string(kDefinitionOptionsRequired), false},
      {"options not an array",
       R"({"options":"--publish"})",
       {8080},
       std::string(kDefinitionOptionsRequired),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rewritten = publish_private_slot(c.definition, c.ports);
    if (!c.ok) {
      ASSERT_FALSE(rewritten);
      EXPECT_EQ(rewritten.error().display(), c.options);
      continue;
    }
    ASSERT_TRUE(rewritten) << rewritten.error().display();
    EXPECT_EQ(options_of(*rewritten), c.options);
    // Indented output, and a second application adds nothing.
    EXPECT_NE(rewritten->find("\n  "), std::string::npos);
    auto again = publish_private_slot(*rewritten, c.ports);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *rewritten);
  }
}

TEST(CandidatePreparation, ColdRecreationWithNothingToDo) {
  harness::TempDir dir;
  const fs::path config = dir.path() / "candidate" / "tolvane-agent.json";
  fs::create_directories(config.parent_path());
  // No candidate definition: nothing to do, and the configuration is never read.
  ASSERT_TRUE(apply_cold_recreation(config, RecreationSide::Candidate));
  ASSERT_TRUE(apply_cold_recreation(config, RecreationSide::Previous));

  harness::write_file(config.parent_path() / kCandidateAppDefinitionFile, R"({"options":[]})");
  harness::write_file(config.parent_path() / kPreviousAppDefinitionFile, R"({"options":[]})");
  // A candidate definition without cold-needed.json is a read failure, not a silent skip.
  EXPECT_FALSE(apply_cold_recreation(config, RecreationSide::Candidate));
  harness::write_file(config.parent_path() / kColdNeededFile, "false");
  ASSERT_TRUE(apply_cold_recreation(config, RecreationSide::Candidate));
  // The previous side acts only once the recreation has begun.
  ASSERT_TRUE(apply_cold_recreation(config, RecreationSide::Previous));
  EXPECT_FALSE(fs::exists(config.parent_path() / kColdRecreationFile));

  auto parentless = apply_cold_recreation("tolvane-agent.json", RecreationSide::Candidate);
  ASSERT_FALSE(parentless);
  EXPECT_EQ(parentless.error().display(), kCandidateDirectoryRequired);
}

using harness::TlsBackend;
std::string der_of(const std::string& pem) {
  return TlsBackend::der_of(pem);
}

TEST(PinnedBackend, DiscoveryAndProof) {
  harness::TestCa ca;
  const auto issued = ca.issue(std::vector<std::string>{"db.example.test"});
  const auto other = ca.issue(std::vector<std::string>{"db.example.test"});
  TlsBackend backend(issued);

  // Discovery takes the leaf the backend presents and never completes the session.
  auto discovered = discover_backend_certificate(backend.address(), "db.example.test");
  ASSERT_TRUE(discovered) << discovered.error().display();
  EXPECT_EQ(*discovered, der_of(issued.leaf_pem));

  // Another certificate than the pin is refused.
  auto refused = prove_pinned_backend(backend.address(), "db.example.test", der_of(other.leaf_pem));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kBackendPinMismatch);

  // The right pin passes, and the backend gets no application byte.
  auto proved = prove_pinned_backend(backend.address(), "db.example.test", *discovered);
  ASSERT_TRUE(proved) << proved.error().display();
  EXPECT_TRUE(
      harness::wait_until([&] { return backend.handshakes() == 1 && backend.sessions_ended() == 3; }));
  EXPECT_EQ(backend.application_bytes(), 0);

  // Nobody listening: the connection's own failure.
  const auto closed =
      platform::SocketAddress::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(harness::free_port()));
  auto unreachable = discover_backend_certificate(closed, "db.example.test");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, UpgradeError::Kind::Io);
}

// Only an absent limits file is skipped: one that is there but cannot be read ends the transition, since
// the candidate would otherwise keep the legacy keys its own loader refuses.
TEST(IngressTransition, LimitsThatCannotBeReadEndTheTransition) {
  harness::TempDir dir;
  Preparation preparation;
  preparation.previous_config = dir.path() / "previous" / "agent.json";
  preparation.candidate_config = dir.path() / "candidate" / "tolvane-agent.json";
  fs::create_directories(preparation.previous_config.parent_path());
  fs::create_directories(preparation.candidate_config.parent_path());

  // Absent: the transition goes on to the configuration, which is missing here.
  auto absent = convert_ingress(preparation, false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display().find("limits"), std::string::npos) << absent.error().display();

  // Present but not readable as a file.
  fs::create_directories(preparation.previous_config.parent_path() / "limits.json");
  auto unreadable = convert_ingress(preparation, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, UpgradeError::Kind::Io);
  EXPECT_NE(unreadable.error().display().find("limits.json"), std::string::npos)
      << unreadable.error().display();
  EXPECT_FALSE(fs::exists(preparation.candidate_config.parent_path() / "limits.json"));

  // Present: converted beside the candidate configuration before anything else.
  fs::remove(preparation.previous_config.parent_path() / "limits.json");
  harness::write_file(preparation.previous_config.parent_path() / "limits.json", R"({"traefik_mib":128})");
  (void)convert_ingress(preparation, false);
  EXPECT_TRUE(fs::exists(preparation.candidate_config.parent_path() / "limits.json"));
}

}  // namespace
}  // namespace tolvane::agent
