// The control-plane channel on grpc++: every call goes through the generic stub with the package's own
// encoder and decoder, so the bytes on the wire are the canonical ones and an undecodable answer is
// reported as the decoder sees it.
#include <future>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <openssl/crypto.h>

#include <tolvane/platform/trust_roots.hpp>
#include <tolvane/platform/x509.hpp>
#include <tolvane/zor-client/channel.hpp>
#include <tolvane/zor-proto/codec.hpp>
#include <tolvane/zor-proto/service.hpp>

#include "channel_impl.hpp"

namespace tolvane::zor_client {

namespace pem = platform::x509;

namespace {

// Keep-alive: a PING every 30 s, acknowledged within 10 s, also while no call is open. grpc stops
// pinging after two pings without data unless told not to, which would leave an idle channel to a dead
// peer open for ever.
constexpr int kKeepaliveTimeMs = 30000;
constexpr int kKeepaliveTimeoutMs = 10000;
// grpc's deadline for one connection attempt (TCP, TLS and the HTTP/2 preface together) is at least the
// minimum reconnect back-off; this bounds a server that accepts TCP and then stalls.
constexpr int kConnectAttemptMs = 10000;
// How long connect_channel waits for the first attempt's outcome: one attempt plus slack.
constexpr auto kConnectWait = std::chrono::milliseconds(kConnectAttemptMs + 5000);

std::string_view code_name(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  return code >= 0 && code < 17 ? kNames[code] : "UNKNOWN";
}

std::unexpected<TransportError> tls_error(std::string_view what, std::string_view detail) {
  return std::unexpected(
      TransportError{"control-plane TLS configuration: " + std::string(what) + ": " + std::string(detail)});
}

// The PEM texts grpc would take unchecked and refuse only in the handshake are checked here, before any
// network activity.
std::expected<void, TransportError> check_tls(const ChannelTls& tls, const std::string& roots) {
  if (tls.server_name.empty()) return tls_error("server name", "empty");
  auto root_certs = pem::read_certificates(roots);
  if (!root_certs) return tls_error("system trust roots", root_certs.error().text);
  if (root_certs->empty() && tls.ca_pem.empty()) return tls_error("system trust roots", "no certificate");
  if (!tls.ca_pem.empty()) {
    auto ca = pem::read_certificates(tls.ca_pem);
    if (!ca) return tls_error("CA certificates", ca.error().text);
    if (ca->empty()) return tls_error("CA certificates", "no certificate in the PEM text");
  }
  if (tls.identity) {
    auto chain = pem::read_certificates(tls.identity->first);
    if (!chain) return tls_error("client certificate", chain.error().text);
    if (chain->empty()) return tls_error("client certificate", "no certificate in the PEM text");
    auto key = pem::read_first_private_key(tls.identity->second);
    if (!key) return tls_error("client key", key.error().text);
    if (!*key) return tls_error("client key", "no private key in the PEM text");
    if (auto paired = pem::key_matches(key->get(), chain->front().get()); !paired)
      return tls_error("client key", paired.error().text);
  }
  return {};
}

}  // namespace

std::string CallStatus::display() const {
  return "status " + std::string(code_name(code)) + ": " + message;
}

std::expected<v1::RegisterResponse, CallStatus> ControlPlaneClient::register_node(
    const v1::RegisterRequest& request, std::chrono::milliseconds deadline) const {
  return impl_->call<v1::RegisterResponse>(zor_proto::kRegisterPath, request, deadline);
}

std::expected<v1::ClusterMetadata, CallStatus> ControlPlaneClient::resync(
    const v1::ResyncRequest& request, std::chrono::milliseconds deadline) const {
  return impl_->call<v1::ClusterMetadata>(zor_proto::kResyncPath, request, deadline);
}

bool ControlPlaneClient::connected() const {
  return impl_->channel->GetState(false) == GRPC_CHANNEL_READY;
}

std::expected<ControlPlaneClient, TransportError> connect_channel(ChannelSettings settings) {
  auto endpoint = parse_endpoint(settings.endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  auto roots = platform::load_trust_roots_pem();
  if (!roots) return tls_error("system trust roots", roots.error().display());
  if (auto checked = check_tls(settings.tls, *roots); !checked) return std::unexpected(checked.error());

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = std::move(*roots);
  if (!settings.tls.ca_pem.empty()) {
    if (!ssl.pem_root_certs.empty() && ssl.pem_root_certs.back() != '\n') ssl.pem_root_certs += '\n';
    ssl.pem_root_certs += settings.tls.ca_pem;
  }
  if (settings.tls.identity) {
    ssl.pem_cert_chain = settings.tls.identity->first;
    ssl.pem_private_key = settings.tls.identity->second;
  }
  auto library = std::make_unique<detail::GrpcReference>();
  auto credentials = grpc::SslCredentials(ssl);
  OPENSSL_cleanse(ssl.pem_private_key.data(), ssl.pem_private_key.size());
  if (!credentials) return tls_error("credentials", "refused by the TLS library");

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectAttemptMs);
  // A release with a few inline files of 1 MiB would pass grpc's default limit of 4 MiB.
  args.SetMaxReceiveMessageSize(-1);
  args.SetSslTargetNameOverride(settings.tls.server_name);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, endpoint->authority());
  // A fresh connection for every channel: nothing is shared with an earlier enrollment or session.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  const bool v6 = endpoint->host.find(':') != std::string::npos;
  const std::string target =
      "dns:///" + (v6 ? "[" + endpoint->host + "]" : endpoint->host) + ":" + std::to_string(endpoint->port);
  auto channel = grpc::CreateCustomChannel(target, credentials, args);

  // Connect now: READY is success and the first TRANSIENT_FAILURE is the failure; grpc's own reconnects
  // are not waited out, since the callers build a new channel for every attempt.
  const auto give_up = std::chrono::system_clock::now() + kConnectWait;
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return std::unexpected(TransportError{"cannot connect to the control plane at " +
                                            endpoint->authority() +
                                            ": TCP connection, TLS handshake or HTTP/2 set-up failed"});
    if (!channel->WaitForStateChange(state, give_up))
      return std::unexpected(
          TransportError{"cannot connect to the control plane at " + endpoint->authority() + ": timed out"});
    state = channel->GetState(true);
  }
  credentials.reset();
  return ControlPlaneClient(
      std::make_shared<ControlPlaneClient::Impl>(std::move(library), std::move(channel)));
}

}  // namespace tolvane::zor_client
