// The adopted installation's Linux runtime context: the fixed settings, the legacy identity's key and
// password, and the refusals of the runtime passed on unchanged.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/adoption/adopted_runtime.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>

#include "adoption_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane::agent;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Declaration order matters: host is built from dir.path(), so dir must come first. Members are
// initialised in the order written and destroyed in reverse, which keeps the directory alive for
// as long as host exists.
struct AdoptedHost {
  tolvane::harness::TempDir dir;
  tolvane::harness::StandInHost host{dir.path()};
  Manifest manifest = adoption_test::valid_manifest();
  Config config;

  AdoptedHost() {
    config.state_dir = dir.path() / "state";
    config.database = config.state_dir / "agent.db";
    config.quadlet_dir = dir.path() / "etc" / "containers" / "systemd";
    config.systemd_dir = dir.path() / "etc" / "systemd" / "system";
    config.route_probe_url = "http://127.0.0.1:9080/readyz";
    // Budgets are in bytes: 256 * kMiB is 268435456. Valkey's is not zero here, so only the case
    // that sets it to 0 meets the rule about retiring the Valkey unit.
    config.memory_budget = {.app_bytes = 256 * kMiB,
                            .postgres_bytes = 512 * kMiB,
                            .valkey_bytes = 128 * kMiB,
                            .proxy_bytes = 64 * kMiB};
    fs::create_directories(config.state_dir);
    fs::create_directories(config.quadlet_dir);
    fs::create_directories(config.systemd_dir);
  }
};

TEST(AdoptionRuntime, ContextFromTheConfigurationAndTheLegacyIdentity) {
  AdoptedHost h;
  auto context = prepare_adopted_runtime(h.config, h.manifest);
  // ASSERT rather than EXPECT: the lines below dereference context, which holds no value after a
  // refusal.
  ASSERT_TRUE(context) << context.error().display();
  EXPECT_EQ(context->settings.phase_deadline, std::chrono::seconds(180));
  EXPECT_EQ(context->settings.app_cpu_millis, 2000u);
  EXPECT_EQ(context->settings.proxy_state_dir, h.config.state_dir / "proxy");
  EXPECT_EQ(context->podman.command_timeout, std::chrono::seconds(120));
  EXPECT_EQ(context->podman.quadlet_dir, h.config.quadlet_dir);
  EXPECT_EQ(context->podman.systemd_dir, h.config.systemd_dir);
  EXPECT_EQ(context->postgres_password, h.manifest.postgres.password);
  // Compares length as well as content, so a key cut short would fail here too.
  EXPECT_TRUE(std::ranges::equal(context->secret_naming_key, h.manifest.identity.cluster_secret_key));
  EXPECT_TRUE(context->proxy);

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; whatever a case
    // needs it reaches through its argument.
    void (*change)(AdoptedHost&);
    const char* message;
  };
  const Case cases[] = {
      {"a cluster key of 31 bytes", [](AdoptedHost& a) { a.manifest.identity.cluster_secret_key.resize(31); },
       "cluster secret key must be 32 bytes"},
      {"a probe that leaves the host",
       [](AdoptedHost& a) { a.config.route_probe_url = "http://192.0.2.1/readyz"; },
       "unsupported or invalid appliance command: private loopback probe and absolute state directory "
       "required"},
      {"no Valkey budget beside a Valkey unit",
       [](AdoptedHost& a) {
         // The case needs both halves: a zero budget and a unit file redis.container in the
         // quadlet directory that the configuration names.
         a.config.memory_budget.valkey_bytes = 0;
         tolvane::harness::write_file(a.config.quadlet_dir / "redis.container", "[Container]\n");
       },
       "unsupported or invalid appliance command: valkey_mib 0 requires the Valkey unit to be retired first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so a shortened key or a leftover unit file cannot cause the next
    // refusal.
    AdoptedHost other;
    c.change(other);
    auto refused = prepare_adopted_runtime(other.config, other.manifest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.message);
  }
}

}  // namespace
