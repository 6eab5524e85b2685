// The host's tick, one at a time, on a supervisor of the test's own whose workers are the built agent's
// proxy-worker processes; the respawn interval runs on a fake clock.
#include "../src/supervisor_tick.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>
#include <tolvane/proxy-control/link/link.hpp>
#include <tolvane/proxy-control/supervisor/supervisor.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace {

namespace fs = std::filesystem;
namespace pc = tolvane::proxy_control;
using namespace tolvane;
using namespace std::chrono_literals;

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run_for(60s);
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("the task did not complete in time");
  return std::move(*result);
}

void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](const std::exception_ptr&) { done = true; });
  io.restart();
  io.run_for(60s);
  if (!done) throw std::runtime_error("the task did not complete in time");
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++count;
  return count;
}

// Standard error into a file while it lives: every log line reaches standard error, whichever log file
// the process has chosen, so each case counts the lines it caused there.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  [[nodiscard]] std::size_t count(std::string_view what) const {
    return occurrences(harness::read_file(path_), what);
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// The processes this one has started and not reaped, whichever of its threads started them.
std::set<int> child_processes() {
  std::set<int> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    // A thread that has ended since the listing has no file left: it has no children either.
    std::ifstream list(task.path() / "children");
    for (int pid = 0; list >> pid;)
      children.insert(pid);
  }
  return children;
}

// The socket inodes ("socket:[N]") of this process's descriptors, each with one descriptor of it.
std::map<std::string, int> own_sockets() {
  std::map<std::string, int> sockets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (target.starts_with("socket:")) sockets.emplace(target, std::stoi(entry.path().filename().string()));
  }
  return sockets;
}

// Whether a connected Unix socket of this process that is not in `before` has bytes waiting to be read:
// a worker's link on which the worker has written and the supervisor has not yet read.
bool new_link_has_input(const std::map<std::string, int>& before) {
  for (const auto& [inode, fd] : own_sockets()) {
    if (before.contains(inode)) continue;
    int domain = 0, listening = 0, waiting = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) continue;
    length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) continue;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) return true;
  }
  return false;
}

// Stops a child process and waits until all its threads have stopped (or it has ended).
void stop_process(int pid) {
  ::kill(pid, SIGSTOP);
  siginfo_t info{};
  (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
}

struct SupervisorTick : ::testing::Test {
  harness::TempDir root;
  fs::path dir = root.path() / "proxy";
  boost::asio::io_context io;
  platform::FakeClock clock;
  agent::ProxyHostOptions options{.respawn_interval = 5s, .clock = &clock};
  harness::ScriptedUpstream upstream{[](const harness::HttpMessage&, harness::UpstreamConnection& c) {
    return c.send(harness::ScriptedUpstream::answer("app"));
  }};
  StderrCapture log{root.path() / "stderr.log"};
  std::optional<pc::SupervisorHandle> handle;
  std::uint16_t first_port = harness::free_port();
  std::uint16_t second_port = harness::free_port();

  void SetUp() override {
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
    fs::create_directories(dir);
    auto made = pc::new_supervisor(io, TOLVANE_AGENT_BIN, dir, pc::empty_snapshot());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    handle.emplace(std::move(*made));
  }
  void TearDown() override {
    // The workers go with their records, on this thread, where their links live.
    handle.reset();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  pc::Supervisor& state() { return handle->state->state; }

  // Two public listeners, each routing shop.example to the upstream as app-a.
  void serve() {
    proxy::Snapshot snapshot;
    for (std::uint16_t port : {first_port, second_port}) {
      snapshot.listeners.push_back(
          {*proxy::SocketAddress::parse("127.0.0.1:" + std::to_string(port)), proxy::ListenerKind::Public});
      proxy::HttpRoute route;
      route.hostname = "shop.example";
      route.path_prefix = "/";
      route.listen_port = port;
      route.target = {*proxy::SocketAddress::parse(upstream.address()), "c-1"};
      route.slot = "app-a";
      snapshot.http.push_back(route);
    }
    auto applied = run(io, pc::apply_snapshot_to_workers(*handle, 1, snapshot));
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    ASSERT_TRUE(state().current.has_value());
  }

  void tick() { run(io, agent::supervisor_tick(*handle, options)); }

  json::Value status() {
    auto answer = run(io, pc::await_worker_reply(*state().current, {pc::Status{}}));
    if (!answer) throw std::runtime_error(answer.error().message);
    return *answer;
  }
  bool healthy(std::uint16_t port) {
    return pc::listener_reported_healthy("127.0.0.1:" + std::to_string(port), *status().find("listeners"));
  }
  // Waits until the current worker's process has ended, so that the next tick sees it gone.
  bool exited() {
    return harness::wait_until(
        [&] { return state().current->process.try_wait().value_or(std::nullopt).has_value(); });
  }
  int current_pid() { return state().current ? state().current->process.pid() : -1; }
  std::string worker_log() { return harness::read_file(dir / ("worker-" + state().current->token + ".log")); }

  static std::string ask(std::uint16_t port) {
    harness::RawClient client(port);
    if (!client.connected()) return "refused";
    client.send("GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
    auto response = client.response();
    if (!response) return "no response";
    return std::to_string(response->status()) + " " + response->header("x-tolvane-slot").value_or("");
  }
};

TEST_F(SupervisorTick, AWorkerNotAcceptingOrWithADeadListenerIsPausedAndResumed) {
  serve();
  const int pid = current_pid();

  // Healthy and accepting: the tick leaves the worker alone.
  tick();
  EXPECT_EQ(current_pid(), pid);
  EXPECT_EQ(*status().find("accepting"), json::Value(true));

  // Not accepting (paused behind the host's back): the tick's resume brings both listeners back.
  ASSERT_TRUE(run(io, pc::await_worker_reply(*state().current, {pc::Pause{}})).has_value());
  ASSERT_EQ(*status().find("accepting"), json::Value(false));
  tick();
  EXPECT_EQ(current_pid(), pid);
  EXPECT_EQ(*status().find("accepting"), json::Value(true));
  EXPECT_TRUE(healthy(first_port) && healthy(second_port));
  EXPECT_EQ(ask(first_port), "200 app-a");
  EXPECT_EQ(ask(second_port), "200 app-a");

  // One listener's accept loop ends (its socket shut down under it): the tick pauses and resumes the
  // worker, which starts a fresh loop on that socket (it ends again, the socket being dead) and keeps the
  // other listener serving.
  const std::string stopped = "proxy listener 127.0.0.1:" + std::to_string(first_port) + " stopped";
  const int socket =
      state().retained.at(*proxy::SocketAddress::parse("127.0.0.1:" + std::to_string(first_port))).get();
  ASSERT_EQ(::shutdown(socket, SHUT_RD), 0);
  ASSERT_TRUE(harness::wait_until([&] { return !healthy(first_port); }, 10s));
  ASSERT_EQ(occurrences(worker_log(), stopped), 1u) << worker_log();
  tick();
  EXPECT_TRUE(harness::wait_until([&] { return occurrences(worker_log(), stopped) == 2; }, 10s))
      << worker_log();
  EXPECT_EQ(current_pid(), pid);
  EXPECT_EQ(*status().find("accepting"), json::Value(true));
  EXPECT_TRUE(healthy(second_port));
  EXPECT_EQ(ask(second_port), "200 app-a");
}

TEST_F(SupervisorTick, ADeadWorkerIsReplacedAtMostOncePerRespawnInterval) {
  serve();
  const std::size_t failures = log.count(agent::messages::kRecoveryFailed);

  // The first death: replaced on the next tick, the sockets served throughout by the new worker.
  const int first = current_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(exited());
  tick();
  const int second = current_pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(ask(first_port), "200 app-a");

  // The next death within the interval of that attempt waits for the interval to pass.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(exited());
  clock.advance(options.respawn_interval - 1ms);
  tick();
  EXPECT_EQ(current_pid(), second) << "the dead record stays until the interval has passed";
  clock.advance(1ms);
  tick();
  EXPECT_NE(current_pid(), second);
  EXPECT_NE(current_pid(), -1);
  EXPECT_EQ(ask(second_port), "200 app-a");
  EXPECT_EQ(log.count(agent::messages::kRecoveryFailed), failures);
}

TEST_F(SupervisorTick, AWorkerThatDiesAtStartIsRetriedOncePerIntervalAndEachFailureLogged) {
  // Without a listener in the snapshot there is nothing to serve: no worker is started.
  tick();
  EXPECT_FALSE(state().current.has_value());

  serve();
  // From now on workers come from an executable that ends at once.
  const fs::path dying = root.path() / "dying-worker";
  harness::write_file(dying, "#!/bin/sh\nexit 3\n");
  fs::permissions(dying, fs::perms::owner_all);
  auto digest = pc::file_sha256(dying);
  ASSERT_TRUE(digest.has_value());
  state().active_artifact = pc::Artifact{dying, *digest};
  handle->timings.connect = 200ms;

  const std::string failed = std::string(agent::messages::kRecoveryFailed) + "proxy worker did not connect";
  const std::size_t before = log.count(failed);
  ASSERT_EQ(::kill(current_pid(), SIGKILL), 0);
  ASSERT_TRUE(exited());
  tick();
  EXPECT_FALSE(state().current.has_value());
  EXPECT_EQ(log.count(failed), before + 1);
  // Within the interval no attempt; each one after it fails and is logged once.
  clock.advance(options.respawn_interval - 1ms);
  tick();
  EXPECT_EQ(log.count(failed), before + 1);
  for (std::size_t attempt = 2; attempt <= 3; ++attempt) {
    clock.advance(options.respawn_interval);
    tick();
    EXPECT_FALSE(state().current.has_value());
    EXPECT_EQ(log.count(failed), before + attempt);
  }
}

// A replacement that never answers its resume: it is dropped once the exchange deadline passes (its
// process ended), the failure is logged, the supervisor stays without a worker, and the next attempt
// comes one respawn interval after this one. The replacement is the real worker, stopped once it has
// answered its bootstrap: the test lets the supervisor and the worker take turns (the supervisor runs only
// while the worker is stopped) until the worker's answer waits on the link, unread.
TEST_F(SupervisorTick, AReplacementThatNeverAnswersItsResumeIsDroppedAndTheNextAttemptWaitsTheInterval) {
  serve();
  handle->timings.link.exchange = 300ms;
  const std::string failed = std::string(agent::messages::kRecoveryFailed) + "proxy worker deadline";
  const std::size_t before = log.count(failed);
  const int first = current_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(exited());

  const auto sockets_before = own_sockets();
  bool done = false;
  boost::asio::co_spawn(io, agent::supervisor_tick(*handle, options),
                        [&](const std::exception_ptr&) { done = true; });
  io.restart();
  int replacement = -1;
  bool answered_bootstrap = false;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done && !answered_bootstrap && std::chrono::steady_clock::now() < limit) {
    if (replacement < 0)
      for (int pid : child_processes())
        if (pid != first) replacement = pid;
    if (replacement > 0) {
      stop_process(replacement);
      if (new_link_has_input(sockets_before)) {
        answered_bootstrap = true;
        break;
      }
    }
    (void)io.poll_one();
    if (replacement > 0) ::kill(replacement, SIGCONT);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(answered_bootstrap) << "the replacement never answered its bootstrap";
  // The supervisor reads the answer and sends the resume to a worker that cannot take it.
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       !done && std::chrono::steady_clock::now() < end;)
    io.run_one_for(100ms);
  ASSERT_TRUE(done) << "the tick did not end";
  EXPECT_FALSE(state().current.has_value());
  EXPECT_EQ(log.count(failed), before + 1);
  EXPECT_FALSE(child_processes().contains(replacement)) << "the dropped replacement still runs";

  // Within the interval of that attempt nothing is started; once it has passed, a worker serves again.
  clock.advance(options.respawn_interval - 1ms);
  tick();
  EXPECT_FALSE(state().current.has_value());
  EXPECT_TRUE(child_processes().empty());
  clock.advance(1ms);
  tick();
  ASSERT_TRUE(state().current.has_value());
  EXPECT_EQ(ask(first_port), "200 app-a");
  EXPECT_EQ(log.count(failed), before + 1);
}

}  // namespace
