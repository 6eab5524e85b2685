// HTTP/2 response bodies under the client's flow control: whatever the body's chunk sizes and however the
// windows cut them, every byte arrives once the client keeps reopening its windows. A chunk cut by the
// window a few bytes short of its end is the case that once stopped a stream for good: the server kept the
// rest in a smaller string, and the memory it counted for the stream fell apart from what it held.
#include <cstdio>
#include <deque>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "frames_body.hpp"
#include "http_test_support.hpp"

namespace tolvane::http::test {
namespace {

struct Received {
  int status = -1;
  std::string output;
};

// nghttp (prior knowledge, default 64 KiB windows that it reopens as it reads) fetching `url`, its body
// counted by wc; bounded in time, so that a stalled stream fails the test instead of hanging it.
Received fetch_body_size(const std::string& url, const std::string& window_options) {
  Received received;
  FILE* pipe = ::popen(fmt::format("timeout 20 nghttp {} {} 2>&1 | wc -c", window_options, url).c_str(), "r");
  if (pipe == nullptr) return received;
  char buffer[256];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    received.output.append(buffer, n);
  const int status = ::pclose(pipe);
  received.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return received;
}

TEST(H2ResponseWindow, EveryByteArrivesWhateverTheWindowsCutTheChunksInto) {
  struct Case {
    std::size_t chunk_size;
    std::size_t chunks;
    std::string window_options;
  };
  // 64 KiB windows take four frames of a 65536-byte chunk and leave one byte of it; the others leave
  // rests of every size.
  const Case cases[] = {
      {65536, 48, ""},
      {65537, 40, ""},
      {49153, 40, ""},
      {16385, 100, "-w 15 -W 15"},
      {100000, 30, "-w 17 -W 16"},
  };
  for (const Case& c : cases) {
    TestServer server({}, [&](Request) -> asio::awaitable<Response> {
      std::deque<std::string> chunks;
      for (std::size_t i = 0; i < c.chunks; ++i)
        chunks.emplace_back(c.chunk_size, static_cast<char>('a' + i % 26));
      Response response;
      response.status = 200;
      response.body = std::make_unique<FramesBody>(std::move(chunks));
      co_return response;
    });
    const auto received =
        fetch_body_size(fmt::format("http://127.0.0.1:{}/", server.port()), c.window_options);
    EXPECT_EQ(received.output, fmt::format("{}\n", c.chunk_size * c.chunks))
        << "chunks of " << c.chunk_size << " bytes, nghttp " << c.window_options;
  }
}

}  // namespace
}  // namespace tolvane::http::test
