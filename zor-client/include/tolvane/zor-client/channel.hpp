#pragma once
// The one way to open the control-plane channel: HTTP/2 over TLS to tolvane.v1.CloudControlPlane, with
// the agent's fixed transport settings, connected before it is handed out. grpc++ stays inside the
// library's sources; callers see plain values.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tolvane/v1/enrollment.pb.h>

namespace tolvane::zor_client {

struct ChannelTls {
  std::string server_name;  // SNI and the name the server certificate must be valid for
  std::string ca_pem;       // certificates trusted beside the host's roots; empty for the roots alone
  // The client certificate chain and its private key (both PEM), or none for no client certificate.
  std::optional<std::pair<std::string, std::string>> identity;

  ChannelTls() = default;
  ChannelTls(ChannelTls&&) noexcept = default;
  ChannelTls& operator=(ChannelTls&&) noexcept = default;
  ChannelTls(const ChannelTls&) = default;
  ChannelTls& operator=(const ChannelTls&) = default;
  ~ChannelTls();  // wipes the private key
};

struct ChannelSettings {
  std::string endpoint;  // absolute URI, "https://host[:port][/...]"
  ChannelTls tls;
};

// Where the channel connects: what parse_endpoint makes of the endpoint text.
struct Endpoint {
  std::string host;  // a name, an IPv4 literal, or an IPv6 literal without brackets
  std::uint16_t port = 443;
  // "host:port" as the request origin (:authority), with brackets around an IPv6 literal.
  [[nodiscard]] std::string authority() const;
};

// A channel that could not be built or connected. The text says which step failed; callers report it as
// it stands.
struct TransportError {
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

// The status a call failed with, or the server ended it with (gRPC code and message).
struct CallStatus {
  int code = 0;
  std::string message;
  // "status CODE_NAME: message"
  [[nodiscard]] std::string display() const;
};

inline constexpr int kStatusInternal = 13;
inline constexpr int kStatusDeadlineExceeded = 4;
inline constexpr int kStatusUnavailable = 14;

[[nodiscard]] std::expected<Endpoint, TransportError> parse_endpoint(std::string_view text);

// The connected client of tolvane.v1.CloudControlPlane. Copies share the one connection; the connection
// closes when the last copy goes. Calls block their thread.
class ControlPlaneClient {
 public:
  struct Impl;
  explicit ControlPlaneClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  [[nodiscard]] std::expected<v1::RegisterResponse, CallStatus> register_node(
      const v1::RegisterRequest& request,
      std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  [[nodiscard]] std::expected<v1::ClusterMetadata, CallStatus> resync(
      const v1::ResyncRequest& request, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

  // Whether the connection is still up (keep-alive ends it when the peer stops answering).
  [[nodiscard]] bool connected() const;

  // The grpc side, for the session's streams inside this library.
  [[nodiscard]] const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Parses the endpoint, checks every PEM text and the host's roots, then connects eagerly: returns once
// TCP, TLS and HTTP/2 are up, or with the first failure. Nothing touches the network before the texts
// passed their checks. Blocking; async callers run it on the blocking pool.
[[nodiscard]] std::expected<ControlPlaneClient, TransportError> connect_channel(ChannelSettings settings);

}  // namespace tolvane::zor_client
