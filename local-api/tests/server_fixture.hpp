#pragma once
// A UnaryServer on a real pipe under a test host root, with a method table whose calls can be held open,
// and curl as an independent gRPC-over-HTTP/2 client.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/platform/pipe.hpp>

namespace tolvane::local_api::testing {

inline constexpr std::string_view kWaitPath = "/tolvane.local.v1.Control/Wait";
inline constexpr std::string_view kEchoPath = "/tolvane.local.v1.Control/Echo";
inline constexpr std::string_view kBigPath = "/tolvane.local.v1.Control/Big";

// The 5-byte gRPC prefix and the message.
inline std::string framed(std::string_view message, char flag = 0) {
  std::string out(1, flag);
  const auto n = static_cast<std::uint32_t>(message.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

struct CurlAnswer {
  int exit_code = -1;
  std::string head;  // response headers and trailers as curl dumps them, lower-cased names
  std::string body;
  [[nodiscard]] std::string field(std::string_view name) const {
    const std::string key = std::string(name) + ": ";
    std::string found;
    std::size_t at = 0;
    while ((at = head.find(key, at)) != std::string::npos) {
      if (at == 0 || head[at - 1] == '\n') {
        const std::size_t end = head.find('\r', at);
        found = head.substr(at + key.size(), end - at - key.size());
      }
      at += key.size();
    }
    return found;
  }
};

class ServerFixture : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1);
    auto security = platform::PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    ASSERT_TRUE(security);
    auto pipe = platform::PipeServer::create(endpoint_, *security);
    ASSERT_TRUE(pipe) << pipe.error().display();
    socket_ = pipe->socket_path();
    server_ = std::make_unique<UnaryServer>(methods(), options);
    server_->start(io_, std::move(*pipe),
                   [this](std::expected<void, LocalApiError> r) { finished_.set_value(std::move(r)); });
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    release_all();
    if (server_) {
      server_->shutdown();
      EXPECT_EQ(finished_future_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
    server_.reset();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  std::vector<Method> methods() {
    std::vector<Method> list;
    list.push_back(typed_method<Empty, HelloReply>(std::string(kHelloPath), [](Empty, auto reply) {
      reply(HelloReply{"1", {"snapshot"}});
    }));
    list.push_back(Method{std::string(kWaitPath), [this](std::string, ReplySink sink) {
                            std::lock_guard lock(mutex_);
                            held_.push_back(std::move(sink));
                            ++started_;
                          }});
    list.push_back(Method{std::string(kEchoPath),
                          [](std::string request, ReplySink sink) { sink(std::to_string(request.size())); }});
    list.push_back(Method{std::string(kBigPath), [](std::string request, ReplySink sink) {
                            sink(std::string(kMaxMessageBytes + (request.empty() ? 1 : 0), 'x'));
                          }});
    list.push_back(typed_method<SetupRequest, Document>(
        std::string(kSetupPath),
        [](SetupRequest r, auto reply) { reply(Document{r.bootstrap_endpoint + "|" + r.endpoint}); }));
    return list;
  }

  // Answers the oldest held call with `reply`.
  void release_one(std::string reply = "done") {
    ReplySink sink;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return;
      sink = std::move(held_.front());
      held_.erase(held_.begin());
    }
    sink(std::move(reply));
  }
  void release_all() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return;
      }
      release_one();
    }
  }

  std::vector<std::string> curl_args(std::string_view path, const std::filesystem::path& body_file,
                                     const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv{"curl",
                                  "-sS",
                                  "--http2-prior-knowledge",
                                  "--unix-socket",
                                  socket_.string(),
                                  "-H",
                                  "content-type: application/grpc",
                                  "-H",
                                  "te: trailers",
                                  "--data-binary",
                                  "@" + body_file.string()};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back("http://localhost" + std::string(path));
    return argv;
  }

  CurlAnswer curl(std::string_view path, std::string_view body,
                  const std::vector<std::string>& headers = {}) {
    const auto body_file = root_.path() / ("body-" + std::to_string(counter_++));
    const auto head_file = root_.path() / ("head-" + std::to_string(counter_++));
    harness::write_file(body_file, body);
    auto argv = curl_args(path, body_file, headers);
    argv.insert(argv.end() - 1, {"-D", head_file.string()});
    auto result = harness::run_program(argv);
    CurlAnswer answer{result.exit_code, harness::read_file(head_file), result.out};
    return answer;
  }

  // nghttp through socat: a second independent client, which (unlike this curl) keeps an answer that
  // comes before the request is all sent and is followed by a reset without error. Its -v log shows
  // every frame; the fields received are read from it.
  CurlAnswer nghttp(std::string_view path, std::string_view body,
                    const std::vector<std::string>& headers = {}) {
    if (!bridge_) {
      bridge_port_ = harness::free_port();
      bridge_ = std::make_unique<harness::BackgroundProgram>(
          std::vector<std::string>{
              "socat", "TCP-LISTEN:" + std::to_string(bridge_port_) + ",bind=127.0.0.1,reuseaddr,fork",
              "UNIX-CONNECT:" + socket_.string()},
          root_.path() / "socat");
    }
    const auto body_file = root_.path() / ("body-" + std::to_string(counter_++));
    harness::write_file(body_file, body);
    std::vector<std::string> argv{
        "nghttp", "-v",          "-n", "-d", body_file.string(), "-H", "content-type: application/grpc",
        "-H",     "te: trailers"};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(bridge_port_) + std::string(path));
    CurlAnswer answer;
    // The bridge listens once socat has started; until then nghttp cannot connect.
    EXPECT_TRUE(harness::wait_until([&] {
      auto result = harness::run_program(argv);
      answer.exit_code = result.exit_code;
      answer.head.clear();
      answer.body = result.out + result.err;
      std::size_t at = 0;
      while ((at = result.out.find("recv (stream_id=", at)) != std::string::npos) {
        at = result.out.find(") ", at) + 2;
        const std::size_t end = result.out.find('\n', at);
        answer.head += result.out.substr(at, end - at) + "\r\n";
      }
      return (result.out + result.err).find("Could not connect") == std::string::npos;
    }));
    return answer;
  }

  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  harness::TempDir root_;
  std::string endpoint_ = R"(\\.\pipe\tv-test)";
  std::filesystem::path socket_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<UnaryServer> server_;
  std::promise<std::expected<void, LocalApiError>> finished_;
  std::future<std::expected<void, LocalApiError>> finished_future_ = finished_.get_future();
  std::mutex mutex_;
  std::vector<ReplySink> held_;
  int started_ = 0;
  std::unique_ptr<harness::BackgroundProgram> bridge_;
  int bridge_port_ = 0;
  int counter_ = 0;
};

}  // namespace tolvane::local_api::testing
