#pragma once
// `proxy-applied.json` in the proxy state directory. The file is replaced with platform::write_file_atomic:
// a temporary file ".tmp" and six random characters beside it, created exclusively and owner-only (the
// snapshots in it carry TLS private keys), written, flushed, renamed over the file, and the directory
// flushed, so that a commit is durable before any worker is told of it. Readers see the old or the new
// file, never a part. The file and the load are bounded by the state's size limit.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <tolvane/platform/durable_file.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>
#include <tolvane/proxy-control/lib/state.hpp>
#include <tolvane/proxy-control/link/messages.hpp>

namespace tolvane::proxy_control {

namespace messages {
inline constexpr std::string_view kStateTooLarge = "proxy state exceeds limit";
inline constexpr std::string_view kStateDirectoryMissing = "state directory missing";
}  // namespace messages

// Names drawn before the writer gives up on finding a free temporary name.
inline constexpr int kTemporaryNameAttempts = platform::kTemporaryNameAttempts;

// Draws the six characters after ".tmp" (from A-Z, a-z, 0-9); the default draws them from the host's
// random source. Tests give their own to make names collide.
using TemporaryNameSource = std::function<std::expected<std::string, IoError>()>;
[[nodiscard]] std::expected<std::string, IoError> random_temporary_suffix();

// Replaces the file at `path` with the state's JSON text. On every failure the file keeps its old content
// and no temporary file remains, except when only the final flush of the directory fails: the new file is
// then in place but its rename may not survive a crash, and the failure is returned all the same.
[[nodiscard]] std::expected<void, IoError> write_controller_state(
    const std::filesystem::path& path, const State& state,
    const TemporaryNameSource& names = random_temporary_suffix);

// The state in the file at `path` (which must not be a symbolic link), the fresh state when there is none. At
// most the limit and one byte more are read, so an oversized file costs no more memory than a full one.
[[nodiscard]] std::expected<State, IoError> load_controller_state(const std::filesystem::path& path);

}  // namespace tolvane::proxy_control
