/*
 * Replaces files through a temporary: the bytes go to a new file in the target's directory, are
 * synced and renamed to the target, and then the directory is synced. The order lets the target's
 * name lead to the old content or to the whole new content, not to a part. A TemporaryFile owns
 * its descriptor and its name until commit has renamed it, and removes the file when dropped
 * earlier. The readers at the end bound how much they load, as a whole file up to a limit or as
 * its last bytes. Failures carry the step and the errno.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/random.hpp>
#include <tolvane/platform/secret_text.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// The bound 248 in random_temporary_suffix depends on these 62 characters (4 * 62); another length
// needs another bound.
constexpr std::string_view kTemporaryAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::unexpected<FileError> fail(FileError::Step step, int error_number, fs::path path) {
  return std::unexpected(FileError{step, error_number, std::move(path)});
}

// The directory a rename into `target` changes.
fs::path directory_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  // A bare file name has an empty parent, which cannot be opened; its directory is the current
  // one.
  return dir.empty() ? fs::path(".") : dir;
}

// Moves `from` to `to` unless `to` exists; the errno otherwise. renameat2 does it in one step; on a file
// system without it, a hard link refuses an existing name just the same.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean that the call or its flag is not supported; others, such as EEXIST, are
  // the answer itself.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Between link and unlink both names refer to the same file.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int rename_file(const fs::path& from, const fs::path& to, Replace replace) {
  if (replace == Replace::No) return rename_no_replace(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string FileError::display() const {
  // TemporaryFile::write reports a write that took no bytes with os_error 0, for which there is no
  // system text.
  const std::string what = step == Step::Write && os_error == 0 ? std::string("failed to write whole buffer")
                                                                : os_error_text(os_error);
  return path.empty() ? what : what + ": " + path.string();
}

std::expected<std::string, int> random_temporary_suffix() {
  // Rejection keeps every character equally likely: 248 is the largest multiple of 62 below 256.
  std::string suffix;
  while (suffix.size() < 6) {
    std::array<std::uint8_t, 12> bytes{};
    if (auto filled = fill_random(bytes); !filled) return std::unexpected(filled.error().os_error);
    for (std::uint8_t byte : bytes) {
      // Byte 100 gives index 100 % 62 = 38, the letter `m`. Bytes 248 to 255 would map to the
      // first eight letters once more and favour them, so they are skipped, and the outer loop
      // draws again if fewer than six characters remain.
      if (byte >= 248 || suffix.size() == 6) continue;
      suffix.push_back(kTemporaryAlphabet[byte % kTemporaryAlphabet.size()]);
    }
  }
  return suffix;
}

// ---- TemporaryFile ----

std::expected<TemporaryFile, FileError> TemporaryFile::create(const fs::path& dir, mode_t mode,
                                                              const TemporaryNameSource& names) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    auto suffix = names();
    if (!suffix) return fail(FileError::Step::Name, suffix.error(), {});
    // The temporary lies in the directory the caller names; write_file_atomic passes the target's
    // own, because a rename cannot cross file systems.
    fs::path candidate = dir / (".tmp" + *suffix);
    // Owner-only from the start: the content is often a private key; O_EXCL never follows a link.
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // A taken name or an interrupted open uses up one attempt and goes on with a fresh name.
      // When the attempts run out, the caller gets EEXIST with the directory.
      if (errno == EEXIST || errno == EINTR) continue;
      return fail(FileError::Step::Create, errno, std::move(candidate));
    }
    // From here the object owns the descriptor and the name, so a failing fchmod below closes and
    // removes the file on return.
    TemporaryFile file(fd, std::move(candidate));
    // The exact mode, whatever the umask.
    if (mode != 0600 && ::fchmod(fd, mode) != 0) return fail(FileError::Step::Create, errno, file.path_);
    return file;
  }
  return fail(FileError::Step::Create, EEXIST, dir);
}

// The source is left with -1 and an empty path, so its destructor neither closes the descriptor
// nor removes the file that now belongs here.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  discard();
}

// Each half checks its own marker, so this may run after a partly finished commit: a closed
// descriptor is -1, and a renamed file has an empty path.
void TemporaryFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::expected<void, FileError> TemporaryFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered; the loop goes on with the rest.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::Step::Write, errno, path_);
    }
    // Retrying after zero bytes could loop forever, so it counts as a failure.
    if (n == 0) return fail(FileError::Step::Write, 0, path_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, FileError> TemporaryFile::commit(const fs::path& target, Replace replace) {
  // The data must reach the disk before the rename, or a crash could leave the target's name on a
  // file without its content.
  if (::fsync(fd_) != 0) return fail(FileError::Step::Sync, errno, path_);
  const int closed = ::close(fd_);
  // Cleared whether or not close succeeded: Linux releases the number even on EINTR, and a second
  // close could hit a descriptor opened since.
  fd_ = -1;
  if (closed != 0 && errno != EINTR) return fail(FileError::Step::Sync, errno, path_);
  // On failure path_ stays set, so the destructor still removes the temporary.
  if (const int error = rename_file(path_, target, replace); error != 0)
    return fail(FileError::Step::Rename, error, target);
  path_.clear();  // renamed: nothing left to remove
  // An error from this step comes after the rename: the target already has the new content, but
  // the new name may not survive a crash.
  return sync_directory(directory_of(target));
}

// ---- the writers ----

std::expected<void, FileError> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                 const WriteOptions& options) {
  // A path such as `dir/` or `/` names no file and is refused before a temporary is made.
  if (!path.has_filename()) return fail(FileError::Step::Create, EINVAL, path);
  auto file = TemporaryFile::create(directory_of(path), options.mode, options.names);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(bytes); !written) return written;
  return file->commit(path, options.replace);
}

// Makes the new name durable, not the bytes: the contents of `from` must have been synced before.
std::expected<void, FileError> rename_durably(const fs::path& from, const fs::path& to, Replace replace) {
  if (const int error = rename_file(from, to, replace); error != 0)
    return fail(FileError::Step::Rename, error, to);
  return sync_directory(directory_of(to));
}

std::expected<void, FileError> sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail(FileError::Step::SyncDirectory, errno, dir);
  return {};
}

// ---- the limited read ----

std::expected<std::string, FileError> read_file_limited(const fs::path& path, std::size_t max,
                                                        const ReadOptions& options) {
  // O_NOFOLLOW refuses a link only as the last component; links in the directories before it are
  // still followed.
  const int flags = O_RDONLY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(FileError::Step::Open, errno, path);
  // One byte beyond the limit is enough to know the file is too long.
  const std::size_t read_limit = max == SIZE_MAX ? max : max + 1;
  std::string content;
  // The size only guides the reservation. If fstat fails or reports 0, the loop below still reads
  // to the end of the file.
  struct stat st {};
  // Room for the whole file up front, so that the usual read never moves the bytes (a secret's would
  // otherwise be copied on each growth).
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    content.reserve(std::min(read_limit, static_cast<std::size_t>(st.st_size) + 1));
  std::array<char, 16384> buffer;
  int error = 0;
  // With `max` 100 this stops at 101 bytes, which the check below reports as too large, while
  // exactly 100 pass. A `max` of SIZE_MAX is used as it is, since adding one would wrap to 0.
  while (content.size() < read_limit) {
    const std::size_t want = std::min(buffer.size(), read_limit - content.size());
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    if (options.secret) {
      append_secret(content, bytes);
    } else {
      content.append(bytes);
    }
  }
  // The buffer still holds the last pieces read, whether the read succeeded or not.
  if (options.secret) wipe_bytes(buffer.data(), buffer.size());
  if (error != 0 || content.size() > max) {
    // The part already read is wiped as well, since the caller receives only the error.
    if (options.secret) wipe_string(content);
    if (error != 0) return fail(FileError::Step::Read, error, path);
    return fail(FileError::Step::TooLarge, EFBIG, path);
  }
  return content;
}

std::expected<FileTail, FileError> read_file_tail(const fs::path& path, std::size_t max) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(FileError::Step::Open, errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(FileError::Step::Read, errno, path);
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  FileTail tail;
  std::size_t offset = 0;
  // For 1000 bytes and a `max` of 300 the read starts at offset 700, and from_start tells the
  // caller that the beginning is absent.
  if (size > max) {
    offset = size - max;
    tail.from_start = false;
  }
  const std::size_t want = size - offset;
  // The range is fixed by the size seen above, so bytes appended during the read are not included.
  tail.bytes.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n =
        ::pread(fd.get(), tail.bytes.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::Step::Read, errno, path);
    }
    if (n == 0) break;  // cut short meanwhile
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes that resize put in place when the file turned out shorter than its size
  // said.
  tail.bytes.resize(got);
  return tail;
}

}  // namespace tolvane::platform
