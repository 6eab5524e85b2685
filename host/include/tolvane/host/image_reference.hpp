#pragma once
// Image references in one fully qualified form, so that pulls, digest comparisons and registry credential
// look-ups agree however a reference was written.

#include <expected>
#include <string>
#include <string_view>

#include <tolvane/host/error.hpp>

namespace tolvane::host {

// The public registry that unqualified image names refer to, with the two other names under which its
// logins are commonly stored: its legacy index URL and its index host.
struct RegistryNames {
  std::string_view host;
  std::string_view legacy_index_url;
  std::string_view index_host;
};
inline constexpr RegistryNames kDefaultRegistry{"docker.io", "https://index.docker.io/v1/",
                                                "index.docker.io"};

// "name" -> "docker.io/library/name"; "org/name" -> "docker.io/org/name"; references whose first component
// names a host (holds '.' or ':', or is "localhost") stay as they are. Fails with "invalid image reference".
[[nodiscard]] std::expected<std::string, HostError> normalize_image_reference(std::string_view reference);

}  // namespace tolvane::host
