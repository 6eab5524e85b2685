/*
 * Tests that write_adopted_config derives the agent configuration from a manifest file and creates
 * it only where nothing exists yet. Each case writes a manifest into a temporary directory, runs
 * the call and then looks at the configuration path itself. The refusal cases check the message
 * and also that the path was left as it was.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/adopted_config.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/record.hpp>

#include "release_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane::agent;

// Compared as exact text, so key order, indentation and the missing final newline are part of the
// expectation. Keys are sorted at each level, and tls_domain is the endpoint without its scheme.
constexpr const char* kExpected = R"({
  "allowed_ingress_ports": [
    80,
    443
  ],
  "appliance": "shop-1",
  "cluster_id": "cluster-1",
  "credentials": "/var/lib/tolvane-agent/credentials.json",
  "database": "/var/lib/tolvane-agent/agent.db",
  "endpoint": "https://control.example.test",
  "ingress": {
    "ports": [
      80,
      443
    ],
    "probe_port": 9080,
    "tunnel_port": 9081
  },
  "quadlet_dir": "/etc/containers/systemd",
  "route_hostname": "localhost",
  "route_path": "/var/lib/tolvane-agent/dynamic/routes.yaml",
  "route_probe_url": "http://127.0.0.1:9080/readyz",
  "state_dir": "/var/lib/tolvane-agent",
  "systemd_dir": "/etc/systemd/system",
  "tls_domain": "control.example.test"
})";

// Writes the manifest but leaves the configuration path empty. The directory member must stay
// first, because the two paths are initialized from it.
struct Source {
  tolvane::harness::TempDir dir;
  fs::path manifest = dir.path() / "manifest.json";
  fs::path config = dir.path() / "agent.json";
  explicit Source(const Manifest& m = adoption_test::manifest_with_release()) {
    tolvane::harness::write_file(manifest, *tolvane::json::to_json(m));
  }
};

TEST(AdoptionConfig, WrittenFromTheManifest) {
  Source s;
  auto r = write_adopted_config(s.manifest, s.config, adoption_test::kPassingChecks);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(tolvane::harness::read_file(s.config), kExpected);
}

// The refusal holds for whatever is at the path, a link leading nowhere included, and leaves it as it was.
TEST(AdoptionConfig, NeverReplacesWhatIsThere) {
  {
    Source s;
    tolvane::harness::write_file(s.config, "{\"mine\":1}");
    auto r = write_adopted_config(s.manifest, s.config, adoption_test::kPassingChecks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "refusing to overwrite existing agent configuration");
    EXPECT_EQ(tolvane::harness::read_file(s.config), "{\"mine\":1}");
  }
  {
    Source s;
    // An existence check that follows links would report this path as free. The assertions below
    // show that the link is kept and that nothing is created at its target.
    fs::create_symlink(s.dir.path() / "nowhere.json", s.config);
    auto r = write_adopted_config(s.manifest, s.config, adoption_test::kPassingChecks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "refusing to overwrite existing agent configuration");
    EXPECT_TRUE(fs::is_symlink(s.config));
    EXPECT_FALSE(fs::exists(s.dir.path() / "nowhere.json"));
  }
}

TEST(AdoptionConfig, Refusals) {
  Manifest no_host = adoption_test::manifest_with_release();
  no_host.endpoint = "https://";
  Source s(no_host);
  auto r = write_adopted_config(s.manifest, s.config, adoption_test::kPassingChecks);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "endpoint hostname absent");
  EXPECT_FALSE(fs::exists(s.config));

  Manifest old_format = adoption_test::manifest_with_release();
  // This one fails in the manifest validation, whose message arrives with the loader's prefix.
  old_format.version = 2;
  Source rejected(old_format);
  auto refused = write_adopted_config(rejected.manifest, rejected.config, adoption_test::kPassingChecks);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "legacy adoption rejected: unsupported source format or behavior");
  EXPECT_FALSE(fs::exists(rejected.config));
}

}  // namespace
