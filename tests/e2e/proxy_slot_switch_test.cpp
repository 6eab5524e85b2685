// Switching the application slot of a proxy worker under load: while wrk (HTTP/1.1 keep-alive) and
// h2load (HTTP/2 over TLS) run against the worker, a new route generation sends traffic to the other
// slot and the first slot's incarnation is fenced. No request may fail, answers must move from one slot
// to the other, and the fenced incarnation's in-flight count must fall to zero.
//
// The worker runs under the proxy service as the service manager starts it, and the agent's own client
// publishes, fences and reads the status; the two slots are one nginx with two listeners.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/nginx.hpp>
#include <tolvane/json/json.hpp>

#include "proxy_service_fixture.hpp"

// The test moves one route from slot blue to slot green under load: it serves generation 1, starts
// wrk and h2load against the worker, publishes generation 2, fences blue-1 and finally reads what
// the load programs reported. Process runs each load program as a child with its output in a log
// file, while http_get sends single probes from the test itself. What the worker is doing comes
// from the controller's status, polled through worker_status. The order matters: load has to be
// connected and seen on blue before the switch, and still running after the fence, or the result
// says nothing about switching under load.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::read_file;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;

constexpr const char* kHost = "proxy.test";

bool is_executable(const fs::path& path) {
  std::error_code ec;
  // The file type is checked too, because X_OK on a directory only means that it can be searched.
  // The error_code overload makes an unreadable or absent path false instead of an exception.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Directories are tried from left to right and the first match wins. The two sbin directories come
// last because server programs such as nginx are often installed there, outside an ordinary user's
// PATH.
std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty element, as in "/usr/bin::/bin", is skipped; it is not taken as the current
    // directory.
    if (end > start) {
      fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
      if (is_executable(candidate)) return candidate;
    }
    // For "/a:/b" (5 characters) start goes 0, 3, 6, and 6 is past the size, so the loop ends
    // after the last directory.
    start = end + 1;
  }
  return std::nullopt;
}

// A program running beside the test, reaped when the object goes. Standard input and output may be
// pipes the test drives; otherwise output goes to a file.
class Process {
 public:
  struct Options {
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    fs::path log;  // standard error, and standard output unless piped
  };

  // The child's descriptors are set up by spawn actions, which run in the order they are added. A
  // failure to make the pipes or to start the program is thrown.
  Process(const std::vector<std::string>& argv, const Options& options) : log_(options.log) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec leaves the child only the copies made at 0 and 1. If it also inherited the
    // write end of its own input pipe, it would never see end of file there.
    if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin)
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptor 2 must be opened before output is set up, since unpiped output is a copy of 2.
    // Appending keeps what the log already holds.
    posix_spawn_file_actions_addopen(&actions, 2, options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (options.pipe_stdout)
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    // posix_spawnp takes pointers to mutable characters, so the arguments are copied. argp points
    // into these strings, which must stay unchanged until the call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args)
      argp.push_back(arg.data());
    argp.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. Were it to keep the write end of the output pipe,
    // read_line would never see end of output.
    if (options.pipe_stdin) {
      ::close(in[0]);
      stdin_ = in[1];
    }
    if (options.pipe_stdout) {
      ::close(out[1]);
      stdout_ = out[0];
    }
    // posix_spawnp returns its error number instead of setting errno, and the pid is then
    // unspecified.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(argv[0] + ": cannot start: " + std::strerror(rc));
    }
  }

  // A copy would close the same descriptors and signal the same process a second time.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    // Closing standard input first lets a program that reads to end of file finish by itself.
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    // Once the exit code is known the pid has been reaped and the system may give it to another
    // process, so no signal is sent then. Otherwise SIGTERM gets five seconds before SIGKILL.
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
      }
    }
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // Resetting to -1 makes a second call harmless, such as the destructor's after an explicit
    // one.
    stdin_ = -1;
  }

  // The exit status (128 + signal when killed) once the program has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    // The kernel hands out an exit status once; after that waitpid fails, so later calls answer
    // from the stored code.
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // An exit with 3 gives 3, and a death by SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      // The deadline is checked after waitpid, so a timeout of zero still polls once, which
      // running() relies on.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Not const: finding the program ended also reaps it and stores its exit code.
  bool running() { return !wait_exit(0ms); }

  void write_line(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    // A pipe may take fewer bytes than offered, so the rest is written in further rounds.
    while (done < data.size()) {
      ssize_t n = ::write(stdin_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write to the program's standard input");
      done += static_cast<size_t>(n);
    }
  }

  // One line of standard output without its line feed, or nothing at end of output or past `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    // One deadline covers all rounds, so output that trickles in without a line feed cannot extend
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered text is looked at before the clock and the pipe. If one read brings "a\nb\n",
      // this call returns "a" and the next returns "b" without polling.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{stdout_, POLLIN, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char buf[4096];
      ssize_t r = ::read(stdout_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(r));
    }
  }

  std::string log() const { return read_file(log_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  fs::path log_;
  // Empty until the program has been reaped.
  std::optional<int> exit_code_;
};

struct Answer {
  int status = 0;
  std::string slot;  // the x-tolvane-slot value, empty when absent
  std::string body;
};

// One plain HTTP/1.1 request on a connection of its own, read to the end.
std::optional<Answer> http_get(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit holds for each receive: a silent server ends the read loop instead of hanging the
  // test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request =
        std::string("GET /switch HTTP/1.1\r\nHost: ") + kHost + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error; SIGPIPE would end the
    // whole test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // A failed connect or send leaves the response empty, which does not match and so gives no
  // answer.
  std::smatch m;
  if (!std::regex_search(response, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) return std::nullopt;
  Answer answer;
  answer.status = std::stoi(m[1]);
  auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  // The two extra bytes keep the last field's CR LF, which the slot pattern needs when that field
  // comes last.
  std::string head = response.substr(0, head_end + 2);
  answer.body = response.substr(head_end + 4);
  if (std::regex_search(head, m, std::regex(R"(\r\nx-tolvane-slot: *([^\r]*)\r\n)", std::regex::icase)))
    answer.slot = m[1];
  return answer;
}

// The current worker's status in the controller's status: its open connections ("connections") and
// the requests in flight per incarnation ("active").
const tolvane::json::Value& worker_status(const tolvane::json::Value& status) {
  // Static because a reference to it is returned. The other result points into `status`, so the
  // caller must keep that value alive while using it.
  static const tolvane::json::Value kNull;
  const tolvane::json::Value* runtime = status.find("runtime");
  const tolvane::json::Value* current = runtime != nullptr ? runtime->find("current") : nullptr;
  const tolvane::json::Value* own = current != nullptr ? current->find("status") : nullptr;
  return own != nullptr ? *own : kNull;
}

struct ProxySlotSwitch : tolvane::proxy_e2e::ProxyServiceTest {
  const fs::path& dir_path() const { return root.path(); }
  fs::path nginx, wrk, h2load, curl;
  int plain_port = tolvane::harness::free_port();
  int tls_port = tolvane::harness::free_port();
  int blue_port = tolvane::harness::free_port();
  int green_port = tolvane::harness::free_port();
  std::string cert_pem, key_pem;

  void SetUp() override {
    ProxyServiceTest::SetUp();
    struct Tool {
      const char* name;
      fs::path* path;
      const char* package;
    };
    // A missing tool skips in SetUp, so the test body does not run.
    for (auto [name, path, package] :
         {Tool{"nginx", &nginx, "nginx-light"}, Tool{"wrk", &wrk, "wrk"},
          Tool{"h2load", &h2load, "nghttp2-client"}, Tool{"curl", &curl, "curl"}}) {
      auto tool = find_on_path(name);
      if (!tool)
        GTEST_SKIP() << name << " is missing (Debian package " << package << "; scripts/setup installs it)";
      *path = *tool;
    }
    // The key is left unencrypted (-nodes) because the snapshot carries it as plain PEM text.
    auto made =
        run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-days", "2", "-subj", std::string("/CN=") + kHost, "-addext",
                     std::string("subjectAltName=DNS:") + kHost, "-keyout", (dir_path() / "key.pem").string(),
                     "-out", (dir_path() / "cert.pem").string()});
    ASSERT_EQ(made.exit_code, 0) << "openssl could not make the test certificate: " << made.err;
    cert_pem = read_file(dir_path() / "cert.pem");
    key_pem = read_file(dir_path() / "key.pem");
  }

  // Both HTTP routes of the snapshot (plain and TLS) lead to one slot.
  std::string snapshot(int generation, const std::string& slot, int upstream_port) const {
    // The incarnation is the slot's name with "-1": slot blue gives "blue-1", the name the test
    // later looks up and fences.
    auto route = [&](int port, bool tls) {
      return std::string(R"({"hostname":")") + kHost + R"(","path_prefix":"/","listen_port":)" +
             std::to_string(port) + R"(,"target":{"address":"127.0.0.1:)" + std::to_string(upstream_port) +
             R"(","incarnation":")" + slot + R"(-1"},"tls":)" + (tls ? "true" : "false") +
             R"(,"redirect_port":null,"slot":")" + slot + R"("})";
    };
    // The PEM texts pass through string_text, since their line feeds must be escaped in JSON.
    return R"({"generation":)" + std::to_string(generation) + R"(,"listeners":[{"address":"127.0.0.1:)" +
           std::to_string(plain_port) + R"(","kind":"public"},{"address":"127.0.0.1:)" +
           std::to_string(tls_port) + R"(","kind":"public"}],"http":[)" + route(plain_port, false) + "," +
           route(tls_port, true) + R"(],"tcp":[],"certificates":[{"hostname":")" + kHost +
           R"(","cert_pem":)" + tolvane::json::string_text(cert_pem) + R"(,"key_pem":)" +
           tolvane::json::string_text(key_pem) + R"(}],"probe":null,"tuning":{}})";
  }

  std::unique_ptr<tolvane::harness::NginxUpstream> start_upstreams() {
    return std::make_unique<tolvane::harness::NginxUpstream>(
        dir_path(), std::vector<tolvane::harness::NginxUpstream::Server>{
                        {.port = static_cast<std::uint16_t>(blue_port), .name = "blue"},
                        {.port = static_cast<std::uint16_t>(green_port), .name = "green"}});
  }

  // The controller's status as the agent's client reads it; null when the pipe does not answer.
  tolvane::json::Value status() {
    return tolvane::agent::query_proxy_status(ProxyServiceTest::dir).value_or(tolvane::json::Value());
  }
};

TEST_F(ProxySlotSwitch, InstallingTheOtherSlotAndFencingTheFirstUnderLoadFailsNoRequest) {
  // Declared before the load processes and so destroyed after them, also when an assertion returns
  // early.
  auto upstreams = start_upstreams();
  ASSERT_TRUE(upstreams->ready()) << "the upstream nginx did not start: " << upstreams->log();

  start_service();
  const tolvane::agent::ProxyClient client = tolvane::agent::new_proxy_client(ProxyServiceTest::dir);
  auto published = tolvane::agent::publish_proxy_snapshot(client, snapshot(1, "blue", blue_port));
  ASSERT_TRUE(published.has_value()) << published.error().message;
  ASSERT_EQ(*status().find("accepted_generation"), tolvane::json::Value(1));
  auto connections = [&] {
    // Named because worker_status returns a reference into it; a temporary would be gone by the
    // next line.
    const tolvane::json::Value now = status();
    const tolvane::json::Value* open = worker_status(now).find("connections");
    return open != nullptr ? open->as_u64().value_or(0) : 0;
  };
  // Whether the incarnation has requests in flight in the current worker.
  auto in_flight = [&](const std::string& incarnation) {
    // Presence of the key counts, not its number: the later wait ends when the entry has
    // disappeared.
    const tolvane::json::Value now = status();
    const tolvane::json::Value* active = worker_status(now).find("active");
    return active != nullptr && active->find(incarnation) != nullptr;
  };

  auto first = http_get(plain_port);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->slot, "blue");
  EXPECT_EQ(first->body, "blue\n");

  // Load for a few seconds: wrk by time, h2load by a request count at a capped rate, so that both are
  // still running when the switch is done.
  const std::string tls_url = std::string("https://") + kHost + ":" + std::to_string(tls_port) + "/";
  // The URL holds an address, so the Host header is set by hand to match the route's hostname. The
  // Lua script reports the "slots" line parsed below.
  Process wrk_run({wrk.string(), "-t2", "-c16", "-d5s", "-s",
                   std::string(TOLVANE_SOURCE_DIR) + "/tests/e2e/proxy_slot_switch_test.lua", "-H",
                   std::string("Host: ") + kHost, "http://127.0.0.1:" + std::to_string(plain_port) + "/"},
                  {.log = dir_path() / "wrk.log"});
  // The rate is per client: 4 clients at 300 a second make 1200, so 6000 requests take about five
  // seconds, close to wrk's run.
  Process h2load_run({h2load.string(), "-c4", "-m4", "--rps=300", "-n6000",
                      "--connect-to=127.0.0.1:" + std::to_string(tls_port), tls_url},
                     {.log = dir_path() / "h2load.log"});
  // All of the load is connected at 20: wrk's 16 connections and h2load's 4.
  ASSERT_TRUE(wait_until([&] { return connections() >= 20; }))
      << "the load did not connect: " << tolvane::json::write_compact(status()) << "\n"
      << wrk_run.log() << h2load_run.log();
  ASSERT_TRUE(wait_until([&] { return in_flight("blue-1"); })) << "no request reached slot blue";

  published = tolvane::agent::publish_proxy_snapshot(client, snapshot(2, "green", green_port));
  EXPECT_TRUE(published.has_value()) << published.error().message;
  EXPECT_EQ(*status().find("accepted_generation"), tolvane::json::Value(2));
  std::optional<Answer> after;
  // `after` keeps the last answer, which the failure message and the next check use.
  ASSERT_TRUE(wait_until([&] { return (after = http_get(plain_port)) && after->slot == "green"; }))
      << "answers still come from " << (after ? after->slot : "nowhere");
  EXPECT_EQ(after->body, "green\n");
  // The fence waits until a new request has been answered by green, so the old slot is closed off
  // only after the routes have moved.
  auto fenced = tolvane::agent::drain_proxy_upstream(client, "blue-1");
  ASSERT_TRUE(fenced.has_value()) << fenced.error().message;
  EXPECT_TRUE(fenced->fenced);
  // Checked after the fence, so a machine too slow to switch within the load's run fails here
  // instead of passing without having tested anything.
  EXPECT_TRUE(wrk_run.running() && h2load_run.running())
      << "the load ended before the fence: the switch was not under load";
  EXPECT_TRUE(wait_until([&] { return !in_flight("blue-1"); }, 20s))
      << "blue-1 still in flight: " << tolvane::json::write_compact(status());
  // Fencing again is used to read the count from the call itself, beside the status polled above.
  auto again = tolvane::agent::drain_proxy_upstream(client, "blue-1");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->active, 0u);

  // Over HTTP/2 with TLS as well, the new slot answers.
  auto h2 = run_program({curl.string(), "--http2", "-sS", "-k", "--max-time", "10", "-D", "-", "--resolve",
                         std::string(kHost) + ":" + std::to_string(tls_port) + ":127.0.0.1", tls_url});
  EXPECT_EQ(h2.exit_code, 0) << h2.err;
  // With "-D -" curl writes the response head to standard output. HTTP/2 field names are lower
  // case, so a plain search finds the slot.
  EXPECT_NE(h2.out.find("HTTP/2 200"), std::string::npos) << h2.out;
  EXPECT_NE(h2.out.find("x-tolvane-slot: green"), std::string::npos) << h2.out;

  // Both programs print their totals at the end, so the logs are read only after they exit.
  ASSERT_TRUE(wrk_run.wait_exit(60s)) << "wrk did not end";
  ASSERT_TRUE(h2load_run.wait_exit(120s)) << "h2load did not end";
  // Kept in a variable because the match results point into this string.
  std::string wrk_out = wrk_run.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      wrk_out, m,
      std::regex(R"(slots requests=(\d+) blue=(\d+) green=(\d+) other=(\d+) mismatched=(\d+) errors=(\d+))")))
      << wrk_out;
  // Answers from both slots show that wrk's run spanned the switch.
  EXPECT_GT(std::stoul(m[2]), 0u) << wrk_out;
  EXPECT_GT(std::stoul(m[3]), 0u) << wrk_out;
  EXPECT_EQ(m[4], "0") << "answers without a slot: " << wrk_out;
  EXPECT_EQ(m[5], "0") << "bodies from the wrong upstream: " << wrk_out;
  EXPECT_EQ(m[6], "0") << "failed requests: " << wrk_out;
  // wrk prints this line only when such responses occurred.
  EXPECT_EQ(wrk_out.find("Non-2xx"), std::string::npos) << wrk_out;

  std::string h2_out = h2load_run.log();
  // The 6000 here must stay equal to h2load's -n argument.
  EXPECT_NE(
      h2_out.find(
          "requests: 6000 total, 6000 started, 6000 done, 6000 succeeded, 0 failed, 0 errored, 0 timeout"),
      std::string::npos)
      << h2_out;
  EXPECT_NE(h2_out.find("status codes: 6000 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << h2_out;
  // Guards against a fallback to HTTP/1.1, which would leave HTTP/2 untested.
  EXPECT_NE(h2_out.find("Application protocol: h2"), std::string::npos) << h2_out;

  // The service stops with its workers.
  ASSERT_EQ(scm({"stop", "TolvaneProxy"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return state() == "STOPPED"; }, 30s));
  EXPECT_TRUE(wait_until([&] { return tolvane::proxy_e2e::workers_of(ProxyServiceTest::dir).empty(); }, 20s));
}

}  // namespace
