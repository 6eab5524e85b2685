#pragma once
// Durable, atomic replacement of a file (platform::write_file_atomic) with the host code's own errors and
// the creation of missing parent directories.

#include <expected>
#include <filesystem>
#include <string_view>

#include <tolvane/host/error.hpp>

namespace tolvane::host {

// Creates missing parent directories (mode 0700 for new ones when `private_directory` is set, so that
// files holding secrets live only in directories of the owner). The file is created owner-only (0600).
[[nodiscard]] std::expected<void, HostError> write_file_atomic(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               bool private_directory = false);

}  // namespace tolvane::host
