#pragma once
// File reads and writes for the host code.

#include <expected>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include <tolvane/host/error.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/platform/durable_file.hpp>

namespace tolvane::host {

// Creates `dir` with `mode` and its missing parents with `parent_mode`; an existing directory is left as
// it is.
[[nodiscard]] std::expected<void, HostError> make_directories(const std::filesystem::path& dir, mode_t mode,
                                                              mode_t parent_mode);

// The host error of a durable-file step: the operating system's error.
[[nodiscard]] HostError from_file_error(const platform::FileError& error);

// Writes all of `bytes` to `fd`, resuming after interruptions.
[[nodiscard]] std::expected<void, HostError> write_all(int fd, std::string_view bytes);

}  // namespace tolvane::host
