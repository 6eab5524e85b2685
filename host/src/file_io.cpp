/*
 * Wraps file operations so that their failures come back as HostError values.
 */
#include "file_io.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/platform/process.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {

std::expected<std::optional<std::string>, HostError> read_file_if_exists(const std::filesystem::path& path) {
  auto content = platform::read_whole_file(path);
  if (!content) {
    // A missing file is an answer, not an error: the outer result succeeds with an empty optional,
    // which differs from the empty string of an empty file.
    if (content.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(HostError::from_errno(content.error()));
  }
  return std::optional<std::string>(std::move(*content));
}

std::expected<void, HostError> make_directories(const std::filesystem::path& dir, mode_t mode,
                                                mode_t parent_mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Recurses until it meets an existing directory. The comparison with the parent stops at a root,
  // which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_directories(dir.parent_path(), parent_mode, parent_mode); !parent) return parent;
  }
  // Another process may create the directory after the check above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(HostError::from_errno(errno));
  return {};
}

HostError from_file_error(const platform::FileError& error) {
  // An os_error of 0 means there is no system error to translate, so the error's own text is used.
  if (error.os_error == 0) return HostError::other(error.display());
  return HostError::from_errno(error.os_error);
}

std::expected<void, HostError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HostError::from_errno(errno));
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tolvane::host
