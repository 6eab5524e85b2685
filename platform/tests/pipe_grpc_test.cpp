// gRPC over a pipe connection: the pipe layer accepts and connects, checks the peer, and hands the
// descriptor to grpc++ on both sides, as the local API and its console client do.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/pipe.hpp>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Echoes one message per call. The constructor starts the single read, OnReadDone answers and
// finishes in one step, and gRPC calls OnDone last, where the object deletes itself. It must
// therefore be created with new.
class Echo : public grpc::ServerGenericBidiReactor {
 public:
  Echo() { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    // The write continues after this function returns, so the reply lives in a member that lasts
    // until OnDone.
    response_ = request_;
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class EchoService : public grpc::CallbackGenericService {
  // The context is ignored, so any method name gets an Echo and the test needs no generated
  // service.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Echo;
  }
};

std::string text_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  // A buffer may consist of several slices, which are joined in order. A failed dump gives an
  // empty string, which the comparison in the test then rejects.
  if (!buffer.Dump(&slices).ok()) return {};
  std::string out;
  for (const auto& slice : slices)
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

TEST(PipeGrpc, UnaryCallOverAcceptedAndConnectedDescriptors) {
  harness::TempDir root;
  ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
  const std::string endpoint = R"(\\.\pipe\tv-grpc)";
  auto pipe = PipeServer::create(endpoint, *PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
  ASSERT_TRUE(pipe) << pipe.error().display();

  EchoService service;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  // No listening port is added; the server's connection comes from the descriptor handed over
  // below.
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  // Connecting completes once the server's queue takes the client, so one thread can connect first
  // and accept afterwards. In the opposite order accept would wait until its deadline.
  auto client = connect_pipe(endpoint, Clock::now() + 5s);
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(client->peer_pid(), ::getpid());
  auto accepted = pipe->accept(Clock::now() + 5s);
  ASSERT_TRUE(accepted && *accepted);
  auto server_fd = std::move(**accepted).into_nonblocking_fd();
  ASSERT_TRUE(server_fd);
  // release() gives the descriptor up to gRPC, which closes it; keeping ownership here as well
  // would close it twice.
  grpc::AddInsecureChannelFromFd(server.get(), server_fd->release());

  auto client_fd = std::move(*client).into_nonblocking_fd();
  ASSERT_TRUE(client_fd);
  auto channel = grpc::CreateInsecureChannelFromFd("pipe", client_fd->release());
  grpc::GenericStub stub(channel);
  // At HTTP/2's default frame limit of 16384 bytes, the 100000-byte message needs at least seven
  // frames, so the descriptor is also tested with a transfer in pieces.
  for (const std::string& message : std::vector<std::string>{"hello", std::string(100000, 'x')}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice slice(message);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<grpc::Status> status;
    stub.UnaryCall(&context, "/tolvane.test.Echo/Call", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) {
                     std::lock_guard lock(mutex);
                     status = std::move(s);
                     done.notify_all();
                   });
    std::unique_lock lock(mutex);
    // The callback writes to locals of this loop, so the loop must not move on before it has run.
    // The wait of 15 s exceeds the call's deadline of 10 s, which lets a stalled call end with a
    // status first. The predicate also covers a callback that ran before the wait began.
    ASSERT_TRUE(done.wait_for(lock, 15s, [&] { return status.has_value(); }));
    ASSERT_TRUE(status->ok()) << status->error_message();
    EXPECT_EQ(text_of(response), message);
  }
  server->Shutdown(std::chrono::system_clock::now() + 2s);
  ::unsetenv("TOLVANE_HOST_ROOT");
}

}  // namespace
}  // namespace tolvane::platform
