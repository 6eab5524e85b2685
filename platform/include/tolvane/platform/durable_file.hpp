#pragma once
// The durable-file primitives every layer uses: a temporary file beside its target, the atomic
// replacement of a file (temporary file, flush, rename, flush of the directory), a durable rename of a
// file staged by someone else, and a whole-file read with a size limit. A failed flush, of the file or of
// its directory, is always an error: without the directory's, a crash may bring the old file back.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tolvane::platform {

// What failed, the operating system's error and the path concerned, so that each caller can build the
// text its own error type gives.
struct FileError {
  enum class Step {
    Name,           // the temporary name could not be drawn (`os_error` from the random source)
    Create,         // the temporary file (`path`), or no free name in the directory (`path`, EEXIST)
    Write,          // writing the temporary file; `os_error` 0 when a write took no byte at all
    Sync,           // flushing the file's content
    Rename,         // moving it to its target; EEXIST when the target exists and may not be replaced
    SyncDirectory,  // flushing the target's directory (`path`) after the rename
    Open,           // opening a file to read (`path`)
    Read,           // reading it
    TooLarge,       // the file is longer than the limit (`os_error` EFBIG)
  };
  Step step = Step::Create;
  int os_error = 0;
  std::filesystem::path path;

  // "<description> (os error N): <path>", or "failed to write whole buffer: <path>".
  [[nodiscard]] std::string display() const;
};

// Draws the six characters after ".tmp" of a temporary name, from A-Z, a-z and 0-9, each equally likely;
// the default reads the host's random source (its errno on failure). Tests give their own to make names
// collide.
using TemporaryNameSource = std::function<std::expected<std::string, int>()>;
[[nodiscard]] std::expected<std::string, int> random_temporary_suffix();

// Names drawn before a temporary file gives up on finding a free one.
inline constexpr int kTemporaryNameAttempts = 65536;

// Whether a rename may replace an existing target.
enum class Replace { Yes, No };

// A new file ".tmp" and six random characters in a directory, created exclusively and close-on-exec,
// never through a symbolic link, with exactly the mode asked for (the umask does not narrow it). It is
// closed and removed when the object goes, unless it was committed.
class TemporaryFile {
 public:
  [[nodiscard]] static std::expected<TemporaryFile, FileError> create(
      const std::filesystem::path& dir, mode_t mode = 0600,
      const TemporaryNameSource& names = random_temporary_suffix);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Appends all of `bytes`, resuming after interruptions.
  [[nodiscard]] std::expected<void, FileError> write(std::string_view bytes);

  // Flushes the content, closes the file, renames it to `target` (in the same directory) and flushes
  // that directory. Once the rename succeeded the file is the target's and is no longer removed, even
  // when the directory's flush fails; on every earlier failure it is removed when the object goes.
  [[nodiscard]] std::expected<void, FileError> commit(const std::filesystem::path& target,
                                                      Replace replace = Replace::Yes);

 private:
  TemporaryFile(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  void discard() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;  // empty once committed or moved from
};

struct WriteOptions {
  mode_t mode = 0600;  // owner-only unless asked otherwise: most of these files hold secrets or state
  Replace replace = Replace::Yes;
  TemporaryNameSource names = random_temporary_suffix;
};

// Replaces (or, with Replace::No, creates) the file at `path` with `bytes`: a temporary file in the same
// directory, written, flushed, renamed and the directory flushed, so readers see the old or the new file
// and a commit survives a crash. The directory must exist. On failure the old file is as it was and no
// temporary file remains, except that a failed flush of the directory leaves the new file in place.
// A path without a file name fails at Create with EINVAL.
[[nodiscard]] std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               const WriteOptions& options = {});

// Renames a file staged in the target's directory by someone else (an outside program's output) and
// flushes the directory. Failures: Rename, SyncDirectory.
[[nodiscard]] std::expected<void, FileError> rename_durably(const std::filesystem::path& from,
                                                            const std::filesystem::path& to,
                                                            Replace replace = Replace::Yes);

// Flushes a directory, so that the renames and creations in it survive a crash.
[[nodiscard]] std::expected<void, FileError> sync_directory(const std::filesystem::path& dir);

struct ReadOptions {
  bool follow_links = true;  // false: a symbolic link in the last component fails the open (ELOOP)
  bool secret = false;       // no copy of the bytes is left in freed or stack memory; the caller wipes
};

// The whole content of the file when it is at most `max` bytes long; TooLarge otherwise. At most `max`
// and one byte more are read, so a file that outside hands made huge costs no more than a full one.
[[nodiscard]] std::expected<std::string, FileError> read_file_limited(const std::filesystem::path& path,
                                                                      std::size_t max,
                                                                      const ReadOptions& options = {});

// The last `max` bytes of a file (all of it when it is shorter), for the tail of a log that grows while it
// is read: what lies beyond the end seen when reading starts is left out. Failures: Open, Read.
struct FileTail {
  std::string bytes;
  bool from_start = true;  // false when earlier bytes were left out
};
[[nodiscard]] std::expected<FileTail, FileError> read_file_tail(const std::filesystem::path& path,
                                                                std::size_t max);

}  // namespace tolvane::platform
