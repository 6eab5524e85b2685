#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <tolvane/platform/random.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy-control/state/state_file.hpp>

namespace tolvane::proxy_control {

namespace {

constexpr std::string_view kTemporaryAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The operating-system error with the path concerned in its text.
IoError path_error(int error_number, const std::filesystem::path& path) {
  IoError error = os_io_error(error_number);
  error.message = fmt::format("{}: {}", platform::os_error_text(error_number), path.string());
  return error;
}

// The temporary file until it has been renamed over the target; removed on every other way out.
struct TemporaryFile {
  platform::UniqueFd fd;
  std::filesystem::path path;
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::expected<void, IoError> create_temporary(const std::filesystem::path& dir,
                                              const TemporaryNameSource& names, TemporaryFile& file) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    auto suffix = names();
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    std::filesystem::path candidate = dir / (".tmp" + *suffix);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return std::unexpected(path_error(errno, candidate));
    }
    file.fd.reset(fd);
    file.path = std::move(candidate);
    return {};
  }
  return std::unexpected(path_error(EEXIST, dir));
}

std::expected<void, IoError> write_all(const TemporaryFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error(errno, file.path));
    }
    if (n == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer", 0});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(path_error(errno, dir));
  return {};
}

}  // namespace

std::expected<std::string, IoError> random_temporary_suffix() {
  // Rejection keeps every character equally likely: 248 is the largest multiple of 62 below 256.
  std::string suffix;
  while (suffix.size() < 6) {
    std::array<std::uint8_t, 12> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled)
      return std::unexpected(os_io_error(filled.error().os_error));
    for (std::uint8_t byte : bytes) {
      if (byte >= 248 || suffix.size() == 6) continue;
      suffix.push_back(kTemporaryAlphabet[byte % kTemporaryAlphabet.size()]);
    }
  }
  return suffix;
}

std::expected<void, IoError> write_controller_state(const std::filesystem::path& path, const State& state,
                                                    const TemporaryNameSource& names) {
  const std::string text = state_to_json(state);
  if (text.size() > kStateFileLimit)
    return std::unexpected(proxy_io_error(IoError::Kind::InvalidData, messages::kStateTooLarge));
  if (path.empty() || !path.has_filename())
    return std::unexpected(proxy_io_error(IoError::Kind::InvalidInput, messages::kStateDirectoryMissing));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  TemporaryFile file;
  if (auto created = create_temporary(dir, names, file); !created) return created;
  if (auto written = write_all(file, text); !written) return written;
  if (::fsync(file.fd.get()) != 0) return std::unexpected(os_io_error(errno));
  if (::rename(file.path.c_str(), path.c_str()) != 0) return std::unexpected(os_io_error(errno));
  file.path.clear();  // renamed: nothing left to remove
  // A rename is durable only once its directory is: without this a crash could bring the old file back
  // after a worker had been given the new snapshot.
  return sync_directory(dir);
}

std::expected<State, IoError> load_controller_state(const std::filesystem::path& path) {
  if (auto checked = reject_symlink_in_proxy_state(path); !checked) return std::unexpected(checked.error());
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return State{};
    return std::unexpected(path_error(errno, path));
  }
  // One byte beyond the limit is enough to know the file is too long.
  std::string content;
  std::size_t have = 0;
  constexpr std::size_t kReadLimit = kStateFileLimit + 1;
  while (have < kReadLimit) {
    content.resize(std::min(kReadLimit, std::max<std::size_t>(have * 2, 64 * 1024)));
    const ssize_t n = ::read(fd.get(), content.data() + have, content.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error(errno, path));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  content.resize(have);
  if (content.size() > kStateFileLimit)
    return std::unexpected(proxy_io_error(IoError::Kind::InvalidData, messages::kStateTooLarge));
  auto state = state_from_json(content);
  if (!state) return std::unexpected(json_io_error(state.error()));
  return std::move(*state);
}

}  // namespace tolvane::proxy_control
