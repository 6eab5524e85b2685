// One request through the proxy worker's whole HTTP/1.1 path on a kept-alive connection: the server reads
// it, the forwarder chooses its route and rewrites its head, the upstream client sends it on a pooled
// connection to a loopback upstream that does nothing but answer, and the answer goes back to the client.
// The client is a blocking socket on the benchmark's thread; the worker runs on one event loop thread.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/socket.h>

#include <tolvane/http/stream.hpp>
#include <tolvane/platform/socket_address.hpp>

#include "loopback_upstream.hpp"
#include "runtime.hpp"
#include "serve.hpp"

namespace {

namespace asio = boost::asio;
namespace proxy = tolvane::proxy;
using tcp = asio::ip::tcp;
using tolvane::platform::SocketAddress;

constexpr std::string_view kRequest = "GET /bench HTTP/1.1\r\nHost: app.example\r\nAccept: */*\r\n\r\n";

// One public plain listener on 80 with one route for app.example to `upstream`.
proxy::Snapshot snapshot_to(const std::string& upstream) {
  proxy::Snapshot s;
  s.generation = 1;
  s.listeners = {{*SocketAddress::parse("0.0.0.0:80"), proxy::ListenerKind::Public}};
  proxy::HttpRoute route;
  route.hostname = "app.example";
  route.path_prefix = "/";
  route.listen_port = 80;
  route.target = proxy::Endpoint{*SocketAddress::parse(upstream), "app-1"};
  route.slot = "blue";
  s.http = {route};
  return s;
}

// Reads one answer with a Content-Length from `fd` into `pending`; false when the connection ended first.
bool read_answer(int fd, std::string& pending) {
  pending.clear();
  char chunk[16384];
  for (;;) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t body = 0;
      if (auto at = pending.find("Content-Length: "); at != std::string::npos && at < end) {
        const char* digits = pending.data() + at + 16;
        std::from_chars(digits, pending.data() + end, body);
      }
      if (pending.size() >= end + 4 + body) return true;
    }
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

void BM_ProxiedGet(benchmark::State& state) {
  tolvane::bench::Upstream upstream;
  auto runtime = proxy::build_worker_runtime(snapshot_to(upstream.address()));
  if (!runtime) {
    state.SkipWithError(runtime.error().display().c_str());
    return;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto accepted = acceptor.async_accept(asio::use_future);
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  client.set_option(tcp::no_delay(true));
  tcp::socket served = accepted.get();
  served.set_option(tcp::no_delay(true));
  const auto peer = *SocketAddress::parse("127.0.0.1:40000");
  asio::co_spawn(io,
                 proxy::serve_http_connection(tolvane::http::make_tcp_stream(std::move(served)), peer,
                                              *runtime, 80, false, proxy::ListenerKind::Public),
                 asio::detached);

  const int fd = client.native_handle();
  std::string answer;
  for (auto _ : state) {
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()) ||
        !read_answer(fd, answer)) {
      state.SkipWithError("the connection ended");
      break;
    }
    if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("hello")) {
      state.SkipWithError("the answer was not the upstream's");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
  client.close(ignored);
  // The parked upstream connection keeps the context busy: it is stopped rather than left to run dry.
  work.reset();
  io.stop();
  loop.join();
}
BENCHMARK(BM_ProxiedGet)->UseRealTime();

}  // namespace
