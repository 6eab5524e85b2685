/*
 * Answers route and certificate checks with one fixed failure, without looking at the arguments.
 * The resolvers and check_route_target return it as a plain string, while the two functions that
 * report an ApplianceError wrap the same text as an invalid error.
 */
#include "tolvane/agent/route_validation.hpp"

#include "tolvane/v1/domain.pb.h"

namespace tolvane::agent {
namespace {
constexpr std::string_view kNotBuilt = "route validation not built";
}  // namespace

std::expected<ResolvedHttpRoute, std::string> resolve_http_route(std::span<const std::uint8_t>,
                                                                 const tolvane::v1::DomainTlsConfig&) {
  return std::unexpected(std::string(kNotBuilt));
}

std::expected<ResolvedTcpRoute, std::string> resolve_tcp_route(std::span<const std::uint8_t>,
                                                               const tolvane::v1::DomainTlsConfig&) {
  return std::unexpected(std::string(kNotBuilt));
}

std::expected<std::uint16_t, std::string> check_route_target(const Intent&, std::string_view, std::int32_t) {
  return std::unexpected(std::string(kNotBuilt));
}

// A bool leaves no room for the error the other functions return: false here does not mean that
// the two names were compared.
bool hosts_overlap(std::string_view, std::string_view) {
  return false;
}

// Fails for an intent without routes too, since nothing in it is read.
std::expected<void, appliance::ApplianceError> validate_routes_and_certificates(const Intent&,
                                                                                const platform::Clock&) {
  return std::unexpected(appliance::ApplianceError::invalid(std::string(kNotBuilt)));
}

std::expected<std::map<std::string, Bytes>, appliance::ApplianceError> list_certificate_files_for_control(
    const Intent&, const platform::Clock&) {
  return std::unexpected(appliance::ApplianceError::invalid(std::string(kNotBuilt)));
}

}  // namespace tolvane::agent
