// The proxy service host as the service manager runs it: tolvane-scm starts `tolvane-agent proxy-service D`
// as TolvaneProxy, so the agent's own client passes its owner check, and this program publishes through it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace std::chrono_literals;

const std::string kScm = std::string(TOLVANE_SIM_BIN_DIR) + "/tolvane-scm";

std::uint16_t free_port() {
  const harness::LoopbackListener listener;
  return listener.port();
}

// Whether a server could listen on the port again; the connections the proxy closed may linger in
// TIME_WAIT, which a server's bind with SO_REUSEADDR passes.
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// The answer of the proxy on `port` for shop.example, as "status slot".
std::string ask(std::uint16_t port) {
  harness::RawClient client(port);
  if (!client.connected()) return "refused";
  client.send("GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
  auto response = client.response();
  if (!response) return "no response";
  return std::to_string(response->status()) + " " + response->header("x-tolvane-slot").value_or("");
}

// The command line of a process; empty once it has gone (which may happen while it is read).
std::string cmdline_of(const fs::path& process) {
  const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : out;
}

// The proxy-worker processes serving `dir`, found by their command line.
std::set<pid_t> workers_of(const fs::path& dir) {
  std::set<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (cmdline_of(it->path()).find(std::string("proxy-worker") + '\0' + dir.string() + '\0') !=
        std::string::npos)
      out.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// One public listener on `port` that routes shop.example to `upstream` as slot app-a.
std::string shop_snapshot(std::uint16_t port, const std::string& upstream) {
  proxy::Snapshot snapshot;
  snapshot.generation = 1;
  snapshot.listeners = {
      {*proxy::SocketAddress::parse("127.0.0.1:" + std::to_string(port)), proxy::ListenerKind::Public}};
  proxy::HttpRoute route;
  route.hostname = "shop.example";
  route.path_prefix = "/";
  route.listen_port = port;
  route.target = {*proxy::SocketAddress::parse(upstream), "c-1"};
  route.slot = "app-a";
  snapshot.http = {route};
  return proxy::snapshot_to_json(snapshot);
}

struct ProxyServiceTest : ::testing::Test {
  harness::TempDir root;
  harness::RunOptions options;
  fs::path dir = root.path() / "proxy";
  std::string saved_path = std::getenv("PATH");
  bool created = false;

  void SetUp() override {
    options.env["PATH"] = std::string(TOLVANE_SIM_BIN_DIR) + ":" + saved_path;
    options.env["TOLVANE_HOST_ROOT"] = root.path().string();
    // This process's client asks the same simulated service manager who serves the pipe.
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
    ::setenv("PATH", options.env["PATH"].c_str(), 1);
  }
  void TearDown() override {
    if (created) {
      (void)scm({"delete", "TolvaneProxy"});
      if (state() != "STOPPED" && !state().empty()) (void)scm({"stop", "TolvaneProxy"});
      (void)harness::wait_until([&] { return state() == "STOPPED" || state().empty(); }, 30s);
    }
    ::unsetenv("TOLVANE_HOST_ROOT");
    ::setenv("PATH", saved_path.c_str(), 1);
  }

  harness::ProgramResult scm(std::vector<std::string> args) {
    args.insert(args.begin(), kScm);
    return harness::run_program(args, options);
  }
  std::string state() {
    auto r = scm({"query", "TolvaneProxy"});
    if (r.exit_code != 0) return {};
    auto v = json::parse(r.out);
    if (!v || v->find("state") == nullptr || v->find("state")->as_string() == nullptr) return {};
    return *v->find("state")->as_string();
  }
  // An agent configuration whose proxy state directory is `dir`.
  fs::path config = root.path() / "agent.json";
  void write_config() {
    auto init = harness::run_program({TOLVANE_AGENT_BIN, "init-config", config.string()}, options);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    auto v = *json::parse(harness::read_file(config));
    v["credentials"] = (root.path() / "agent/identity.json").string();
    v["database"] = (root.path() / "agent/state.db").string();
    v["state_dir"] = (root.path() / "agent/state").string();
    v["proxy_state_dir"] = dir.string();
    v["route_path"] = (root.path() / "agent/state/routes.yaml").string();
    harness::write_file(config, json::write_json_value(v));
    fs::create_directories(root.path() / "agent/state");
  }

  void start_service() {
    auto r =
        scm({"create", "TolvaneProxy",
             "binPath=", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" proxy-service \"" + dir.string() + "\"",
             "start=", "demand"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    created = true;
    ASSERT_EQ(scm({"start", "TolvaneProxy"}).exit_code, 0);
    // Serving once the pipe answers; the state file is written just before it opens.
    ASSERT_TRUE(harness::wait_until([&] { return agent::query_proxy_status(dir).has_value(); }, 60s));
    ASSERT_EQ(state(), "RUNNING");
  }
};

TEST_F(ProxyServiceTest, PublishedSnapshotIsServedAKilledWorkerReplacedAndARestartRecovers) {
  start_service();
  harness::ScriptedUpstream upstream([](const harness::HttpMessage&, harness::UpstreamConnection& c) {
    return c.send(harness::ScriptedUpstream::answer("app"));
  });
  const std::uint16_t port = free_port();
  const std::string text = shop_snapshot(port, upstream.address());

  const agent::ProxyClient client = agent::new_proxy_client(dir);
  auto published = agent::publish_proxy_snapshot(client, text);
  ASSERT_TRUE(published.has_value()) << published.error().message;
  EXPECT_EQ(ask(port), "200 app-a");

  const auto before = workers_of(dir);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(::kill(*before.begin(), SIGKILL), 0);
  // The tick replaces it within the host's interval of five seconds, and the socket stayed open meanwhile.
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(harness::wait_until(
      [&] {
        auto now = workers_of(dir);
        return now.size() == 1 && *now.begin() != *before.begin() && ask(port) == "200 app-a";
      },
      6s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 6s);

  // proxy-activate swaps the worker for one started from an approved executable, while traffic goes on.
  write_config();
  auto digest = proxy_control::file_sha256(TOLVANE_AGENT_BIN);
  ASSERT_TRUE(digest.has_value());
  harness::write_file(
      dir / "approved-artifacts.json",
      "{\"current\":{\"path\":" + json::string_text(fs::canonical(TOLVANE_AGENT_BIN).string()) +
          ",\"sha256\":\"" + *digest + "\"}}");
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
  const std::uint16_t port = free_port();
  const std::string text = shop_snapshot(port, upstream.address());
  // A committed snapshot in the state file: the host's recovery installs it, since no client may reach a
  // host that is not the service.
  fs::create_directories(dir);
  proxy_control::State committed;
  committed.epoch = 1;
  committed.accepted_generation = 1;
  committed.active_generation = 1;
  committed.snapshot = *json::parse(text);
  committed.digest = proxy::snapshot_digest(*committed.snapshot);
  harness::write_file(dir / "proxy-applied.json", proxy_control::state_to_json(committed));

  write_config();

  harness::BackgroundProgram proxy({TOLVANE_AGENT_BIN, "proxy", config.string()},
                                   root.path() / "proxy-command", options.env);
  ASSERT_TRUE(harness::wait_until([&] { return ask(port) == "200 app-a"; }, 60s))
      << harness::read_file(root.path() / "proxy-command.err");
  EXPECT_EQ(workers_of(dir).size(), 1u);

  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait(), 0) << harness::read_file(root.path() / "proxy-command.err");
  EXPECT_TRUE(workers_of(dir).empty());
  EXPECT_TRUE(port_free(port));
}

}  // namespace
