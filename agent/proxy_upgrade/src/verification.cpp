// The end-to-end checks that the candidate proxy owns the ingress: it accepts the route intent, its
// listeners answer, the private application is ready through it, every HTTP route names the right slot,
// and every TLS route presents a verified or pinned identity.

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/proxy/host.hpp>
#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/proxy/validate.hpp>

#include "connect.hpp"
#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

using namespace std::chrono_literals;

// Each bounds one attempt. The overall wait for the candidate comes from VerifyOptions and can
// span many such attempts.
constexpr auto kListenerConnectTimeout = 3s;
constexpr auto kProbeRequestTimeout = 5s;
constexpr auto kTlsConnectTimeout = 3s;
constexpr auto kTlsIoTimeout = 5s;

using upgrade_errors::io;
using upgrade_errors::message;

// Visible ASCII and tab only: anything else is treated as if the header were absent.
bool visible(const std::string& text) {
  // Iterating as unsigned char makes bytes from 0x80 up compare as large values and fail the test;
  // as signed values they would be negative. Empty text passes.
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Turns an unprintable header into a missing one, so later comparisons and error messages deal
// with printable text or nothing.
std::optional<std::string> visible_header(const std::optional<std::string>& value) {
  if (!value || !visible(*value)) return std::nullopt;
  return value;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

// IPv6 needs brackets, because its own colons would otherwise run into the port separator: "[::1]"
// followed by ":443".
std::string address_for_url(const platform::SocketAddress& address) {
  return address.is_v6() ? "[" + address.address_text() + "]" : address.address_text();
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// A full TLS handshake against the snapshot's certificates as the only anchors, with name checks.
std::expected<void, UpgradeError> verify_tls_route(const platform::SocketAddress& address,
                                                   const std::string& server_name,
                                                   const std::string& roots_pem) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(message("TLS client context unavailable"));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // The buffer is read in place and not copied, so roots_pem must outlive the BIO; it does, being
  // the caller's string.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the one returned by the reader is released right
    // after.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  // The loop ends when the reader finds no further certificate, which leaves an error in OpenSSL's
  // queue. It is cleared so that it is not mistaken for a fault of the handshake.
  ERR_clear_error();
  // With SSL_VERIFY_PEER a client handshake fails when the server's chain does not verify, so
  // reaching the end of SSL_connect is already the proof.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  // Two separate uses of the name: the first sends it to the server so that it can choose a
  // certificate, the second makes OpenSSL compare it with the certificate received. Without the
  // second, any certificate under these anchors would pass.
  if (!ssl || SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1 ||
      SSL_set1_host(ssl.get(), server_name.c_str()) != 1)
    return std::unexpected(message("invalid TLS server name"));
  auto connection = upgrade_detail::connect_tcp(address, kTlsConnectTimeout, kTlsIoTimeout);
  if (!connection) return std::unexpected(io(connection.error()));
  // SSL_set_fd does not take over closing the descriptor; connection keeps it and must stay alive
  // until SSL_shutdown below has run.
  SSL_set_fd(ssl.get(), connection->fd());
  const int result = SSL_connect(ssl.get());
  if (result != 1) {
    // Tells a refused certificate from other failures. If verification itself was fine, for
    // instance because the peer hung up, the message names the address instead.
    const long verify = SSL_get_verify_result(ssl.get());
    ERR_clear_error();
    if (verify != X509_V_OK)
      return std::unexpected(
          io(std::string("TLS server identity not verified: ") + X509_verify_cert_error_string(verify)));
    return std::unexpected(io("TLS handshake failed (" + address.to_string() + ")"));
  }
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  // Evaluated before the shutdown, while the session that owns the chain is still in use.
  const bool presented = chain != nullptr && sk_X509_num(chain) > 0;
  SSL_shutdown(ssl.get());
  if (!presented) return std::unexpected(message(kVerifiedTlsIdentityRequired));
  return {};
}

}  // namespace

std::expected<platform::SocketAddress, UpgradeError> listener_probe_address(
    const std::vector<proxy::Listener>& listeners, std::uint16_t port) {
  for (const auto& listener : listeners) {
    if (listener.address.port() != port) continue;
    if (!listener.address.is_unspecified()) return listener.address;
    if (listener.address.is_v6()) {
      std::array<std::uint8_t, 16> loopback{};
      // Sixteen zero bytes with a final 1 are the IPv6 loopback address.
      loopback[15] = 1;
      return platform::SocketAddress::v6(loopback, port);
    }
    return platform::SocketAddress::v4({127, 0, 0, 1}, port);
  }
  return std::unexpected(message(kRouteListenerMissing));
}

std::expected<void, UpgradeError> verify_routed_identity_status(const host::RoutedHead& head,
                                                                std::string_view slot) {
  auto header = visible_header(head.slot);
  // The slot name is what counts, not success: a 404 from the expected slot passes, since it shows
  // where the request arrived. A 5xx fails even with the right slot, and a missing or unprintable
  // header fails with any status.
  if ((head.status < 500 || head.status > 599) && header && *header == slot) return {};
  return std::unexpected(message(fmt::format("routed HTTP identity verification failed: status={}, slot={}",
                                             head.status, header ? *header : std::string("missing"))));
}

// Sends one request that carries the public host name but is connected to the local listener, so
// name resolution plays no part in the result. A failure to build the client or to get an answer
// is an Io error; judging status and slot is left to the caller.
std::expected<host::RoutedHead, UpgradeError> send_probe_request(
    const std::vector<proxy::Listener>& listeners, std::string_view host, std::string_view path,
    std::uint16_t port, bool tls, const std::string& roots_pem) {
  auto address = listener_probe_address(listeners, port);
  if (!address) return std::unexpected(address.error());
  auto client = host::build_probe_client(kProbeRequestTimeout);
  if (!client) return std::unexpected(io(client.error().display()));
  host::RoutedRequest request;
  request.url = std::string(tls ? "https" : "http") + "://" + host_port(host, port) + std::string(path);
  request.connect_to = host_port(host, port) + ":" + address_for_url(*address) + ":" + std::to_string(port);
  request.roots_pem = roots_pem;
  auto head = host::probe_routed(*client, request);
  if (!head) return std::unexpected(io(head.error().display()));
  return std::move(*head);
}

// Checks that a request for host and path reaches the expected slot. A plain-HTTP 301 without a
// slot header is taken as the proxy's own redirect and must match a TLS route of the snapshot;
// other answers are judged directly.
std::expected<void, UpgradeError> verify_routed_identity(const proxy::Snapshot& snapshot,
                                                         std::string_view host, std::string_view path,
                                                         std::uint16_t port, bool tls, std::string_view slot,
                                                         const std::string& roots_pem) {
  auto head = send_probe_request(snapshot.listeners, host, path, port, tls, roots_pem);
  if (!head) return std::unexpected(head.error());
  // A 301 that carries a slot header came with an identity, so it is judged by that slot like any
  // other answer and is not followed.
  if (!tls && head->status == 301 && !head->slot) {
    // A plain-HTTP redirect must lead to an authenticated route of this very snapshot.
    auto location = visible_header(head->location);
    if (!location) return std::unexpected(message(kRedirectLocationMissing));
    for (const auto& route : snapshot.http) {
      // The route must use TLS, redirect from the very port that was asked, and cover both host
      // and path. A route without a redirect port never equals port and is passed over.
      if (!route.tls || route.redirect_port != port || !proxy::host_matches(route.hostname, host) ||
          !path.starts_with(route.path_prefix))
        continue;
      const std::string port_part = route.listen_port == 443 ? "" : ":" + std::to_string(route.listen_port);
      // Another route may share the host and redirect port but listen elsewhere, so a different
      // location moves on to the next candidate. Only when none fits is the redirect refused.
      if (*location != "https://" + std::string(host) + port_part + std::string(path)) continue;
      auto followed = send_probe_request(snapshot.listeners, host, path, route.listen_port, true, roots_pem);
      if (!followed) return std::unexpected(followed.error());
      // One hop at most: the second answer goes straight to the status check, so a further
      // redirect is not followed. The slot compared is that of the matched route, not the
      // argument.
      return verify_routed_identity_status(*followed, route.slot);
    }
    return std::unexpected(message(kRedirectDiffers));
  }
  return verify_routed_identity_status(*head, slot);
}

// Collects the certificates of the snapshot into one PEM text that serves as the trust anchors for
// the probes. Each block is decoded and written anew, so other block kinds and any text around
// them are dropped. A snapshot without certificates gives an empty string.
std::expected<std::string, UpgradeError> snapshot_trust_roots(const proxy::Snapshot& snapshot) {
  std::string roots;
  for (const auto& certificate : snapshot.certificates) {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long length = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
        // Finding no further start line is how OpenSSL reports the end of the input, so that
        // reason ends the loop normally. The error has to be read before the queue is cleared;
        // other reasons mean a damaged block and fail the whole call.
        const unsigned long error = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
        return std::unexpected(message("certificate PEM syntax error: " + certificate.hostname));
      }
      // Kind and bytes are copied first so that OpenSSL's three buffers can be freed at once,
      // before the skip below; otherwise each skipped block would leak.
      const std::string kind = name;
      std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (kind != "CERTIFICATE") continue;
      // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
      // terminating zero. For 100 bytes that is 4 * 34 + 1 = 137; the call returns 136 and the
      // resize cuts off the zero.
      std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
      const int written =
          EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
      base64.resize(static_cast<std::size_t>(written));
      roots += "-----BEGIN CERTIFICATE-----\n" + base64 + "\n-----END CERTIFICATE-----\n";
    }
  }
  return roots;
}

std::expected<void, UpgradeError> verify_candidate(const host::CommandRunner& runner,
                                                   const Preparation& preparation,
                                                   const std::filesystem::path& manifest,
                                                   const VerifyOptions& options) {
  platform::log_message("ingress upgrade step verify: begin");
  // Wrapped in a lambda so that its many early returns all come out at one place, where the
  // closing log line is written.
  auto result = [&]() -> std::expected<void, UpgradeError> {
    // 1. The route intent.
    auto config = load_config_from_path(preparation.candidate_config);
    if (!config) return std::unexpected(config.error());
    auto text = read_record_file(config->route_path);
    if (!text) return std::unexpected(text.error());
    auto snapshot = proxy::snapshot_from_json(*text);
    if (!snapshot) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, snapshot.error().display()});
    // A snapshot that parses can still break the proxy's rules; it is refused here, before the
    // candidate is contacted.
    if (auto valid = proxy::validate_snapshot_checked(*snapshot); !valid)
      return std::unexpected(io(valid.error().display()));

    // 2. The candidate proxy accepts and activates it.
    // The proxy service reports that it runs before its control pipe is open, so a verification right
    // after the candidate's start first waits (as long as the readiness may take) for the controller to
    // answer; when it never does, the publication's own error is the result.
    auto client = new_proxy_client(proxy_state_dir(*config));
    // Taken before the first query, so the time that query needs counts towards the deadline.
    const auto asked = std::chrono::steady_clock::now();
    if (!query_proxy_status(client)) {
      platform::log_message("ingress upgrade step verify: waiting for the candidate proxy's controller");
      while (!query_proxy_status(client) &&
             std::chrono::steady_clock::now() - asked < options.readiness_deadline)
        std::this_thread::sleep_for(options.readiness_interval);
    }
    // Publishes the text exactly as read from the file, not a new rendering of the parsed
    // snapshot.
    if (auto published = publish_proxy_snapshot(client, std::string_view(*text)); !published)
      return std::unexpected(io(published.error().message));

    // 3. Every listener accepts a connection.
    for (const auto& listener : snapshot->listeners) {
      // Goes through the helper because a listener on a wildcard address has to be dialled on
      // loopback.
      auto address = listener_probe_address(snapshot->listeners, listener.address.port());
      if (!address) return std::unexpected(address.error());
      auto connection = upgrade_detail::connect_tcp(*address, kListenerConnectTimeout);
      if (!connection) return std::unexpected(io(connection.error()));
    }

    // 4. The private application is ready through the candidate.
    if (snapshot->probe) {
      platform::log_message("ingress upgrade step verify: waiting for the private application");
      auto probe_client = host::build_probe_client(kProbeRequestTimeout);
      if (!probe_client) return std::unexpected(io(probe_client.error().display()));
      // This wait has its own clock, so time spent waiting for the controller does not shorten it.
      const auto started = std::chrono::steady_clock::now();
      const std::string expected = snapshot->probe->slot;
      for (;;) {
        auto head = host::probe_head(*probe_client, config->route_probe_url);
        // A request that fails outright is treated as not ready yet and leads to another attempt,
        // not to an error.
        if (head) {
          auto slot = visible_header(head->slot);
          const bool success = head->status >= 200 && head->status <= 299;
          // The expected slot with 200 ends the wait; with 503 the application is still starting
          // and is asked again. Another slot fails at once with any status, and so does a 200
          // without a slot, because something else is answering. A 503 without a slot may come
          // from the proxy itself, so the wait goes on.
          if (slot && *slot == expected) {
            if (success) break;
          } else if (slot || success) {
            return std::unexpected(message(kPrivateIdentityFailed));
          }
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        // Tested after the attempt, so at least one request is made even with a deadline of zero.
        if (waited >= options.readiness_deadline) return std::unexpected(message(kReadinessDeadline));
        std::this_thread::sleep_for(options.readiness_interval);
      }
      const auto waited_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      platform::log_message(fmt::format("ingress upgrade step verify: private application ready after {} ms",
                                        waited_ms.count()));
    }

    // 5 - 7. Every route names its slot or proves its TLS identity.
    auto roots = snapshot_trust_roots(*snapshot);
    if (!roots) return std::unexpected(roots.error());
    for (const auto& route : snapshot->http) {
      const std::string host = probe_server_name(route.hostname);
      // The route's own prefix serves as the request path, which makes it the shortest path the
      // route covers.
      if (auto checked = verify_routed_identity(*snapshot, host, route.path_prefix, route.listen_port,
                                                route.tls, route.slot, *roots);
          !checked)
        return checked;
      if (route.redirect_port) {
        // The redirect port is asked in plain HTTP for the same host and path;
        // verify_routed_identity then follows the redirect to a TLS route.
        if (auto checked = verify_routed_identity(*snapshot, host, route.path_prefix, *route.redirect_port,
                                                  false, route.slot, *roots);
            !checked)
          return checked;
      }
    }
    // Loaded at the first pass-through route and reused for later ones. A snapshot without such
    // routes therefore needs no pins file.
    std::optional<json::Value> pins;
    for (const auto& route : snapshot->tcp) {
      auto address = listener_probe_address(snapshot->listeners, route.listen_port);
      if (!address) return std::unexpected(address.error());
      const std::string server_name = probe_server_name(route.hostname);
      if (!route.tls_passthrough) {
        // Without pass-through the proxy presents one of the snapshot's certificates itself, so
        // the usual chain and name checks apply and no pin is needed.
        if (auto checked = verify_tls_route(*address, server_name, *roots); !checked) return checked;
        continue;
      }
      if (!pins) {
        auto bytes = read_record_file(preparation.candidate_config.parent_path() / kBackendPinsFile);
        if (!bytes) return std::unexpected(bytes.error());
        auto parsed = json::parse(*bytes);
        if (!parsed) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, parsed.error().display()});
        pins = std::move(*parsed);
      }
      const json::Value* pin = pins->find(route.hostname + ":" + std::to_string(route.listen_port));
      // A missing pin is a failure, not a reason to skip the route: without it there is nothing to
      // compare the backend's identity with.
      if (pin == nullptr || pin->as_array() == nullptr)
        return std::unexpected(message(kStagedBackendIdentityMissing));
      std::string der;
      for (const auto& byte : *pin->as_array()) {
        auto value = byte.as_u64();
        // The range is tested before the cast, which would otherwise cut 256 down to 0 and quietly
        // change the pinned certificate.
        if (!value || *value > 255) return std::unexpected(message(kStagedBackendIdentityMissing));
        der.push_back(static_cast<char>(*value));
      }
      // The address is the candidate's listener, not the backend, so the check covers the path
      // through the proxy. convert_ingress took the pin from the backend directly.
      if (auto proved = prove_pinned_backend(*address, server_name, der); !proved) return proved;
    }

    // 8. The platform's own view: the proxy service runs and the legacy container does not.
    return run_platform_step(runner, preparation, manifest, "verify");
  }();
  platform::log_message(result ? "ingress upgrade step verify: done" : "ingress upgrade step verify: failed");
  return result;
}

}  // namespace tolvane::agent
