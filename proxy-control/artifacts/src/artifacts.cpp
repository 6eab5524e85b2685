/*
 * Installs worker executables under their SHA-256 in the state directory and records the active
 * one. copy_and_verify_artifact checks the source, fills a temporary file, hashes that again and
 * only then gives it the final name; every successful return has passed verify_artifact on the
 * stored copy. The state paths built here go through reject_symlink_in_proxy_state before they are
 * used. Failures travel as IoError, either a fixed message or an operating system error number.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/json/record.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/random.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>

namespace tolvane::proxy_control {

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

IoError errno_error(int error_number) {
  return os_io_error(error_number);
}

IoError verification_failed() {
  return proxy_io_error(IoError::Kind::Other, messages::kArtifactVerification);
}

// Digests are compared as text, so upper case would never match. The strict form also matters
// because the digest becomes a folder name: it can hold no separator or dot.
bool lower_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Hashes from the descriptor's current offset to the end of the file, 64 KiB at a time. The caller
// keeps ownership of fd.
std::expected<std::string, IoError> fd_sha256(int fd) {
  platform::Sha256 digest;
  std::array<char, 1 << 16> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so the same read is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) break;
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  std::string text = digest.finish_hex();
  // An empty string is how the digest object reports failure; a real result has 64 characters.
  if (text.empty()) return std::unexpected(IoError{IoError::Kind::Other, "cannot start a SHA-256 digest", 0});
  return text;
}

// The descriptor closes with the returned UniqueFd, and O_CLOEXEC keeps it out of programs started
// meanwhile.
std::expected<UniqueFd, IoError> open_read(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error(errno));
  return fd;
}

// The artifact error of a durable-file step: the operating system's error, bare.
IoError from_file_error(const platform::FileError& error, const fs::path& dir) {
  using Step = platform::FileError::Step;
  // For this step os_error is a RandomError code and not an errno value, so it is worded by that
  // type and the number is reported as 0.
  if (error.step == Step::Name)
    return IoError{IoError::Kind::Other, platform::RandomError{error.os_error}.display(), 0};
  // EEXIST on the folder itself means that the search for an unused temporary name gave up; on
  // another path it falls through to the plain system error.
  if (error.step == Step::Create && error.os_error == EEXIST && error.path == dir)
    return IoError{IoError::Kind::Other, "no free temporary file name", EEXIST};
  // A write that stopped short without an errno has no system message to show.
  if (error.step == Step::Write && error.os_error == 0)
    return IoError{IoError::Kind::WriteZero, "failed to write whole buffer", 0};
  return errno_error(error.os_error);
}

}  // namespace

IoError proxy_io_error(IoError::Kind kind, std::string_view message) {
  return IoError{kind, std::string(message), 0};
}

// Looks at the last component only; links earlier in the path are followed. Callers therefore test
// each level they depend on.
std::expected<void, IoError> reject_symlink_in_proxy_state(const fs::path& path) {
  struct stat info {};
  // lstat describes the link itself, so a link whose target is missing is found too.
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing path (or a missing folder on its way) has no link to refuse.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(errno_error(errno));
  }
  if (S_ISLNK(info.st_mode))
    return std::unexpected(proxy_io_error(IoError::Kind::PermissionDenied, messages::kSymlinkForbidden));
  return {};
}

std::expected<void, IoError> create_proxy_state_dir(const fs::path& path) {
  // Must come first: create_directories accepts a link to an existing folder as a folder already
  // made.
  if (auto checked = reject_symlink_in_proxy_state(path); !checked) return checked;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(errno_error(ec.value()));
  return {};
}

std::expected<std::string, IoError> write_artifact_json_compact(const Artifact& artifact) {
  auto text = json::to_json(artifact);
  if (!text) return std::unexpected(proxy_io_error(IoError::Kind::InvalidInput, messages::kInvalidUtf8Path));
  return std::move(*text);
}

std::expected<std::string, IoError> write_artifact_json(const Artifact& artifact) {
  auto text = json::to_json_pretty(artifact);
  if (!text) return std::unexpected(proxy_io_error(IoError::Kind::InvalidInput, messages::kInvalidUtf8Path));
  return std::move(*text);
}

json::Result<Artifact> artifact_from_json(std::string_view text) {
  return json::from_json<Artifact>(text);
}

json::Result<std::map<std::string, Artifact>> approved_artifacts_from_json(std::string_view text) {
  // Read as a generic object first: a repeated id keeps its last value, as the upgrade's writer expects.
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  const json::Object* object = value->as_object();
  if (object == nullptr) {
    json::ValueInput in(*value);
    // ValueInput serves only to word the type error for the value that was found.
    return std::unexpected(in.invalid_type("a map"));
  }
  std::map<std::string, Artifact> approved;
  for (const auto& [id, entry] : *object) {
    auto artifact = json::from_value<Artifact>(entry);
    // One malformed entry fails the whole map; no partial result is returned.
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    approved.insert_or_assign(id, std::move(*artifact));
  }
  return approved;
}

std::expected<std::string, IoError> read_whole_file(const fs::path& path) {
  auto text = platform::read_file_limited(path, kArtifactRecordLimit);
  if (!text) return std::unexpected(errno_error(text.error().os_error));
  return std::move(*text);
}

std::expected<std::string, IoError> file_sha256(const fs::path& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return fd_sha256(fd->get());
}

std::expected<void, IoError> verify_artifact(const Artifact& artifact) {
  // Both form checks run before the file is opened. A relative path would depend on the current
  // working directory.
  if (!artifact.path.is_absolute() || !lower_hex_digest(artifact.sha256))
    return std::unexpected(verification_failed());
  auto digest = file_sha256(artifact.path);
  // A read error keeps its own message, so a missing file can be told from a wrong digest.
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != artifact.sha256) return std::unexpected(verification_failed());
  return {};
}

std::expected<Artifact, IoError> artifact_for_executable(const fs::path& path) {
  std::error_code ec;
  // Needs an existing path and yields an absolute one, as verify_artifact later demands.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(errno_error(ec.value()));
  auto digest = file_sha256(canonical);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return Artifact{canonical, std::move(*digest)};
}

std::expected<Artifact, IoError> copy_and_verify_artifact(const Artifact& artifact,
                                                          const fs::path& state_dir) {
  // Runs before anything is created, so a bad artifact leaves no folders behind, and the digest is
  // known to be plain hex before it joins a path.
  if (auto verified = verify_artifact(artifact); !verified)
    return std::unexpected(std::move(verified.error()));
  const fs::path artifacts = state_dir / "artifacts";
  const fs::path dir = artifacts / artifact.sha256;
  // Parents come first and one level at a time, because the link test in create_proxy_state_dir
  // covers only the last component of its argument.
  for (const fs::path& d : {state_dir, artifacts, dir})
    if (auto made = create_proxy_state_dir(d); !made) return std::unexpected(std::move(made.error()));
  const fs::path target = dir / "worker.exe";
  if (auto checked = reject_symlink_in_proxy_state(target); !checked)
    return std::unexpected(std::move(checked.error()));
  const Artifact copy{target, artifact.sha256};

  struct stat info {};
  // If the target exists, the whole copy is skipped and only the final verification runs. An
  // altered copy thus fails and stays in place.
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(errno_error(errno));
    // Executable before it gets its name: a worker is never started from a file that is not ready.
    auto temporary = platform::TemporaryFile::create(dir, 0755);
    if (!temporary) return std::unexpected(from_file_error(temporary.error(), dir));
    {
      // The source is opened again by path, separately from the open that verified it, and closes
      // at the end of this block.
      auto source = open_read(artifact.path);
      if (!source) return std::unexpected(std::move(source.error()));
      std::array<char, 1 << 16> chunk{};
      for (;;) {
        const ssize_t n = ::read(source->get(), chunk.data(), chunk.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno_error(errno));
        }
        if (n == 0) break;
        if (auto written = temporary->write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            !written)
          return std::unexpected(from_file_error(written.error(), dir));
      }
    }
    // The source may have changed since it was verified: what was copied is hashed again.
    auto digest = file_sha256(temporary->path());
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (*digest != artifact.sha256)
      return std::unexpected(proxy_io_error(IoError::Kind::Other, messages::kArtifactChanged));
    // Replace::No makes an existing target an error instead of overwriting a file that a worker
    // may be running.
    if (auto committed = temporary->commit(target, platform::Replace::No); !committed) {
      // Another copy won the race; it is verified below like any existing copy.
      const platform::FileError& error = committed.error();
      // Only EEXIST from the rename step counts as a lost race; other failures are returned.
      if (error.step != platform::FileError::Step::Rename || error.os_error != EEXIST)
        return std::unexpected(from_file_error(error, dir));
    }
    // After a lost race the entry at target was made by someone else, so the earlier link test
    // says nothing about it.
    if (auto checked = reject_symlink_in_proxy_state(target); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  // Shared by the new, the raced and the existing copy, so each call reads the whole stored file.
  if (auto verified = verify_artifact(copy); !verified) return std::unexpected(std::move(verified.error()));
  return copy;
}

// Neither creates state_dir nor verifies the artifact; the caller does both beforehand. The record
// is turned to text first, so an unprintable path fails before the disk is touched.
std::expected<void, IoError> write_active_artifact(const fs::path& state_dir, const Artifact& artifact) {
  auto text = write_artifact_json_compact(artifact);
  if (!text) return std::unexpected(std::move(text.error()));
  const fs::path target = state_dir / "active-artifact.json";
  if (auto checked = reject_symlink_in_proxy_state(target); !checked) return checked;
  if (auto written = platform::write_file_atomic(target, *text); !written)
    return std::unexpected(from_file_error(written.error(), state_dir));
  return {};
}

}  // namespace tolvane::proxy_control
