// The control-plane proxy tunnel on a whole appliance: `tolvane-agent run` opens the tunnel beside its
// session, and requests the control-plane simulator sends down it reach the app through the real proxy
// service's tunnel listener, under flow control, and answer back up.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/v1/proxy.pb.h>

#include "appliance_fixture.hpp"
#include "local_api_calls.hpp"

namespace tolvane::e2e::proxy_tunnel_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::BackgroundProgram;
using tolvane::harness::read_file;
using tolvane::harness::wait_until;

std::string tunnel_hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Whether something accepts connections on 127.0.0.1:port.
bool tunnel_listener_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

struct ProxyTunnelAppliance : tolvane::e2e::ApplianceTest {
  std::optional<BackgroundProgram> run;

  void TearDown() override {
    if (run) {
      run->signal(SIGINT);
      (void)run->wait();
    }
    ApplianceTest::TearDown();
  }
  std::string logs() override {
    std::string text = ApplianceTest::logs();
    const fs::path err = root.path() / "run.err";
    if (fs::exists(err)) text += "--- run ---\n" + read_file(err);
    return text;
  }

  void start_run() {
    run.emplace(std::vector<std::string>{TOLVANE_AGENT_BIN, "run", config.string()}, root.path() / "run",
                options.env);
  }
  // The agent running, its first release out: the app answers shop.example behind the proxy service.
  void deploy() {
    start_run();
    ASSERT_TRUE(wait_until([&] { return calls("Resync") > 0; }, 120s)) << logs();
    send_command("r1", first_release());
    ASSERT_TRUE(reaches("r1", "completed"));
  }

  // A file for the simulator's outbox, taken in order with the command messages.
  void outbox(std::string_view kind, std::string_view text) {
    const fs::path dir = sim_dir / "outbox";
    fs::create_directories(dir);
    char name[32];
    std::snprintf(name, sizeof name, "%04d", ++messages);
    harness::write_file(dir / (std::string(name) + ".tmp"), text);
    fs::rename(dir / (std::string(name) + ".tmp"),
               dir / (std::string(name) + "." + std::string(kind) + ".txt"));
  }
  // A request down the tunnel: its head (fields of ProxyRequestHead in text form) and its end.
  void request(const std::string& id, const std::string& fields) {
    outbox("tunnel", "request_id: \"" + id + "\" head { host: \"shop.example\" " + fields + " }");
    outbox("tunnel", "request_id: \"" + id + "\" end {}");
  }

  // What came up the tunnel for one request, in order, each with its chunk's size (the simulator keeps
  // only short chunks' data).
  struct Upstream {
    tolvane::v1::ProxyUpstream message;
    std::size_t data_bytes = 0;
  };
  std::vector<Upstream> upstream_of(const std::string& id) {
    std::vector<Upstream> out;
    const fs::path file = sim_dir / "received.jsonl";
    if (!fs::exists(file)) return out;
    const std::string text = read_file(file);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = tolvane::json::parse(std::string_view(text).substr(start, end - start));
      const auto* call = line ? line->find("call") : nullptr;
      if (!call || !call->as_string() || *call->as_string() != "ProxyChannel") continue;
      const auto* hex = line->find("hex");
      Upstream u;
      if (!hex || !hex->as_string() || !u.message.ParseFromString(tunnel_hex_bytes(*hex->as_string())) ||
          u.message.request_id() != id)
        continue;
      const auto* size = line->find("data_bytes");
      u.data_bytes = size && size->as_u64() ? *size->as_u64() : u.message.chunk().data().size();
      out.push_back(std::move(u));
    }
    return out;
  }
  // The answer once it has ended: "STATUS BODY" (a long body as "N bytes"), or "error CODE".
  std::string answer_of(const std::string& id, std::chrono::seconds within = 60s) {
    std::string answer = "none";
    (void)wait_until(
        [&] {
          std::string status, body;
          std::size_t size = 0;
          for (const auto& [m, data_bytes] : upstream_of(id)) {
            if (m.has_head()) status = std::to_string(m.head().status());
            body += m.chunk().data();
            size += data_bytes;
            if (m.has_error()) {
              answer = "error " + m.error().code();
              return true;
            }
            if (m.has_end()) {
              answer = status + " " + (body.size() == size ? body : std::to_string(size) + " bytes");
              return true;
            }
          }
          return false;
        },
        within);
    return answer;
  }
  // A counter of the tunnel from the running agent's Snapshot (its local API's default pipe); -1 when
  // there is none to read.
  std::int64_t tunnel_counter(std::string_view name) {
    auto lines = local_calls(options, root.path() / "pipe" / "tolvane-control", local_api::kSnapshotPath, "");
    if (lines.empty() || !lines[0].starts_with("OK ")) return -1;
    auto snapshot = json::parse(document_or_status(lines[0]));
    const json::Value* zor = snapshot ? snapshot->find("zor") : nullptr;
    const json::Value* metrics = zor ? zor->find("proxy_metrics") : nullptr;
    const json::Value* value = metrics ? metrics->find(name) : nullptr;
    return value && value->as_i64() ? *value->as_i64() : -1;
  }
  bool counters_are(std::int64_t opened, std::int64_t recoveries) {
    return wait_until(
        [&] {
          return tunnel_counter("tunnel_sessions_opened") == opened &&
                 tunnel_counter("tunnel_recoveries") == recoveries;
        },
        60s);
  }
  std::size_t pieces_of(const std::string& id) {
    std::size_t n = 0;
    for (const auto& u : upstream_of(id))
      n += u.message.has_chunk();
    return n;
  }
};

// A GET, a 100000-byte answer under flow control and a 5 MiB upload fed one piece per frame reach the app;
// a download held on its credits ends with "target_down" when the proxy worker is killed, and the next
// request gets through the replacement on a new connection.
TEST_F(ProxyTunnelAppliance, RequestsReachTheAppAndAKilledWorkerEndsOnlyTheRequestOnIt) {
  // A control plane that passes every answer on as it reads it: one credit back per piece.
  script(
      R"({"push_events": {"mode": "echo"}, "proxy_channel": {"return_credits": true, "record_data": false}})");
  deploy();
  if (HasFatalFailure()) return;

  request("get", "method: \"GET\" path: \"/\"");
  EXPECT_TRUE(answer_of("get").starts_with("200 app-a")) << logs();

  request("big", "method: \"GET\" path: \"/bytes/100000\" flow_control_version: 1");
  EXPECT_EQ(answer_of("big"), "200 100000 bytes");
  std::size_t grants = 0;
  for (const auto& [m, data_bytes] : upstream_of("big")) {
    if (m.has_chunk()) {
      EXPECT_LE(data_bytes, 32768u);
    }
    if (m.has_window_update()) grants += m.window_update().frames();
  }
  EXPECT_EQ(grants, 8u) << "the opening window, and no body to grant for";

  constexpr std::size_t kUpload = 5u << 20;
  outbox("upload",
         R"({"head": "request_id: \"post\" head { host: \"shop.example\" method: \"POST\" path: \"/size\" )"
         R"(flow_control_version: 1 headers { name: \"content-length\" value: \")" +
             std::to_string(kUpload) + R"(\" } }", "bytes": )" + std::to_string(kUpload) + "}");
  EXPECT_EQ(answer_of("post"), "200 " + std::to_string(kUpload)) << logs();

  // A download of 1 GiB under way when the worker that carries it is killed.
  request("held", "method: \"GET\" path: \"/bytes/1073741824\" flow_control_version: 1");
  ASSERT_TRUE(wait_until([&] { return pieces_of("held") >= 16; }, 60s)) << pieces_of("held") << " pieces\n"
                                                                        << logs();
  const auto workers = tolvane::proxy_e2e::workers_of(proxy_dir);
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(*workers.begin(), SIGKILL), 0);
  EXPECT_EQ(answer_of("held"), "error target_down") << logs();

  // The host starts a replacement; the pool's connections to the old one are gone with it.
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = tolvane::proxy_e2e::workers_of(proxy_dir);
        return now.size() == 1 && *now.begin() != *workers.begin() && tunnel_listener_accepts(tunnel_port);
      },
      60s))
      << logs();
  request("after", "method: \"GET\" path: \"/\"");
  EXPECT_TRUE(answer_of("after").starts_with("200 app-a")) << logs();
}

// A tunnel the control plane drops ends the session; the retry's tunnel counts a second opened session
// and one recovery. A killed agent restarted counts afresh: one opened session and no recovery.
TEST_F(ProxyTunnelAppliance, ADroppedTunnelRecoversOnceAndARestartedAgentCountsAfresh) {
  start_run();
  ASSERT_TRUE(counters_are(1, 0)) << tunnel_counter("tunnel_sessions_opened") << " opened, "
                                  << tunnel_counter("tunnel_recoveries") << " recoveries\n"
                                  << logs();
  const std::size_t sessions = calls("Resync");
  outbox("tunnel-end", "14 the control plane went away");
  ASSERT_TRUE(wait_until([&] { return calls("Resync") > sessions; }, 120s)) << logs();
  EXPECT_TRUE(counters_are(2, 1)) << tunnel_counter("tunnel_sessions_opened") << " opened, "
                                  << tunnel_counter("tunnel_recoveries") << " recoveries\n"
                                  << logs();
  request("after-retry", "method: \"GET\" path: \"/readyz\"");
  EXPECT_NE(answer_of("after-retry"), "none") << "the retry's tunnel carries requests\n" << logs();

  (void)run->kill_and_wait();
  run.reset();
  start_run();
  EXPECT_TRUE(counters_are(1, 0)) << tunnel_counter("tunnel_sessions_opened") << " opened, "
                                  << tunnel_counter("tunnel_recoveries") << " recoveries\n"
                                  << logs();
}

}  // namespace
}  // namespace tolvane::e2e::proxy_tunnel_tests
