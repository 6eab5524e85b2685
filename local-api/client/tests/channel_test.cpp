// The console's channel against a scripted server on a real pipe: the endpoint checks, the owner check
// before any byte, the busy wait's bound, the client's own call limit and the statuses it shows.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/local-api/client/channel.hpp>
#include <tolvane/local-api/testing/scripted_server.hpp>
#include <tolvane/platform/pipe.hpp>

namespace tolvane::local_api::client {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using Steady = std::chrono::steady_clock;

// Each test runs with TOLVANE_HOST_ROOT set to its own temporary directory and unset afterwards,
// so the value does not leak into later tests of the same process.
class ConsoleChannel : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TOLVANE_HOST_ROOT"); }
  harness::TempDir root_;
  std::string endpoint_ = R"(\\.\pipe\tv-client)";
};

TEST_F(ConsoleChannel, EndpointsOutsideThePipeNamespaceAreRefusedBeforeAnyOpen) {
  // The bare prefix fails for want of a name, the others for a separator, a colon, a NUL or a
  // prefix that does not match byte for byte. The last one needs its explicit length: built from a
  // plain literal it would stop at the NUL and become the valid name "a".
  for (const std::string& endpoint : std::vector<std::string>{
           R"(\\.\pipe\)", R"(\\.\pipe\a/b)", R"(\\.\pipe\a:b)", R"(\\.\pipe\a\b)", R"(C:\agent\pipe)",
           "//./pipe/tolvane-control", R"(\\.\PIPE\other)", std::string("\\\\.\\pipe\\a\0b", 13)}) {
    auto client = ControlClient::connect(endpoint);
    ASSERT_FALSE(client) << endpoint;
    EXPECT_EQ(client.error().display(), "local management I/O: expected an absolute local socket path");
  }
}

TEST_F(ConsoleChannel, NoServerFailsWithinOneOpen) {
  const auto start = Steady::now();
  auto client = ControlClient::connect(endpoint_);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), "local management transport: transport error");
  // Well under the default connect limit of 3 s, so a missing server is reported at once and not
  // waited for as a busy one is.
  EXPECT_LT(Steady::now() - start, 1s);
}

// The pipe here is served by the test process, not by the agent service, so the client must hang
// up without sending even the HTTP/2 preface.
TEST_F(ConsoleChannel, DefaultEndpointServedByAnotherProcessGetsNoByte) {
  auto pipe = platform::PipeServer::create(kDefaultControlEndpoint,
                                           *platform::PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
  ASSERT_TRUE(pipe) << pipe.error().display();
  std::string received;
  bool closed = false;
  std::thread server([&] {
    auto accepted = pipe->accept(Steady::now() + 10s);
    if (!accepted || !*accepted) return;
    const int fd = (*accepted)->fd();
    pollfd p{fd, POLLIN, 0};
    // Reads until the client closes, so a byte sent at any point before that lands in `received`.
    // Five seconds of silence also ends the loop, but leaves `closed` false and fails the test.
    while (::poll(&p, 1, 5000) == 1) {
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        closed = true;
        return;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  auto client = ControlClient::connect(kDefaultControlEndpoint);
  // Joined before the first assertion: ASSERT returns early, and destroying a joinable thread
  // would terminate the process. The join also makes `closed` and `received` readable here without
  // a lock.
  server.join();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), "local management transport: transport error");
  EXPECT_TRUE(closed);
  EXPECT_EQ(received, "");
}

TEST_F(ConsoleChannel, BusyPipeWaitsWithinTheConnectLimit) {
  auto pipe = platform::PipeServer::create(endpoint_,
                                           *platform::PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
  ASSERT_TRUE(pipe);
  // Every waiting place taken, none accepted.
  const auto socket = platform::pipe_socket_path(endpoint_);
  ASSERT_TRUE(socket);
  std::vector<platform::UniqueFd> queued;
  // Fills the listener's queue with raw connections that nobody accepts. The sockets are
  // non-blocking so that a full queue shows as an error instead of hanging the test, and the count
  // of 20000 bounds the loop should the queue never fill.
  for (;;) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket->c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
    queued.push_back(std::move(fd));
    ASSERT_LT(queued.size(), 20000u);
  }
  // EAGAIN is how a Unix socket's non-blocking connect reports a full queue; another errno would
  // mean the loop stopped for some other reason and the pipe is not busy.
  ASSERT_EQ(errno, EAGAIN);
  EXPECT_EQ(ChannelOptions{}.connect_timeout, 3s);
  ChannelOptions options;
  options.connect_timeout = 300ms;
  auto start = Steady::now();
  auto held = ControlClient::connect(endpoint_, options);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().display(), "local management transport: transport error");
  // The lower bound shows that the client kept waiting for the whole 300 ms and did not give up at
  // the first refusal.
  EXPECT_GE(Steady::now() - start, 300ms);

  // Freed a moment into the wait: the waiting client gets the place.
  std::thread freer([&] {
    std::this_thread::sleep_for(100ms);
    // One accept takes a connection queued earlier and so frees a single place. The client's own
    // connection is still unaccepted when connect succeeds: a place in the queue is enough.
    auto accepted = pipe->accept(Steady::now() + 2s);
    EXPECT_TRUE(accepted && *accepted);
  });
  options.connect_timeout = 2s;
  auto freed = ControlClient::connect(endpoint_, options);
  freer.join();
  EXPECT_TRUE(freed) << freed.error().display();
}

TEST_F(ConsoleChannel, StatusesReadAsTheConsoleShowsThem) {
  ScriptedServer server(endpoint_);
  server.answer(kHelloPath,
                std::unexpected(Status{StatusCode::FailedPrecondition, "logs unavailable \"x\"\n"}));
  // An empty message leaves the message part out of the displayed text altogether, while the one
  // above is shown quoted, with its quotes and newline escaped.
  server.answer(kSnapshotPath, std::unexpected(Status{StatusCode::Internal, ""}));
  ASSERT_EQ(server.start(), "");
  auto client = ControlClient::connect(endpoint_);
  ASSERT_TRUE(client) << client.error().display();
  auto hello = client->hello();
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().display(),
            "code: 'The system is not in a state required for the operation's execution', message: "
            "\"logs unavailable \\\"x\\\"\\n\"");
  auto snapshot = client->snapshot();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().display(), "code: 'Internal error'");
  // Metrics has no scripted answer, so the call comes back as 12, Unimplemented.
  auto missing = client->metrics();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 12);
}

TEST_F(ConsoleChannel, CodeDescriptionsCoverEveryCode) {
  // 16 is the highest code gRPC defines; 17 checks the text for a number outside the table.
  const std::pair<int, std::string_view> rows[] = {
      {0, "The operation completed successfully"},
      {1, "The operation was cancelled"},
      {4, "Deadline expired before operation could complete"},
      {14, "The service is currently unavailable"},
      {16, "The request does not have valid authentication credentials"},
      {17, "Unknown error"},
  };
  for (const auto& [code, text] : rows)
    EXPECT_EQ(code_description(code), text) << code;
}

TEST_F(ConsoleChannel, ARepliedMessageOverTheLimitFailsTheCall) {
  ScriptedServer server(endpoint_);
  server.answer(kSnapshotPath, encode(Document{std::string(kMaxMessageBytes + 1, 'x')}));
  ServerOptions options;
  // The server's limit is doubled so that it cannot be what refuses the reply: code 8 then comes
  // from the client, whose message names its own limit of 4194304 bytes.
  options.max_message_bytes = kMaxMessageBytes * 2;
  ASSERT_EQ(server.start(options), "");
  auto client = ControlClient::connect(endpoint_);
  ASSERT_TRUE(client);
  auto snapshot = client->snapshot();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().code, 8);
  EXPECT_NE(snapshot.error().message.find(std::to_string(kMaxMessageBytes)), std::string::npos)
      << snapshot.error().message;
}

TEST_F(ConsoleChannel, ACallHeldPastTheClientsLimitIsCancelled) {
  ScriptedServer server(endpoint_);
  server.hold(kSnapshotPath);
  ServerOptions server_options;
  // An hour on the server leaves the client's limit as the only one that can end the call.
  server_options.call_limit = std::chrono::hours(1);
  ASSERT_EQ(server.start(server_options), "");
  auto clock = std::make_shared<testing::ManualCallClock>();
  ChannelOptions options;
  options.clock = clock;
  auto client = ControlClient::connect(endpoint_, options);
  ASSERT_TRUE(client);
  std::thread mover([&] {
    // The clock may move only once the call has reached the server; moved earlier, the 59 s could
    // pass before the client's limit starts to count.
    ASSERT_TRUE(harness::wait_until([&] { return server.held.started() == 1; }));
    clock->advance(59s);
    // Real time for a limit that fires too early to show itself. At 59 s the timer must still be
    // pending; the next second makes 60 and ends the call.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock->pending().size(), 1u);
    clock->advance(1s);
  });
  auto snapshot = client->snapshot();
  mover.join();
  ASSERT_FALSE(snapshot);
  // The client ends the call itself, with code 1 (cancelled) and not gRPC's 4 for an expired
  // deadline.
  EXPECT_EQ(snapshot.error(), (CallStatus{1, "Timeout expired", {}}));
}

TEST_F(ConsoleChannel, NoDeadlineTravelsToTheAgent) {
  ScriptedServer server(endpoint_);
  auto server_clock = std::make_shared<testing::ManualCallClock>();
  server.hold(kSnapshotPath);
  ServerOptions server_options;
  server_options.clock = server_clock;
  server_options.call_limit = std::chrono::hours(1);
  ASSERT_EQ(server.start(server_options), "");
  auto client = ControlClient::connect(endpoint_);
  ASSERT_TRUE(client);
  std::thread answer([&] {
    // The limits are read while the call is held, before the release below ends it. The manual
    // clock is never advanced, so the hour is still whole.
    ASSERT_TRUE(harness::wait_until([&] { return server.held.started() == 1; }));
    // Only the server's own limit is armed: a grpc-timeout from the client would have armed a shorter one.
    EXPECT_EQ(server_clock->pending(), (std::vector<std::chrono::nanoseconds>{std::chrono::hours(1)}));
    server.held.release_one(encode(Document{"{}"}));
  });
  auto snapshot = client->snapshot();
  answer.join();
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->json, "{}");
}

TEST_F(ConsoleChannel, ABadReplyIsADecodeFault) {
  ScriptedServer server(endpoint_);
  // 0x0a is field 1 with a length, 0x05 promises five bytes and only two follow. The literal is
  // split because "\x05ab" would be read as one hex escape.
  server.answer(kHelloPath, std::string("\x0a\x05"
                                        "ab",
                                        4));
  ASSERT_EQ(server.start(), "");
  auto client = ControlClient::connect(endpoint_);
  ASSERT_TRUE(client);
  auto hello = client->hello();
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().code, 13);
  EXPECT_TRUE(hello.error().message.starts_with("failed to decode Protobuf message: "))
      << hello.error().message;
}

}  // namespace
}  // namespace tolvane::local_api::client
