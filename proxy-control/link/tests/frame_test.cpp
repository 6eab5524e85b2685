/*
 * Sends length-prefixed frames through a Unix socket pair, with one table for reading and one for
 * writing. In each row the coroutine under test runs on the test's own thread, while a second
 * thread does blocking calls on the other end. A row ends by closing one side, which the other
 * sees as the end of the stream.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "link_test_support.hpp"

namespace tolvane::proxy_control {
namespace {

using testing::open_stream;
using testing::run;
using testing::socket_pair;

// Most significant byte first: header(1) is 00 00 00 01. The braces build the string from four
// characters, so zero bytes count towards its length.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// One write may take only part of the bytes, so the loop goes on from `done` until all are out.
void put(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

TEST(IpcFrame, ReadTable) {
  struct Row {
    std::string name;
    std::string bytes;  // written, then the writing end is closed
    std::optional<IoError::Kind> error;
    std::size_t payload = 0;
    std::string next;  // a frame after the first that must still read whole
  };
  const std::string big(kMaxFramePayload, 'x');
  const std::vector<Row> rows = {
      {"one byte", header(1) + "a", std::nullopt, 1},
      {"length 0 takes only the header", header(0) + header(2) + "ok", IoError::Kind::InvalidData, 0, "ok"},
      {"4 MiB", header(kMaxFramePayload) + big, std::nullopt, kMaxFramePayload},
      {"4 MiB and one", header(kMaxFramePayload + 1) + header(1) + "z", IoError::Kind::InvalidData, 0, "z"},
      {"end after 2 header bytes", header(5).substr(0, 2), IoError::Kind::UnexpectedEof},
      {"end inside the payload", header(10) + "hello", IoError::Kind::UnexpectedEof},
      {"end before anything", "", IoError::Kind::UnexpectedEof},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    boost::asio::io_context io;
    auto [ours, theirs] = socket_pair();
    LinkStream stream = open_stream(io, std::move(ours));
    // Written from a thread: a 4 MiB frame does not fit the socket buffer.
    std::thread writer([fd = std::move(theirs), &row]() mutable {
      put(fd.get(), row.bytes);
      // The close is what turns a short row into an end of stream; without it the read would wait
      // for the missing bytes.
      fd.reset();
    });
    auto first = run(io, read_ipc_frame(stream));
    if (row.error) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind, *row.error);
      if (*row.error == IoError::Kind::InvalidData) {
        EXPECT_EQ(first.error().message, messages::kFrameLength);
      }
    } else {
      ASSERT_TRUE(first) << first.error().message;
      EXPECT_EQ(first->size(), row.payload);
    }
    writer.join();
    // A refused length must use up its four bytes and no more. After header(0) the stream still
    // holds 00 00 00 02 "ok", so the second read gives "ok".
    if (!row.next.empty()) {
      auto second = run(io, read_ipc_frame(stream));
      ASSERT_TRUE(second);
      EXPECT_EQ(*second, row.next);
    }
  }
}

TEST(IpcFrame, WriteTable) {
  struct Row {
    std::string name;
    std::size_t size;
    bool written;
  };
  const std::vector<Row> rows = {{"empty", 0, false},
                                 {"one byte", 1, true},
                                 {"4 MiB", kMaxFramePayload, true},
                                 {"4 MiB and one", kMaxFramePayload + 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    boost::asio::io_context io;
    auto [ours, theirs] = socket_pair();
    LinkStream stream = open_stream(io, std::move(ours));
    std::string received;
    // The thread only borrows the descriptor; `theirs` keeps it open until the row ends, after the
    // join.
    std::thread reader([fd = theirs.get(), &received] {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        received.append(chunk, static_cast<std::size_t>(n));
      }
    });
    const std::string payload(row.size, 'p');
    auto sent = run(io, write_ipc_frame(stream, payload));
    // The reader leaves its loop only at the end of the stream, so the close must come before the
    // join. After the join `received` can be read without a lock.
    stream.close();
    reader.join();
    if (!row.written) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind, IoError::Kind::InvalidInput);
      EXPECT_EQ(sent.error().message, messages::kFrameLength);
      // A refused payload sends nothing at all, not even its header.
      EXPECT_TRUE(received.empty());
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message;
    // The length in the header leaves out the header itself: 4194304 payload bytes arrive as
    // 4194308.
    EXPECT_EQ(received.size(), row.size + 4);
    EXPECT_EQ(received.substr(0, 4), header(static_cast<std::uint32_t>(row.size)));
  }
  // 4 MiB is 0x00400000. The explicit size 4 is needed because the literal begins with a zero
  // byte.
  EXPECT_EQ(header(kMaxFramePayload), std::string("\x00\x40\x00\x00", 4));
}

}  // namespace
}  // namespace tolvane::proxy_control
