#pragma once
// The appliance's identity toward the control plane (the credential bundle) and the record an enrollment
// keeps between making its key and receiving its certificate (the pending enrollment). Both files hold
// secrets: they are written owner-only, durably, and the in-memory copies of the keys are wiped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::zor_client {

using Bytes = std::vector<std::uint8_t>;

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(Bytes& bytes) noexcept;
void wipe(std::string& bytes) noexcept;

inline constexpr std::size_t kClusterKeySize = 32;
// The longest credential bundle or pending record read: a key and two certificate chains take a few KiB.
inline constexpr std::size_t kCredentialFileLimit = 1 << 20;

struct CredentialBundle {
  std::string node_id;
  std::string cluster_uuid;
  Bytes private_key;  // PEM text
  Bytes certificate;  // PEM text, leaf first
  Bytes ca_chain;     // PEM text
  Bytes cluster_secret_key;

  CredentialBundle() = default;
  CredentialBundle(const CredentialBundle&) = default;
  CredentialBundle& operator=(const CredentialBundle&) = default;
  CredentialBundle(CredentialBundle&&) noexcept = default;
  CredentialBundle& operator=(CredentialBundle&&) noexcept = default;
  ~CredentialBundle();
};

struct Pending {
  std::string identity;
  Bytes private_key;  // PEM text
  bool attempted = false;

  Pending() = default;
  Pending(const Pending&) = default;
  Pending& operator=(const Pending&) = default;
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;
  ~Pending();
};

struct PendingEnrollment {
  std::filesystem::path path;
  Pending record;
};

class CredentialError {
 public:
  enum class Kind { Io, Encoding, Invalid, UncertainEnrollment, Rejected };

  [[nodiscard]] static CredentialError io(std::string text) { return {Kind::Io, std::move(text)}; }
  [[nodiscard]] static CredentialError io_errno(int error_number);
  [[nodiscard]] static CredentialError encoding(std::string text) {
    return {Kind::Encoding, std::move(text)};
  }
  [[nodiscard]] static CredentialError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  [[nodiscard]] static CredentialError uncertain_enrollment() { return {Kind::UncertainEnrollment, {}}; }
  [[nodiscard]] static CredentialError rejected(std::string text) {
    return {Kind::Rejected, std::move(text)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The carried text: the I/O, JSON or library text, the message of Invalid, the control plane's message.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // "credential IO: …", "credential encoding: …", "invalid certificate bundle: …",
  // "enrollment may have consumed token; explicit fresh-token recovery required", "enrollment rejected: …"
  [[nodiscard]] std::string display() const;
  // The variant's name with the carried text quoted: Invalid("missing key"), UncertainEnrollment.
  [[nodiscard]] std::string debug() const;

 private:
  CredentialError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

inline constexpr std::string_view kMissingIdentityMessage = "missing identity, CA, or 32-byte cluster key";

// The pending record's path: the bundle's path with its extension replaced by "pending.json" (added
// when there is none). Lexical, for Windows and POSIX texts alike.
[[nodiscard]] std::string pending_enrollment_path(std::string_view credentials_path);

[[nodiscard]] CredentialResult<CredentialBundle> load_credential_bundle(const std::filesystem::path& path);
[[nodiscard]] CredentialResult<void> validate_credential_bundle(const CredentialBundle& bundle);
// Validates, then replaces the file durably.
[[nodiscard]] CredentialResult<void> save_credential_bundle(const CredentialBundle& bundle,
                                                            const std::filesystem::path& path);
// Creates the pending record with `attempted` false; never replaces a file that exists (of two creators
// at once, one wins).
[[nodiscard]] CredentialResult<PendingEnrollment> save_pending_enrollment(const std::filesystem::path& path,
                                                                          std::string identity,
                                                                          Bytes private_key);
// Replaces the pending record durably.
[[nodiscard]] CredentialResult<void> write_pending_enrollment(const std::filesystem::path& path,
                                                              const Pending& record);

// The compact JSON texts, in the records' key order (for tests and tools that compare bytes).
[[nodiscard]] std::string credential_bundle_json(const CredentialBundle& bundle);
[[nodiscard]] std::string pending_json(const Pending& record);

}  // namespace tolvane::zor_client
