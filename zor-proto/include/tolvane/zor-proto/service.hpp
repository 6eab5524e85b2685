#pragma once
// The control-plane service as the agent calls it: its name and the HTTP/2 path of each call.
#include <chrono>
#include <string_view>

namespace google::protobuf {
class ServiceDescriptor;
}

namespace tolvane::zor_proto {

inline constexpr std::string_view kServiceName = "tolvane.v1.CloudControlPlane";

inline constexpr std::string_view kRegisterPath = "/tolvane.v1.CloudControlPlane/Register";
inline constexpr std::string_view kResyncPath = "/tolvane.v1.CloudControlPlane/Resync";
inline constexpr std::string_view kCommandChannelPath = "/tolvane.v1.CloudControlPlane/CommandChannel";
inline constexpr std::string_view kPushEventsPath = "/tolvane.v1.CloudControlPlane/PushEvents";
inline constexpr std::string_view kPushTelemetryPath = "/tolvane.v1.CloudControlPlane/PushTelemetry";
inline constexpr std::string_view kProxyChannelPath = "/tolvane.v1.CloudControlPlane/ProxyChannel";

// Register and Resync carry this deadline (grpc-timeout); the streams carry none.
inline constexpr std::chrono::seconds kUnaryCallDeadline{30};

// The service's descriptor from the generated pool (always linked in).
[[nodiscard]] const google::protobuf::ServiceDescriptor& control_plane_service();

// Request metadata the agent adds to ProxyChannel: the flow-control version it understands.
inline constexpr std::string_view kProxyFlowControlHeader = "x-tolvane-proxy-flow-control";
inline constexpr std::string_view kProxyFlowControlVersion = "1";

}  // namespace tolvane::zor_proto
