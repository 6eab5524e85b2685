// The built agent serving the local control API on a pipe of its own host root, reached by independent
// clients: curl with raw bodies, python3-grpcio, grpc++, nghttp through socat, and frames written by hand;
// and the owner check of the pipe against the agent service started by tolvane-scm.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/h2.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/local-api/endpoint.hpp>
#include <tolvane/platform/pipe.hpp>

#include "agent_config_test.hpp"
#include "grpc_clients.hpp"
#include "service_manager.hpp"

namespace {

using tolvane::harness::BackgroundProgram;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;

constexpr std::string_view kHelloPath = "/tolvane.local.v1.Control/Hello";
// HelloReply: version "1" and the eight capability words, as protoc would write them.
const std::string kHelloReply = std::string(
                                    "\x0a\x01"
                                    "1",
                                    3) +
                                "\x12\x08snapshot\x12\x0enetwork-config\x12\x09logs-tail\x12\x07metrics" +
                                "\x12\x05setup\x12\x0breplace-app\x12\x07restart\x12\x06"
                                "backup";

std::string fmt_hex(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[c >> 4], kHex[c & 0xF]};
}

namespace h2 = tolvane::harness::h2;
namespace la = tolvane::local_api;
using la::testing::framed;
using namespace std::chrono_literals;

// The pipe functions of this process look under the test's host root.
struct HostRootHere {
  explicit HostRootHere(const std::filesystem::path& root) { ::setenv("TOLVANE_HOST_ROOT", root.c_str(), 1); }
  ~HostRootHere() { ::unsetenv("TOLVANE_HOST_ROOT"); }
  HostRootHere(const HostRootHere&) = delete;
  HostRootHere& operator=(const HostRootHere&) = delete;
};

struct LocalApiServe : tolvane::e2e::AgentConfigTest {
  std::filesystem::path socket = root.path() / "pipe" / "tv-demo";
  std::string endpoint = R"(\\.\pipe\tv-demo)";

  std::unique_ptr<BackgroundProgram> serve() {
    auto program = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{TOLVANE_AGENT_BIN, "serve", config.string(), endpoint},
        root.path() / "serve", options.env);
    // An agent built with sanitizers may take a while to start on a busy machine.
    EXPECT_TRUE(wait_until([&] { return tolvane::harness::unix_socket_listening(socket); }, 30s));
    return program;
  }

  tolvane::harness::ProgramResult curl_hello(std::vector<std::string> prefix = {}) {
    const auto body = root.path() / "hello.bin";
    tolvane::harness::write_file(body, std::string(5, '\0'));
    std::vector<std::string> argv = std::move(prefix);
    for (std::string a : {"curl", "-sS", "--max-time", "5", "--http2-prior-knowledge", "--unix-socket"})
      argv.push_back(a);
    argv.insert(argv.end(),
                {socket.string(), "-H", "content-type: application/grpc", "-H", "te: trailers",
                 "--data-binary", "@" + body.string(), "http://localhost" + std::string(kHelloPath)});
    return run_program(argv, options);
  }

  std::string framed_hello() const { return framed(kHelloReply); }
};

TEST_F(LocalApiServe, HelloToCurlGrpcioAndGrpcppThenInterruptEndsWithSuccess) {
  auto agent = serve();
  auto curl = curl_hello();
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, framed_hello());

  auto python = run_program({"/usr/bin/python3", TOLVANE_SOURCE_DIR "/local-api/tests/clients/grpc_calls.py",
                             socket.string(), std::string(kHelloPath), "3", "4807"},
                            options);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::string hex;
  for (unsigned char c : kHelloReply)
    hex += fmt_hex(c);
  EXPECT_EQ(python.out, "OK " + hex + "\nOK " + hex + "\nOK " + hex + "\n");

  {
    auto channel = grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    // An empty request message (a null buffer would send none at all).
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer reply;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(&context, std::string(kHelloPath), request, &queue);
    call->StartCall();
    call->Finish(&reply, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(reply.Dump(&slices).ok());
    std::string bytes;
    for (auto& s : slices)
      bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    EXPECT_EQ(bytes, kHelloReply);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
  }

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(), 0) << tolvane::harness::read_file(root.path() / "serve.err");
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// What a process manager sends to stop a program: the same drain as Ctrl+C, not the default death.
TEST_F(LocalApiServe, TerminateEndsWithSuccessLikeInterrupt) {
  auto agent = serve();
  ASSERT_EQ(curl_hello().exit_code, 0);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << tolvane::harness::read_file(root.path() / "serve.err");
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(LocalApiServe, SecondServerAndBadEndpointFailWithLocalManagementIo) {
  auto agent = serve();
  auto second = run_program({TOLVANE_AGENT_BIN, "serve", config.string(), endpoint}, options);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "Error: local management I/O: Permission denied (os error 13)\n");
  auto bad = run_program({TOLVANE_AGENT_BIN, "serve", config.string(), "/tmp/socket"}, options);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Error: local management I/O: expected an absolute local socket path\n");
  // The first one still answers.
  EXPECT_EQ(curl_hello().exit_code, 0);
}

TEST_F(LocalApiServe, ClientWithoutAdministratorRightsCannotOpenThePipe) {
  auto agent = serve();
  auto refused = curl_hello({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(curl_hello().exit_code, 0);
}

TEST_F(LocalApiServe, DescriptorShortageIsWaitedOutNotTheEndOfServing) {
  auto agent = serve();
  ASSERT_EQ(curl_hello().exit_code, 0);
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(agent->pid()) / "fd";
  const auto agent_fds = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fd_dir))
      ++n;
    return n;
  };
  // What the agent holds for good, without the descriptors it opens for a moment now and then (a file its
  // refresher reads): the fewest over a few looks.
  std::size_t held = agent_fds();
  for (int look = 0; look < 20; ++look) {
    std::this_thread::sleep_for(5ms);
    held = std::min(held, agent_fds());
  }
  // Leave the agent two descriptors more than that. The soft limit only: the hard one could not be raised
  // again without privileges.
  constexpr std::size_t kSpare = 2;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string hard = std::to_string(own.rlim_max);
  auto lowered = run_program({"prlimit", "--pid", std::to_string(agent->pid()),
                              "--nofile=" + std::to_string(held + kSpare) + ":" + hard});
  ASSERT_EQ(lowered.exit_code, 0) << lowered.err;
  // Silent connections take the spare descriptors, one at a time; the next clients wait in the pipe's
  // queue unanswered. A descriptor the agent opens for good meanwhile takes a spare one too: either way it
  // is at its limit once it holds that many.
  std::vector<int> hogs;
  const auto connect_one = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
    hogs.push_back(fd);
    return true;
  };
  while (hogs.size() < kSpare) {
    ASSERT_TRUE(wait_until(connect_one));
    ASSERT_TRUE(wait_until([&] { return agent_fds() >= held + hogs.size(); })) << agent_fds();
  }
  ASSERT_TRUE(wait_until(connect_one));
  auto starved = curl_hello({"timeout", "0.5"});
  EXPECT_NE(starved.exit_code, 0);
  for (int fd : hogs)
    ::close(fd);
  // Accepting went on: once descriptors are free the agent answers again.
  EXPECT_TRUE(wait_until([&] { return curl_hello().exit_code == 0; }));
  // The shortage is over; the agent gets its own limit back (ours, which it was started with) before it is
  // stopped. Under the sanitizers, ending takes descriptors of its own: their checks of code run for the
  // first time probe memory through a pipe, and a probe that finds no descriptor is reported as an invalid
  // object, which fails the run.
  auto restored = run_program({"prlimit", "--pid", std::to_string(agent->pid()),
                               "--nofile=" + std::to_string(own.rlim_cur) + ":" + hard});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(), 0) << tolvane::harness::read_file(root.path() / "serve.err");
}

TEST_F(LocalApiServe, ExchangeFailuresOfTheAgentsMethodTable) {
  auto agent = serve();
  la::testing::GrpcClients clients(socket, root.path());
  const std::string decode = "failed to decode Protobuf message: ";
  struct Row {
    std::string name;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    std::string status;
    std::string message;  // as sent, percent-encoded
  };
  // What a raw body can reach in the agent's own methods. A reply over 4 MiB and a handler that outlives
  // its deadline need handlers the agent does not have yet: the server's own tests hold those.
  const Row rows[] = {
      {"zero-length Hello", std::string(kHelloPath), framed(""), {}, "0", ""},
      {"Hello with an unknown field", std::string(kHelloPath), framed("\x48\x07"), {}, "0", ""},
      {"lower-case method", "/tolvane.local.v1.Control/hello", framed(""), {}, "12", ""},
      {"outside the service", "/other.Service/Hello", framed(""), {}, "12", ""},
      {"compressed",
       std::string(kHelloPath),
       framed(""),
       {"grpc-encoding: gzip"},
       "12",
       "Content is compressed with `gzip` which isn't supported"},
      {"flag 1",
       std::string(kHelloPath),
       framed("", 1),
       {},
       "13",
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"flag 2",
       std::string(kHelloPath),
       framed("", 2),
       {},
       "13",
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while "
       "sending request"},
      {"announced too long",
       std::string(kHelloPath),
       std::string("\0\0\x40\0\x01", 5) + "abc",
       {},
       "11",
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"does not decode",
       std::string(kHelloPath),
       framed("\x0f"),
       {},
       "13",
       decode + "invalid wire type value: 7"},
      {"no message", std::string(kHelloPath), "", {}, "13", "Missing request message."},
      {"half a prefix",
       std::string(kHelloPath),
       std::string("\0\0", 2),
       {},
       "13",
       "Missing request message."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An answer given before the whole request is read is followed by a reset without error, which curl
    // 7.88 reports as a failed transfer: those calls go through nghttp.
    const bool early = row.status == "12" || row.name == "announced too long";
    auto answer = early ? clients.nghttp(row.path, row.body, row.headers)
                        : clients.curl(row.path, row.body, row.headers);
    EXPECT_EQ(answer.field("grpc-status"), row.status) << answer.head << answer.body;
    EXPECT_EQ(answer.field("grpc-message"), row.message);
    if (early) {
      EXPECT_NE(answer.head.find(":status: 200"), std::string::npos) << answer.body;
      if (row.name == "compressed") {
        EXPECT_EQ(answer.field("grpc-accept-encoding"), "identity");
      }
      continue;
    }
    ASSERT_EQ(answer.exit_code, 0) << answer.head;
    EXPECT_EQ(answer.field("content-type"), "application/grpc");
    EXPECT_EQ(answer.body, row.status == "0" ? framed_hello() : "");
  }

  // The SETTINGS the agent's server announces, as nghttp sees them.
  auto seen = clients.nghttp(kHelloPath, framed(""));
  const std::string& log = seen.body;
  const std::size_t settings = log.find("recv SETTINGS frame");
  ASSERT_NE(settings, std::string::npos) << log;
  const std::string first = log.substr(settings, log.find("recv", settings + 5) - settings);
  EXPECT_NE(first.find("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]"), std::string::npos) << first;
  EXPECT_NE(first.find("[SETTINGS_MAX_FRAME_SIZE(0x05):16384]"), std::string::npos) << first;
  EXPECT_NE(first.find("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384]"), std::string::npos) << first;
  EXPECT_EQ(first.find("MAX_CONCURRENT_STREAMS"), std::string::npos) << first;
  EXPECT_NE(log.find("(window_size_increment=983041)"), std::string::npos);
  EXPECT_EQ(log.find("recv PING"), std::string::npos);
  EXPECT_EQ(seen.field("grpc-status"), "0");
}

TEST_F(LocalApiServe, InterruptLetsTheCallInFlightFinishBehindGoaway) {
  auto agent = serve();
  HostRootHere here(root.path());
  auto connected = tolvane::platform::connect_pipe(endpoint, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(connected) << connected.error().display();
  h2::Client client(tolvane::harness::RawClient(std::move(*connected).release()));
  ASSERT_TRUE(client.start());
  // A Hello whose request message has not been sent yet: the call is in progress until it is.
  const std::string head = h2::literal_block({{":method", "POST"},
                                              {":path", kHelloPath},
                                              {":scheme", "http"},
                                              {":authority", "localhost"},
                                              {"content-type", "application/grpc"},
                                              {"te", "trailers"}});
  ASSERT_TRUE(client.send_frame(h2::Type::Headers, h2::kEndHeaders, 1, head));
  // The answer to a PING sent behind it shows the server has read the call's head.
  ASSERT_TRUE(client.send_frame(h2::Type::Ping, 0, 0, "probe-01"));
  for (;;) {
    auto frame = client.read_frame();
    ASSERT_TRUE(frame) << client.log;
    if (frame->type == h2::Type::Ping && frame->has(h2::kAck)) break;
  }

  agent->signal(SIGINT);
  // A GOAWAY that admits every stream, a PING, and after its answer the GOAWAY that names stream 1 last.
  std::vector<std::uint32_t> last_streams;
  while (last_streams.empty() || last_streams.back() != 1) {
    auto frame = client.read_frame();
    ASSERT_TRUE(frame) << client.log;
    if (frame->type == h2::Type::Ping && !frame->has(h2::kAck)) {
      ASSERT_TRUE(client.send_frame(h2::Type::Ping, h2::kAck, 0, frame->payload));
    }
    if (frame->type == h2::Type::Goaway) {
      last_streams.push_back(h2::read_u32(frame->payload) & 0x7fffffffU);
      EXPECT_EQ(h2::read_u32(frame->payload.substr(4)), 0U);  // NO_ERROR
    }
  }
  EXPECT_EQ(last_streams.front(), 0x7fffffffU);

  // A call begun after that is not served; the one in flight is answered whole.
  ASSERT_TRUE(client.send_frame(h2::Type::Headers, h2::kEndHeaders | h2::kEndStream, 3, head));
  ASSERT_TRUE(client.send_frame(h2::Type::Data, h2::kEndStream, 1, framed("")));
  std::string data;
  int header_blocks = 0;
  bool ended = false;
  bool later_answered = false;
  while (!ended) {
    auto frame = client.read_frame();
    ASSERT_TRUE(frame) << client.log;
    if (frame->stream == 3) later_answered = true;
    if (frame->stream != 1) continue;
    ASSERT_NE(frame->type, h2::Type::RstStream) << client.log;
    if (frame->type == h2::Type::Data) data += frame->payload;
    if (frame->type == h2::Type::Headers) ++header_blocks;
    ended = frame->has(h2::kEndStream);
  }
  EXPECT_EQ(data, framed_hello());
  EXPECT_EQ(header_blocks, 2);  // the response head and the trailers
  EXPECT_FALSE(later_answered);
  // Then the server closes the connection and the agent ends with success.
  while (client.read_frame()) {
  }
  EXPECT_TRUE(client.ended());
  EXPECT_EQ(agent->wait(), 0) << tolvane::harness::read_file(root.path() / "serve.err");
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// The console's check that the process at the other end of the pipe is the running agent service, against
// the service started by tolvane-scm.
struct LocalApiOwner : LocalApiServe {
  tolvane::e2e::ServiceManager services{root.path(), options};

  std::string state() const { return services.state("TolvaneAgent"); }

  // The owner check as the console makes it: the server's pid from the connected pipe, the service's
  // state asked just after.
  std::expected<void, la::LocalApiError> check_owner(std::string_view pipe) {
    HostRootHere here(root.path());
    auto connected = tolvane::platform::connect_pipe(pipe, std::chrono::steady_clock::now() + 10s);
    if (!connected) {
      ADD_FAILURE() << connected.error().display();
      return std::unexpected(la::LocalApiError::io(la::LocalApiError::IoKind::Other, "no pipe"));
    }
    return la::check_pipe_owner(static_cast<std::uint32_t>(connected->peer_pid()),
                                la::query_agent_service_pid());
  }

  std::unique_ptr<BackgroundProgram> serve_on(std::string_view pipe, const std::string& name) {
    auto program = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{TOLVANE_AGENT_BIN, "serve", config.string(), std::string(pipe)},
        root.path() / name, options.env);
    const auto path = root.path() / "pipe" / std::string(pipe.substr(pipe.rfind('\\') + 1));
    EXPECT_TRUE(wait_until([&] { return tolvane::harness::unix_socket_listening(path); }, 30s));
    return program;
  }
};

TEST_F(LocalApiOwner, OnlyThePipeOfTheRunningServicePassesTheOwnerCheck) {
  const std::string control(la::kDefaultControlEndpoint);
  const auto control_socket = root.path() / "pipe" / "tolvane-control";
  auto refused = services.create(
      "TolvaneAgent", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" service \"" + config.string() + "\"");
  ASSERT_FALSE(refused) << *refused;
  ASSERT_EQ(services.scm({"start", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return tolvane::harness::unix_socket_listening(control_socket); }, 30s));
  ASSERT_TRUE(wait_until([&] { return state() == "RUNNING"; }, 10s));

  struct Row {
    std::string name;
    std::function<std::unique_ptr<BackgroundProgram>()> arrange;  // returns the foreground server, if any
    std::string pipe;
    bool owner;
  };
  const Row rows[] = {
      {"the running service's own pipe", [] { return nullptr; }, control, true},
      {"a foreground serve beside the running service", [&] { return serve_on(endpoint, "beside"); },
       endpoint, false},
      {"the service stopped, a foreground serve on its pipe",
       [&] {
         EXPECT_EQ(services.scm({"stop", "TolvaneAgent"}).exit_code, 0);
         EXPECT_TRUE(wait_until([&] { return state() == "STOPPED"; }, 30s));
         EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(control_socket); }, 10s));
         return serve_on(control, "stopped");
       },
       control, false},
      {"the service not installed, a foreground serve on its pipe",
       [&] {
         EXPECT_EQ(services.scm({"delete", "TolvaneAgent"}).exit_code, 0);
         EXPECT_TRUE(wait_until([&] { return state().empty(); }, 10s));
         return serve_on(control, "uninstalled");
       },
       control, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto foreground = row.arrange();
    auto checked = check_owner(row.pipe);
    EXPECT_EQ(checked.has_value(), row.owner);
    if (!checked) {
      EXPECT_EQ(checked.error().display(),
                "local management I/O: the control pipe is not served by the running Tolvane Agent service");
    }
    if (foreground) {
      foreground->signal(SIGINT);
      EXPECT_EQ(foreground->wait(), 0);
    }
  }
}

}  // namespace
