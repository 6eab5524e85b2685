// An intent's routes, planned by the agent and published to the proxy service: TLS termination with a
// certificate per name, the redirect from port 80, a plain route and a TLS passthrough to an upstream that
// speaks TLS itself, checked with curl against a test CA. Each test runs in a network namespace of its own,
// where ports 80 and 443 are free.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/proxy/ingress_plan.hpp>
#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/nginx.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>
#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "proxy_service_fixture.hpp"
#include "tolvane/v1/domain.pb.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tolvane::v1;
using namespace tolvane;
using namespace tolvane::proxy_e2e;
using namespace std::chrono_literals;

agent::Bytes to_bytes(const std::string& text) {
  return agent::Bytes(text.begin(), text.end());
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Domain TLS modes: a manual certificate (2) or none (3); route modes: an HTTP route terminates TLS (0) or
// is plain (1), a TCP route passes the TLS stream through (1).
agent::Domain domain(int mode, const harness::Issued* certificate, std::vector<int> http_modes,
                     bool passthrough = false) {
  v1::DomainTlsConfig tls;
  tls.set_mode(mode);
  if (certificate != nullptr) {
    tls.set_cert_pem(certificate->chain_pem);
    tls.set_key_pem(certificate->key.pkcs8_pem());
  }
  agent::Domain d;
  d.tls = to_bytes(zor_proto::encode_domain_tls_config(tls));
  for (std::size_t i = 0; i < http_modes.size(); ++i) {
    v1::DomainHttpRoute route;
    route.set_path_prefix("/");
    route.set_service_path("shop/web");
    route.set_target_port(8080);
    route.set_tls_mode(http_modes[i]);
    d.http["r" + std::to_string(i)] = to_bytes(zor_proto::encode_domain_http_route(route));
  }
  if (passthrough) {
    v1::DomainTcpRoute route;
    route.set_service_path("shop/web");
    route.set_target_port(8443);
    route.set_tls_mode(1);
    d.tcp["t0"] = to_bytes(zor_proto::encode_domain_tcp_route(route));
  }
  return d;
}

struct ProxyIngress : ProxyServiceTest {
  harness::TestCa ca;
  harness::Issued secure = ca.issue({"secure.example"});
  harness::Issued other = ca.issue({"other.example"});
  harness::Issued passthrough = ca.issue({"tcp.example"});
  fs::path ca_file = root.path() / "ca.pem";
  std::uint16_t slot_a_port = harness::free_port();
  std::uint16_t slot_b_port = harness::free_port();
  std::uint16_t tls_port = harness::free_port();
  std::unique_ptr<harness::NginxUpstream> nginx;

  void SetUp() override {
    ProxyServiceTest::SetUp();
    // Outside its namespace the test only runs its copy inside.
    if (std::getenv(kInPrivateNetwork) == nullptr) return;
    if (!harness::NginxUpstream::available()) GTEST_SKIP() << "nginx is missing (scripts/setup installs it)";
    harness::write_file(ca_file, ca.cert_pem());
    harness::write_file(root.path() / "tcp.pem", passthrough.chain_pem);
    harness::write_file(root.path() / "tcp.key", passthrough.key.pkcs8_pem());
    nginx = std::make_unique<harness::NginxUpstream>(
        root.path(), std::vector<harness::NginxUpstream::Server>{{.port = slot_a_port, .name = "slot a"},
                                                                 {.port = slot_b_port, .name = "slot b"},
                                                                 {.port = tls_port,
                                                                  .name = "behind passthrough",
                                                                  .certificate_file = root.path() / "tcp.pem",
                                                                  .key_file = root.path() / "tcp.key"}});
    ASSERT_TRUE(nginx->ready()) << nginx->log();
  }

  agent::Intent intent() const {
    agent::Intent i = agent::new_intent("shop-1");
    i.app_name = "shop";
    i.app = agent::App{.name = "web", .ports = {8080, 8443}, .readiness_port = 8081};
    i.domains["secure.example"] = domain(2, &secure, {0});
    i.domains["other.example"] = domain(2, &other, {0});
    i.domains["plain.example"] = domain(3, nullptr, {1});
    i.domains["tcp.example"] = domain(3, nullptr, {}, true);
    return i;
  }

  // The container of a slot: its app port on the slot's nginx server, its TLS port on the TLS one.
  host::ContainerInspect container(const std::string& id, std::uint16_t app_port) const {
    host::ContainerInspect inspect;
    inspect.id = id;
    inspect.running = true;
    inspect.ports[8080] = {{"127.0.0.1", app_port}};
    inspect.ports[8081] = {{"127.0.0.1", app_port}};
    inspect.ports[8443] = {{"127.0.0.1", tls_port}};
    return inspect;
  }

  std::string plan(appliance::Slot slot, const std::string& id, std::uint16_t app_port,
                   std::uint64_t max_connections = proxy::Tuning{}.max_connections) const {
    agent::StaticConfig ingress;
    ingress.tuning.max_connections = max_connections;
    ingress.bind_addresses = {*agent::IpAddress::parse("127.0.0.1")};
    auto planned = agent::build_ingress_snapshot(intent(), slot, ingress, container(id, app_port),
                                                 agent::PublishedLoopbackEndpoint());
    if (!planned) ADD_FAILURE() << planned.error().display();
    return planned ? proxy::snapshot_to_json(*planned) : std::string();
  }

  // curl's view of one request to the proxy on 127.0.0.1, headers and body, lower-cased; the exit code
  // and its complaint when it failed.
  std::string curl(const std::string& url, const std::string& host, std::uint16_t port) const {
    harness::RunOptions options;
    options.timeout = 20s;
    auto r = harness::run_program({"curl", "-sS", "-i", "--max-time", "10", "--cacert", ca_file.string(),
                                   "--resolve", host + ":" + std::to_string(port) + ":127.0.0.1", url},
                                  options);
    if (r.exit_code != 0) return "curl " + std::to_string(r.exit_code) + ": " + r.err;
    return lower(r.out);
  }
};

bool contains(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

TEST_F(ProxyIngress, PlannedRoutesAreServedBySniRedirectedPlainAndPassedThrough) {
  if (!in_private_network()) return;
  start_service();
  const agent::ProxyClient client = agent::new_proxy_client(dir);
  const std::string text = plan(appliance::Slot::A, "c-1", slot_a_port);
  ASSERT_FALSE(text.empty());
  auto published = agent::publish_proxy_snapshot(client, text);
  ASSERT_TRUE(published.has_value()) << published.error().message;

  // Each name gets its own certificate (curl checks it against the name and the test CA).
  for (const std::string host : {"secure.example", "other.example"}) {
    const std::string got = curl("https://" + host + "/", host, 443);
    EXPECT_TRUE(contains(got, " 200")) << host << ": " << got;
    EXPECT_TRUE(contains(got, "x-tolvane-slot: app-a")) << host << ": " << got;
    EXPECT_TRUE(contains(got, "slot a")) << host << ": " << got;
    // Plain HTTP of a TLS route is sent to https.
    const std::string redirected = curl("http://" + host + "/", host, 80);
    EXPECT_TRUE(contains(redirected, " 301")) << host << ": " << redirected;
    EXPECT_TRUE(contains(redirected, "location: https://" + host + "/")) << host << ": " << redirected;
  }
  const std::string plain = curl("http://plain.example/", "plain.example", 80);
  EXPECT_TRUE(contains(plain, " 200")) << plain;
  EXPECT_TRUE(contains(plain, "x-tolvane-slot: app-a")) << plain;
  // The passthrough relays the TLS stream: nginx's own certificate and answer, no header of the proxy.
  const std::string relayed = curl("https://tcp.example/", "tcp.example", 443);
  EXPECT_TRUE(contains(relayed, " 200")) << relayed;
  EXPECT_TRUE(contains(relayed, "behind passthrough")) << relayed;
  EXPECT_FALSE(contains(relayed, "x-tolvane-slot")) << relayed;

  // The same snapshot again: only get_status, so the epoch and the operations stand still.
  auto before = agent::query_proxy_status(dir);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  ASSERT_TRUE(agent::publish_proxy_snapshot(client, text).has_value());
  auto after = agent::query_proxy_status(dir);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  for (std::string_view key : {"controller_epoch", "highest_operation", "accepted_generation", "digest"})
    EXPECT_EQ(*after->find(key), *before->find(key)) << key;
  EXPECT_TRUE(harness::wait_until(
      [&] { return agent::proxy_publication_current(client, "app-a", "127.0.0.1:443").value_or(false); },
      30s));
  EXPECT_FALSE(agent::proxy_publication_current(client, "app-b", "127.0.0.1:443").value_or(true));
}

// ---- under load ----

// Requests in one run of the curl generator.
constexpr std::size_t kCurlRequests = 1000;

// One load generator, in short runs one after the other while the proxy is changed under it.
struct Load {
  std::string name;
  std::vector<std::string> argv;  // one run, bounded by its duration or its count of requests
};

// Named by its name in test listings.
void PrintTo(const Load& load, std::ostream* out) {
  *out << load.name;
}

// The generator's complaint about failed requests in one run's output; empty when every request was
// answered with 2xx.
// curl writes one line per request on standard error, its status and HTTP version, and nothing else.
std::size_t curl_answered(const std::string& err) {
  std::size_t answered = 0;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    if (std::string_view(err).substr(at, end - at) == "200 2") ++answered;
    at = end + 1;
  }
  return answered;
}

std::string load_failures(const Load& load, const std::string& out, const std::string& err) {
  if (load.argv.front() == "curl") {
    if (curl_answered(err) != kCurlRequests) return "failed requests";
    return err.size() == kCurlRequests * std::string_view("200 2\n").size() ? std::string() : "other lines";
  }
  if (load.argv.front() == "wrk") {
    if (!contains(out, "requests in")) return "no summary";
    if (contains(out, "Socket errors") || contains(out, "Non-2xx")) return "failed requests";
    return {};
  }
  if (!contains(out, " 0 failed, 0 errored, 0 timeout")) return "failed requests";
  if (!contains(out, " 0 3xx, 0 4xx, 0 5xx")) return "non-2xx answers";
  if (contains(out, "requests: 0 total")) return "no requests";
  return {};
}

// Runs the generator again and again until stopped, and keeps the output of every run that failed.
class LoadLoop {
 public:
  LoadLoop(Load load, harness::RunOptions options) : load_(std::move(load)) {
    options.timeout = 60s;  // a run that hangs is ended and counts as failed
    thread_ = std::thread([this, options] {
      while (!stop_.load()) {
        auto r = harness::run_program(load_.argv, options);
        const std::string complaint =
            r.exit_code != 0 ? "exit " + std::to_string(r.exit_code) : load_failures(load_, r.out, r.err);
        // Each run's account on the test's output, beside the steps: a run that failed shows which change
        // it overlapped.
        const auto summary = r.out.find("requests: ");
        if (load_.argv.front() == "curl") {
          std::printf("run: %zu answered 200 over HTTP/2\n", curl_answered(r.err));
          std::fflush(stdout);
        } else if (summary != std::string::npos) {
          std::printf("run: %s\n", r.out.substr(summary, r.out.find('\n', summary) - summary).c_str());
          std::fflush(stdout);
        }
        const std::lock_guard lock(mutex_);
        ++runs_;
        if (!complaint.empty()) failures_ += complaint + ":\n" + r.out + r.err + "\n";
      }
    });
  }
  ~LoadLoop() { (void)stop(); }
  LoadLoop(const LoadLoop&) = delete;
  LoadLoop& operator=(const LoadLoop&) = delete;

  [[nodiscard]] int runs() {
    const std::lock_guard lock(mutex_);
    return runs_;
  }
  // Lets the run under way finish; the outputs of the failed runs, empty when none failed.
  [[nodiscard]] std::string stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return failures_;
  }

 private:
  Load load_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int runs_ = 0;
  std::string failures_;
  std::thread thread_;
};

struct ProxyIngressUnderLoad : ProxyIngress, ::testing::WithParamInterface<Load> {};

TEST_P(ProxyIngressUnderLoad, SwitchDrainTuningAndActivationLoseNoRequestAndKeepTheListeningSockets) {
  if (!in_private_network()) return;
  start_service();
  write_config();
  approve_current_executable();
  const agent::ProxyClient client = agent::new_proxy_client(dir);
  ASSERT_TRUE(
      agent::publish_proxy_snapshot(client, plan(appliance::Slot::A, "c-1", slot_a_port)).has_value());
  ASSERT_TRUE(contains(curl("http://plain.example/", "plain.example", 80), "x-tolvane-slot: app-a"));
  const std::uint64_t plain_inode = listening_inode(80);
  const std::uint64_t tls_inode = listening_inode(443);
  ASSERT_NE(plain_inode, 0u);
  ASSERT_NE(tls_inode, 0u);
  const int service = service_pid();
  ASSERT_NE(service, 0);
  // The service and every worker hold the very sockets that were bound first.
  std::set<pid_t> seen;
  auto sockets_kept = [&](std::string_view when) {
    EXPECT_EQ(listening_inode(80), plain_inode) << when;
    EXPECT_EQ(listening_inode(443), tls_inode) << when;
    for (int pid : std::set<pid_t>{service}) {
      const auto held = socket_inodes(pid);
      EXPECT_TRUE(held.contains(plain_inode) && held.contains(tls_inode)) << "service, " << when;
    }
    for (pid_t pid : workers_of(dir)) {
      seen.insert(pid);
      const auto held = socket_inodes(pid);
      // A worker that has just gone holds nothing any more.
      if (held.empty()) continue;
      EXPECT_TRUE(held.contains(plain_inode) && held.contains(tls_inode)) << "worker " << pid << ", " << when;
    }
  };
  sockets_kept("before the load");
  const auto started = std::chrono::steady_clock::now();
  // Each step on the test's output with the time since the load began: a slow step shows where.
  auto step = [&](std::string_view what) {
    std::printf("%6.1f s %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                std::string(what).c_str());
    std::fflush(stdout);
  };

  LoadLoop load(GetParam(), options);
  ASSERT_TRUE(harness::wait_until([&] { return load.runs() >= 1; }, 60s)) << "a first run, before any change";

  // The other slot takes over: the slot header flips.
  {
    auto published = agent::publish_proxy_snapshot(client, plan(appliance::Slot::B, "c-2", slot_b_port));
    ASSERT_TRUE(published.has_value()) << published.error().message;
  }
  const std::string flipped = curl("http://plain.example/", "plain.example", 80);
  EXPECT_TRUE(contains(flipped, "x-tolvane-slot: app-b") && contains(flipped, "slot b")) << flipped;
  sockets_kept("after the slot change");
  step("slot changed");

  // The old upstream is fenced, and what it still serves runs out.
  std::optional<agent::DrainResult> drained;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        auto answer = agent::drain_proxy_upstream(client, "c-1");
        if (answer) drained = *answer;
        return answer && answer->fenced && answer->active == 0;
      },
      30s))
      << (drained ? std::to_string(drained->active) : "no answer");

  step("drained");
  // The slot's container came back elsewhere: its routes follow it, the slot stays.
  auto switched = agent::switch_proxy_targets(client, plan(appliance::Slot::B, "c-3", slot_a_port));
  ASSERT_TRUE(switched.has_value()) << switched.error().message;
  EXPECT_TRUE(*switched);
  const std::string moved = curl("http://plain.example/", "plain.example", 80);
  EXPECT_TRUE(contains(moved, "x-tolvane-slot: app-b") && contains(moved, "slot a")) << moved;
  sockets_kept("after the switch");
  step("switched");

  // Another connection limit: a new worker takes over the same sockets.
  const auto before_tuning = workers_of(dir);
  {
    auto published =
        agent::publish_proxy_snapshot(client, plan(appliance::Slot::B, "c-3", slot_a_port, 4000));
    ASSERT_TRUE(published.has_value()) << published.error().message;
  }
  EXPECT_TRUE(harness::wait_until(
      [&] {
        for (pid_t pid : workers_of(dir))
          if (!before_tuning.contains(pid)) return true;
        return false;
      },
      30s));
  sockets_kept("after the tuning change");
  step("tuning changed");

  // A new worker executable, once the previous worker has drained.
  const auto before_activation = workers_of(dir);
  harness::ProgramResult activated;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        activated =
            harness::run_program({TOLVANE_AGENT_BIN, "proxy-activate", config.string(), "current"}, options);
        // Refused while the previous worker still drains; asked again a little later.
        if (activated.exit_code != 0) std::this_thread::sleep_for(500ms);
        return activated.exit_code == 0;
      },
      60s))
      << activated.err;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        for (pid_t pid : workers_of(dir))
          if (!before_activation.contains(pid)) return true;
        return false;
      },
      30s));
  sockets_kept("after the activation");
  step("activated");

  // The run under way at the last change has finished too.
  const int runs = load.runs();
  EXPECT_TRUE(harness::wait_until([&] { return load.runs() > runs; }, 60s));
  EXPECT_EQ(load.stop(), "");
  sockets_kept("after the load");
  EXPECT_GE(seen.size(), 3u) << "the first worker, the one of the tuning and the activated one";
}

INSTANTIATE_TEST_SUITE_P(
    Generators, ProxyIngressUnderLoad,
    ::testing::Values(
        Load{"wrk", {"wrk", "-t2", "-c16", "-d2s", "-H", "Host: plain.example", "http://127.0.0.1:80/"}},
        // HTTP/2 as browsers speak it: a request that a GOAWAY kept from being sent goes out again on a
        // new connection. (h2load counts each such request as failed, though the server never saw it.)
        Load{"curl_h2",
             {"curl", "-sSk", "--no-progress-meter", "--http2", "--parallel", "--parallel-max", "32",
              "--connect-to", "secure.example:443:127.0.0.1:443", "-o", "/dev/null", "-w",
              "%{stderr}%{http_code} %{http_version}\\n",
              "https://secure.example/?[1-" + std::to_string(kCurlRequests) + "]"}},
        // A timed run of closing connections does not end by itself in this h2load: bounded by count.
        Load{"h2load_h1_close",
             {"h2load", "--h1", "-c8", "-n", "2000", "-H", "Connection: close", "--connect-to=127.0.0.1:80",
              "http://plain.example/"}}),
    [](const ::testing::TestParamInfo<Load>& info) { return info.param.name; });

// ---- kill -9 ----

// The controller's state file as JSON.
json::Value applied_state(const fs::path& dir) {
  return json::parse(harness::read_file(dir / "proxy-applied.json")).value_or(json::Value());
}

// Now, and when a process started, in milliseconds on the boot clock that /proc/PID/stat counts in.
std::int64_t boot_clock_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}
std::int64_t started_ms(pid_t pid) {
  const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name's closing parenthesis begin with the third; the start time is the
  // twenty-second.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::stoll(field) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The proxy service restarted by the service manager after a crash: one second after the process ended.
struct ProxyIngressCrash : ProxyIngress {
  void start_restarting_service() {
    start_service();
    ASSERT_EQ(
        scm({"failure", "TolvaneProxy", "reset=", "0", "actions=", "restart/1000/restart/1000/restart/1000"})
            .exit_code,
        0);
  }
  // Kills the service's process and waits for the new one to serve the pipe.
  void crash_service() {
    const int crashed = service_pid();
    ASSERT_NE(crashed, 0);
    ASSERT_EQ(::kill(crashed, SIGKILL), 0);
    ASSERT_TRUE(harness::wait_until(
        [&] {
          const int now = service_pid();
          return now != 0 && now != crashed && agent::query_proxy_status(dir).has_value();
        },
        60s));
  }
  // The answer for plain.example on port 80 as "status slot body".
  std::string served() const {
    const std::string got = curl("http://plain.example/", "plain.example", 80);
    if (!contains(got, " 200")) return got;
    return std::string(contains(got, "x-tolvane-slot: app-a") ? "app-a" : "app-b") +
           (contains(got, "slot a") ? " slot a" : " slot b");
  }
};

TEST_F(ProxyIngressCrash, AKilledWorkerUnderLoadIsReplacedAndTheRequestsAfterTheKillAreAnswered) {
  if (!in_private_network()) return;
  start_service();
  const agent::ProxyClient client = agent::new_proxy_client(dir);
  ASSERT_TRUE(
      agent::publish_proxy_snapshot(client, plan(appliance::Slot::A, "c-1", slot_a_port)).has_value());
  ASSERT_EQ(served(), "app-a slot a");
  LoadLoop load(
      Load{"wrk", {"wrk", "-t2", "-c16", "-d2s", "-H", "Host: plain.example", "http://127.0.0.1:80/"}},
      options);
  ASSERT_TRUE(harness::wait_until([&] { return load.runs() >= 1; }, 60s));

  const auto before = workers_of(dir);
  ASSERT_EQ(before.size(), 1u);
  // The service owns the listening socket; the worker's death must not close or remake it.
  const std::uint64_t listener = listening_inode(80);
  ASSERT_NE(listener, 0u);
  ASSERT_EQ(::kill(*before.begin(), SIGKILL), 0);
  const std::int64_t killed_ms = boot_clock_ms();
  // Sent while no worker runs: they wait in the service's listening socket until the next one accepts.
  std::vector<std::unique_ptr<harness::RawClient>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<harness::RawClient>(80));
    ASSERT_TRUE(waiting.back()->connected());
    ASSERT_TRUE(waiting.back()->send("GET / HTTP/1.1\r\nHost: plain.example\r\nConnection: close\r\n\r\n"));
  }
  EXPECT_TRUE(harness::wait_until(
      [&] {
        const auto now = workers_of(dir);
        return now.size() == 1 && !before.contains(*now.begin());
      },
      10s));
  for (auto& client_connection : waiting) {
    auto answer = client_connection->response(false, 10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->header("x-tolvane-slot").value_or(""), "app-a");
  }
  EXPECT_EQ(listening_inode(80), listener);
  const auto replacement = workers_of(dir);
  ASSERT_EQ(replacement.size(), 1u);
  // The replacement is started on the tick after the kill, the last start lying far more than the respawn
  // interval back. How long a worker then takes to start and answer depends on the machine's load, and a
  // loaded machine delays a tick's own work by a second or more: the start is held to two ticks, which
  // still rules out a replacement left to a later, slower path.
  EXPECT_LT(started_ms(*replacement.begin()) - killed_ms, 10000);
  EXPECT_TRUE(socket_inodes(*replacement.begin()).contains(listener));
  EXPECT_TRUE(socket_inodes(service_pid()).contains(listener));
  // What the killed worker held was cut off; nothing else is asserted of those runs.
  (void)load.stop();
  EXPECT_EQ(served(), "app-a slot a");
}

TEST_F(ProxyIngressCrash, AServiceKilledBetweenPrepareAndCommitStillHoldsThePreparationAndCommitsIt) {
  if (!in_private_network()) return;
  start_restarting_service();
  const agent::ProxyClient client = agent::new_proxy_client(dir);
  ASSERT_TRUE(
      agent::publish_proxy_snapshot(client, plan(appliance::Slot::A, "c-1", slot_a_port)).has_value());
  ASSERT_EQ(served(), "app-a slot a");

  auto lock = agent::lock_controller_client(dir);
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  auto acquired = agent::acquire_proxy_controller(client);
  ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
  const json::Value next = *json::parse(plan(appliance::Slot::B, "c-2", slot_b_port));
  auto prepared = agent::call_proxy_controller(
      client, acquired->epoch, acquired->expected_generation, acquired->next_operation_id,
      {proxy_control::PrepareSnapshot{proxy::snapshot_digest(next), next}});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  const json::Value token = *prepared->find("token");

  crash_service();
  auto status = agent::query_proxy_status(dir);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status->find("prepared_token"), token);
  EXPECT_EQ(served(), "app-a slot a") << "the committed snapshot is served meanwhile";

  auto committed = agent::call_proxy_controller(client, acquired->epoch, acquired->expected_generation,
                                                acquired->next_operation_id + 1,
                                                {proxy_control::CommitSnapshot{*token.as_string()}});
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  EXPECT_EQ(served(), "app-b slot b");
}

TEST_F(ProxyIngressCrash, AServiceKilledWhileACommitActivatesRecoversTheCommitAndItsRetryAnswersOk) {
  if (!in_private_network()) return;
  start_restarting_service();
  const agent::ProxyClient client = agent::new_proxy_client(dir);
  ASSERT_TRUE(
      agent::publish_proxy_snapshot(client, plan(appliance::Slot::A, "c-1", slot_a_port)).has_value());
  ASSERT_EQ(served(), "app-a slot a");
  const std::uint64_t accepted = applied_state(dir).find("accepted_generation")->as_u64().value_or(0);

  auto lock = agent::lock_controller_client(dir);
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  auto acquired = agent::acquire_proxy_controller(client);
  ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
  const json::Value next = *json::parse(plan(appliance::Slot::B, "c-2", slot_b_port));
  auto prepared = agent::call_proxy_controller(
      client, acquired->epoch, acquired->expected_generation, acquired->next_operation_id,
      {proxy_control::PrepareSnapshot{proxy::snapshot_digest(next), next}});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  const proxy_control::Command commit{proxy_control::CommitSnapshot{*prepared->find("token")->as_string()}};

  // The worker stops answering, so the commit's install into it hangs.
  const auto workers = workers_of(dir);
  ASSERT_EQ(workers.size(), 1u);
  const pid_t stopped = *workers.begin();
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  std::thread committing([&] {
    (void)agent::call_proxy_controller(client, acquired->epoch, acquired->expected_generation,
                                       acquired->next_operation_id + 1, commit);
  });
  // The commit is on disk before any worker is told; the service dies while it activates.
  EXPECT_TRUE(harness::wait_until(
      [&] { return applied_state(dir).find("accepted_generation")->as_u64() == accepted + 1; }, 30s));
  ASSERT_EQ(::kill(stopped, SIGKILL), 0);
  crash_service();
  committing.join();

  // The recovery serves what was committed, and the retry of the commit finds it done.
  EXPECT_TRUE(harness::wait_until([&] { return served() == "app-b slot b"; }, 30s)) << served();
  auto status = agent::query_proxy_status(dir);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status->find("active_generation"), json::Value(accepted + 1));
  EXPECT_EQ(*status->find("recovery_health"), json::Value());
  auto retried = agent::call_proxy_controller(client, acquired->epoch, acquired->expected_generation,
                                              acquired->next_operation_id + 1, commit);
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  EXPECT_EQ(*retried->find("active_generation"), json::Value(accepted + 1));
  EXPECT_EQ(served(), "app-b slot b");
}

}  // namespace
