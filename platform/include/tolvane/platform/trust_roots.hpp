#pragma once
// The host's trusted root certificates (the certificate store ROOT of the appliance). Here they are the
// system bundle, or $TOLVANE_HOST_ROOT/trust/roots.pem when a test or the demo provides one, so that a
// test can trust its own CA without touching the machine's bundle.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tolvane::platform {

inline constexpr std::string_view kSystemTrustBundle = "/etc/ssl/certs/ca-certificates.crt";
// The longest bundle read (the system's is about 200 KiB); a longer file fails with EFBIG.
inline constexpr std::size_t kTrustRootsLimit = 16 << 20;

struct TrustRootsError {
  std::filesystem::path path;
  int os_error = 0;
  // "cannot load the system trust roots from PATH: TEXT (os error N)"
  [[nodiscard]] std::string display() const;
};

// The file the roots are read from: the host root's trust/roots.pem when it exists, else the system bundle.
[[nodiscard]] std::filesystem::path trust_roots_path();

// The PEM text of every trusted root certificate, read afresh on every call.
[[nodiscard]] std::expected<std::string, TrustRootsError> load_trust_roots_pem();

}  // namespace tolvane::platform
