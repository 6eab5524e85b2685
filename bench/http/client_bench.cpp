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

#include "loopback_upstream.hpp"

namespace {

namespace asio = boost::asio;
using tolvane::http::Client;
using tolvane::http::Request;

using tolvane::bench::Upstream;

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
