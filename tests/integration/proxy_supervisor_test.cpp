// The supervisor in this process, on a state directory of its own, with the built tolvane-agent as its
// running executable: its workers are real proxy-worker processes; python3 scripts, approved and staged,
// play workers that misbehave.
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <tolvane/harness/http.hpp>
#include <tolvane/harness/nginx.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>
#include <tolvane/proxy-control/supervisor/supervisor.hpp>

#include "proxy_worker_link.hpp"

namespace tolvane::proxy_control {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proxy::Listener;
using proxy::ListenerKind;

std::string text(const json::Value& value) {
  return json::write_compact(value);
}

const json::Value& at(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Object* o = object.as_object();
  if (o == nullptr) return kNull;
  auto it = o->find(key);
  return it == o->end() ? kNull : it->second;
}

struct ProxySupervisor : ::testing::Test {
  HostRoot root;
  boost::asio::io_context io;
  fs::path state_dir = root.path() / "proxy";
  std::uint16_t blue_port = static_cast<std::uint16_t>(harness::free_port());
  std::uint16_t green_port = static_cast<std::uint16_t>(harness::free_port());
  std::unique_ptr<harness::NginxUpstream> nginx;
  SupervisorTimings timings;
  std::optional<SupervisorHandle> handle;

  void SetUp() override {
    if (!harness::NginxUpstream::available()) GTEST_SKIP() << "nginx is missing (scripts/setup installs it)";
    nginx = std::make_unique<harness::NginxUpstream>(
        root.path(), std::vector<harness::NginxUpstream::Server>{{blue_port, "blue"}, {green_port, "green"}});
    ASSERT_TRUE(nginx->ready()) << nginx->log();
  }

  void start(SupervisorTimings t = {}) {
    timings = t;
    auto made = new_supervisor(io, TOLVANE_AGENT_BIN, state_dir, empty_snapshot(), timings);
    ASSERT_TRUE(made) << made.error().message;
    handle.emplace(std::move(*made));
  }
  Supervisor& state() { return handle->state->state; }

  json::Value value_of(std::uint64_t generation, const std::vector<Listener>& listeners, bool green,
                       std::string extra = "") {
    return proxy::snapshot_to_value(snapshot_for(generation, listeners, green ? green_port : blue_port,
                                                 green ? "green" : "blue", std::move(extra)));
  }
  std::expected<void, IoError> apply(std::uint64_t generation, const json::Value& value) {
    return run(io, apply_snapshot_to_workers(*handle, generation, decoded(value)));
  }
  json::Value runtime() { return result_to_value(run(io, runtime_status(*handle))); }

  // A python3 worker that misbehaves, approved under `id`.
  void approve(const std::string& id, const std::string& script) {
    const fs::path path = root.path() / (id + ".py");
    harness::write_file(path, "#!/usr/bin/env python3\n" + script);
    fs::permissions(path, fs::perms::owner_all);
    auto digest = file_sha256(path);
    std::string approved =
        fs::exists(root.path() / "approved.txt") ? harness::read_file(root.path() / "approved.txt") : "";
    approved += (approved.empty() ? "" : ",") + std::string("\"") + id +
                "\":" + *write_artifact_json_compact(Artifact{path, *digest});
    harness::write_file(root.path() / "approved.txt", approved);
    harness::write_file(state_dir / "approved-artifacts.json", "{" + approved + "}");
  }
};

TEST_F(ProxySupervisor, StartsReplacesStagesAndReportsRealWorkers) {
  start();
  EXPECT_FALSE(fs::exists(state_dir / "active-artifact.json"))
      << "written only when a worker becomes current";
  EXPECT_TRUE(fs::exists(state().active_artifact.path));
  EXPECT_EQ(
      text(runtime()),
      R"({"current":null,"generation":0,"retiring":[],"staged_token":null,"supervisor_replacement":"maintenance; orphan adoption not implemented"})");

  BoundListener probe = bind_listener();  // only to find a free port; the supervisor binds its own
  const proxy::SocketAddress address = probe.address;
  probe.socket.reset();
  const std::vector<Listener> listeners = {{address, ListenerKind::Public}};

  // Fresh start: the generation in the value is replaced by the one given.
  ASSERT_TRUE(apply(9, value_of(3, listeners, false)))
      << harness::read_file(state_dir / "spool/../active-artifact.json");
  ASSERT_TRUE(state().current);
  EXPECT_EQ(state().snapshot.generation, 9u);
  EXPECT_EQ(state().current->worker_id, 1u);
  EXPECT_TRUE(fs::exists(state_dir / "active-artifact.json"));
  {
    // Started as the host would: null device in and out, its log file as standard error, the spool as its
    // temporary directory, and the pipe's socket file gone once the worker is connected.
    const int pid = state().current->process.pid();
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(fs::read_symlink(fd_dir + "0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fd_dir + "1"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fd_dir + "2"), state_dir / ("worker-" + state().current->token + ".log"));
    const std::string environ = harness::read_file("/proc/" + std::to_string(pid) + "/environ");
    for (const char* name : {"TMPDIR=", "TMP=", "TEMP="})
      EXPECT_NE(environ.find(std::string(name) + (state_dir / "spool").string() + '\0'), std::string::npos)
          << name;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root.path() / "pipe", ec))
      EXPECT_FALSE(entry.path().filename().string().starts_with("tolvane-proxy-worker-") &&
                   !entry.path().filename().string().ends_with(".lock"))
          << entry.path();
  }
  auto got = curl_get(address);
  EXPECT_NE(got.out.find("x-tolvane-slot: blue"), std::string::npos) << got.out << got.err;
  const auto worker_sockets = socket_inodes(state().current->process.pid());
  EXPECT_NE(std::find(worker_sockets.begin(), worker_sockets.end(),
                      socket_inode(state().retained.at(address).get())),
            worker_sockets.end())
      << "the worker serves the supervisor's own socket";

  // A route change is installed into the running worker.
  ASSERT_TRUE(apply(10, value_of(10, listeners, true)));
  EXPECT_EQ(state().current->worker_id, 1u);
  got = curl_get(address);
  EXPECT_NE(got.out.find("x-tolvane-slot: green"), std::string::npos) << got.out;

  // Another connection limit replaces the worker; the old one retires while a connection holds it.
  auto held = std::make_unique<harness::RawClient>(address.port());
  ASSERT_TRUE(held->send("GET / HTTP/1.1\r\nHost: app.test\r\n\r\n"));
  ASSERT_TRUE(held->response());
  auto replaced = apply(11, value_of(11, listeners, true, R"(,"tuning":{"max_connections":1000})"));
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(state().current->worker_id, 2u);
  ASSERT_EQ(state().retiring.size(), 1u);
  EXPECT_EQ(state().current->tuning.max_connections, 1000u);
  got = curl_get(address);
  EXPECT_EQ(got.exit_code, 0) << got.err;

  // While it retires, resource changes wait; route changes do not.
  auto waits = apply(12, value_of(12, listeners, true, R"(,"tuning":{"max_connections":999})"));
  ASSERT_FALSE(waits);
  EXPECT_EQ(waits.error().message, "resource update must wait for worker drain");
  auto prepared =
      run(io, prepare_snapshot_check(
                  *handle, decoded(value_of(12, listeners, true, R"(,"tuning":{"max_connections":999})"))));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "resource update must wait for the previous worker update to drain");
  EXPECT_TRUE(run(
      io, prepare_snapshot_check(
              *handle, decoded(value_of(12, listeners, false, R"(,"tuning":{"max_connections":1000})")))));
  auto staging = run(io, stage_worker(*handle, "current"));
  ASSERT_FALSE(staging);
  EXPECT_EQ(staging.error().message, "worker update already in progress");

  // The runtime status: current with its status, the retiring one, in order.
  json::Value status = runtime();
  EXPECT_EQ(text(at(at(status, "current"), "worker_id")), "2");
  EXPECT_EQ(text(at(status, "generation")), "11");
  EXPECT_TRUE(
      listener_reported_healthy(address.to_string(), at(at(at(status, "current"), "status"), "listeners")));
  ASSERT_EQ(at(status, "retiring").as_array()->size(), 1u);

  // Drain asks every live worker and records the incarnation.
  auto drained = run(io, drain_upstream(*handle, "green-1"));
  ASSERT_TRUE(drained) << drained.error().message;
  EXPECT_EQ(text(result_to_value(*drained)), R"({"active":0,"fenced":true,"incarnation":"green-1"})");
  EXPECT_TRUE(state().fenced.contains("green-1"));

  // The held connection ends; the old worker exits and is reaped; the port stays, the snapshot uses it.
  held.reset();
  EXPECT_TRUE(harness::wait_until(
      [&] {
        (void)reap_retiring_workers(state());
        return state().retiring.empty();
      },
      20s));
  EXPECT_TRUE(state().retained.contains(address));

  // Staging the current executable and activating it swaps workers; the copy under artifacts/ is reused.
  auto staged = run(io, stage_worker(*handle, "current"));
  ASSERT_TRUE(staged) << staged.error().message;
  const std::string token = *staged->token;
  EXPECT_EQ(token.find(std::to_string(::getpid()) + "-3-"), 0u) << token;
  EXPECT_EQ(*at(runtime(), "staged_token").as_string(), token);
  auto again = run(io, stage_worker(*handle, "current"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "worker update already in progress");
  auto wrong = run(io, activate_worker(*handle, token + "x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "staged worker token unknown");
  auto activated = run(io, activate_worker(*handle, token));
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(text(result_to_value(*activated)), R"({"worker_id":3})");
  EXPECT_EQ(state().current->worker_id, 3u);
  auto stale = run(io, activate_worker(*handle, token));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "staged worker token unknown");
  got = curl_get(address);
  EXPECT_EQ(got.exit_code, 0) << got.err;

  // A retired worker whose process was waited for is reported without a pid.
  EXPECT_TRUE(harness::wait_until(
      [&] {
        return !state().retiring.empty() &&
               state().retiring.front().process.try_wait().value_or(std::nullopt).has_value();
      },
      20s));
  status = runtime();
  EXPECT_EQ(text(at(at(status, "retiring").as_array()->front(), "pid")), "null") << text(status);
}

TEST_F(ProxySupervisor, ListenerReservationLimits) {
  start();
  Supervisor& s = state();
  const auto port = static_cast<std::uint16_t>(harness::free_port());
  auto on = [&](int a, int b) {
    return *proxy::SocketAddress::parse("127.0." + std::to_string(a) + "." + std::to_string(b) + ":" +
                                        std::to_string(port));
  };
  std::vector<Listener> many;
  for (int i = 0; i < 129; ++i)
    many.push_back({on(1, i + 1), ListenerKind::Public});
  auto too_many = bind_listeners(s, many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "too many proxy listeners");
  EXPECT_TRUE(s.retained.empty());

  // 200 in use by the applied snapshot's listeners, then 56 more fit and 57 do not.
  std::vector<Listener> in_use;
  for (int i = 0; i < 200; ++i)
    in_use.push_back({on(2 + i / 100, i % 100 + 1), ListenerKind::Public});
  s.snapshot.listeners = {in_use.begin(), in_use.begin() + 100};
  ASSERT_TRUE(bind_listeners(s, {in_use.begin(), in_use.begin() + 100}));
  s.snapshot.listeners = in_use;
  ASSERT_TRUE(bind_listeners(s, {in_use.begin() + 100, in_use.end()}));
  ASSERT_EQ(s.retained.size(), 200u);
  std::vector<Listener> extra;
  for (int i = 0; i < 57; ++i)
    extra.push_back({on(5, i + 1), ListenerKind::Public});
  auto over = bind_listeners(s, extra);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "retained listener capacity reached; maintenance required");
  EXPECT_EQ(s.retained.size(), 200u);
  EXPECT_TRUE(socket_handoff::bind_exclusive_listener(extra[0].address)) << "the new sockets were closed";
  extra.pop_back();
  EXPECT_TRUE(bind_listeners(s, extra));
  EXPECT_EQ(s.retained.size(), 256u);

  // Not in use: the next release closes them; a partial bind closes what it bound.
  s.snapshot.listeners.clear();
  release_unused_listeners(s);
  EXPECT_TRUE(s.retained.empty());
  auto taken = socket_handoff::bind_exclusive_listener(on(6, 3));
  ASSERT_TRUE(taken);
  auto partial = bind_listeners(
      s,
      {{on(6, 1), ListenerKind::Public}, {on(6, 2), ListenerKind::Probe}, {on(6, 3), ListenerKind::Public}});
  ASSERT_FALSE(partial);
  EXPECT_TRUE(s.retained.empty());
  EXPECT_TRUE(socket_handoff::bind_exclusive_listener(on(6, 1)));

  // Two kinds of one address share one socket; a reservation lasts until the next reap finds it unused.
  ASSERT_TRUE(bind_listeners(s, {{on(7, 1), ListenerKind::Public}}));
  const int socket = s.retained.at(on(7, 1)).get();
  ASSERT_TRUE(bind_listeners(s, {{on(7, 1), ListenerKind::Probe}}));
  EXPECT_EQ(s.retained.at(on(7, 1)).get(), socket);
  ASSERT_TRUE(reap_retiring_workers(s));
  EXPECT_TRUE(s.retained.empty());
}

TEST_F(ProxySupervisor, ReapingKeepsOnlyTheWorkersStillRunning) {
  start();
  for (const char* seconds : {"0", "60", "0"}) {
    auto [ours, theirs] = std::pair<platform::UniqueFd, platform::UniqueFd>{};
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
    platform::SpawnOptions options;
    options.program = "sleep";
    options.args = {seconds};
    auto child = platform::spawn(options);
    ASSERT_TRUE(child);
    auto link = LinkStream::open(io, std::move(ours));
    ASSERT_TRUE(link);
    state().retiring.emplace_back(std::move(*child), std::move(*link));
    state().retiring.back().worker_id = state().retiring.size();
  }
  // Reaped as each of the two short ones exits, however late a loaded machine lets it.
  ASSERT_TRUE(harness::wait_until([&] {
    const bool reaped = reap_retiring_workers(state()).has_value();
    EXPECT_TRUE(reaped);
    return !reaped || state().retiring.size() <= 1;
  }));
  ASSERT_EQ(state().retiring.size(), 1u);
  EXPECT_EQ(state().retiring.front().worker_id, 2u);
}

TEST_F(ProxySupervisor, GenerationsAreUsedUpEvenByFailedStarts) {
  SupervisorTimings quick;
  quick.connect = 500ms;
  quick.bootstrap = 2s;
  start(quick);
  approve("never", "import time\ntime.sleep(60)\n");
  state().next_generation = std::numeric_limits<std::uint64_t>::max();
  auto overflow = run(io, stage_worker(*handle, "current"));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "worker generation overflow");
  EXPECT_EQ(state().next_generation, std::numeric_limits<std::uint64_t>::max());

  state().next_generation = 1;
  auto never = run(io, stage_worker(*handle, "never"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "proxy worker did not connect");
  EXPECT_EQ(state().next_generation, 2u);
  bool logged = false;
  for (const auto& entry : fs::directory_iterator(state_dir))
    if (entry.path().filename().string().starts_with("worker-" + std::to_string(::getpid()) + "-1-"))
      logged = true;
  EXPECT_TRUE(logged) << "the log file of the failed start stays";
  EXPECT_FALSE(state().staged);
}

// The executable of a worker start is read and hashed off the host's loop: while reading it waits (here
// on a FIFO that stands for a slow, large file) the loop goes on with other work.
TEST_F(ProxySupervisor, AWorkerStartReadsItsExecutableOffTheLoop) {
  start();
  const fs::path slow = root.path() / "slow-worker";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0700), 0);
  harness::write_file(
      state_dir / "approved-artifacts.json",
      "{\"slow\":" + *write_artifact_json_compact(Artifact{slow, std::string(64, '0')}) + "}");
  std::optional<std::expected<StagedResult, IoError>> staged;
  boost::asio::co_spawn(
      io, stage_worker(*handle, "slow"),
      [&](const std::exception_ptr&, std::expected<StagedResult, IoError> r) { staged = std::move(r); });
  std::atomic<bool> loop_ran{false};
  boost::asio::post(io, [&] { loop_ran = true; });
  std::atomic<bool> ran_while_reading{false};
  std::thread writer([&] {
    ran_while_reading = harness::wait_until([&] { return loop_ran.load(); }, 5s);
    // The bytes end the read; they are not the approved ones, so the start is refused.
    const int fd = ::open(slow.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  });
  io.restart();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !staged && std::chrono::steady_clock::now() < until;)
    io.run_one_for(100ms);
  writer.join();
  EXPECT_TRUE(ran_while_reading);
  ASSERT_TRUE(staged.has_value());
  EXPECT_FALSE(staged->has_value());
  EXPECT_FALSE(state().staged);
}

TEST_F(ProxySupervisor, MisbehavingWorkersFailTheirStart) {
  // Every start here fails on what the worker does, never on a deadline: the deadlines only bound a
  // Python worker's start on a loaded machine, which outlasted 5 s.
  SupervisorTimings generous;
  generous.connect = 60s;
  generous.bootstrap = 30s;
  start(generous);
  // Connects to its pipe, reads the bootstrap and refuses it.
  approve("refuse", R"PY(import json, os, socket, struct, sys
name = sys.argv[3].split("\\")[-1]
s = socket.socket(socket.AF_UNIX)
s.connect(os.path.join(os.environ["TOLVANE_HOST_ROOT"], "pipe", name))
(n,) = struct.unpack(">I", s.recv(4, socket.MSG_WAITALL))
s.recv(n, socket.MSG_WAITALL)
body = b'{"major":1,"request_id":1,"ok":false,"result":null}'
s.sendall(struct.pack(">I", len(body)) + body)
s.recv(1)
)PY");
  approve("silent", "import time\ntime.sleep(60)\n");
  auto refused = run(io, stage_worker(*handle, "refuse"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "proxy worker bootstrap failed");

  // Another local process takes the worker's pipe first, and holds its connection until the start has
  // failed.
  std::atomic<bool> done{false};
  std::thread intruder([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root.path() / "pipe", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("tolvane-proxy-worker-") || name.ends_with(".lock")) continue;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, entry.path().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
          while (!done)
            std::this_thread::sleep_for(1ms);
        ::close(fd);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto intruded = run(io, stage_worker(*handle, "silent"));
  done = true;
  intruder.join();
  ASSERT_FALSE(intruded);
  EXPECT_EQ(intruded.error().message, "proxy worker process identity mismatch");

  auto unknown = run(io, stage_worker(*handle, "Refuse"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "worker artifact not approved");
  EXPECT_FALSE(state().staged);
}

}  // namespace
}  // namespace tolvane::proxy_control
