#pragma once
// The enrollment file: where the control plane is, the TLS name it answers to, the join token's file, the
// address the appliance registers for DNS, and optionally a certificate authority.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/json/json.hpp>

namespace tolvane::agent {

struct EnrollmentConfig {
  std::string endpoint;
  std::string tls_domain;
  std::filesystem::path token_file;
  std::string dns_ip;
  std::optional<std::filesystem::path> ca_file;
};

// The whole file under the document rules; unknown keys are refused.
[[nodiscard]] json::Result<EnrollmentConfig> deserialize_enrollment_config(std::string_view bytes);

}  // namespace tolvane::agent
