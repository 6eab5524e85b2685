// The candidate's pieces that need no appliance: the private publishing rewrite, the cases in which a cold
// recreation has nothing to do, and the pinned identity of a pass-through backend against a real TLS
// server on loopback.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/harness/tls_backend.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/sha256.hpp>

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

// Preparation in its order, the first failure returned as it is: the three digests before the platform
// step, the platform step before the conversion, and nothing written for the candidate until the legacy
// configuration has converted. A preparation that converts writes the candidate configuration (the pending
// marker named, the legacy tuning as the ingress tuning) and goes on to the transition.
TEST(CandidatePreparation, PrepareInItsOrder) {
  harness::TempDir dir;
  const fs::path up = dir.path() / "proxy-upgrade";
  fs::create_directories(up / "previous");
  fs::create_directories(up / "candidate");
  const std::string legacy = R"({"state_dir":")" + (dir.path() / "state").string() + R"(","route_path":")" +
                             (dir.path() / "state/proxy/dynamic/routes.yaml").string() +
                             R"(","traefik":{"ports":[80]},"acme_enabled":false,"acme_dns_challenge":false})";
  auto place = [](const fs::path& path, const std::string& bytes) {
    harness::write_file(path, bytes);
    return platform::sha256_hex(bytes);
  };
  Preparation base;
  base.previous_binary = up / "previous" / "tolvane-agent.exe";
  base.previous_binary_sha256 = place(base.previous_binary, "previous program");
  base.previous_config = up / "previous" / "agent.json";
  base.previous_config_sha256 = place(base.previous_config, legacy);
  base.candidate_binary = up / "candidate" / "tolvane-agent.exe";
  base.candidate_binary_sha256 = place(base.candidate_binary, "candidate program");
  base.candidate_config = up / "candidate" / "agent.json";
  base.proxy_state_dir = dir.path() / "proxy";
  // The platform step: records its arguments; answers as the recovery script does, or fails when told.
  base.platform_helper = dir.path() / "helper";
  const fs::path calls = dir.path() / "helper.log";
  harness::write_file(base.platform_helper, "#!/bin/sh\necho \"$@\" >> " + calls.string() + "\n[ -e " +
                                                (dir.path() / "fail").string() +
                                                " ] && exit 1\necho '{\"verified\":true}'\n");
  fs::permissions(base.platform_helper, fs::perms::owner_all);
  harness::write_file(up / "previous" / "traefik.json", R"({"request_buffer_mib":2})");
  const fs::path manifest = up / "preparation.json";
  host::SystemCommandRunner runner;

  struct Row {
    std::string name;
    std::function<void(Preparation&, fs::path&)> arrange;
    std::string error;
    bool platform_step_ran;
  };
  const std::string zeros(64, '0');
  const std::vector<Row> rows = {
      {"previous binary digest", [&](Preparation& p, fs::path&) { p.previous_binary_sha256 = zeros; },
       std::string(kArtifactIntegrityFailure), false},
      {"previous configuration digest", [&](Preparation& p, fs::path&) { p.previous_config_sha256 = zeros; },
       std::string(kArtifactIntegrityFailure), false},
      {"candidate binary digest", [&](Preparation& p, fs::path&) { p.candidate_binary_sha256 = zeros; },
       std::string(kArtifactIntegrityFailure), false},
      {"platform step fails", [&](Preparation&, fs::path&) { harness::write_file(dir.path() / "fail", ""); },
       std::string(kPlatformOperationFailed), true},
      {"legacy policy not carried over",
       [&](Preparation& p, fs::path&) {
         fs::remove(dir.path() / "fail");
         std::string unsupported = legacy;
         unsupported.replace(unsupported.find(R"("ports":[80])"), 12, R"("ports":[80],"middlewares":{})");
         p.previous_config_sha256 = place(p.previous_config, unsupported);
       },
       std::string(kUnsupportedLegacyPolicy), true},
      {"manifest without a parent",
       [&](Preparation& p, fs::path& m) {
         p.previous_config_sha256 = place(p.previous_config, legacy);
         m = "preparation.json";
       },
       std::string(kPreparationParentRequired), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Preparation p = base;
    fs::path m = manifest;
    row.arrange(p, m);
    fs::remove(calls);
    auto prepared = prepare_candidate(runner, p, m);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), row.error);
    EXPECT_EQ(fs::exists(calls), row.platform_step_ran);
    if (row.platform_step_ran) {
      EXPECT_EQ(harness::read_file(calls), "prepare " + m.string() + "\n");
    }
    EXPECT_FALSE(fs::exists(base.candidate_config));
  }

  // Converted: the candidate configuration is written, then the transition reads it (and fails here at
  // the credentials, which this directory does not have).
  auto prepared = prepare_candidate(runner, base, manifest);
  ASSERT_FALSE(prepared);
  auto candidate = json::parse(harness::read_file(base.candidate_config));
  ASSERT_TRUE(candidate);
  EXPECT_EQ(harness::read_file(base.candidate_config).rfind("{\n  \"", 0), 0u);
  EXPECT_EQ(candidate->find("traefik"), nullptr);
  EXPECT_EQ(*candidate->find("proxy_upgrade_pending")->as_string(), (up / "pending").string());
  EXPECT_EQ(*candidate->find("proxy_state_dir")->as_string(), base.proxy_state_dir.string());
  const json::Value* ingress = candidate->find("ingress");
  ASSERT_NE(ingress, nullptr);
  EXPECT_EQ(json::write_compact(*ingress->find("ports")), "[80]");
  EXPECT_EQ(ingress->find("tuning")->find("request_buffer_bytes")->as_u64(),
            std::optional<std::uint64_t>(2097152));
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
