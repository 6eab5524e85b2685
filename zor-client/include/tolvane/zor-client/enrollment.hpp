#pragma once
// Enrollment: a join token becomes the credential bundle. The token is never sent twice on the agent's
// own account: the pending record says on disk that it is about to go out before it does, and while that
// record exists no enrollment starts.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/v1/enrollment.pb.h>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::zor_client {

inline constexpr std::string_view kAgentCompatibilityVersion = "0.9.0+tolvane2.1.2.5";
inline constexpr std::string_view kNodeAddress = "127.0.0.1:9400";
inline constexpr std::string_view kHttpsRefusal = "enrollment requires HTTPS and TLS server name";
inline constexpr std::string_view kPendingRefusal =
    "pending enrollment exists; resolve its outcome with Control before using a fresh token";
inline constexpr std::string_view kTokenRefusal = "enrollment token required";

class EnrollmentError {
 public:
  enum class Kind {
    Credential,   // a CredentialError (bundle, pending record, uncertain outcome, rejection)
    Io,           // an operating-system error on the enrollment, token or CA file
    Json,         // the enrollment file's reading error
    Refusal,      // one of the fixed sentences above, or a DNS address message
    Transport,    // the channel could not be connected
    Certificate,  // the key or the signing request could not be made
  };
  [[nodiscard]] static EnrollmentError of(CredentialError error) {
    std::string text = error.display();
    return EnrollmentError(Kind::Credential, std::move(text), std::move(error));
  }
  [[nodiscard]] static EnrollmentError make(Kind kind, std::string text) {
    return EnrollmentError(kind, std::move(text), std::nullopt);
  }
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& display() const noexcept { return text_; }
  [[nodiscard]] const CredentialError* credential() const noexcept {
    return credential_ ? &*credential_ : nullptr;
  }

 private:
  EnrollmentError(Kind kind, std::string text, std::optional<CredentialError> credential)
      : kind_(kind), text_(std::move(text)), credential_(std::move(credential)) {}
  Kind kind_;
  std::string text_;
  std::optional<CredentialError> credential_;
};

// The values of the enrollment file that enrollment uses; the file's reader belongs to the agent's
// configuration and is handed in.
struct EnrollmentFile {
  std::string endpoint;
  std::string tls_domain;
  std::filesystem::path token_file;
  std::string dns_ip;
  std::optional<std::filesystem::path> ca_file;
};
using EnrollmentFileReader =
    std::function<std::expected<EnrollmentFile, std::string>(std::string_view bytes)>;

struct EnrollmentTarget {
  std::filesystem::path credentials;  // the bundle's path
  std::string cluster_id;             // as configured ("unconfigured" sends none)
  std::chrono::milliseconds register_deadline{std::chrono::seconds(30)};
};

struct RegisterRequestAndKey {
  v1::RegisterRequest request;
  Bytes private_key_pem;  // PKCS#8
};

// The request without `dns_ip`, and the new key. Fails with the token refusal or the library's text.
[[nodiscard]] std::expected<RegisterRequestAndKey, EnrollmentError> build_register_request(
    std::string_view cluster_id, std::string_view token);

// Every step of one enrollment; success when the bundle is on disk (or was already valid).
[[nodiscard]] std::expected<void, EnrollmentError> enroll_with_zor(
    const EnrollmentTarget& target, const std::filesystem::path& enrollment_file,
    const EnrollmentFileReader& read_enrollment_file);

}  // namespace tolvane::zor_client
