#pragma once
// The runtime's simulated host with the installed databases of a release running on it: real PostgreSQL 15
// and redis-server under the wslc simulator, reached through the agent's own wslc client.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/maintenance/unit_actions.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/host/wslc.hpp>

#include "runtime_fixture.hpp"

namespace tolvane::agent::testing {

using namespace std::chrono_literals;

class DatabaseHost : public SimulatedHost {
 protected:
  void SetUp() override {
    SimulatedHost::SetUp();
    // Ports of its own, so the slots of tests that run side by side never meet.
    context_.wslc = host::new_wslc_client(state_dir_, free_slot_ports(), 30s);
    context_.clock = &clock_;
    const host::Credential login{"registry.test", "robot", kRegistryPassword};
    for (const auto& [image, credential] :
         std::vector<std::pair<std::string, std::optional<host::Credential>>>{
             {release_.app->image, login},
             {release_.databases["postgres"].image, std::nullopt},
             {release_.databases["valkey"].image, std::nullopt}})
      ASSERT_TRUE(host::pull_image(*context_.wslc, image, credential)) << image;
  }

  static Intent pinned_release() {
    Intent intent = release_intent();
    intent.app->image = "registry.test/acme/app@sha256:" + digest_of('a');
    intent.databases["postgres"].image = "docker.io/library/postgres@sha256:" + digest_of('b');
    intent.databases["valkey"].image = "docker.io/valkey/valkey@sha256:" + digest_of('d');
    return intent;
  }

  // The release's database units defined and started, PostgreSQL answering.
  void install_databases() {
    ASSERT_TRUE(host::ensure_network(*context_.wslc));
    for (const char* database : {"postgres", "valkey"}) {
      auto installed = install_persistent_unit(context_, release_, database);
      ASSERT_TRUE(installed) << database << ": " << installed.error().display();
    }
    auto running = ensure_database_units_running(context_, release_.databases);
    ASSERT_TRUE(running) << running.error().display();
    ASSERT_TRUE(postgres_answers());
  }

  [[nodiscard]] bool postgres_answers() const {
    return harness::wait_until([&] { return probe_postgres_sql(context_).has_value(); }, 120s);
  }
  [[nodiscard]] bool running(std::string_view name) const {
    auto inspected = host::inspect_container(*context_.wslc, name);
    return inspected && *inspected && (*inspected)->running;
  }
  // One statement through psql in the container; its output.
  [[nodiscard]] std::string sql(const std::string& statement) const {
    auto ran = host::exec_in_container(
        *context_.wslc, "postgres",
        {"psql", "-U", "postgres", "-d", "postgres", "-XAt", "-v", "ON_ERROR_STOP=1", "-c", statement});
    EXPECT_TRUE(ran && ran->success) << statement << ": " << (ran ? ran->stderr_bytes : ran.error().message);
    return ran ? ran->stdout_bytes : std::string();
  }
  static void fault(std::vector<std::string> rule) {
    rule.insert(rule.begin(), {"wslc-sim", "fault", "add"});
    ASSERT_EQ(harness::run_program(rule).exit_code, 0);
  }
  static void clear_faults() { ASSERT_EQ(harness::run_program({"wslc-sim", "fault", "clear"}).exit_code, 0); }

  platform::FakeClock clock_{1'800'000'000'000};
  Intent release_ = pinned_release();
};

}  // namespace tolvane::agent::testing
