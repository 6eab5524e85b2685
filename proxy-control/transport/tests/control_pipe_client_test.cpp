// The client of the controller pipe against the library's own server, raw pipe servers and, for the owner
// check, the service manager's test service.
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/platform/service.hpp>

#include "control_pipe_support.hpp"

namespace tolvane::proxy_control {
namespace {

using namespace testing;

TEST(ControlPipeEndpoint, Rule) {
  struct Case {
    std::string endpoint;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"(\\.\pipe\tolvane-proxy)", true},
      {R"(\\.\pipe\tolvane.proxy-2)", true},
      {"\\\\.\\pipe\\t\xC3\xB6lvane", true},
      {R"(\\.\pipe\)", false},
      {R"(\\.\PIPE\tolvane-proxy)", false},
      {R"(\\.\pipe\a:b)", false},
      {R"(\\.\pipe\a/b)", false},
      {R"(\\.\pipe\a\b)", false},
      {std::string("\\\\.\\pipe\\a\0b", 12), false},
      {"tolvane-proxy", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto result = validate_pipe_endpoint(c.endpoint);
    EXPECT_EQ(result.has_value(), c.valid) << c.endpoint;
    if (!result) {
      EXPECT_EQ(result.error().kind, IoError::Kind::InvalidInput);
      EXPECT_EQ(result.error().message, "invalid proxy IPC endpoint");
    }
  }
  // The client refuses before it touches anything.
  auto call = call_proxy_blocking(R"(\\.\pipe\)", hello_request(1), client_options());
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().message, "invalid proxy IPC endpoint");
}

using ControlPipeClient = HostRootTest;

TEST_F(ControlPipeClient, ResponseIdentity) {
  struct Case {
    std::string name;
    std::function<Response(const Request&)> answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"ok", ok_for, true},
      {"minor 7",
       [](const Request& r) {
         auto a = ok_for(r);
         a.minor = 7;
         return a;
       },
       true},
      {"refusal",
       [](const Request& r) { return Response{.request_id = r.request_id, .code = "stale_epoch"}; }, true},
      {"major 2",
       [](const Request& r) {
         auto a = ok_for(r);
         a.major = 2;
         return a;
       },
       false},
      {"other id",
       [](const Request& r) {
         auto a = ok_for(r);
         a.request_id += 1;
         return a;
       },
       false},
  };
  for (const auto& c : cases) {
    PipeServerRun server(answering(c.answer));
    const Request request = hello_request(41);
    auto result = call_proxy_blocking(kEndpoint, request, client_options());
    ASSERT_EQ(result.has_value(), c.accepted) << c.name << ": " << (result ? "" : result.error().message);
    if (result) {
      EXPECT_EQ(*result, c.answer(request)) << c.name;
    } else {
      EXPECT_EQ(result.error().kind, IoError::Kind::InvalidData) << c.name;
      EXPECT_EQ(result.error().message, "proxy response identity mismatch") << c.name;
    }
  }
}

TEST_F(ControlPipeClient, MissingPipeFailsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  auto result = call_proxy_blocking(kEndpoint, hello_request(1), client_options(30s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoError::Kind::NotFound) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the deadline
}

TEST_F(ControlPipeClient, OwnerCheckComesBeforeAnyWrite) {
  std::mutex mutex;
  std::vector<std::string> seen;
  ConnectionHandler record = [&](LinkStream& stream) -> asio::awaitable<std::expected<void, IoError>> {
    auto frame = co_await read_ipc_frame(stream);
    std::lock_guard lock(mutex);
    seen.push_back(frame ? "frame" : frame.error().message);
    co_return std::expected<void, IoError>{};
  };
  PipeServerRun server(record);
  struct Case {
    std::string name;
    OwnerPidSource source;
  };
  const std::vector<Case> cases = {
      {"another process",
       [] { return std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getpid()) + 1); }},
      {"no running service", [] { return std::optional<std::uint32_t>(); }},
      {"no source", nullptr},
  };
  for (const auto& c : cases) {
    auto result = call_proxy_blocking(kEndpoint, hello_request(3), ClientOptions{10s, c.source});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, IoError::Kind::PermissionDenied) << c.name;
    EXPECT_EQ(result.error().message, "proxy pipe is not owned by the running TolvaneProxy service")
        << c.name;
  }
  // The server saw each client close without a byte.
  ASSERT_TRUE(harness::wait_until([&] {
    std::lock_guard lock(mutex);
    return seen.size() == cases.size();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, std::vector<std::string>(cases.size(), "unexpected end of file"));
}

TEST_F(ControlPipeClient, DeadlineWhileTheServerDoesNotAnswer) {
  // The handler reads the request and then only waits for the client to go.
  ConnectionHandler silent = [](LinkStream& stream) -> asio::awaitable<std::expected<void, IoError>> {
    auto frame = co_await read_ipc_frame(stream);
    if (frame) (void)co_await stream.wait_readable();
    co_return std::expected<void, IoError>{};
  };
  PipeServerRun server(silent);
  auto result = call_proxy_blocking(kEndpoint, hello_request(5), client_options(200ms));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoError::Kind::TimedOut);
  EXPECT_EQ(result.error().message, "proxy request deadline");
}

// A pipe server that takes its clients only when the test says, answering each on a blocking descriptor.
class RawPipeServer {
 public:
  RawPipeServer()
      : server_(*platform::PipeServer::create(kEndpoint,
                                              *platform::PipeSecurity::from_sddl(kProxyPipeSecurity))) {}
  platform::PipeConnection take() {
    auto client = server_.accept(std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(client && *client);
    return std::move(**client);
  }
  // Reads one request frame from `client` and answers it with ok.
  static void answer(platform::PipeConnection& client) {
    std::string header(4, '\0');
    ASSERT_EQ(::recv(client.fd(), header.data(), 4, MSG_WAITALL), 4);
    const std::uint32_t n =
        (static_cast<std::uint8_t>(header[0]) << 24) | (static_cast<std::uint8_t>(header[1]) << 16) |
        (static_cast<std::uint8_t>(header[2]) << 8) | static_cast<std::uint8_t>(header[3]);
    std::string payload(n, '\0');
    ASSERT_EQ(::recv(client.fd(), payload.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
    auto request = read_request_json(payload);
    ASSERT_TRUE(request.has_value());
    write_bytes(client.fd(), frame_of(write_response_json(ok_for(*request))));
  }

 private:
  platform::PipeServer server_;
};

TEST_F(ControlPipeClient, BusyPipeIsWaitedForWithinTheDeadline) {
  RawPipeServer server;
  // The pipe is busy once its queue of clients the server has not accepted is full: each of these
  // connects once, without waiting, until one finds no room.
  std::vector<platform::PipeConnection> queued;
  for (;;) {
    auto client = platform::connect_pipe(kEndpoint, std::chrono::steady_clock::now());
    if (!client) {
      ASSERT_EQ(client.error().kind, platform::PipeError::Kind::TimedOut) << client.error().display();
      break;
    }
    queued.push_back(std::move(*client));
    ASSERT_LT(queued.size(), 20000u) << "the queue never filled";
  }
  auto busy = call_proxy_blocking(kEndpoint, hello_request(8), client_options(300ms));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, IoError::Kind::TimedOut) << busy.error().message;
  EXPECT_EQ(busy.error().message, "proxy request deadline");

  // A client that waits gets through once the server takes one before it.
  auto waiting = std::async(std::launch::async, [] {
    return call_proxy_blocking(kEndpoint, hello_request(9), client_options(20s));
  });
  std::this_thread::sleep_for(50ms);  // let it find the pipe busy; if it does not, it connects later
  auto first = server.take();
  // The clients queued before it end without a byte; the first that sends a request is the waiting one.
  queued.clear();
  for (std::size_t taken = 0;; ++taken) {
    ASSERT_LT(taken, 20000u) << "the waiting client never came";
    auto next = server.take();
    char byte = 0;
    if (::recv(next.fd(), &byte, 1, MSG_PEEK | MSG_WAITALL) == 1) {
      RawPipeServer::answer(next);
      break;
    }
  }
  auto served = waiting.get();
  ASSERT_TRUE(served.has_value()) << served.error().message;
  EXPECT_EQ(served->request_id, 9u);
}

TEST_F(ControlPipeClient, BlockingCallFromPlainCodeAndFromARuntimeThread) {
  PipeServerRun server(answering(ok_for));
  auto plain = call_proxy_blocking(kEndpoint, hello_request(11), client_options());
  ASSERT_TRUE(plain.has_value()) << plain.error().message;

  // Called from a handler of a running I/O context: the call moves to a thread of its own.
  asio::io_context runtime;
  std::optional<std::expected<Response, IoError>> inside;
  std::thread::id caller;
  asio::post(runtime, [&] {
    caller = std::this_thread::get_id();
    inside = call_proxy_blocking(kEndpoint, hello_request(11), client_options());
  });
  runtime.run();
  ASSERT_TRUE(inside.has_value());
  ASSERT_TRUE(inside->has_value()) << inside->error().message;
  EXPECT_EQ(**inside, *plain);
  EXPECT_EQ(caller, std::this_thread::get_id());
}

// ---- the owner check against the service manager ----

const std::string kScmProgram = std::string(TOLVANE_SIM_BIN_DIR) + "/tolvane-scm";
const std::string kServiceProgram = std::string(TOLVANE_SIM_BIN_DIR) + "/tolvane-scm-test-service";

std::string scm_field(const std::string& json, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + key + "\":\"?([^,}\"]*)"))) return {};
  return match[1];
}

class ControlPipeOwner : public HostRootTest {
 protected:
  void TearDown() override {
    if (created_) {
      (void)scm({"delete", "TolvaneProxy"});
      (void)scm({"stop", "TolvaneProxy"});
      auto gone = [&] {
        const auto state = scm_field(scm({"query", "TolvaneProxy"}).out, "state");
        return state.empty() || state == "STOPPED";
      };
      if (!harness::wait_until(gone, 20s) && service_pid_ > 0) ::kill(service_pid_, SIGKILL);
      (void)harness::wait_until(gone, 10s);
    }
    HostRootTest::TearDown();
  }
  harness::ProgramResult scm(std::vector<std::string> args) {
    args.insert(args.begin(), kScmProgram);
    return harness::run_program(args);
  }
  bool created_ = false;
  pid_t service_pid_ = 0;
};

TEST_F(ControlPipeOwner, OnlyTheRunningServiceOwnsThePipe) {
  // The same program serving the pipe from a command line, not as the service: refused, nothing written.
  {
    harness::BackgroundProgram foreground({kServiceProgram, "TolvaneProxy", kEndpoint, "--foreground"},
                                          root_.path() / "foreground");
    ASSERT_TRUE(harness::wait_until([] { return pipe_listening(kEndpoint); }, 30s));
    auto refused = call_proxy_blocking(kEndpoint, hello_request(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "proxy pipe is not owned by the running TolvaneProxy service");
  }

  // As the running TolvaneProxy service it passes the check; its answer is not a frame.
  auto created = scm({"create", "TolvaneProxy", "binPath=", kServiceProgram + " TolvaneProxy " + kEndpoint});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  created_ = true;
  ASSERT_EQ(scm({"start", "TolvaneProxy"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return scm_field(scm({"query", "TolvaneProxy"}).out, "state") == "RUNNING";
      },
      60s));
  service_pid_ = std::stoi(scm_field(scm({"query", "TolvaneProxy"}).out, "pid"));
  ASSERT_TRUE(harness::wait_until(
      [] { return platform::connect_pipe(kEndpoint, std::chrono::steady_clock::now() + 1s).has_value(); },
      60s));
  EXPECT_EQ(proxy_service_pid(), static_cast<std::uint32_t>(service_pid_));
  auto owned = call_proxy_blocking(kEndpoint, hello_request(2));
  ASSERT_FALSE(owned.has_value());
  // It answers every client with a line and closes: the request meets a closed pipe or the line is read
  // as a frame header. Either way the check let the request through.
  EXPECT_NE(owned.error().kind, IoError::Kind::PermissionDenied) << owned.error().message;
  EXPECT_TRUE(owned.error().message == "invalid proxy IPC frame length" ||
              owned.error().kind == IoError::Kind::BrokenPipe)
      << owned.error().message;
}

}  // namespace
}  // namespace tolvane::proxy_control
