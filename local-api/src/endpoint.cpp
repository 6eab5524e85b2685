/*
 * Holds the checks made on the control pipe and the error type they fail with.
 * validate_control_endpoint looks only at the text and opens nothing. query_agent_service_pid
 * reads the agent's state, which check_pipe_owner then compares with the pid serving the pipe. No
 * state is kept between calls, so a restarted service is seen only by querying again.
 */
#include <tolvane/local-api/endpoint.hpp>
#include <tolvane/platform/service.hpp>

namespace tolvane::local_api {

LocalApiError LocalApiError::io(IoKind kind, std::string message, int os_error) {
  return LocalApiError{Variant::Io, kind, os_error, std::move(message)};
}

LocalApiError LocalApiError::transport(std::string message) {
  return LocalApiError{Variant::Transport, IoKind::Other, 0, std::move(message)};
}

std::string LocalApiError::display() const {
  return (variant == Variant::Io ? "local management I/O: " : "local management transport: ") + message;
}

std::string default_control_endpoint() {
  return std::string(kDefaultControlEndpoint);
}

std::expected<void, LocalApiError> validate_control_endpoint(std::string_view endpoint) {
  constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  const auto refuse = [] {
    return std::unexpected(
        LocalApiError::io(LocalApiError::IoKind::InvalidInput, std::string(kInvalidEndpointMessage)));
  };
  if (endpoint.size() <= kPrefix.size() || !endpoint.starts_with(kPrefix)) return refuse();
  if (endpoint.find('\0') != std::string_view::npos) return refuse();
  // The prefix check above guarantees at least one character after it, so substr stays in range.
  if (endpoint.substr(kPrefix.size()).find_first_of("/:\\") != std::string_view::npos) return refuse();
  return {};
}

AgentServiceState query_agent_service_pid() {
  auto pid = platform::running_service_pid(kAgentServiceName);
  // A failed lookup and a pid of 0 both become the default state, which check_pipe_owner refuses.
  if (!pid || *pid == 0) return {};
  return AgentServiceState{true, *pid};
}

std::expected<void, LocalApiError> check_pipe_owner(std::uint32_t server_pid, AgentServiceState state) {
  if (state.running && state.pid != 0 && state.pid == server_pid) return {};
  return std::unexpected(
      LocalApiError::io(LocalApiError::IoKind::PermissionDenied, std::string(kNotServiceOwnerMessage)));
}

}  // namespace tolvane::local_api
