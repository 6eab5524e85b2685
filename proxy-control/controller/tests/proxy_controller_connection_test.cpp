// Serving one controller connection with a stand-in request handler: on socket pairs for the exact
// outcomes, and on the real pipe server with the library's client and a python3 client writing exact bytes.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <sys/socket.h>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy-control/controller/connection.hpp>
#include <tolvane/proxy-control/controller/controller.hpp>

#include "control_pipe_support.hpp"

namespace tolvane::proxy_control {
namespace {

using namespace testing;

// Request and operation share one id, so a test can later change the request id alone and tell the
// two apart.
Request request_for(std::uint64_t id, Command command = Command{Hello{}}) {
  return Request{.request_id = id, .controller_epoch = 1, .operation_id = id, .command = std::move(command)};
}

std::string hex(std::string_view bytes) {
  return platform::hex_encode(bytes);
}

// The request's frame, its payload padded with spaces to `size` bytes.
std::string padded_frame(const Request& request, std::size_t size) {
  // JSON allows trailing spaces, so the frame grows while the request stays the same. The size
  // must not be below the length of the JSON, as resize would cut it.
  std::string payload = write_request_json(request);
  payload.resize(size, ' ');
  return frame_of(payload);
}

// Length header in big-endian order: 4,194,305 is 0x00400001 and becomes the bytes 00 40 00 01.
std::string header_of(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Runs each case on a fresh socket pair and checks three things: how serving ended, the exact
// bytes the client got, and how often the handler was called.
TEST(ProxyControllerConnection, OneConnectionOnASocketPair) {
  struct Case {
    std::string name;
    std::string sent;
    RequestHandler handler;
    std::string error;  // empty: answered with the handler's response
  };
  const RequestHandler answer = [](Request request) -> asio::awaitable<std::expected<Response, IoError>> {
    co_return ok_for(request);
  };
  const RequestHandler refuse = [](Request request) -> asio::awaitable<std::expected<Response, IoError>> {
    co_return Response{.request_id = request.request_id, .ok = false, .code = "unsupported_version"};
  };
  const RequestHandler fail = [](Request) -> asio::awaitable<std::expected<Response, IoError>> {
    co_return std::unexpected(IoError{IoError::Kind::Other, "proxy state write failed", 0});
  };
  const RequestHandler fault = [](Request) -> asio::awaitable<std::expected<Response, IoError>> {
    throw std::runtime_error("fault in the operation");
    // Not reached, but it makes the lambda a coroutine, so the exception is thrown when the
    // operation is awaited and not when the handler is called.
    co_return Response{};
  };
  const Request request = request_for(5);
  // The size cases sit on both sides of the limit. The refused lengths send a header alone, since
  // the length is rejected before a payload is needed; the cut frame holds the header and six
  // bytes of payload.
  const std::vector<Case> cases = {
      {"answered", frame_of(write_request_json(request)), answer, ""},
      {"a refusal is an answer", frame_of(write_request_json(request)), refuse, ""},
      {"4,194,304 bytes", padded_frame(request, 4'194'304), answer, ""},
      {"4,194,305 bytes", header_of(4'194'305), answer, "invalid proxy IPC frame length"},
      {"zero bytes", header_of(0), answer, "invalid proxy IPC frame length"},
      {"cut short", frame_of(write_request_json(request)).substr(0, 10), answer,
       "failed to fill whole buffer"},
      {"no command kind",
       frame_of(R"({"major":1,"minor":0,"request_id":1,"controller_epoch":0,"operation_id":0,)"
                R"("expected_generation":0,"command":{"type":"reboot"}})"),
       answer, "unknown variant"},
      {"operation failure", frame_of(write_request_json(request)), fail, "proxy state write failed"},
      {"abnormal end", frame_of(write_request_json(request)), fault, "proxy operation task failed"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    platform::UniqueFd client(fds[0]);
    auto server = LinkStream::open(io, platform::UniqueFd(fds[1]));
    ASSERT_TRUE(server.has_value());
    // Sent from a thread: a frame of 4 MiB does not fit the socket's buffer.
    std::thread writer([&] {
      // Shutting down the write side afterwards gives the server an end of stream, so the cut
      // frame fails at once and does not wait for the rest.
      write_bytes(client.get(), c.sent);
      ::shutdown(client.get(), SHUT_WR);
    });
    std::atomic<int> calls{0};
    // Counts the call and passes on the handler's own awaitable, so the behaviour under test is
    // unchanged.
    RequestHandler counted = [&calls, h = c.handler](Request r) {
      ++calls;
      return h(std::move(r));
    };
    std::optional<std::expected<void, IoError>> result;
    asio::co_spawn(io, serve_controller_connection(*server, counted),
                   [&](const std::exception_ptr&, std::expected<void, IoError> r) { result = std::move(r); });
    // Returns as soon as the work is done; after 20 seconds it gives up, and the missing result
    // fails the check below.
    io.run_for(20s);
    writer.join();
    // The client reads up to the end of the stream, so the server's side has to be closed first.
    server->close();
    auto got = read_until_closed(client.get());
    ASSERT_TRUE(result.has_value()) << c.name;
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(result->has_value()) << c.name << ": " << result->error().message;
      ASSERT_GE(got->size(), 4u) << c.name;
      // Skips the four bytes of the length header.
      auto response = read_response_json(got->substr(4));
      ASSERT_TRUE(response.has_value()) << c.name;
      EXPECT_EQ(response->request_id, 5u) << c.name;
      // Encoding the parsed response again must give the very same bytes, which also shows that
      // nothing follows the one frame.
      EXPECT_EQ(*got, frame_of(write_response_json(*response))) << c.name;
    } else {
      ASSERT_FALSE(result->has_value()) << c.name;
      EXPECT_NE(result->error().message.find(c.error), std::string::npos)
          << c.name << ": " << result->error().message;
      // The one error that still puts a frame on the wire; for the others the client sees an empty
      // stream.
      if (c.name == "operation failure") {
        // A failed operation is answered with its reason, so the client can tell the operator why.
        json::Object reason;
        reason["message"] = "proxy state write failed";
        const Response failed{.request_id = 5,
                              .ok = false,
                              .code = std::string(codes::kOperationFailed),
                              .result = json::Value(std::move(reason))};
        EXPECT_EQ(*got, frame_of(write_response_json(failed))) << c.name;
      } else {
        EXPECT_EQ(*got, "") << c.name << ": no response is written";
      }
    }
    // Only a request that was read reaches the handler.
    const bool read = c.error.empty() || c.name == "operation failure" || c.name == "abnormal end";
    // A failed or throwing handler was still called once; a request that could not be read must
    // leave the count at 0.
    EXPECT_EQ(calls, read ? 1 : 0) << c.name;
  }
}

// A python3 client that writes exact bytes to the pipe's socket, then either reads until the server closes
// (printing what came, in hex) or closes at once.
const char* const kPythonClient = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(bytes.fromhex(sys.argv[2]))
if sys.argv[3] == "close":
    s.close()
    sys.exit(0)
got = b""
while True:
    part = s.recv(65536)
    if not part:
        break
    got += part
print(got.hex())
)";

// The bytes travel as hex because a program argument can't hold a NUL byte, which a length header
// contains. The result is the server's reply in hex, empty when the server closed without one.
std::string python_client(std::string_view bytes, std::string_view mode) {
  auto result =
      harness::run_program({"python3", "-c", kPythonClient, platform::pipe_socket_path(kEndpoint)->string(),
                            hex(bytes), std::string(mode)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Strips the newline that print adds. Output of nothing but newlines gives npos and so an empty
  // string.
  auto end = result.out.find_last_not_of('\n');
  return result.out.substr(0, end == std::string::npos ? 0 : end + 1);
}

using ProxyControllerPipe = HostRootTest;

// Sends one good request, a zero length and an incomplete request to the same server, then uses
// the library's client to show that it still serves after the bad ones.
TEST_F(ProxyControllerPipe, ExactBytesFromAnotherProgram) {
  std::atomic<int> calls{0};
  RequestHandler answer = [&calls](Request request) -> asio::awaitable<std::expected<Response, IoError>> {
    ++calls;
    co_return ok_for(request);
  };
  PipeServerRun server(controller_connection_handler(answer));
  const Request request = request_for(9);
  EXPECT_EQ(python_client(frame_of(write_request_json(request)), "read"),
            hex(frame_of(write_response_json(ok_for(request)))));
  EXPECT_EQ(python_client(header_of(0), "read"), "");
  EXPECT_EQ(python_client(frame_of(R"({"major":1,"command":{"type":"hello"}})"), "read"), "");
  // Neither malformed frame got as far as the handler.
  EXPECT_EQ(calls, 1);
  // The library's client on the same server.
  auto served = call_proxy_blocking(kEndpoint, request_for(10), client_options());
  ASSERT_TRUE(served.has_value()) << served.error().message;
  EXPECT_EQ(*served, ok_for(request_for(10)));
}

// An operation that outlives its connection: it finishes, records its response, and a retry of the same
// operation gets that response with its own request id.
TEST_F(ProxyControllerPipe, AnOperationOutlivesItsConnection) {
  using Release = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::io_context release_io;
  // Buffered, so a release sent before an operation has begun to wait is kept for it and not lost.
  auto release = std::make_shared<Release>(release_io, 4);
  std::mutex mutex;
  std::map<std::uint64_t, Response> recorded;
  std::vector<std::string> ends;  // how each held operation's wait ended
  std::atomic<int> held{0};
  // Behaves like the controller in miniature: a known operation id is answered from the record, a
  // new one waits for its release and is then recorded. The variables it refers to are declared
  // before the server and so outlive it.
  RequestHandler commit = [&](Request request) -> asio::awaitable<std::expected<Response, IoError>> {
    {
      // The lock ends with this block, before the wait below; held across a suspension, it would
      // block the other operation and the test's own checks.
      std::lock_guard lock(mutex);
      if (auto it = recorded.find(request.operation_id); it != recorded.end()) {
        Response replay = it->second;
        replay.request_id = request.request_id;
        co_return replay;
      }
    }
    // Counted before the wait starts, so the test may see 2 while an operation is not yet
    // receiving; the channel's buffer covers that gap.
    ++held;
    auto [ec] = co_await release->async_receive(kAsResult);
    // The operation id is the result, so a replay can be matched to the operation that made it.
    Response response{.request_id = request.request_id,
                      .ok = true,
                      .code = "ok",
                      .result = json::Value(request.operation_id)};
    std::lock_guard lock(mutex);
    ends.push_back(ec ? ec.message() : "released");
    recorded[request.operation_id] = response;
    co_return response;
  };
  // The deadline passes while both operations are held, as they are released only after both
  // clients have finished.
  PipeServerRun server(controller_connection_handler(commit), ServerOptions{.connection_deadline = 300ms});
  const Request first = request_for(31, Command{CommitSnapshot{"token"}});
  const Request second = request_for(32, Command{CommitSnapshot{"token"}});

  // One client closes right after sending; the other stays until the server ends its connection at the
  // deadline, unanswered.
  EXPECT_EQ(python_client(frame_of(write_request_json(first)), "close"), "");
  // This client returns when the server closes the connection, so the deadline has struck before
  // the release below.
  EXPECT_EQ(python_client(frame_of(write_request_json(second)), "read"), "");
  ASSERT_TRUE(harness::wait_until([&] { return held == 2; }));
  // One message wakes one waiting operation, hence two sends.
  release->try_send(boost::system::error_code{});
  release->try_send(boost::system::error_code{});
  ASSERT_TRUE(harness::wait_until([&] {
    std::lock_guard lock(mutex);
    return recorded.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ends, (std::vector<std::string>{"released", "released"}));  // neither was cancelled
  }
  // Operation 31 is retried as request 131 and must come back with id 131 and result 31.
  for (const Request& original : {first, second}) {
    Request retry = original;
    retry.request_id += 100;
    auto replayed = call_proxy_blocking(kEndpoint, retry, client_options());
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
    EXPECT_EQ(replayed->request_id, retry.request_id);
    EXPECT_EQ(replayed->result, json::Value(original.operation_id));
  }
  // Still 2: the retries were answered from the record and did not run the operation again.
  EXPECT_EQ(held, 2);
}

}  // namespace
}  // namespace tolvane::proxy_control
