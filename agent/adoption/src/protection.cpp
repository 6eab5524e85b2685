/*
 * Confirms that the cold backup under the rollback directory belongs to this manifest and covers
 * its writable storage. verify_cold_protection matches the record's identity, picks the archive
 * for each writable mount, and only then lets verify_archive hash the files, so a wrong or
 * incomplete record is found before large files are read.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/agent/adoption/protection.hpp>
#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/socket.hpp>

namespace tolvane::agent {
namespace {

AdoptionError os_error(int error, const std::filesystem::path& path) {
  return {AdoptionError::Kind::Io,
          fmt::format("{} (os error {}): {}", std::strerror(error), error, path.string())};
}

std::expected<std::filesystem::path, AdoptionError> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(os_error(ec.value(), path));
  return out;
}

// Compares whole components, so /b/rollback/x is not inside /b/roll, and a directory is not inside
// itself. Links and ".." are not resolved here, so both paths must be canonical already.
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p)
    if (p == path.end() || *p != *d) return false;
  return p != path.end();
}

const AdoptionError kNotRegular = AdoptionError::rejected("backup archive is not a regular file");
const AdoptionError kFailed = AdoptionError::rejected("cold backup verification failed");

std::expected<void, AdoptionError> verify_archive(const Archive& archive,
                                                  const std::filesystem::path& rollback) {
  // The entry itself must not be a link: after canonicalisation no path is one, and a link to another
  // storage's archive would let a storage without a backup of its own pass.
  struct stat st {};
  if (::lstat(archive.path.c_str(), &st) != 0) return std::unexpected(os_error(errno, archive.path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegular);
  auto file = canonical_path(archive.path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The canonical path has links in parent directories resolved too, so an archive reached through
  // a linked directory that leads elsewhere fails here.
  if (!strictly_inside(*file, rollback)) return std::unexpected(kFailed);
  // Hash what was opened, so the file checked is the file read.
  platform::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW, ELOOP means that the last component has become a link since it was
    // resolved.
    if (errno == ELOOP) return std::unexpected(kNotRegular);
    return std::unexpected(os_error(errno, *file));
  }
  // The path may name another file by now than at the lstat, so the type is checked again on the
  // descriptor.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno, *file));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegular);
  platform::Sha256 hash;
  std::array<char, 64 * 1024> piece{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; nothing is lost, so it is simply
      // repeated.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, *file));
    }
    if (n == 0) break;
    hash.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  if (hash.finish_hex() != archive.sha256) return std::unexpected(kFailed);
  return {};
}

}  // namespace

std::expected<void, AdoptionError> verify_cold_protection(const Manifest& manifest,
                                                          const std::filesystem::path& rollback) {
  auto protection = read_protection(rollback);
  if (!protection) return std::unexpected(std::move(protection.error()));
  const bool same_source = protection->source_fingerprint == manifest.source_fingerprint &&
                           std::ranges::all_of(manifest.containers, [&](const appliance::Container& c) {
                             return std::ranges::find(protection->containers_stopped, c.name) !=
                                    protection->containers_stopped.end();
                           });
  if (!same_source) return std::unexpected(AdoptionError::rejected("cold protection identity mismatch"));
  std::vector<const Archive*> used;
  for (const auto& container : manifest.containers)
    for (const auto& mount : container.mounts) {
      if (mount.read_only) continue;
      auto it = std::ranges::find(protection->archives, mount.source, &Archive::source);
      if (it == protection->archives.end())
        return std::unexpected(AdoptionError::rejected("writable storage lacks cold backup"));
      // Two containers may share a source, and comparing addresses keeps its archive from being
      // hashed twice. The pointers refer into protection->archives, which must not change until
      // the last loop is done.
      if (std::ranges::find(used, &*it) == used.end()) used.push_back(&*it);
    }
  auto root = canonical_path(rollback);
  if (!root) return std::unexpected(std::move(root.error()));
  for (const Archive* archive : used)
    if (auto r = verify_archive(*archive, *root); !r) return r;
  return {};
}

}  // namespace tolvane::agent
