// tolvane-proxy-harness SNAPSHOT.json: a proxy worker without its supervisor, for tests and benchmarks.
// It reads a snapshot, binds the snapshot's listeners itself, builds the worker runtime and runs one accept
// task per listener in this process. Once every listener is bound it writes {"ready":true,"generation":N}
// to standard output (each bound address goes to standard error as "listening KIND ADDRESS"), then answers
// one command per line of standard input with one line of JSON:
//   install PATH       apply the snapshot in PATH as a new route generation
//   fence INCARNATION  refuse new uses of an upstream incarnation
//   drain              the incarnations still in use
//   status             the generation and the open client connections
// End of standard input, SIGTERM or SIGINT stops it; open connections end with the process.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <tolvane/http/executor.hpp>
#include <tolvane/json/output.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

#include "intake.hpp"
#include "runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace json = tolvane::json;
namespace http = tolvane::http;
namespace proxy = tolvane::proxy;
using tcp = asio::ip::tcp;

tcp::endpoint to_endpoint(const proxy::SocketAddress& address) {
  sockaddr_storage storage{};
  const unsigned length = address.to_sockaddr(storage);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

// A worker may hold one descriptor per connection and upstream: take every descriptor the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::expected<proxy::Snapshot, std::string> read_snapshot(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto snapshot = proxy::snapshot_from_json(text.str());
  if (!snapshot) return std::unexpected("invalid snapshot: " + snapshot.error().display());
  return std::move(*snapshot);
}

// One command line of standard input and its one-line JSON answer.
class Commands {
 public:
  explicit Commands(proxy::WorkerRuntime& runtime) : runtime_(runtime) {}

  std::string answer(std::string_view line) {
    std::string out;
    json::CompactOutput json(out);
    json.begin_object();
    if (line.starts_with("install ")) {
      install(json, line.substr(8));
    } else if (line.starts_with("fence ")) {
      const std::string incarnation(line.substr(6));
      fenced_.insert(incarnation);
      const proxy::DrainStatus status = runtime_.fence_incarnation(incarnation);
      drain_status(json, status);
    } else if (line == "drain") {
      json.key("drain");
      json.begin_array();
      for (const auto& [incarnation, active] : runtime_.drain_statuses()) {
        json.begin_object();
        drain_status(json, {incarnation, fenced_.contains(incarnation), active});
        json.end_object();
      }
      json.end_array();
    } else if (line == "status") {
      json.key("generation");
      json.u64(runtime_.current_generation());
      json.key("active_connections");
      json.u64(runtime_.active_connection_count());
    } else {
      refuse(json, "unknown command");
    }
    json.end_object();
    return out;
  }

 private:
  void install(json::Output& json, std::string_view path) {
    auto snapshot = read_snapshot(std::string(path));
    if (!snapshot) return refuse(json, snapshot.error());
    if (auto installed = runtime_.apply_route_generation(std::move(*snapshot)); !installed)
      return refuse(json, installed.error().display());
    json.key("ok");
    json.boolean(true);
    json.key("generation");
    json.u64(runtime_.current_generation());
  }

  static void drain_status(json::Output& json, const proxy::DrainStatus& status) {
    json.key("incarnation");
    json.string(status.incarnation);
    json.key("fenced");
    json.boolean(status.fenced);
    json.key("active");
    json.u64(status.active);
  }

  static void refuse(json::Output& json, std::string_view error) {
    json.key("ok");
    json.boolean(false);
    json.key("error");
    json.string(error);
  }

  proxy::WorkerRuntime& runtime_;
  // The runtime reports counts only; the harness remembers what it fenced.
  std::set<std::string, std::less<>> fenced_;
};

// Reads standard input line by line on its own thread until end of file or until stopped.
class CommandReader {
 public:
  CommandReader(Commands& commands, std::function<void()> on_end)
      : commands_(commands), on_end_(std::move(on_end)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~CommandReader() {
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

 private:
  void run() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::string_view line(pending.data(), end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::cout << commands_.answer(line) << std::endl;
      }
    }
    on_end_();
  }

  Commands& commands_;
  std::function<void()> on_end_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

struct Listening {
  Listening(tcp::acceptor a, proxy::ListenerKind k, asio::io_context& io)
      : acceptor(std::move(a)), kind(k), strand(asio::make_strand(io)) {}
  tcp::acceptor acceptor;
  proxy::ListenerKind kind;
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvane-proxy-harness SNAPSHOT.json\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  auto snapshot = read_snapshot(argv[1]);
  if (!snapshot) {
    std::fprintf(stderr, "%s\n", snapshot.error().c_str());
    return 1;
  }
  const std::vector<proxy::Listener> listeners = snapshot->listeners;
  auto runtime = proxy::build_worker_runtime(std::move(*snapshot));
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().display().c_str());
    return 1;
  }

  // One I/O thread per CPU this process may run on, up to four: more threads than CPUs only trade requests
  // between threads that take turns on one core (a benchmark pins the worker to a single core). A context
  // run by one thread needs no strand per connection, and Asio queues its own handlers without locking.
  const unsigned count = std::min(4U, usable_cpus());
  asio::io_context io(static_cast<int>(count));
  if (count == 1) http::declare_single_threaded(io);
  std::vector<std::unique_ptr<Listening>> bound;
  for (const proxy::Listener& listener : listeners) {
    const tcp::endpoint endpoint = to_endpoint(listener.address);
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // An IPv6 wildcard listener beside an IPv4 one on the same port serves IPv6 only.
    if (!ec && endpoint.address().is_v6() && !endpoint.address().to_v6().is_v4_mapped())
      acceptor.set_option(boost::asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", listener.address.to_string().c_str(),
                   ec.message().c_str());
      return 1;
    }
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    std::cerr << fmt::format("listening {} {}\n", proxy::listener_kind_name(listener.kind),
                             local.address().is_v6()
                                 ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                 : fmt::format("{}:{}", local.address().to_string(), local.port()));
    bound.push_back(std::make_unique<Listening>(std::move(acceptor), listener.kind, io));
  }
  std::cout << fmt::format(R"({{"ready":true,"generation":{}}})", (*runtime)->current_generation())
            << std::endl;

  for (auto& listening : bound) {
    asio::co_spawn(listening->strand,
                   proxy::accept_listener(std::move(listening->acceptor), *runtime, listening->kind),
                   asio::bind_cancellation_slot(listening->cancel.slot(), [](std::exception_ptr, auto) {}));
  }

  auto stop = [&] {
    // Each accept task is cancelled on its own strand; open connections end with the process.
    for (auto& listening : bound)
      asio::post(listening->strand,
                 [&listening] { listening->cancel.emit(asio::cancellation_type::terminal); });
    asio::post(io, [&io] { io.stop(); });
  };
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  Commands commands(**runtime);
  CommandReader reader(commands, stop);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i)
    threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads)
    thread.join();
  return 0;
}
