// Requests per second and latency of Hello and of a 64 KiB Document over a Unix socket: our server on the
// pipe stand-in beside a grpc++ callback server on a unix: port that answers the same bytes, measured one
// after the other by the same grpc++ load client (1 connection x 16 calls, 8 connections x 4 calls).
// Run pinned, e.g. `taskset -c 0-5 build/release/bench/local-api/tolvane_bench_local_api`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/messages.hpp>
#include <tolvane/platform/pipe.hpp>

namespace {

namespace la = tolvane::local_api;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDocumentPath = "/tolvane.local.v1.Control/Snapshot";
constexpr int kServerThreads = 2;

struct Replies {
  std::string hello = la::encode(la::HelloReply{
      "1",
      {"snapshot", "network-config", "logs-tail", "metrics", "setup", "replace-app", "restart", "backup"}});
  std::string document = la::encode(la::Document{std::string(65536, 'd')});
};

class GrpcReactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit GrpcReactor(const std::string& reply) : reply_(reply) { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    grpc::Slice slice(reply_);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  const std::string& reply_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class GrpcService : public grpc::CallbackGenericService {
 public:
  explicit GrpcService(const Replies& replies) : replies_(replies) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new GrpcReactor(context->method() == la::kHelloPath ? replies_.hello : replies_.document);
  }

 private:
  const Replies& replies_;
};

struct Result {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t failures = 0;
};

struct Call {
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  grpc::ByteBuffer reply;
  grpc::Status status;
  Clock::time_point started;
  int channel = 0;
};

Result load(const std::string& target, std::string_view method, int connections, int per_connection,
            std::chrono::milliseconds duration) {
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("tolvane.bench.connection", i);  // a connection of its own per channel
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    // One connection after the other: the pipe has one waiting place, and a client that finds it taken
    // must come back.
    for (int attempt = 0; attempt < 50 && !channel->WaitForConnected(std::chrono::system_clock::now() +
                                                                     std::chrono::milliseconds(200));
         ++attempt) {
    }
    stubs.push_back(std::make_unique<grpc::GenericStub>(channel));
  }
  grpc::CompletionQueue queue;
  grpc::Slice empty("");
  const grpc::ByteBuffer request(&empty, 1);
  std::vector<double> latencies;
  std::size_t failures = 0;
  const auto start_call = [&](int channel) {
    auto* call = new Call;
    call->channel = channel;
    call->started = Clock::now();
    call->reader = stubs[channel]->PrepareUnaryCall(&call->context, std::string(method), request, &queue);
    call->reader->StartCall();
    call->reader->Finish(&call->reply, &call->status, call);
  };
  // Warm-up: one call per connection first.
  const auto begin = Clock::now();
  const auto end = begin + duration;
  int in_flight = 0;
  for (int c = 0; c < connections; ++c)
    for (int k = 0; k < per_connection; ++k, ++in_flight)
      start_call(c);
  void* tag = nullptr;
  bool ok = false;
  while (in_flight > 0 && queue.Next(&tag, &ok)) {
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    --in_flight;
    const auto now = Clock::now();
    if (!call->status.ok()) ++failures;
    latencies.push_back(std::chrono::duration<double, std::micro>(now - call->started).count());
    if (now < end) {
      start_call(call->channel);
      ++in_flight;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.rps = static_cast<double>(latencies.size()) / seconds;
  r.p50_us = latencies[latencies.size() / 2];
  r.p99_us = latencies[latencies.size() * 99 / 100];
  r.failures = failures;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::milliseconds duration(argc > 1 ? std::atoi(argv[1]) : 3000);
  tolvane::harness::TempDir root;
  ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
  Replies replies;

  // Ours, on the pipe stand-in.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<la::Method> methods;
  methods.push_back(
      la::Method{std::string(la::kHelloPath), [&](std::string, la::ReplySink sink) { sink(replies.hello); }});
  methods.push_back(la::Method{std::string(kDocumentPath),
                               [&](std::string, la::ReplySink sink) { sink(replies.document); }});
  auto security = tolvane::platform::PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  auto pipe = tolvane::platform::PipeServer::create(R"(\\.\pipe\tv-bench)", *security);
  if (!pipe) {
    std::fprintf(stderr, "pipe: %s\n", pipe.error().display().c_str());
    return 1;
  }
  const std::string ours = "unix:" + pipe->socket_path().string();
  la::UnaryServer server(std::move(methods), {});
  std::promise<void> stopped;
  server.start(io, std::move(*pipe), [&](std::expected<void, la::LocalApiError>) { stopped.set_value(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < kServerThreads; ++i)
    threads.emplace_back([&] { io.run(); });

  // grpc++, on a unix: port.
  const std::string theirs = "unix:" + (root.path() / "grpc.sock").string();
  GrpcService service(replies);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(theirs, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  auto grpc_server = builder.BuildAndStart();

  std::printf("%-10s %-6s %12s %12s %10s %10s %10s %10s %8s\n", "call", "shape", "ours req/s", "grpc++ req/s",
              "ratio", "ours p50", "ours p99", "g++ p50", "g++ p99");
  struct Shape {
    int connections;
    int per_connection;
  };
  for (std::string_view method : {la::kHelloPath, kDocumentPath}) {
    for (Shape shape : {Shape{1, 16}, Shape{8, 4}}) {
      auto a = load(ours, method, shape.connections, shape.per_connection, duration);
      auto b = load(theirs, method, shape.connections, shape.per_connection, duration);
      std::printf("%-10s %dx%-4d %12.0f %12.0f %10.2f %9.0fus %9.0fus %9.0fus %7.0fus%s\n",
                  method == la::kHelloPath ? "Hello" : "Doc64KiB", shape.connections, shape.per_connection,
                  a.rps, b.rps, a.rps / b.rps, a.p50_us, a.p99_us, b.p50_us, b.p99_us,
                  (a.failures + b.failures)
                      ? fmt::format(" (failed calls: ours {}, grpc++ {})", a.failures, b.failures).c_str()
                      : "");
    }
  }
  grpc_server->Shutdown();
  server.shutdown();
  stopped.get_future().wait();
  work.reset();
  io.stop();
  for (auto& t : threads)
    t.join();
  return 0;
}
