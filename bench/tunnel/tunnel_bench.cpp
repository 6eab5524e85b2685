// The control-plane proxy tunnel beside a plain HTTP client, in one run, and its memory when the control
// plane stops reading.
//
// The agent's side runs in a process of its own (this program again, with --agent DIR): a tunnel on a
// grpc channel to the control-plane simulator, forwarding to an HTTP/1.1 upstream that stands for the
// ingress's tunnel listener. Its CPU and resident size are read from /proc, so neither the simulator nor
// the upstream counts towards them.
//
// Transfer rows: a download and an upload of BULK_MB (default 100) MB through the tunnel under flow
// control (the simulator returns a credit for every chunk it reads, and feeds an upload one piece per
// frame granted), beside curl making the same transfer straight to the upstream. Printed: MB/s of each,
// the ratio (tunnel over curl), the agent's CPU milliseconds per MB and curl's.
//
// Stalled row: a fresh agent, 64 flow-controlled downloads of BULK_MB each while the simulator reads at
// 1 MiB/s (one 32 KiB message every 32 ms) for SLOW_S seconds (default 4), then not at all for as long:
// the agent's peak resident growth beside what the tunnel may hold by its design (the 16 MiB byte budget,
// 128 queued messages and one piece of at most 32 KiB per request).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <control_plane.hpp>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/agent/proxy_pool/proxy_tunnel.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/zor-client/channel.hpp>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sim = tolvane::sim::control_plane;
namespace harness = tolvane::harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStalledDownloads = 64;
// What the tunnel may hold by its design: the byte budget, its two queues of 64 messages (each message at
// most one piece) and one piece being filled per request.
constexpr std::uint64_t kPiece = 32 * 1024;
constexpr std::uint64_t kBoundBytes = (16u << 20) + 128 * kPiece + kStalledDownloads * kPiece;

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tolvane_bench_tunnel: %s\n", what.c_str());
  std::exit(1);
}

// ---- the agent's side ----

int agent_side(const fs::path& dir) {
  ::setenv("TOLVANE_HOST_ROOT", (dir / "root").c_str(), 1);
  fs::create_directories(dir / "root");
  tolvane::zor_client::ChannelSettings settings;
  settings.endpoint = harness::read_file(dir / "endpoint");
  settings.tls.server_name = "cp.tolvane.test";
  settings.tls.ca_pem = harness::read_file(dir / "ca.pem");
  settings.tls.identity = {harness::read_file(dir / "client.pem"),
                           harness::read_file(dir / "client-key.pem")};
  auto client = tolvane::zor_client::connect_channel(settings);
  if (!client) die("agent: " + client.error().display());
  tolvane::zor_client::PrivateProxyConfig config;
  config.port = static_cast<std::uint16_t>(std::stoi(harness::read_file(dir / "upstream-port")));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&io] { io.run(); });
  auto slot = tolvane::agent::new_proxy_tunnel_slot(io, tolvane::agent::new_connection_status());
  slot->start(*client, config, [](tolvane::zor_client::SessionResult<void> result) {
    if (!result) std::fprintf(stderr, "agent: the tunnel ended: %s\n", result.error().display().c_str());
    std::_Exit(result ? 0 : 1);
  });
  // Runs until the driver kills it: the figures are taken while it runs.
  for (;;)
    ::pause();
}

// ---- the driver ----

struct ProcStat {
  double cpu_ms = 0;
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;
};

ProcStat proc_stat(int pid) {
  ProcStat s;
  const std::string stat = harness::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(std::move(field));
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    // utime and stime: fields 14 and 15, the 12th and 13th after the name.
    if (fields.size() > 12)
      s.cpu_ms = (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 /
                 static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::istringstream status(harness::read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rss_kib = std::stoull(line.substr(6));
    if (line.starts_with("VmHWM:")) s.hwm_kib = std::stoull(line.substr(6));
  }
  return s;
}

// The shared bytes every download sends from.
const std::string& megabyte() {
  static const std::string bytes(1 << 20, 'd');
  return bytes;
}

std::uint64_t g_bulk_bytes = 0;

// The upstream: "/down" streams the bulk size from one shared buffer, "/up" answers once the body is read.
bool answer(const harness::HttpMessage& request, harness::UpstreamConnection& connection) {
  if (request.path() == "/down") {
    if (!connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", g_bulk_bytes)))
      return false;
    for (std::uint64_t left = g_bulk_bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, megabyte().size()));
      if (!connection.send(std::string_view(megabyte()).substr(0, n))) return false;
      left -= n;
    }
    return true;
  }
  if (request.path() == "/up")
    return connection.send(harness::ScriptedUpstream::answer(std::to_string(request.body.size())));
  return connection.send(harness::ScriptedUpstream::answer("hi"));
}

class Bench {
 public:
  Bench() {
    auto started = sim::Simulator::start({});
    if (!started) die("simulator: " + started.error());
    simulator_ = std::move(*started);
    write_file(dir_.path() / "endpoint", simulator_->endpoint());
    write_file(dir_.path() / "ca.pem", simulator_->ca_pem());
    auto [cert, key] = simulator_->issue_client("127.0.0.1:9400");
    write_file(dir_.path() / "client.pem", cert);
    write_file(dir_.path() / "client-key.pem", key);
    write_file(dir_.path() / "upstream-port", std::to_string(upstream_.port()));
  }
  ~Bench() { stop_agent(); }

  void start_agent(sim::ProxyChannelScript tunnel) {
    sim::Script script;
    script.proxy_channel = std::move(tunnel);
    simulator_->set_script(script);
    tolvane::platform::SpawnOptions options;
    auto self = tolvane::platform::current_executable();
    if (!self) die("cannot tell this program's path");
    options.program = self->string();
    options.args = {"--agent", dir_.path().string()};
    options.stderr_stream = tolvane::platform::Stdio::inherit();
    options.die_with_parent = true;
    auto child = tolvane::platform::spawn(options);
    if (!child) die("spawn: " + child.error().display());
    agent_ = std::move(*child);
    if (!harness::wait_until([&] { return simulator_->open_tunnels() == 1; }, 30s))
      die("the agent opened no tunnel");
  }
  void stop_agent() {
    if (!agent_) return;
    agent_->kill_and_reap();
    agent_.reset();
    (void)harness::wait_until([&] { return simulator_->open_tunnels() == 0; }, 10s);
  }
  ProcStat agent_stat() const { return proc_stat(agent_->pid()); }

  void send(const std::string& message) {
    auto sent = simulator_->send_tunnel(message);
    if (!sent || *sent != 1) die("send_tunnel: " + (sent ? std::string("no tunnel open") : sent.error()));
  }
  static std::string head(const std::string& id, const std::string& method, const std::string& path,
                          const std::string& extra = "") {
    return fmt::format(
        "request_id: \"{}\" head {{ method: \"{}\" path: \"{}\" host: \"bench.test\" flow_control_version: 1 "
        "{} }}",
        id, method, path, extra);
  }

  // Waits for a request's end; the answer's body bytes, or the error.
  sim::TunnelProgress wait_end(const std::string& id, std::chrono::seconds limit = 600s) {
    sim::TunnelProgress p;
    (void)harness::wait_until(
        [&] {
          p = simulator_->tunnel_progress(id);
          return p.ended;
        },
        limit);
    return p;
  }

  std::unique_ptr<sim::Simulator>& simulator() { return simulator_; }
  const fs::path& dir() const { return dir_.path(); }
  std::uint16_t upstream_port() const { return upstream_.port(); }

 private:
  harness::TempDir dir_;
  harness::ScriptedUpstream upstream_{&answer, harness::ScriptedUpstream::Record::Nothing};
  std::unique_ptr<sim::Simulator> simulator_;
  std::optional<tolvane::platform::Child> agent_;
};

struct Transfer {
  double seconds = 0;
  double cpu_ms = 0;
};

double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Transfer curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--fail", "-o", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  harness::RunOptions options;
  options.timeout = 600s;
  const double cpu0 = children_cpu_ms();
  const auto t0 = Clock::now();
  auto r = harness::run_program(argv, options);
  const auto t1 = Clock::now();
  if (r.exit_code != 0) die("curl: " + r.err);
  return {std::chrono::duration<double>(t1 - t0).count(), children_cpu_ms() - cpu0};
}

void transfer_row(const char* name, double mb, const Transfer& tunnel, const Transfer& direct) {
  const double tunnel_rate = mb / tunnel.seconds;
  const double direct_rate = mb / direct.seconds;
  std::printf("%-10s %10.1f %10.1f %8.2f %16.2f %14.2f\n", name, tunnel_rate, direct_rate,
              tunnel_rate / direct_rate, tunnel.cpu_ms / mb, direct.cpu_ms / mb);
}

int driver() {
  g_bulk_bytes = env_u64("BULK_MB", 100) * 1'000'000;
  const double mb = static_cast<double>(g_bulk_bytes) / 1e6;
  const auto slow_s = std::chrono::seconds(env_u64("SLOW_S", 4));
  Bench bench;

  // ---- transfers ----
  sim::ProxyChannelScript fast;
  fast.return_credits = true;
  fast.record_data = false;
  bench.start_agent(fast);
  // One small request first, so that the pool's connection and the channel are warm in both rows.
  bench.send(Bench::head("warm", "GET", "/hello"));
  bench.send("request_id: \"warm\" end {}");
  if (auto p = bench.wait_end("warm", 30s); !p.error.empty() || !p.ended) die("the warm-up request failed");

  Transfer down;
  {
    const ProcStat s0 = bench.agent_stat();
    const auto t0 = Clock::now();
    bench.send(Bench::head("down", "GET", "/down"));
    bench.send("request_id: \"down\" end {}");
    const auto p = bench.wait_end("down");
    const auto t1 = Clock::now();
    if (!p.error.empty() || p.body_bytes != g_bulk_bytes)
      die(fmt::format("download: {} of {} bytes, error '{}'", p.body_bytes, g_bulk_bytes, p.error));
    down = {std::chrono::duration<double>(t1 - t0).count(), bench.agent_stat().cpu_ms - s0.cpu_ms};
  }
  // The simulator feeds the upload one piece for every frame the agent grants.
  Transfer up;
  {
    const ProcStat s0 = bench.agent_stat();
    const auto t0 = Clock::now();
    auto started = bench.simulator()->start_tunnel_upload(
        {Bench::head("up", "POST", "/up",
                     fmt::format("headers {{ name: \"content-length\" value: \"{}\" }}", g_bulk_bytes)),
         g_bulk_bytes});
    if (!started || *started != 1) die("the upload did not start");
    const auto p = bench.wait_end("up");
    const auto t1 = Clock::now();
    if (!p.error.empty() || p.body_bytes != std::to_string(g_bulk_bytes).size())
      die(fmt::format("upload: answer of {} bytes, error '{}'", p.body_bytes, p.error));
    up = {std::chrono::duration<double>(t1 - t0).count(), bench.agent_stat().cpu_ms - s0.cpu_ms};
  }
  bench.stop_agent();

  const std::string url = fmt::format("http://127.0.0.1:{}", bench.upstream_port());
  const Transfer curl_down = curl({url + "/down"});
  const fs::path body = bench.dir() / "body";
  {
    std::ofstream out(body, std::ios::binary);
    for (std::uint64_t left = g_bulk_bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, megabyte().size()));
      out.write(megabyte().data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  const Transfer curl_up = curl({"--data-binary", "@" + body.string(), "-H",
                                 "Content-Type: application/octet-stream", "-H", "Expect:", url + "/up"});
  fs::remove(body);

  std::printf("%-10s %10s %10s %8s %16s %14s\n", "transfer", "tunnel", "curl", "ratio", "agent_cpu_ms/MB",
              "curl_cpu_ms/MB");
  std::printf("%-10s %10s %10s %8s %16s %14s\n", "", "MB/s", "MB/s", "", "", "");
  transfer_row(fmt::format("down {}MB", static_cast<int>(mb)).c_str(), mb, down, curl_down);
  transfer_row(fmt::format("up {}MB", static_cast<int>(mb)).c_str(), mb, up, curl_up);
  std::fflush(stdout);

  // ---- stalled ----
  sim::ProxyChannelScript slow;
  slow.return_credits = true;
  slow.record_data = false;
  slow.reading = sim::ProxyChannelScript::Reading::Slow;
  slow.read_delay = 32ms;
  bench.start_agent(slow);
  bench.send(Bench::head("warm", "GET", "/hello"));
  bench.send("request_id: \"warm\" end {}");
  if (auto p = bench.wait_end("warm", 30s); !p.error.empty()) die("the warm-up request failed");
  const ProcStat base = bench.agent_stat();
  for (std::size_t i = 0; i < kStalledDownloads; ++i) {
    const std::string id = fmt::format("s{}", i);
    bench.send(Bench::head(id, "GET", "/down"));
    bench.send(fmt::format("request_id: \"{}\" end {{}}", id));
  }
  std::this_thread::sleep_for(slow_s);
  bench.simulator()->set_tunnel_reading(false);
  std::uint64_t peak_kib = 0;
  for (const auto until = Clock::now() + slow_s; Clock::now() < until;) {
    peak_kib = std::max(peak_kib, bench.agent_stat().hwm_kib);
    std::this_thread::sleep_for(100ms);
  }
  const ProcStat after = bench.agent_stat();
  peak_kib = std::max(peak_kib, after.hwm_kib);
  std::uint64_t delivered = 0;
  for (std::size_t i = 0; i < kStalledDownloads; ++i)
    delivered += bench.simulator()->tunnel_progress(fmt::format("s{}", i)).body_bytes;
  bench.simulator()->set_tunnel_reading(true);
  bench.stop_agent();

  const double growth_mib = static_cast<double>(peak_kib - std::min(peak_kib, base.rss_kib)) / 1024.0;
  std::printf("\n%-28s %12s %12s %12s %14s\n", "stalled", "rss_base_MiB", "peak_growth", "bound_MiB",
              "delivered_MiB");
  std::printf("%-28s %12.1f %12.1f %12.1f %14.1f\n",
              fmt::format("{} x {}MB, 1 MiB/s then 0", kStalledDownloads, static_cast<int>(mb)).c_str(),
              static_cast<double>(base.rss_kib) / 1024.0, growth_mib,
              static_cast<double>(kBoundBytes) / (1 << 20), static_cast<double>(delivered) / (1 << 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--agent") return agent_side(argv[2]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: tolvane_bench_tunnel   (BULK_MB, SLOW_S in the environment)\n");
    return 2;
  }
  return driver();
}
