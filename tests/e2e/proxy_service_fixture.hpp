#pragma once
// The proxy service as the service manager runs it, for the end-to-end tests: tolvane-scm starts
// `tolvane-agent proxy-service D` as TolvaneProxy, so that the agent's own client, called from the test,
// passes its owner check.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/harness/netns.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>
#include <tolvane/proxy-control/lib/state.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

#include "namespace_rerun.hpp"
#include "private_network.hpp"
#include "service_manager.hpp"

namespace tolvane::proxy_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a server could listen on the port again; the connections the proxy closed may linger in
// TIME_WAIT, which a server's bind with SO_REUSEADDR passes.
inline bool port_free(std::uint16_t port) {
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
inline std::string ask(std::uint16_t port) {
  harness::RawClient client(port);
  if (!client.connected()) return "refused";
  client.send("GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
  auto response = client.response();
  if (!response) return "no response";
  return std::to_string(response->status()) + " " + response->header("x-tolvane-slot").value_or("");
}

// The status of the proxy's answer on `port` for a GET of / at `host`; -1 when none came.
inline int ask_host(std::uint16_t port, const std::string& host) {
  harness::RawClient client(port);
  if (!client.connected()) return -1;
  client.send("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  auto response = client.response();
  return response ? response->status() : -1;
}

// The command line of a process; empty once it has gone (which may happen while it is read).
inline std::string cmdline_of(const fs::path& process) {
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
inline std::set<pid_t> workers_of(const fs::path& dir) {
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
inline std::string shop_snapshot(std::uint16_t port, const std::string& upstream) {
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
  // This process's client asks the same simulated service manager who serves the pipe.
  harness::StandInHost host{root.path()};
  e2e::ServiceManager services{root.path(), options};

  void SetUp() override {
    options.env["PATH"] = host.path();
    options.env["TOLVANE_HOST_ROOT"] = root.path().string();
  }
  void TearDown() override { services.remove_all(); }

  harness::ProgramResult scm(std::vector<std::string> args) { return services.scm(std::move(args)); }
  std::string state() { return services.state("TolvaneProxy"); }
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

  // The process id of the running service, 0 when none.
  int service_pid() { return services.pid("TolvaneProxy"); }

  // The built agent as the approved worker artifact "current", for proxy-activate.
  void approve_current_executable() {
    auto digest = proxy_control::file_sha256(TOLVANE_AGENT_BIN);
    ASSERT_TRUE(digest.has_value());
    harness::write_file(
        dir / "approved-artifacts.json",
        "{\"current\":{\"path\":" + json::string_text(fs::canonical(TOLVANE_AGENT_BIN).string()) +
            ",\"sha256\":\"" + *digest + "\"}}");
  }

  void start_service() {
    auto refused = services.create(
        "TolvaneProxy", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" proxy-service \"" + dir.string() + "\"");
    ASSERT_FALSE(refused) << *refused;
    ASSERT_EQ(scm({"start", "TolvaneProxy"}).exit_code, 0);
    // Serving once the pipe answers; the state file is written just before it opens.
    ASSERT_TRUE(harness::wait_until([&] { return agent::query_proxy_status(dir).has_value(); }, 60s));
    ASSERT_EQ(state(), "RUNNING");
  }
};

// The inodes of the sockets a process holds open.
inline std::set<std::uint64_t> socket_inodes(int pid) {
  std::set<std::uint64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(it->path(), link_error).string();
    if (!link_error && target.starts_with("socket:["))
      out.insert(std::stoull(target.substr(8, target.size() - 9)));
  }
  return out;
}

// The inode of the socket listening on the port in this network namespace, 0 when none.
inline std::uint64_t listening_inode(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(harness::read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        return std::stoull(inode);
    }
  }
  return 0;
}

// A state file whose committed snapshot is `text`: a host started on it installs the snapshot in its
// recovery, without any client.
inline void write_committed_state(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  proxy_control::State committed;
  committed.epoch = 1;
  committed.accepted_generation = 1;
  committed.active_generation = 1;
  committed.snapshot = *json::parse(text);
  committed.digest = proxy::snapshot_digest(*committed.snapshot);
  harness::write_file(dir / "proxy-applied.json", proxy_control::state_to_json(committed));
}

using e2e::in_private_network;
using e2e::kInPrivateNetwork;

}  // namespace tolvane::proxy_e2e
