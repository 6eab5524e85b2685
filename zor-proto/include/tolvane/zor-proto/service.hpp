#pragma once
// The control-plane service as the agent calls it: its name and the HTTP/2 path of each call.
#include <chrono>
#include <string_view>

namespace google::protobuf {
class ServiceDescriptor;
}

namespace tolvane::zor_proto {

inline constexpr std::string_view service_name = "tolvane.v1.CloudControlPlane";

inline constexpr std::string_view register_path = "/tolvane.v1.CloudControlPlane/Register";
inline constexpr std::string_view resync_path = "/tolvane.v1.CloudControlPlane/Resync";
inline constexpr std::string_view command_channel_path = "/tolvane.v1.CloudControlPlane/CommandChannel";
inline constexpr std::string_view push_events_path = "/tolvane.v1.CloudControlPlane/PushEvents";
inline constexpr std::string_view push_telemetry_path = "/tolvane.v1.CloudControlPlane/PushTelemetry";
inline constexpr std::string_view proxy_channel_path = "/tolvane.v1.CloudControlPlane/ProxyChannel";

// Register and Resync carry this deadline (grpc-timeout); the streams carry none.
inline constexpr std::chrono::seconds unary_call_deadline{30};

// The service's descriptor from the generated pool (always linked in).
[[nodiscard]] const google::protobuf::ServiceDescriptor& control_plane_service();

// Request metadata the agent adds to ProxyChannel: the flow-control version it understands.
inline constexpr std::string_view proxy_flow_control_header = "x-tolvane-proxy-flow-control";
inline constexpr std::string_view proxy_flow_control_version = "1";

}  // namespace tolvane::zor_proto
