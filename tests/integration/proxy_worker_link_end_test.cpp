// How a real worker ends: after a shutdown with connections still open, after its supervisor closed the
// link, and when its supervisor is killed while the worker is paused.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <tolvane/harness/http.hpp>
#include <tolvane/harness/nginx.hpp>

#include "proxy_worker_link.hpp"

namespace tolvane::proxy_control {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proxy::Listener;
using proxy::ListenerKind;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n";

std::uint64_t number(const json::Value& status, std::string_view key) {
  const json::Object* o = status.as_object();
  if (o == nullptr) return ~0ull;
  auto it = o->find(key);
  if (it == o->end() || !it->second.as_u64()) return ~0ull;
  return *it->second.as_u64();
}

struct ProxyWorkerLinkEnd : WorkerLinkFixture {
  // The worker connected, bootstrapped with one public listener to the upstream, and accepting.
  void serve(WorkerUnderTest& worker, const BoundListener& listener) {
    ASSERT_TRUE(worker.connect());
    ASSERT_TRUE(worker.bootstrap(snapshot_for(1, {{listener.address, ListenerKind::Public}}, upstream_port),
                                 {listener.socket.get()}));
    ASSERT_TRUE(worker.command(WorkerCommand{Resume{}}));
  }

  // A served request on a connection that stays open.
  static std::unique_ptr<harness::RawClient> open_connection(std::uint16_t port) {
    auto client = std::make_unique<harness::RawClient>(port);
    if (!client->connected() || !client->send(kGet)) return nullptr;
    auto response = client->response();
    if (!response || response->status() != 200) return nullptr;
    return client;
  }
};

TEST_F(ProxyWorkerLinkEnd, ShutdownWithThreeOpenConnectionsExitsSoonAfterTheLast) {
  BoundListener listener = bind_listener();
  WorkerUnderTest worker(io, root.path());
  ASSERT_NO_FATAL_FAILURE(serve(worker, listener));
  std::vector<std::unique_ptr<harness::RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(open_connection(listener.address.port()));
    ASSERT_TRUE(clients.back()) << worker.log();
  }
  ASSERT_TRUE(worker.command(WorkerCommand{Shutdown{}}));
  // Still answering while it drains, and no longer accepting.
  json::Value status = worker.status();
  EXPECT_EQ(json::write_compact(status.as_object()->at("accepting")), "false");
  EXPECT_EQ(number(status, "connections"), 3u);
  for (std::size_t open = 3; open > 1; --open) {
    clients.pop_back();
    EXPECT_TRUE(harness::wait_until([&] { return number(worker.status(), "connections") == open - 1; }))
        << json::write_compact(worker.status());
  }
  EXPECT_EQ(worker.process().try_wait().value_or(std::nullopt), std::nullopt)
      << "ended with a connection open";
  clients.clear();
  const auto last_closed = std::chrono::steady_clock::now();
  EXPECT_EQ(worker.exit_code(std::chrono::seconds(20)), 0) << worker.log();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_closed);
  std::printf("worker exit after its last connection: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ProxyWorkerLinkEnd, AClosedLinkWithAnOpenConnectionEndsAfterThatConnection) {
  BoundListener listener = bind_listener();
  WorkerUnderTest worker(io, root.path());
  ASSERT_NO_FATAL_FAILURE(serve(worker, listener));
  auto client = open_connection(listener.address.port());
  ASSERT_TRUE(client);
  worker.record().link.close();
  // It stops accepting at once, but serves the open connection to its end.
  EXPECT_TRUE(harness::wait_until([&] {
    const auto inodes = socket_inodes(static_cast<int>(worker.pid()));
    return std::find(inodes.begin(), inodes.end(), socket_inode(listener.socket.get())) == inodes.end();
  })) << "the worker still holds the listening socket";
  ASSERT_TRUE(client->send(kGet));
  auto response = client->response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(worker.process().try_wait().value_or(std::nullopt), std::nullopt);
  client.reset();
  EXPECT_EQ(worker.exit_code(), 0) << worker.log();
}

// The supervisor side runs in a helper process, which this test kills while the worker is paused: the worker
// must give up the port at once, so that a restarted supervisor can bind it, and still serve what is open.
TEST_F(ProxyWorkerLinkEnd, AWorkerWhoseSupervisorIsKilledWhilePausedReleasesThePortAtOnce) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned worker becomes this process's child
  int up[2];
  int down[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    boost::asio::io_context helper_io;
    BoundListener listener = bind_listener();
    WorkerUnderTest worker(helper_io, root.path());
    if (!worker.connect()) ::_exit(2);
    if (!worker.bootstrap(snapshot_for(1, {{listener.address, ListenerKind::Public}}, upstream_port),
                          {listener.socket.get()}))
      ::_exit(3);
    if (!worker.command(WorkerCommand{Resume{}})) ::_exit(4);
    const std::uint32_t told[2] = {listener.address.port(), worker.pid()};
    if (::write(up[1], told, sizeof told) != sizeof told) ::_exit(5);
    char go = 0;
    if (::read(down[0], &go, 1) != 1) ::_exit(6);
    if (!worker.command(WorkerCommand{Pause{}})) ::_exit(7);
    if (::write(up[1], "p", 1) != 1) ::_exit(8);
    for (;;)
      ::pause();
  }
  std::uint32_t told[2] = {0, 0};
  ASSERT_EQ(::read(up[0], told, sizeof told), static_cast<ssize_t>(sizeof told))
      << "the helper failed to start";
  const auto port = static_cast<std::uint16_t>(told[0]);
  const auto worker_pid = static_cast<pid_t>(told[1]);
  auto client = open_connection(port);
  ASSERT_TRUE(client);
  ASSERT_EQ(::write(down[1], "c", 1), 1);
  char paused = 0;
  ASSERT_EQ(::read(up[0], &paused, 1), 1);

  ::kill(helper, SIGKILL);
  ASSERT_EQ(::waitpid(helper, nullptr, 0), helper);
  const auto killed = std::chrono::steady_clock::now();
  auto address = proxy::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  std::optional<platform::UniqueFd> rebound;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        auto bound = socket_handoff::bind_exclusive_listener(*address);
        if (bound) rebound.emplace(std::move(*bound));
        return rebound.has_value();
      },
      5s))
      << "the port stayed taken after the supervisor died";
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::printf("port free %lld ms after the supervisor was killed\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 2s);

  // The open connection is still served, and the worker ends once it closes.
  ASSERT_TRUE(client->send(kGet));
  auto response = client->response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  client.reset();
  int status = 0;
  EXPECT_TRUE(
      harness::wait_until([&] { return ::waitpid(worker_pid, &status, WNOHANG) == worker_pid; }, 20s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tolvane::proxy_control
