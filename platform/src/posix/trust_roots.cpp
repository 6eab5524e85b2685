/*
 * Finds and reads the PEM trust roots, preferring the file that host_path gives for
 * trust/roots.pem over the system bundle, and names the chosen path when reading fails.
 */
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/trust_roots.hpp>

namespace tolvane::platform {

std::string TrustRootsError::display() const {
  return fmt::format("cannot load the system trust roots from {}: {} (os error {})", path.string(),
                     std::strerror(os_error), os_error);
}

std::filesystem::path trust_roots_path() {
  std::filesystem::path provided = host_path("trust/roots.pem");
  std::error_code ec;
  // With an error_code exists does not throw; a path that cannot be examined counts as absent and
  // the system bundle is used.
  if (std::filesystem::exists(provided, ec)) return provided;
  return std::filesystem::path(kSystemTrustBundle);
}

std::expected<std::string, TrustRootsError> load_trust_roots_pem() {
  const std::filesystem::path path = trust_roots_path();
  auto text = read_file_limited(path, kTrustRootsLimit);
  if (!text) return std::unexpected(TrustRootsError{path, text.error().os_error});
  return std::move(*text);
}

}  // namespace tolvane::platform
