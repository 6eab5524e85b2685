/*
 * Turns the bytes of an enrolment configuration into an EnrollmentConfig: json_kind lists the
 * members, and deserialize_enrollment_config hands the bytes to the JSON reader that follows that
 * list.
 */
#include <tolvane/agent/enrollment_config.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::agent {

constexpr auto json_kind(std::type_identity<EnrollmentConfig>) {
  using json::Presence;
  // Field order matters, because the array form has no names to match. Only ca_file is marked
  // Defaulted.
  return json::record("EnrollmentConfig", json::Unknown::Refuse,
                      json::field("endpoint", &EnrollmentConfig::endpoint),
                      json::field("tls_domain", &EnrollmentConfig::tls_domain),
                      json::field("token_file", &EnrollmentConfig::token_file),
                      json::field("dns_ip", &EnrollmentConfig::dns_ip),
                      // The array form may end before "ca_file": it then reads as none.
                      json::field("ca_file", &EnrollmentConfig::ca_file, Presence::Defaulted));
}

json::Result<EnrollmentConfig> deserialize_enrollment_config(std::string_view bytes) {
  return json::from_json<EnrollmentConfig>(bytes);
}

}  // namespace tolvane::agent
