// The proxy service host as the service manager runs it: tolvane-scm starts `tolvane-agent proxy-service D`
// as TolvaneProxy, so the agent's own client passes its owner check, and this program publishes through it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>
#include <tolvane/proxy-control/lib/state.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

#include "proxy_service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::proxy_e2e;
using namespace std::chrono_literals;

// Seconds since boot, on the clock the kernel stamps a process's start with.
double boot_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// When `pid` started, in seconds since boot (the 22nd field of its stat line, after the command's name).
double started_seconds(int pid) {
  const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    fields >> field;
  return std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(ProxyServiceTest, PublishedSnapshotIsServedAKilledWorkerReplacedAndARestartRecovers) {
  start_service();
  harness::ScriptedUpstream upstream([](const harness::HttpMessage&, harness::UpstreamConnection& c) {
    return c.send(harness::ScriptedUpstream::answer("app"));
  });
  const std::uint16_t port = harness::free_port();
  const std::string text = shop_snapshot(port, upstream.address());

  const agent::ProxyClient client = agent::new_proxy_client(dir);
  auto published = agent::publish_proxy_snapshot(client, text);
  ASSERT_TRUE(published.has_value()) << published.error().message;
  EXPECT_EQ(ask(port), "200 app-a");

  const auto before = workers_of(dir);
  ASSERT_EQ(before.size(), 1u);
  const double killed = boot_seconds();
  ASSERT_EQ(::kill(*before.begin(), SIGKILL), 0);
  // The host's tick (every five seconds) replaces it, and the socket stayed open meanwhile. The
  // replacement's start is judged by the kernel's record of it: how long a sanitizer build then takes to
  // answer is no part of the tick. A loaded two-core machine delays a tick's own work by a second or more,
  // so the start is held to two ticks: what this rules out is a replacement left to a later, slower path.
  std::optional<int> replacement;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        auto now = workers_of(dir);
        if (now.size() != 1 || *now.begin() == *before.begin()) return false;
        replacement = *now.begin();
        return ask(port) == "200 app-a";
      },
      30s));
  ASSERT_TRUE(replacement);
  EXPECT_LT(started_seconds(*replacement) - killed, 10.0);

  // proxy-activate swaps the worker for one started from an approved executable, while traffic goes on.
  write_config();
  approve_current_executable();
  const auto replaced = workers_of(dir);
  auto activated =
      harness::run_program({TOLVANE_AGENT_BIN, "proxy-activate", config.string(), "current"}, options);
  EXPECT_EQ(activated.exit_code, 0) << activated.err;
  EXPECT_TRUE(json::parse(activated.out).has_value()) << activated.out;
  EXPECT_EQ(ask(port), "200 app-a");
  EXPECT_TRUE(harness::wait_until(
      [&] {
        auto now = workers_of(dir);
        return now.size() == 1 && now != replaced;
      },
      30s));

  // A restart recovers the committed snapshot under a new boot identity.
  auto before_restart = agent::query_proxy_status(client);
  ASSERT_TRUE(before_restart.has_value()) << before_restart.error().message;
  ASSERT_EQ(scm({"stop", "TolvaneProxy"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return state() == "STOPPED"; }, 30s));
  EXPECT_TRUE(harness::wait_until([&] { return workers_of(dir).empty(); }, 10s));
  EXPECT_TRUE(port_free(port));
  ASSERT_EQ(scm({"start", "TolvaneProxy"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return ask(port) == "200 app-a"; }, 60s));
  // The workers serve from the recovery on; the pipe opens only after the state is written.
  std::expected<json::Value, proxy_control::IoError> after_restart;
  ASSERT_TRUE(harness::wait_until(
      [&] { return (after_restart = agent::query_proxy_status(client)).has_value(); }, 30s))
      << after_restart.error().message;
  EXPECT_NE(*after_restart->find("boot_id"), *before_restart->find("boot_id"));
  for (std::string_view key : {"controller_epoch", "accepted_generation", "digest"})
    EXPECT_EQ(*after_restart->find(key), *before_restart->find(key)) << key;
  EXPECT_EQ(*after_restart->find("active_generation"), *after_restart->find("accepted_generation"));
  EXPECT_EQ(*after_restart->find("recovery_health"), json::Value());

  ASSERT_EQ(scm({"stop", "TolvaneProxy"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return state() == "STOPPED"; }, 30s));
  EXPECT_TRUE(harness::wait_until([&] { return workers_of(dir).empty(); }, 10s));
  EXPECT_TRUE(port_free(port));
}

TEST_F(ProxyServiceTest, ForegroundProxyEndsOnCtrlCWithItsWorkersAndPorts) {
  harness::ScriptedUpstream upstream([](const harness::HttpMessage&, harness::UpstreamConnection& c) {
    return c.send(harness::ScriptedUpstream::answer("app"));
  });
  const std::uint16_t port = harness::free_port();
  const std::string text = shop_snapshot(port, upstream.address());
  // A committed snapshot in the state file: the host's recovery installs it, since no client may reach a
  // host that is not the service.
  write_committed_state(dir, text);
  write_config();

  harness::BackgroundProgram proxy({TOLVANE_AGENT_BIN, "proxy", config.string()},
                                   root.path() / "proxy-command", options.env);
  ASSERT_TRUE(harness::wait_until([&] { return ask(port) == "200 app-a"; }, 60s))
      << harness::read_file(root.path() / "proxy-command.err");
  EXPECT_EQ(workers_of(dir).size(), 1u);
  // The host's log is there from its start, owner-only.
  EXPECT_EQ(harness::mode_of(dir / "proxy.log"), 0600u);

  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait(), 0) << harness::read_file(root.path() / "proxy-command.err");
  EXPECT_TRUE(workers_of(dir).empty());
  EXPECT_TRUE(port_free(port));
}

}  // namespace
