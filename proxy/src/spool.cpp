#include "spool.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace tolvane::proxy {

// An open spool file. Its descriptor is the file's only reference: closing it deletes the file.
class SpoolFile {
 public:
  explicit SpoolFile(int fd) : fd_(fd) {}
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile() { ::close(fd_); }

  // Appends `data`; 0, or the errno of a failed write.
  int append(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(written_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      written_ += static_cast<std::uint64_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  // Up to `max` bytes from `offset`; an error text on failure, an empty string at the end of the file.
  std::expected<std::string, std::string> read_at(std::uint64_t offset, std::size_t max) {
    std::string data(max, '\0');
    for (;;) {
      const ssize_t n = ::pread(fd_, data.data(), max, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::system_category().message(errno));
      data.resize(static_cast<std::size_t>(n));
      return data;
    }
  }

 private:
  int fd_;
  std::uint64_t written_ = 0;
};

namespace {

constexpr std::size_t kSpoolReadBytes = 16384;
// The most permits one acquisition takes.
constexpr std::uint64_t kMaxSpillAmount = 4294967295;

// File work runs here, off the I/O threads: a slow disk must not stall the connections of a worker.
boost::asio::thread_pool& spool_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

template <class F>
auto on_spool_pool(F work) -> boost::asio::awaitable<decltype(work())> {
  using Result = decltype(work());
  auto run = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); };
  co_return co_await boost::asio::co_spawn(spool_pool(), std::move(run), boost::asio::use_awaitable);
}

// Whether a failed file operation means the disk (or this process's share of it) is full: the spool is then
// full as surely as when its quota is spent, and the request is shed the same way.
bool is_out_of_space(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// A new anonymous file in `directory`, readable and writable by this process alone, gone once closed. Where
// the file system cannot make unnamed files, a named one is made and unlinked at once. On failure, the errno.
std::expected<std::shared_ptr<SpoolFile>, int> create_spool_file(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    std::string name = directory + "/.tmpXXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return std::unexpected(errno);
  return std::make_shared<SpoolFile>(fd);
}

std::unexpected<CollectError> fail(CollectError::Kind kind) {
  return std::unexpected(CollectError{kind});
}

std::unexpected<CollectError> file_failed(int error) {
  return fail(is_out_of_space(error) ? CollectError::Kind::SpoolFull : CollectError::Kind::BodyFailed);
}

}  // namespace

std::string_view CollectError::display() const {
  switch (kind) {
    case Kind::TooLarge:
      return messages::kRequestBodyTooLarge;
    case Kind::SpoolFull:
      return messages::kRequestSpoolFull;
    case Kind::BodyFailed:
      break;
  }
  return messages::kRequestBodyFailed;
}

std::string spool_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

BufferedBody::BufferedBody(std::string data, std::optional<http::HeaderMap> trailers)
    : data_(std::move(data)), trailers_(std::move(trailers)) {}

boost::asio::awaitable<http::FrameResult> BufferedBody::next_frame() {
  if (!data_taken_) {
    data_taken_ = true;
    co_return std::optional<http::Frame>(http::Frame::of_data(std::move(data_)));
  }
  if (trailers_) {
    auto trailers = std::move(*trailers_);
    trailers_.reset();
    co_return std::optional<http::Frame>(http::Frame::of_trailers(std::move(trailers)));
  }
  co_return std::optional<http::Frame>();
}

std::optional<std::uint64_t> BufferedBody::exact_size() const {
  return data_taken_ ? 0 : data_.size();
}

SpooledBody::SpooledBody(std::optional<http::HeaderMap> trailers, std::shared_ptr<SpoolFile> file,
                         std::uint64_t size, Permit permits)
    : trailers_(std::move(trailers)),
      file_(std::move(file)),
      remaining_(size),
      permits_(std::move(permits)) {}

SpooledBody::~SpooledBody() = default;

boost::asio::awaitable<http::FrameResult> SpooledBody::next_frame() {
  if (remaining_ > 0) {
    const std::uint64_t size = remaining_ < kSpoolReadBytes ? remaining_ : kSpoolReadBytes;
    // Everything before `remaining_` has been read already: the offset follows from the two counts.
    // Lambdas are named before they are awaited: g++ 12 destroys a capturing lambda temporary of a co_await
    // expression twice.
    auto read_piece = [file = file_, offset = offset_, size] {
      return file->read_at(offset, static_cast<std::size_t>(size));
    };
    auto read = co_await on_spool_pool(std::move(read_piece));
    if (!read) co_return std::unexpected(http::HttpError::io(read.error()));
    if (read->empty())
      co_return std::unexpected(http::HttpError::unexpected_eof(std::string(messages::kSpoolTruncated)));
    remaining_ -= read->size();
    offset_ += read->size();
    co_return std::optional<http::Frame>(http::Frame::of_data(std::move(*read)));
  }
  if (trailers_) {
    auto trailers = std::move(*trailers_);
    trailers_.reset();
    co_return std::optional<http::Frame>(http::Frame::of_trailers(std::move(trailers)));
  }
  co_return std::optional<http::Frame>();
}

std::optional<std::uint64_t> SpooledBody::exact_size() const {
  return remaining_;
}

boost::asio::awaitable<std::expected<CollectedBody, CollectError>> collect_request_body(
    http::BodyPtr body, const Tuning& tuning, Semaphore& spool_permits) {
  using Kind = CollectError::Kind;
  const std::uint64_t limit = tuning.max_request_body_bytes;
  const std::uint64_t in_memory_limit = tuning.request_buffer_bytes;
  std::string memory;
  std::uint64_t total = 0;
  std::shared_ptr<SpoolFile> file;
  Permit permits;
  std::optional<http::HeaderMap> trailers;

  // A length declared beyond the limit is refused before the first read: that read is what lets a client
  // waiting with "Expect: 100-continue" send its body, which would only be read to be refused.
  if (const auto declared = body->exact_size(); declared && *declared > limit) co_return fail(Kind::TooLarge);

  for (;;) {
    auto frame = co_await body->next_frame();
    if (!frame) co_return fail(Kind::BodyFailed);
    if (!frame->has_value()) break;
    http::Frame& current = **frame;
    if (current.is_trailers()) {
      trailers = std::move(current.trailers);
      continue;
    }
    const std::uint64_t n = current.data.size();
    if (n > std::numeric_limits<std::uint64_t>::max() - total || total + n > limit)
      co_return fail(Kind::TooLarge);
    total += n;
    if (!file && total <= in_memory_limit) {
      memory += current.data;
      continue;
    }

    const std::uint64_t amount = file ? n : memory.size() + n;
    if (amount > kMaxSpillAmount) co_return fail(Kind::SpoolFull);
    auto taken = spool_permits.try_acquire(amount);
    if (!taken) co_return fail(Kind::SpoolFull);
    if (!permits.merge(std::move(*taken))) co_return fail(Kind::SpoolFull);

    if (!file) {
      std::string held = std::move(memory);
      memory = std::string();
      auto create = [dir = spool_directory()] { return create_spool_file(dir); };
      auto created = co_await on_spool_pool(std::move(create));
      if (!created) co_return file_failed(created.error());
      file = std::move(*created);
      auto write_held = [file, held = std::move(held)] { return file->append(held); };
      if (const int error = co_await on_spool_pool(std::move(write_held)); error != 0)
        co_return file_failed(error);
    }
    auto write_frame = [file, data = std::move(current.data)] { return file->append(data); };
    if (const int error = co_await on_spool_pool(std::move(write_frame)); error != 0)
      co_return file_failed(error);
  }

  if (file) {
    co_return CollectedBody{
        std::make_unique<SpooledBody>(std::move(trailers), std::move(file), total, std::move(permits)), total,
        true};
  }
  co_return CollectedBody{std::make_unique<BufferedBody>(std::move(memory), std::move(trailers)), total,
                          false};
}

}  // namespace tolvane::proxy
