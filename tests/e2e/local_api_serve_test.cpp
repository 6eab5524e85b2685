// The built agent serving the local control API on a pipe of its own host root, reached by independent
// clients: curl with raw bodies, python3-grpcio, grpc++, nghttp through socat.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>

#include "agent_config_test.hpp"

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

struct LocalApiServe : tolvane::e2e::AgentConfigTest {
  std::filesystem::path socket = root.path() / "pipe" / "tv-demo";
  std::string endpoint = R"(\\.\pipe\tv-demo)";

  std::unique_ptr<BackgroundProgram> serve() {
    auto program = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{TOLVANE_AGENT_BIN, "serve", config.string(), endpoint},
        root.path() / "serve", options.env);
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }));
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

  std::string framed_hello() const {
    std::string out(1, '\0');
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    out.push_back(static_cast<char>(kHelloReply.size()));
    return out + kHelloReply;
  }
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
  // Leave the agent a few descriptors more than it holds now.
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(agent->pid()) / "fd";
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fd_dir))
    ++open;
  const std::string limit = std::to_string(open + 2);
  auto lowered =
      run_program({"prlimit", "--pid", std::to_string(agent->pid()), "--nofile=" + limit + ":" + limit});
  ASSERT_EQ(lowered.exit_code, 0) << lowered.err;
  // Silent connections take the descriptors, one at a time (the pipe has one waiting place), until the
  // agent has none left; one more then waits in that place, and the next clients find the pipe busy.
  const auto agent_fds = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fd_dir))
      ++n;
    return n;
  };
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
  while (agent_fds() < open + 2) {
    const std::size_t before = agent_fds();
    ASSERT_TRUE(wait_until(connect_one));
    ASSERT_TRUE(wait_until([&] { return agent_fds() > before; }));
  }
  ASSERT_TRUE(wait_until(connect_one));
  auto starved = curl_hello({"timeout", "0.5"});
  EXPECT_NE(starved.exit_code, 0);
  for (int fd : hogs)
    ::close(fd);
  // Accepting went on: once descriptors are free the agent answers again.
  EXPECT_TRUE(wait_until([&] { return curl_hello().exit_code == 0; }));
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(), 0);
}

}  // namespace
