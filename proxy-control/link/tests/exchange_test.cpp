// The supervisor's side of the link against a worker played by a python3 script on a socket pair: the
// script answers every envelope by the rule its scenario names, then echoes request ids.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <tolvane/harness/scripted_peer.hpp>
#include <tolvane/proxy-control/link/link.hpp>

#include "link_test_support.hpp"

namespace tolvane::proxy_control {
namespace {

using testing::open_stream;
using testing::run;

constexpr std::string_view kScript = R"PY(
import json, os, struct, sys, time
mode = sys.argv[1]
def send(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    os.write(0, struct.pack(">I", len(body)) + body)
first = True
while True:
    (length,) = struct.unpack(">I", read_exact(4))
    envelope = json.loads(read_exact(length))
    r = envelope["request_id"]
    if first and mode != "echo":
        first = False
        if mode == "stale_then_answer":
            send({"major": 1, "request_id": r - 1, "ok": True, "result": "stale"})
            send({"major": 1, "request_id": r - 2, "ok": False, "result": None})
            send({"major": 1, "request_id": r, "ok": True, "result": "fresh"})
        elif mode == "stale_major_2":
            send({"major": 2, "request_id": r - 1, "ok": True, "result": None})
        elif mode == "higher_id":
            send({"major": 1, "request_id": r + 1, "ok": True, "result": None})
        elif mode == "refused":
            send({"major": 1, "request_id": r, "ok": False, "result": True})
        elif mode == "extra_keys":
            send({"major": 1, "minor": 0, "code": "x", "request_id": r, "ok": True, "result": r})
        elif mode == "no_result":
            send({"major": 1, "request_id": r, "ok": True})
        elif mode == "bad_length":
            os.write(0, b"\0\0\0\0")
        elif mode == "silent":
            time.sleep(3600)
        continue
    send({"major": 1, "request_id": r, "ok": True, "result": r})
)PY";

// A worker record whose process is the script, its standard input the worker's end of the link.
Worker scripted_worker(boost::asio::io_context& io, const std::string& mode) {
  // The deadlines below are short: they must not count the interpreter's start on a loaded machine.
  auto peer = harness::spawn_scripted_peer(kScript, {mode});
  return Worker(std::move(peer.child), open_stream(io, std::move(peer.ours)));
}

const WorkerCommand kStatus{Status{}};

TEST(WorkerExchange, ReplyTable) {
  struct Row {
    std::string mode;
    std::optional<IoError::Kind> error;
    std::string message;
    bool poisoned = false;
    json::Value result = {};
  };
  const std::vector<Row> rows = {
      {"stale_then_answer", std::nullopt, "", false, json::Value("fresh")},
      {"extra_keys", std::nullopt, "", false, json::Value(2)},
      {"refused", IoError::Kind::InvalidInput, "proxy worker rejected command", false},
      {"stale_major_2", IoError::Kind::Other, "worker reply version or identity mismatch", true},
      {"higher_id", IoError::Kind::Other, "worker reply version or identity mismatch", true},
      {"no_result", IoError::Kind::InvalidData, "missing field `result`", true},
      {"bad_length", IoError::Kind::InvalidData, "invalid proxy IPC frame length", true},
      {"silent", IoError::Kind::TimedOut, "proxy worker deadline", true},
  };
  // Only the silent worker is meant to meet the deadline. Every other row's deadline also covers the
  // script's start, which on a loaded machine can take longer than the silent row's half second.
  const LinkTimings quick{std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};
  const LinkTimings answered{std::chrono::seconds(15), std::chrono::milliseconds(2000)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    const LinkTimings& timings = row.mode == "silent" ? quick : answered;
    boost::asio::io_context io;
    Worker worker = scripted_worker(io, row.mode);
    const auto started = std::chrono::steady_clock::now();
    auto first = run(io, await_worker_reply(worker, kStatus, timings));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(worker.next_request_id, 3u) << "the first exchange after the bootstrap uses id 2";
    EXPECT_EQ(worker.poisoned, row.poisoned);
    if (!row.error) {
      ASSERT_TRUE(first) << first.error().message;
      EXPECT_EQ(*first, row.result);
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind, *row.error);
      EXPECT_NE(first.error().message.find(row.message), std::string::npos) << first.error().message;
    }
    if (row.poisoned) {
      // Stopped: the process is gone, and the record refuses every later command without taking an id.
      EXPECT_TRUE(worker.process.reaped());
      EXPECT_LT(took, timings.exchange + timings.stop + std::chrono::seconds(2));
      auto again = run(io, await_worker_reply(worker, kStatus, timings));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, IoError::Kind::BrokenPipe);
      EXPECT_EQ(again.error().message, "proxy worker channel poisoned");
      EXPECT_EQ(worker.next_request_id, 3u);
    } else {
      // In service: the next exchange takes the next id (the script echoes it).
      auto next = run(io, await_worker_reply(worker, kStatus, timings));
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_EQ(*next, json::Value(3));
    }
  }
}

TEST(WorkerExchange, IdsRiseByOneAcrossKindsUnderTheRealDeadline) {
  boost::asio::io_context io;
  Worker worker = scripted_worker(io, "echo");
  const std::vector<WorkerCommand> commands = {WorkerCommand{Status{}}, WorkerCommand{Pause{}},
                                               WorkerCommand{Drain{"slot-a"}}, WorkerCommand{Resume{}},
                                               WorkerCommand{Shutdown{}}};
  std::uint64_t expected = 2;
  for (const WorkerCommand& command : commands) {
    auto reply = run(io, await_worker_reply(worker, command));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, json::Value(expected)) << command_type(command);
    ++expected;
  }
}

TEST(WorkerExchange, AnEnvelopeTooLargeToFrameKeepsTheWorkerAndSkipsItsId) {
  boost::asio::io_context io;
  Worker worker = scripted_worker(io, "echo");
  Install install;
  install.snapshot.certificates.push_back(
      proxy::Certificate{"a.example", std::string(kMaxFramePayload, 'c'), "k"});
  const WorkerCommand large{install};
  auto refused = run(io, await_worker_reply(worker, large));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(refused.error().message, "invalid proxy IPC frame length");
  EXPECT_FALSE(worker.poisoned);
  auto next = run(io, await_worker_reply(worker, kStatus));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, json::Value(3));
}

TEST(WorkerExchange, StoppingAWorkerThatHasExitedReturnsAtOnce) {
  boost::asio::io_context io;
  Worker worker = scripted_worker(io, "echo");
  worker.link.close();  // the script reads the end of its input and exits
  auto exited = worker.process.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(exited && *exited);
  const auto started = std::chrono::steady_clock::now();
  run(io, stop_worker_process(worker, LinkTimings{}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(worker.poisoned);
}

TEST(WorkerExchange, DroppingTheRecordEndsAProcessThatStillRuns) {
  boost::asio::io_context io;
  int pid = 0;
  {
    Worker worker = scripted_worker(io, "silent");
    pid = worker.process.pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the dropped record's process was killed and reaped";
}

}  // namespace
}  // namespace tolvane::proxy_control
