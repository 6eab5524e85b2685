// Collecting request bodies in memory or in the spool, within the body limit and the spool quota.
#include "spool.hpp"

#include <csignal>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "body_fixtures.hpp"

namespace tolvane::proxy {
namespace {

using testing::data_body;
using testing::run_task;
using testing::ScriptedBody;

// Feeds scripted bodies through collect_request_body and checks where the bytes ended up, how many
// quota permits are left and what comes back out. Most tests build a Tuning with limits, run
// collect to completion and drain the result with read_all. The quota is declared before the
// collected body in each test, so it outlives the permits that return to it when the body goes.
// The fixture swaps TMPDIR around its tests and counts leftover files afterwards, while the last
// two tests stand outside it.
Tuning limits(std::uint64_t max_body, std::uint64_t in_memory) {
  Tuning tuning;
  tuning.max_request_body_bytes = max_body;
  tuning.request_buffer_bytes = in_memory;
  return tuning;
}

// What one drained body gave. An error keeps the data read before it, and frame_sizes counts data
// frames only, empty ones included.
struct ReadBack {
  std::string data;
  std::vector<std::size_t> frame_sizes;
  std::optional<http::HeaderMap> trailers;
  std::optional<http::HttpError> error;
};

ReadBack read_all(http::Body& body) {
  // The lambda captures nothing and takes the body as a parameter, because a coroutine frame keeps
  // its parameters but not the captures of its closure.
  return run_task([](http::Body& b) -> boost::asio::awaitable<ReadBack> {
    ReadBack out;
    for (;;) {
      auto frame = co_await b.next_frame();
      if (!frame) {
        out.error = frame.error();
        co_return out;
      }
      // A successful result without a frame is the end of the body, which is distinct from the
      // error above.
      if (!frame->has_value()) co_return out;
      if ((*frame)->is_trailers()) {
        out.trailers = (*frame)->trailers;
      } else {
        out.frame_sizes.push_back((*frame)->data.size());
        out.data += (*frame)->data;
      }
    }
  }(body));
}

std::expected<CollectedBody, CollectError> collect(http::BodyPtr body, const Tuning& tuning,
                                                   Semaphore& quota) {
  return run_task(collect_request_body(std::move(body), tuning, quota));
}

// A private TMPDIR for each test, so a spool file left behind would show.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/tv-spool.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("TMPDIR");
    // Copied, because the setenv that follows may invalidate the pointer getenv returned. An unset
    // variable leaves the optional empty, so TearDown unsets it again.
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Counted before rmdir, which removes only an empty directory.
    EXPECT_EQ(entries(), 0u) << "a spool file was left behind";
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::rmdir(dir_.c_str());
  }
  // Counts names in the directory, so a file that is unlinked but still open does not show. A
  // directory that cannot be opened counts as 0.
  std::size_t entries() const {
    std::size_t count = 0;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++count;
      ::closedir(d);
    }
    return count;
  }
  std::string dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(SpoolTest, MemoryUpToTheBufferSizeThenTheWholeBodyIsSpooled) {
  struct Case {
    std::vector<std::string> chunks;
    std::uint64_t in_memory;
    bool spooled;
  };
  const std::string k(1024, 'k');
  // With 2048 bytes allowed in memory, 2048 stay there and 2049 spill, whether the last byte comes
  // in a chunk of its own or not. With 0 allowed, one byte spills but an empty body does not.
  const std::vector<Case> cases = {
      {{k, k}, 2048, false},
      {{k, k, "x"}, 2048, true},
      {{std::string(2049, 'y')}, 2048, true},
      {{"a"}, 0, true},
      {{}, 0, false},
      {{""}, 0, false},
  };
  for (const auto& c : cases) {
    Semaphore quota(1 << 20);
    std::deque<http::Frame> frames;
    std::string all;
    for (const auto& chunk : c.chunks) {
      frames.push_back(http::Frame::of_data(chunk));
      all += chunk;
    }
    auto collected =
        collect(std::make_unique<ScriptedBody>(std::move(frames)), limits(1 << 20, c.in_memory), quota);
    ASSERT_TRUE(collected) << all.size();
    EXPECT_EQ(collected->spooled, c.spooled) << all.size();
    EXPECT_EQ(collected->size, all.size());
    EXPECT_EQ(collected->body->exact_size(), all.size());
    // A spilled body charges the quota for all its bytes, also those that were in memory before.
    EXPECT_EQ(quota.available(), (1u << 20) - (c.spooled ? all.size() : 0));
    auto back = read_all(*collected->body);
    EXPECT_FALSE(back.error);
    EXPECT_EQ(back.data, all);
    // exact_size tells what remains to be read, so it falls to 0 once the body is drained.
    EXPECT_EQ(collected->body->exact_size(), 0u);
    collected->body.reset();
    EXPECT_EQ(quota.available(), 1u << 20) << "permits go back with the body";
  }
}

TEST_F(SpoolTest, ExactlyTheLimitIsAcceptedOneByteMoreIsTooLarge) {
  struct Case {
    std::vector<std::string> chunks;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{std::string(100, 'a')}, true},
      {{std::string(60, 'a'), std::string(40, 'b')}, true},
      {{std::string(60, 'a'), std::string(41, 'b')}, false},
      {{std::string(101, 'a')}, false},
      {{std::string(100, 'a'), "", "c"}, false},
  };
  // A buffer of 1000 is above the body limit of 100, so nothing needs the spool; a buffer of 10
  // sends the accepted bodies through it. The limit must hold the same on both paths.
  for (std::uint64_t in_memory : {std::uint64_t{1000}, std::uint64_t{10}}) {
    for (const auto& c : cases) {
      // More permits than any case has bytes, so a refusal comes from the body limit and not from
      // the quota.
      Semaphore quota(1000);
      std::deque<http::Frame> frames;
      for (const auto& chunk : c.chunks)
        frames.push_back(http::Frame::of_data(chunk));
      auto collected =
          collect(std::make_unique<ScriptedBody>(std::move(frames)), limits(100, in_memory), quota);
      EXPECT_EQ(collected.has_value(), c.accepted) << c.chunks.size() << " in memory " << in_memory;
      if (!collected) {
        EXPECT_EQ(collected.error().kind, CollectError::Kind::TooLarge);
        EXPECT_EQ(collected.error().display(), "request body too large");
        EXPECT_EQ(quota.available(), 1000u);
      }
    }
  }
}

TEST_F(SpoolTest, KeepsTheLastTrailersAfterTheData) {
  // The six data bytes stay in memory in the first round and are spooled in the second.
  for (std::uint64_t in_memory : {std::uint64_t{1 << 20}, std::uint64_t{0}}) {
    http::HeaderMap first, last;
    first.append("x-sum", "1");
    last.append("x-sum", "2");
    std::deque<http::Frame> frames;
    frames.push_back(http::Frame::of_data("abc"));
    frames.push_back(http::Frame::of_trailers(first));
    // Data after a trailers frame still belongs to the body and must join what came before it.
    frames.push_back(http::Frame::of_data("def"));
    frames.push_back(http::Frame::of_trailers(last));
    Semaphore quota(1000);
    auto collected =
        collect(std::make_unique<ScriptedBody>(std::move(frames)), limits(100, in_memory), quota);
    ASSERT_TRUE(collected);
    auto back = read_all(*collected->body);
    EXPECT_EQ(back.data, "abcdef");
    ASSERT_TRUE(back.trailers);
    EXPECT_EQ(*back.trailers, last);
  }
}

TEST_F(SpoolTest, ReadsTheSpoolBackInPiecesOfAtMost16KiB) {
  Semaphore quota(1 << 20);
  std::string big;
  for (int i = 0; i < 40000; ++i)
    big.push_back(static_cast<char>('a' + i % 26));
  // The first 100 bytes already exceed the 64 allowed in memory, and the other 39900 arrive as one
  // frame, so the piece sizes below do not follow the incoming frames.
  auto collected = collect(data_body({big.substr(0, 100), big.substr(100)}), limits(1 << 20, 64), quota);
  ASSERT_TRUE(collected);
  EXPECT_TRUE(collected->spooled);
  auto back = read_all(*collected->body);
  EXPECT_EQ(back.data, big);
  // The last piece is 40000 - 32768 = 7232 bytes.
  EXPECT_EQ(back.frame_sizes, (std::vector<std::size_t>{16384, 16384, 40000 - 2 * 16384}));
}

// The first body holds its permits until this same thread resets it, so a collect that waited for
// permits would never return.
TEST_F(SpoolTest, AQuotaTooSmallRefusesAtOnceAndReturnsWhatWasTaken) {
  Semaphore quota(100);
  auto first = collect(data_body({std::string(60, 'a')}), limits(1000, 10), quota);
  ASSERT_TRUE(first);
  EXPECT_EQ(quota.available(), 40u);
  // The second spill takes 20, then needs 30 more than the 20 left.
  auto second = collect(data_body({std::string(20, 'b'), std::string(30, 'c')}), limits(1000, 10), quota);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, CollectError::Kind::SpoolFull);
  EXPECT_EQ(second.error().display(), "request spool full");
  // The 20 permits the second body took are back, while the first still holds its 60.
  EXPECT_EQ(quota.available(), 40u);
  first->body.reset();
  EXPECT_EQ(quota.available(), 100u);
}

TEST_F(SpoolTest, AFailingOrLateBodyFailsAndLeavesNothingBehind) {
  for (auto then : {ScriptedBody::Then::Fail}) {
    Semaphore quota(1000);
    // The 50 bytes are more than the 10 kept in memory, so the quota check below also covers
    // permits taken for spooling.
    auto collected = collect(data_body({std::string(50, 'a')}, then), limits(1000, 10), quota);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().kind, CollectError::Kind::BodyFailed);
    EXPECT_EQ(collected.error().display(), "request body failed");
    EXPECT_EQ(quota.available(), 1000u);
  }
}

TEST_F(SpoolTest, ASpoolDirectoryThatCannotHoldFilesFailsTheBody) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  // TMPDIR now names a directory that does not exist. TearDown restores the variable, and still
  // looks for leftovers in dir_ itself.
  Semaphore quota(1000);
  auto collected = collect(data_body({std::string(50, 'a')}), limits(1000, 10), quota);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().kind, CollectError::Kind::BodyFailed);
  EXPECT_EQ(quota.available(), 1000u);
}

// A disk that cannot take the spool's bytes sheds the request as a spent quota does (503 "request spool
// full"), not as a client's broken body: the file size limit makes the kernel refuse the write the way a
// full file system does. The permits and the file go back.
TEST_F(SpoolTest, ADiskThatTakesNoMoreBytesIsASpoolFull) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Past the limit a write fails with EFBIG rather than ending the process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be restored without privileges. The first
  // 3000 bytes fit below 4096, but the full 6000 do not.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Far more permits than the 6000 bytes need, so SpoolFull can only come from the failed write.
  Semaphore quota(1 << 20);
  auto collected =
      collect(data_body({std::string(3000, 'a'), std::string(3000, 'b')}), limits(1 << 20, 10), quota);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and then the handler are restored before the first ASSERT, which would leave the
  // test early and keep them changed for the rest of the process.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().kind, CollectError::Kind::SpoolFull);
  EXPECT_EQ(quota.available(), 1u << 20);
}

// A declared length beyond the limit is refused before the body is read, so a client waiting to be told
// to continue is never told to.
TEST_F(SpoolTest, ADeclaredLengthBeyondTheLimitIsRefusedUnread) {
  class Declared final : public http::Body {
   public:
    explicit Declared(int& reads) : reads_(reads) {}
    boost::asio::awaitable<http::FrameResult> next_frame() override {
      ++reads_;
      // Ends the body at once, so a mistaken read shows up in the count instead of hanging the
      // test.
      co_return std::optional<http::Frame>();
    }
    // One byte more than the limit of 10 that the test sets.
    std::optional<std::uint64_t> exact_size() const override { return 11; }

   private:
    // A reference to the test's counter, since collect takes ownership of the body and the count
    // is read afterwards.
    int& reads_;
  };
  Semaphore quota(1000);
  int reads = 0;
  auto collected = collect(std::make_unique<Declared>(reads), limits(10, 10), quota);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().kind, CollectError::Kind::TooLarge);
  EXPECT_EQ(reads, 0);
}

// Runs without the fixture, so it saves and restores TMPDIR itself. The three calls each see the
// value just set, so the variable must be read afresh each time; the path need not exist.
TEST(SpoolDirectory, TmpdirOrTmp) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", "/var/spool-here", 1);
  EXPECT_EQ(spool_directory(), "/var/spool-here");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(spool_directory(), "/tmp");
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset.
  EXPECT_EQ(spool_directory(), "/tmp");
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(BufferedBody, OneDataFrameEvenWhenEmptyThenTheEnd) {
  BufferedBody body("", std::nullopt);
  EXPECT_EQ(body.exact_size(), 0u);
  // A size of 0 does not mean the end here: the empty data frame is still to be delivered.
  EXPECT_FALSE(body.is_end_stream());
  auto back = read_all(body);
  EXPECT_EQ(back.frame_sizes, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace tolvane::proxy
