#pragma once
// What both ends of the control pipe check: the endpoint text, and that the process serving the pipe is
// the agent's running service; and the library's error type.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane::local_api {

inline constexpr std::string_view kDefaultControlEndpoint = R"(\\.\pipe\tolvane-control)";
inline constexpr std::string_view kAgentServiceName = "TolvaneAgent";
inline constexpr std::string_view kInvalidEndpointMessage = "expected an absolute local socket path";
inline constexpr std::string_view kNotServiceOwnerMessage =
    "the control pipe is not served by the running Tolvane Agent service";

struct LocalApiError {
  enum class Variant { Io, Transport };
  // For Io: what kind of operating-system failure it was.
  enum class IoKind { InvalidInput, PermissionDenied, NotFound, AlreadyExists, ResourceExhausted, Other };

  Variant variant = Variant::Io;
  IoKind io_kind = IoKind::Other;
  int os_error = 0;  // errno of the failing call, 0 for our own checks
  std::string message;

  [[nodiscard]] static LocalApiError io(IoKind kind, std::string message, int os_error = 0);
  [[nodiscard]] static LocalApiError transport(std::string message);
  // "local management I/O: …" or "local management transport: …".
  [[nodiscard]] std::string display() const;
};

[[nodiscard]] std::string default_control_endpoint();

// \\.\pipe\ followed by a non-empty name without '/', ':' or '\', and no NUL anywhere.
[[nodiscard]] std::expected<void, LocalApiError> validate_control_endpoint(std::string_view endpoint);

struct AgentServiceState {
  bool running = false;
  std::uint32_t pid = 0;  // 0 unless running
  bool operator==(const AgentServiceState&) const = default;
};

// The agent service's state as the service manager reports it; every failure reads as not running.
[[nodiscard]] AgentServiceState query_agent_service_pid();

// Succeeds when the pipe's server process is the running agent service.
[[nodiscard]] std::expected<void, LocalApiError> check_pipe_owner(std::uint32_t server_pid,
                                                                  AgentServiceState state);

}  // namespace tolvane::local_api
