// Swaps under load: while wrk (HTTP/1.1 keep-alive), h2load (HTTP/2 over TLS) and h2load with one
// connection per request run, the supervisor installs a route change, replaces the worker for another
// connection limit, and swaps the executable by staging and activation. No request may fail. Keep-alive
// clients that never stop sending do not hold a replaced worker: replacement after replacement, each
// retiring worker is gone within seconds. Also the inspection of a stored snapshot with an expired
// certificate.
//
// h2load does not reconnect after a GOAWAY: it counts the requests it then never sent as failed (and
// errored) and ends. A client that reconnects sends them on a new connection, to the new worker; so the
// HTTP/2 load is a loop of short h2load runs, and what must hold of each is that every request it sent
// succeeded.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/nginx.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/proxy-control/supervisor/supervisor.hpp>

#include "proxy_json.hpp"
#include "proxy_worker_link.hpp"

namespace tolvane::proxy_control {
namespace {

// The sockets in the LISTEN state, in the "socket:[N]" form of /proc/PID/fd links.
std::set<std::string> listening_socket_inodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") out.insert("socket:[" + inode + "]");
    }
  }
  return out;
}

using namespace testing;
using namespace std::chrono_literals;

struct Load {
  std::string name;
  std::unique_ptr<harness::BackgroundProgram> program;
};

struct ProxySupervisorSwap : ::testing::Test {
  HostRoot root;
  boost::asio::io_context io;
  std::uint16_t blue_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t green_port = static_cast<std::uint16_t>(harness::free_port());
  std::unique_ptr<harness::NginxUpstream> nginx;
  std::optional<SupervisorHandle> handle;
  harness::TestCa ca;
  std::string cert_pem;
  std::string key_pem;
  proxy::SocketAddress plain;
  proxy::SocketAddress tls;

  void SetUp() override {
    if (!harness::NginxUpstream::available()) GTEST_SKIP() << "nginx is missing (scripts/setup installs it)";
    for (const char* tool : {"wrk", "h2load"})
      if (harness::run_program({"sh", "-c", std::string("command -v ") + tool}).exit_code != 0)
        GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    nginx = std::make_unique<harness::NginxUpstream>(
        root.path(), std::vector<harness::NginxUpstream::Server>{{blue_port, "blue"}, {green_port, "green"}});
    ASSERT_TRUE(nginx->ready()) << nginx->log();
    // The worker artifact in place, as a restarted proxy finds it: the copy is not what these look at.
    (void)harness::seed_proxy_worker_artifact(root.path() / "proxy", TOLVANE_AGENT_BIN);
    auto made = new_supervisor(io, TOLVANE_AGENT_BIN, root.path() / "proxy", empty_snapshot());
    ASSERT_TRUE(made) << made.error().message;
    handle.emplace(std::move(*made));
    auto issued = ca.issue({"app.test"});
    cert_pem = issued.chain_pem;
    key_pem = issued.key.pkcs8_pem();
    for (proxy::SocketAddress* address : {&plain, &tls}) {
      BoundListener free = bind_listener();
      *address = free.address;
    }
  }
  Supervisor& state() { return handle->state->state; }

  json::Value snapshot(std::uint64_t generation, const std::string& slot,
                       std::uint64_t max_connections = 4096) {
    const std::uint16_t upstream = slot == "blue" ? blue_port : green_port;
    auto route = [&](std::uint16_t port, bool with_tls) {
      return R"({"hostname":"app.test","path_prefix":"/","listen_port":)" + std::to_string(port) +
             R"(,"target":{"address":"127.0.0.1:)" + std::to_string(upstream) + R"(","incarnation":")" +
             slot + R"(-1"},"tls":)" + (with_tls ? "true" : "false") + R"(,"redirect_port":null,"slot":")" +
             slot + "\"}";
    };
    const std::string text =
        R"({"generation":)" + std::to_string(generation) + R"(,"listeners":[{"address":")" +
        plain.to_string() + R"(","kind":"public"},{"address":")" + tls.to_string() +
        R"(","kind":"public"}],"http":[)" + route(plain.port(), false) + "," + route(tls.port(), true) +
        R"(],"certificates":[{"hostname":"app.test","cert_pem":)" + tolvane::testing::json_string(cert_pem) +
        R"(,"key_pem":)" + tolvane::testing::json_string(key_pem) + R"(}],"tuning":{"max_connections":)" +
        std::to_string(max_connections) + "}}";
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error(parsed.error().display());
    return *parsed;
  }

  std::vector<Load> start_load() {
    const fs::path dir = root.path();
    std::vector<Load> loads;
    auto add = [&](std::string name, std::vector<std::string> argv) {
      loads.push_back({name, std::make_unique<harness::BackgroundProgram>(argv, dir / name)});
    };
    add("wrk", {"wrk", "-t2", "-c8", "-d3s", "-H", "Host: app.test", "http://" + plain.to_string() + "/"});
    add("h2", h2_loop(3));
    add("close", {"h2load", "--h1", "-n", "2000", "-c", "4", "-H", ":authority: app.test", "-H",
                  "Connection: close", "http://" + plain.to_string() + "/"});
    std::this_thread::sleep_for(300ms);
    return loads;
  }

  // HTTP/2 over TLS for `seconds`, or until the file "stop-h2" exists: h2load runs one after another,
  // each on new connections.
  std::vector<std::string> h2_loop(int seconds) const {
    const std::string run = "h2load -n 300 -c 2 -m 4 --connect-to=" + tls.to_string() +
                            " https://app.test:" + std::to_string(tls.port()) + "/";
    const std::string stop = (root.path() / "stop-h2").string();
    return {"sh", "-c",
            "end=$(( $(date +%s) + " + std::to_string(seconds) +
                " )); while [ $(date +%s) -lt $end ] && [ ! -e " + stop + " ]; do " + run + "; done"};
  }

  void expect_no_failure(std::vector<Load>& loads) {
    for (Load& load : loads) {
      SCOPED_TRACE(load.name);
      EXPECT_EQ(load.program->wait(), 0);
      const std::string out = harness::read_file(root.path() / (load.name + ".out"));
      if (load.name == "wrk") {
        EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
        EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
        EXPECT_NE(out.find("requests in"), std::string::npos) << out;
      } else if (load.name == "h2") {
        // Every run: each request sent succeeded and none timed out. h2load counts those a GOAWAY kept it
        // from sending as failed and errored, though they never left it.
        const std::regex line(
            R"((\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout)");
        long succeeded = 0;
        int runs = 0;
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it, ++runs) {
          const std::smatch& m = *it;
          EXPECT_EQ(m[1], m[3]) << m[0] << m.suffix().str().substr(0, 200);
          EXPECT_EQ(m[6], "0") << m[0];
          succeeded += std::stol(m[3]);
        }
        EXPECT_GT(runs, 0) << out;
        EXPECT_GT(succeeded, 0) << out;
      } else {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\d+) succeeded, (\d+) failed)"))) << out;
        EXPECT_GT(std::stol(m[1]), 0) << out;
        EXPECT_EQ(m[2], "0") << out;
      }
    }
  }

  // The current worker accepts on the supervisor's own sockets, and no worker listens on one of its own. A
  // retiring worker that was told to shut down has let its listeners go while it drains, so it may hold
  // none of them.
  void expect_same_socket_everywhere() {
    std::vector<std::string> retained;
    for (const proxy::SocketAddress& address : {plain, tls})
      retained.push_back(socket_inode(state().retained.at(address).get()));
    const std::set<std::string> listening = listening_socket_inodes();
    auto check = [&](Worker& worker, bool current) {
      if (worker.process.reaped()) return;
      const auto inodes = socket_inodes(worker.process.pid());
      for (const std::string& inode : inodes) {
        if (!listening.contains(inode)) continue;
        EXPECT_NE(std::find(retained.begin(), retained.end(), inode), retained.end())
            << "worker " << worker.worker_id << " listens on " << inode;
      }
      if (!current) return;
      for (const std::string& inode : retained)
        EXPECT_NE(std::find(inodes.begin(), inodes.end(), inode), inodes.end())
            << "worker " << worker.worker_id;
    };
    check(*state().current, true);
    for (Worker& worker : state().retiring)
      check(worker, false);
  }

  std::string slot_served() {
    auto got = curl_get(plain);
    std::smatch m;
    if (std::regex_search(got.out, m, std::regex("x-tolvane-slot: (\\w+)"))) return m[1];
    return got.out + got.err;
  }
};

TEST_F(ProxySupervisorSwap, InstallReplacementAndActivationUnderLoadFailNoRequest) {
  ASSERT_TRUE(run(io, apply_snapshot_to_workers(*handle, 1, decoded(snapshot(1, "blue")))));
  EXPECT_EQ(slot_served(), "blue");

  {  // (a) a route change, installed into the current worker
    auto loads = start_load();
    ASSERT_TRUE(run(io, apply_snapshot_to_workers(*handle, 2, decoded(snapshot(2, "green")))));
    EXPECT_EQ(state().current->worker_id, 1u);
    EXPECT_EQ(slot_served(), "green");
    expect_same_socket_everywhere();
    expect_no_failure(loads);
  }
  {  // (b) another connection limit: a new worker, the old one retiring until its connections have ended
    auto loads = start_load();
    ASSERT_TRUE(run(io, apply_snapshot_to_workers(*handle, 3, decoded(snapshot(3, "blue", 2000)))));
    EXPECT_EQ(state().current->worker_id, 2u);
    EXPECT_EQ(state().retiring.size(), 1u);
    EXPECT_EQ(slot_served(), "blue");
    expect_same_socket_everywhere();
    auto refused = run(io, stage_worker(*handle, "current"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "worker update already in progress");
    expect_no_failure(loads);
    EXPECT_TRUE(harness::wait_until(
        [&] {
          (void)reap_retiring_workers(state());
          return state().retiring.empty();
        },
        20s))
        << "the old worker did not leave once its connections ended";
    EXPECT_EQ(state().retained.size(), 2u) << "the ports stay: the applied snapshot uses them";
  }
  {  // (c) the executable swapped: staged beside the current worker, then activated
    auto loads = start_load();
    auto staged = run(io, stage_worker(*handle, "current"));
    ASSERT_TRUE(staged) << staged.error().message;
    auto activated = run(io, activate_worker(*handle, *staged->token));
    ASSERT_TRUE(activated) << activated.error().message;
    EXPECT_EQ(state().current->worker_id, 3u);
    expect_same_socket_everywhere();
    expect_no_failure(loads);
  }
  EXPECT_EQ(slot_served(), "blue");
}

// Replacements under keep-alive load, alternately for another connection limit (a commit) and by staging
// and activating the executable: every replaced worker must be gone within a few seconds while wrk keeps
// its connections busy, or the next replacement is refused. TOLVANE_SWAP_ROUNDS sets the count (the
// long run: 20).
TEST_F(ProxySupervisorSwap, KeepAliveLoadNeverHoldsAReplacedWorker) {
  int rounds = 4;
  if (const char* set = std::getenv("TOLVANE_SWAP_ROUNDS")) rounds = std::max(1, std::atoi(set));
  ASSERT_TRUE(run(io, apply_snapshot_to_workers(*handle, 1, decoded(snapshot(1, "blue")))));
  const std::string listening = socket_inode(state().retained.at(plain).get());
  // Long enough for every round (starting a worker under the sanitizers on a busy machine takes seconds),
  // so the load runs throughout; it is stopped once the rounds are done.
  const int seconds = rounds * 20 + 10;
  std::vector<Load> loads;
  loads.push_back(
      {"wrk", std::make_unique<harness::BackgroundProgram>(
                  std::vector<std::string>{"wrk", "-t2", "-c32", "-d" + std::to_string(seconds) + "s", "-H",
                                           "Host: app.test", "http://" + plain.to_string() + "/"},
                  root.path() / "wrk")});
  loads.push_back({"h2", std::make_unique<harness::BackgroundProgram>(h2_loop(seconds), root.path() / "h2")});
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);

  std::uint64_t generation = 1;
  std::vector<double> gone_after;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 0) {
      ++generation;
      const std::uint64_t limit = round % 4 == 0 ? 2000 : 4096;
      auto applied = run(
          io, apply_snapshot_to_workers(*handle, generation, decoded(snapshot(generation, "blue", limit))));
      ASSERT_TRUE(applied) << applied.error().message;
    } else {
      auto staged = run(io, stage_worker(*handle, "current"));
      ASSERT_TRUE(staged) << staged.error().message;
      auto activated = run(io, activate_worker(*handle, *staged->token));
      ASSERT_TRUE(activated) << activated.error().message;
    }
    ASSERT_EQ(state().retiring.size(), 1u);
    expect_same_socket_everywhere();
    const auto replaced = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness::wait_until(
        [&] {
          (void)reap_retiring_workers(state());
          return state().retiring.empty();
        },
        5s))
        << "the replaced worker still serves its keep-alive clients";
    gone_after.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - replaced).count());
    EXPECT_EQ(socket_inode(state().retained.at(plain).get()), listening);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(seconds))
      << "the load ended early";
  // wrk ends on an interrupt as at its time, with its figures.
  loads[0].program->signal(SIGINT);
  std::ofstream(root.path() / "stop-h2") << "";
  std::string figures;
  for (double s : gone_after)
    figures += std::to_string(s).substr(0, 4) + " ";
  std::cout << "replaced workers gone after (s): " << figures << "\n";
  expect_no_failure(loads);
  std::cout << harness::read_file(root.path() / "wrk.out");
}

// The attacker of the stream fan-out: CONNS h2c connections, each with STREAMS PUT streams that declare a
// 100-byte body and never send it, held for HOLD seconds while whatever comes back is read.
constexpr std::string_view kFanOutAttack = R"(import select, socket, sys, time
host, port, conns, streams, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, 'big') + bytes([kind, flags]) + stream.to_bytes(4, 'big') + payload
def field(name, value):
    return b'\x00' + bytes([len(name)]) + name + bytes([len(value)]) + value
block = field(b':method', b'PUT') + field(b':scheme', b'http') + field(b':path', b'/upload') + \
    field(b':authority', b'app.test') + field(b'content-length', b'100')
sockets, sent = [], 0
for i in range(conns):
    s = socket.create_connection((host, port))
    data = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + frame(4, 0, 0, b'') + \
        b''.join(frame(1, 4, 1 + 2 * k, block) for k in range(streams))
    s.sendall(data)
    sent += len(data)
    sockets.append(s)
print('sent', sent, flush=True)
end, received = time.time() + hold, 0
while time.time() < end:
    ready, _, _ = select.select(sockets, [], [], 0.1)
    for s in ready:
        try:
            received += len(s.recv(65536))
        except OSError:
            pass
print('received', received, flush=True)
)";

std::size_t open_descriptors(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::string status_field(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// h2c connections of 200 streams each that declare a short body and never send it, 8,000 streams in all
// (past the bound of 7,920 at 20,000 descriptors; TOLVANE_FANOUT_CONNECTIONS sets the count, 101 for the
// full attack, whose burst takes the sanitizer build seconds of CPU to refuse): the worker keeps
// answering new clients throughout, its descriptors stay far below its limit (the waiting
// streams hold no upstream connection, and the excess beyond its bound on requests in progress is refused
// at once), and the memory of the burst is given back once it has closed.
TEST_F(ProxySupervisorSwap, AStreamFanOutLeavesTheWorkerServingNewClients) {
  ASSERT_TRUE(run(io, apply_snapshot_to_workers(*handle, 1, decoded(snapshot(1, "blue")))));
  const int pid = state().current->process.pid();
  const fs::path script = root.path() / "fanout.py";
  std::ofstream(script) << kFanOutAttack;
  std::string connections = "40";
  if (const char* set = std::getenv("TOLVANE_FANOUT_CONNECTIONS")) connections = set;
  harness::BackgroundProgram attack(
      {"python3", script.string(), "127.0.0.1", std::to_string(plain.port()), connections, "200", "4"},
      root.path() / "attack");
  ASSERT_TRUE(harness::wait_until(
      [&] { return harness::read_file(root.path() / "attack.out").find("sent") != std::string::npos; }, 20s))
      << harness::read_file(root.path() / "attack.err");
  std::size_t most = 0;
  double slowest = 0;
  int probes = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, open_descriptors(pid));
    const auto asked = std::chrono::steady_clock::now();
    // How soon a new client is answered depends on how fast this machine refuses the burst (seconds of
    // CPU under the sanitizers on a busy machine), so the time is printed and measured by the release
    // build's fan-out bench row; what must hold on any machine is that every new client is answered.
    auto got = curl_get(plain, 60s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    slowest = std::max(slowest, took);
    ++probes;
    std::cout << "new client answered after " << took << " s\n";
    EXPECT_NE(got.out.find("HTTP/1.1 200"), std::string::npos) << got.out << got.err;
    std::this_thread::sleep_for(200ms);
  }
  const std::string peak = status_field(pid, "VmHWM");
  EXPECT_EQ(attack.wait(), 0);
  std::this_thread::sleep_for(3s);
  std::cout << harness::read_file(root.path() / "attack.out") << "descriptors at most " << most
            << ", slowest of " << probes << " new clients " << slowest << " s, peak RSS" << peak
            << ", RSS 3 s after" << status_field(pid, "VmRSS") << "\n";
  // 101 client connections, the listeners and the worker's own files; one upstream connection per
  // waiting stream would be thousands.
  EXPECT_LT(most, 1000u);
}

TEST_F(ProxySupervisorSwap, InspectionAppliesTheSnapshotWithoutItsExpiredCertificate) {
  harness::LeafSpec expired;
  expired.dns_names = {"old.test"};
  expired.not_before = harness::unix_now() - 10 * 86400;
  expired.not_after = harness::unix_now() - 86400;
  auto old = ca.issue(expired);
  json::Value value = snapshot(4, "blue");
  json::Object certificate;
  certificate.emplace("hostname", json::Value("old.test"));
  certificate.emplace("cert_pem", json::Value(old.chain_pem));
  certificate.emplace("key_pem", json::Value(old.key.pkcs8_pem()));
  (*value.as_object())["certificates"].as_array()->emplace_back(std::move(certificate));

  auto report = run(io, inspect_applied_snapshot(*handle, 7, value));
  ASSERT_TRUE(report) << report.error().message;
  const json::Object& o = *report->as_object();
  EXPECT_EQ(json::write_compact(o.at("complete")), "false");
  ASSERT_EQ(o.at("certificates").as_array()->size(), 1u);
  EXPECT_EQ(*o.at("certificates").as_array()->front().as_object()->at("hostname").as_string(), "old.test");
  EXPECT_EQ(state().snapshot.generation, 7u);
  EXPECT_EQ(state().snapshot.certificates.size(), 1u);
  EXPECT_EQ(slot_served(), "blue");

  handle->upgrade_pending = true;
  auto pending = run(io, inspect_applied_snapshot(*handle, 8, value));
  ASSERT_TRUE(pending);
  EXPECT_EQ(json::write_compact(*pending), R"({"code":"upgrade_requires_fresh_endpoints","complete":false})");
  EXPECT_EQ(state().snapshot.generation, 7u);
}

// A snapshot whose certificate chain is out of order (the CA before the leaf) is refused, as a stored
// snapshot at recovery and as a prepared one, with the reason in the log; what was served goes on.
TEST_F(ProxySupervisorSwap, ASnapshotWithAMisorderedChainIsRefusedWithItsReasonLogged) {
  auto served = run(io, inspect_applied_snapshot(*handle, 4, snapshot(4, "blue")));
  ASSERT_TRUE(served) << served.error().message;
  ASSERT_EQ(slot_served(), "blue");

  const auto issued = ca.issue({"app.test"});
  cert_pem = ca.cert_pem() + issued.leaf_pem;
  key_pem = issued.key.pkcs8_pem();
  const json::Value misordered = snapshot(5, "green");
  ::testing::internal::CaptureStderr();
  auto inspected = run(io, inspect_applied_snapshot(*handle, 5, misordered));
  auto prepared = run(io, prepare_snapshot_check(*handle, decoded(misordered)));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(inspected);
  EXPECT_FALSE(prepared);
  std::size_t lines = 0;
  for (auto at = logged.find("proxy snapshot rejected: certificate"); at != std::string::npos;
       at = logged.find("proxy snapshot rejected: certificate", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << logged;
  EXPECT_EQ(state().snapshot.generation, 4u);
  EXPECT_EQ(slot_served(), "blue");
}

}  // namespace
}  // namespace tolvane::proxy_control
