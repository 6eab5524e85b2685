#pragma once
// Worker executables and the proxy state directory they live in: the `Artifact` record's JSON forms, its
// checks, the copy under artifacts/<sha256>/worker.exe, `active-artifact.json`, and the rule that keeps
// symbolic links out of the state directory.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <tolvane/json/json.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/proxy-control/link/messages.hpp>

namespace tolvane::proxy_control {

namespace messages {
inline constexpr std::string_view kSymlinkForbidden = "symlink forbidden in proxy state";
inline constexpr std::string_view kArtifactVerification = "proxy artifact verification failed";
inline constexpr std::string_view kArtifactChanged = "worker artifact changed during staging";
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";
}  // namespace messages

// An I/O error of `kind` whose text is a fixed message.
[[nodiscard]] IoError proxy_io_error(IoError::Kind kind, std::string_view message);

// Succeeds when `path` does not exist or is not a symbolic link; a link is PermissionDenied "symlink
// forbidden in proxy state"; any other failure to look is returned.
[[nodiscard]] std::expected<void, IoError> reject_symlink_in_proxy_state(const std::filesystem::path& path);
// The link test on the last component, then the directory and its missing parents.
[[nodiscard]] std::expected<void, IoError> create_proxy_state_dir(const std::filesystem::path& path);

// {"path", "sha256"}: compact as the supervisor writes it, pretty as the upgrade writes it. Reading takes
// the array form too, ignores other keys and refuses repeated ones.
[[nodiscard]] std::expected<std::string, IoError> write_artifact_json_compact(const Artifact& artifact);
[[nodiscard]] std::expected<std::string, IoError> write_artifact_json(const Artifact& artifact);
[[nodiscard]] json::Result<Artifact> artifact_from_json(std::string_view text);
// "approved-artifacts.json": id to artifact; a repeated id keeps the last value.
[[nodiscard]] json::Result<std::map<std::string, Artifact>> approved_artifacts_from_json(
    std::string_view text);

// The longest artifact record file read (`active-artifact.json`, `approved-artifacts.json`).
inline constexpr std::size_t kArtifactRecordLimit = 1 << 20;

// The field table of `Artifact`, for the records that carry one (the upgrade's desired worker).
constexpr auto json_kind(std::type_identity<Artifact>) {
  return json::record<Artifact>("Artifact", json::Unknown::Skip, json::field("path", &Artifact::path),
                                json::field("sha256", &Artifact::sha256));
}

// A whole file of at most kArtifactRecordLimit bytes (longer is the operating system's EFBIG); a missing
// one is NotFound.
[[nodiscard]] std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// Lower-case hexadecimal SHA-256 of a file's bytes, read as a stream.
[[nodiscard]] std::expected<std::string, IoError> file_sha256(const std::filesystem::path& path);

// An absolute path and a digest of exactly 64 lower-case hex characters that the file's bytes have.
[[nodiscard]] std::expected<void, IoError> verify_artifact(const Artifact& artifact);
// The canonical path (links resolved) and the digest of its file.
[[nodiscard]] std::expected<Artifact, IoError> artifact_for_executable(const std::filesystem::path& path);
// The verified copy at artifacts/<sha256>/worker.exe in the state directory (mode 0755), made once and
// never overwritten; a copy that appears meanwhile wins and is verified.
[[nodiscard]] std::expected<Artifact, IoError> copy_and_verify_artifact(
    const Artifact& artifact, const std::filesystem::path& state_dir);
// Replaces active-artifact.json with the compact record (temporary file, flush, rename).
[[nodiscard]] std::expected<void, IoError> write_active_artifact(const std::filesystem::path& state_dir,
                                                                 const Artifact& artifact);

}  // namespace tolvane::proxy_control
