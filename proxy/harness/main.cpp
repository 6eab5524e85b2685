// tolvane-proxy-harness [--tuning-second-ms=N] SNAPSHOT.json: a proxy worker without its supervisor, for
// tests and benchmarks. With --tuning-second-ms, every timeout of the snapshot's tuning counts units of N
// milliseconds instead of seconds, so that a test sees a deadline pass without waiting whole seconds.
// It reads a snapshot, binds the snapshot's listeners itself and runs a proxy::Worker on them in this
// process. Once the worker serves it writes {"ready":true,"generation":N} to standard output (each bound
// address goes to standard error as "listening KIND ADDRESS"), then answers one command per line of standard
// input with one line of JSON:
//   install PATH       apply the snapshot in PATH as a new route generation
//   fence INCARNATION  refuse new uses of an upstream incarnation
//   drain              the incarnations still in use
//   status             the generation and the open client connections
//   memory             the heap memory the process holds in use, in bytes
// End of standard input, SIGTERM or SIGINT stops it; open connections end with the process.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <expected>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/json/output.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/proxy/worker.hpp>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_HARNESS_SANITIZED 1
#endif
#endif
#if !defined(TOLVANE_HARNESS_SANITIZED) && defined(__SANITIZE_ADDRESS__)
#define TOLVANE_HARNESS_SANITIZED 1
#endif
#if defined(TOLVANE_HARNESS_SANITIZED)
// The sanitizer runtime's count of the bytes allocated and not yet freed (its header is not shipped with
// every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#define TOLVANE_HARNESS_SANITIZED 0
// tcmalloc's counters, when the program is linked with it (the C library's then sees no allocation).
extern "C" int MallocExtension_GetNumericProperty(const char* property, std::size_t* value)
    __attribute__((weak));
#endif

namespace {

namespace json = tolvane::json;
namespace platform = tolvane::platform;
namespace proxy = tolvane::proxy;

// Binds and listens on `address` as the supervisor would hand a socket over: address reuse on, and an IPv6
// listener (other than an IPv4-mapped one) beside an IPv4 one on the same port serves IPv6 only.
std::expected<platform::UniqueFd, std::string> bind_listener(const proxy::SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  platform::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto failed = [&] { return std::unexpected(platform::os_error_text(errno)); };
  if (!fd) return failed();
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed();
  const auto& bytes = address.v6_bytes();
  const bool v4_mapped =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      bytes[10] == 0xff && bytes[11] == 0xff;
  if (address.is_v6() && !v4_mapped)
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return failed();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return failed();
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed();
  return fd;
}

// The address a listener was bound to, with the port the system chose for port 0.
std::string local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "?";
  const auto address =
      proxy::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
  return address ? address->to_string() : "?";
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

// The bytes of heap memory allocated and not yet freed, as the allocator counts them: a bound on what
// clients make the worker hold that neither the allocator's caching nor (under AddressSanitizer) the
// quarantine of freed blocks blurs, as the resident size would.
std::uint64_t heap_bytes_in_use() {
#if TOLVANE_HARNESS_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  std::size_t allocated = 0;
  if (MallocExtension_GetNumericProperty != nullptr &&
      MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &allocated) != 0)
    return allocated;
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// One command line of standard input and its one-line JSON answer.
class Commands {
 public:
  explicit Commands(proxy::Worker& worker) : worker_(worker) {}

  std::string answer(std::string_view line) {
    std::string out;
    json::CompactOutput json(out);
    json.begin_object();
    if (line.starts_with("install ")) {
      install(json, line.substr(8));
    } else if (line.starts_with("fence ")) {
      const std::string incarnation(line.substr(6));
      fenced_.insert(incarnation);
      const proxy::DrainStatus status = worker_.fence_incarnation(incarnation);
      drain_status(json, status);
    } else if (line == "drain") {
      json.key("drain");
      json.begin_array();
      for (const auto& [incarnation, active] : worker_.drain_statuses()) {
        json.begin_object();
        drain_status(json, {incarnation, fenced_.contains(incarnation), active});
        json.end_object();
      }
      json.end_array();
    } else if (line == "status") {
      json.key("generation");
      json.u64(worker_.current_generation());
      json.key("active_connections");
      json.u64(worker_.active_connection_count());
    } else if (line == "memory") {
      json.key("heap_bytes");
      json.u64(heap_bytes_in_use());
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
    if (auto installed = worker_.install(std::move(*snapshot)); !installed)
      return refuse(json, installed.error().display());
    json.key("ok");
    json.boolean(true);
    json.key("generation");
    json.u64(worker_.current_generation());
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

  proxy::Worker& worker_;
  // The worker reports counts only; the harness remembers what it fenced.
  std::set<std::string, std::less<>> fenced_;
};

// Reads standard input line by line on its own thread until end of file, SIGTERM or SIGINT (blocked in
// every thread and taken here through `signals`), or until the reader is destroyed.
class CommandReader {
 public:
  CommandReader(Commands& commands, int signals, std::function<void()> on_end)
      : commands_(commands), signals_(signals), on_end_(std::move(on_end)) {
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
      pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {signals_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) return;
      if (fds[1].revents != 0) break;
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
  int signals_;
  std::function<void()> on_end_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  proxy::WorkerOptions options;
  const char* snapshot_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view kTuningSecond = "--tuning-second-ms=";
    if (arg.starts_with(kTuningSecond)) {
      const std::string_view digits = arg.substr(kTuningSecond.size());
      unsigned long long ms = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
      if (ec != std::errc() || end != digits.data() + digits.size() || ms == 0 || ms > 3'600'000) {
        std::fprintf(stderr, "--tuning-second-ms takes milliseconds from 1 to 3600000\n");
        return 2;
      }
      options.tuning_second = std::chrono::milliseconds(ms);
    } else if (snapshot_path == nullptr && !arg.starts_with("--")) {
      snapshot_path = argv[i];
    } else {
      snapshot_path = nullptr;
      break;
    }
  }
  if (snapshot_path == nullptr) {
    std::fprintf(stderr, "usage: tolvane-proxy-harness [--tuning-second-ms=N] SNAPSHOT.json\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  // Blocked before any thread starts, so that only the command reader takes them.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  platform::UniqueFd signals(::signalfd(-1, &stopping, SFD_CLOEXEC));
  if (!signals) {
    std::fprintf(stderr, "signalfd: %s\n", platform::os_error_text(errno).c_str());
    return 1;
  }

  auto snapshot = read_snapshot(snapshot_path);
  if (!snapshot) {
    std::fprintf(stderr, "%s\n", snapshot.error().c_str());
    return 1;
  }
  std::vector<platform::UniqueFd> bound;
  std::vector<proxy::WorkerListener> listeners;
  std::string announced;
  for (const proxy::Listener& listener : snapshot->listeners) {
    auto fd = bind_listener(listener.address);
    if (!fd) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", listener.address.to_string().c_str(),
                   fd.error().c_str());
      return 1;
    }
    announced +=
        fmt::format("listening {} {}\n", proxy::listener_kind_name(listener.kind), local_address(fd->get()));
    listeners.push_back({fd->get(), listener.kind});
    bound.push_back(std::move(*fd));
  }
  auto worker = proxy::Worker::start(std::move(*snapshot), listeners, options);
  if (!worker) {
    std::fprintf(stderr, "%s\n", worker.error().display().c_str());
    return 1;
  }
  // The worker accepts on duplicates of its own.
  bound.clear();
  std::cerr << announced;
  std::cout << fmt::format(R"({{"ready":true,"generation":{}}})", (*worker)->current_generation())
            << std::endl;

  Commands commands(**worker);
  CommandReader reader(commands, signals.get(), [&worker] { (*worker)->stop(); });
  (*worker)->wait();
  return 0;
}
