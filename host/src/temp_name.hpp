#pragma once
// Temporary files named ".tmp" followed by six random characters, in a chosen directory, owner-only.

#include <expected>
#include <filesystem>

#include <tolvane/host/error.hpp>
#include <tolvane/platform/process.hpp>

namespace tolvane::host {

// Deletes its file on destruction unless `path` was cleared (after a rename).
struct TemporaryFile {
  platform::ProcessFd fd;
  std::filesystem::path path;
  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&&) = default;
  TemporaryFile& operator=(TemporaryFile&&) = default;
  ~TemporaryFile();
};

[[nodiscard]] std::expected<TemporaryFile, HostError> create_temporary_file(const std::filesystem::path& dir);

}  // namespace tolvane::host
