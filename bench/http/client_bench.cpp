// One request of the upstream HTTP/1.1 client on a kept-alive connection taken from its pool, answered by
// a loopback upstream that does nothing but answer: what the client's own work per request adds to a
// round trip. The rows are a GET without a body and a POST with a small sized one.
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/http/body.hpp>
#include <tolvane/http/client.hpp>

namespace {

namespace asio = boost::asio;
using tolvane::http::Client;
using tolvane::http::Request;

constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Answers every request on each connection it accepts, with blocking calls on a thread per connection. A
// request's end is its blank line, plus the body its Content-Length announces.
class Upstream {
 public:
  Upstream() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        connections_.emplace_back([fd = socket.release()] { serve(fd); });
      }
    });
  }
  ~Upstream() {
    stopping_ = true;
    // Wakes the accept with a connection of its own.
    asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : connections_)
      t.join();
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  static void serve(int fd) {
    std::string pending;
    char chunk[16384];
    for (;;) {
      std::size_t end = pending.find("\r\n\r\n");
      while (end == std::string::npos) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        end = pending.find("\r\n\r\n");
      }
      std::size_t body = 0;
      if (auto at = pending.find("Content-Length: "); at != std::string::npos && at < end)
        body = std::stoul(pending.substr(at + 16));
      while (pending.size() < end + 4 + body) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
      }
      pending.erase(0, end + 4 + body);
      if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        return;
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

void run_requests(benchmark::State& state, bool with_body) {
  Upstream upstream;
  auto client = Client::create({});
  const std::string target = upstream.url("/bench");
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          Request request;
          request.method = with_body ? "POST" : "GET";
          request.target = target;
          if (with_body) request.body = tolvane::http::full_body("payload");
          auto response = co_await client->send(std::move(request));
          if (!response) {
            state.SkipWithError(response.error().display().c_str());
            break;
          }
          auto body = co_await tolvane::http::collect_body(*response->body, 1024);
          if (!body || body->size() != 5) {
            state.SkipWithError("the answer's body was not read whole");
            break;
          }
        }
        // A parked connection keeps the context busy: it is stopped rather than left to run dry.
        io.stop();
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientPooledGet(benchmark::State& state) {
  run_requests(state, false);
}
BENCHMARK(BM_ClientPooledGet)->UseRealTime();

void BM_ClientPooledPost(benchmark::State& state) {
  run_requests(state, true);
}
BENCHMARK(BM_ClientPooledPost)->UseRealTime();

}  // namespace
