/*
 * Creates a new file under a random name, trying up to 100 names, and deletes it when its owner
 * goes away with the path still set.
 */
#include "temp_name.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace tolvane::host {

TemporaryFile::~TemporaryFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

std::expected<TemporaryFile, HostError> create_temporary_file(const std::filesystem::path& dir) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return std::unexpected(HostError::from_errno(errno));
    std::string name = ".tmp";
    for (unsigned char r : random)
      name.push_back(kAlphabet[r % (sizeof kAlphabet - 1)]);
    TemporaryFile file;
    std::filesystem::path candidate = dir / name;
    // O_EXCL makes an existing name fail with EEXIST, which leads to another attempt.
    int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(HostError::from_errno(errno));
    }
    file.fd.reset(fd);
    // Set only after the open succeeded, so the destructor cannot delete a file that was already
    // there.
    file.path = std::move(candidate);
    return file;
  }
  return std::unexpected(HostError::from_errno(EEXIST));
}

}  // namespace tolvane::host
