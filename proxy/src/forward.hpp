#pragma once
// The request handler of a proxy worker: the route choice by listener, host and path, redirects, the
// rewriting of the forwarded request (hop-by-hop headers, forwarding headers, upstream URI), the exchange
// with the upstream within its deadlines, and the answer for every failure.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/body.hpp>
#include <tolvane/http/headers.hpp>
#include <tolvane/http/message.hpp>
#include <tolvane/http/server.hpp>
#include <tolvane/http/target.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/socket_address.hpp>

#include "activity.hpp"
#include "runtime.hpp"

namespace tolvane::proxy {

namespace messages {
inline constexpr std::string_view kInvalidHost = "invalid host";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kInvalidRedirect = "invalid redirect";
inline constexpr std::string_view kNoReadyUpstream = "no ready upstream";
inline constexpr std::string_view kUpstreamDraining = "upstream draining";
inline constexpr std::string_view kInvalidTarget = "invalid target";
inline constexpr std::string_view kInvalidPath = "invalid path";
inline constexpr std::string_view kUpstreamTimedOut = "upstream timed out";
inline constexpr std::string_view kUpstreamUnavailable = "upstream unavailable";
}  // namespace messages

// Request bodies of a declared length up to this are read whole before the upstream is asked.
inline constexpr std::uint64_t kShortBodyBytes = 16 * 1024;

// The response header naming the application slot that answered.
inline constexpr std::string_view kSlotHeader = "x-tolvane-slot";

// The lower-case host a request is routed by: the first Host value when it reads as text, else the
// authority of the request URI; without port and trailing dots; none when it is not a host name (IP
// literals in brackets and "*." patterns included).
[[nodiscard]] std::optional<std::string> request_host(const http::Request& request);

// Whether `route` serves a request for `host` and `path` that arrived on this listener.
[[nodiscard]] bool route_matches(const HttpRoute& route, std::string_view host, std::string_view path,
                                 ListenerKind kind, std::uint16_t listen_port, bool tls);

// The matching route with the best score: an exact host beats any wildcard host, then the longer path
// prefix wins; on equal scores the later route in the list. Null when none matches.
[[nodiscard]] const HttpRoute* choose_route(const std::vector<HttpRoute>& routes, std::string_view host,
                                            std::string_view path, ListenerKind kind,
                                            std::uint16_t listen_port, bool tls);

// "https://" + host + (":" + port unless it is 443) + path and query.
[[nodiscard]] std::string redirect_location(std::string_view host, std::uint16_t route_listen_port,
                                            std::string_view path_and_query);

// Removes the headers named by Connection and the hop-by-hop headers of HTTP/1.1 (not "trailer").
void strip_hop_by_hop(http::HeaderMap& headers);

// The Upgrade value when the request asks for a connection upgrade (an Upgrade header and the token
// "upgrade" in the first Connection value).
[[nodiscard]] std::optional<std::string> requested_upgrade(const http::HeaderMap& headers);

// Replaces every client-supplied forwarding header by the proxy's own view of the connection.
void set_forwarding_headers(http::HeaderMap& headers, const SocketAddress& peer, bool tls,
                            std::uint16_t listen_port);

// Sets x-tolvane-slot to `slot`, replacing any value; a slot with control bytes sets nothing.
void set_slot_header(http::HeaderMap& headers, std::string_view slot);

// "http://" + the address text + the path and query; none when the result is not a valid request URI.
[[nodiscard]] std::optional<std::string> upstream_uri(const SocketAddress& address,
                                                      std::string_view path_and_query);

// A body that keeps one counted use of an upstream until the inner body ends, fails or is dropped. A use
// shared with the response of the same request counts once, for as long as either holds it.
class GuardedBody final : public http::Body {
 public:
  GuardedBody(UpstreamGuard guard, http::BodyPtr inner);
  GuardedBody(std::shared_ptr<const UpstreamGuard> use, http::BodyPtr inner);
  boost::asio::awaitable<http::FrameResult> next_frame() override;
  [[nodiscard]] bool is_end_stream() const override;
  [[nodiscard]] std::optional<std::uint64_t> exact_size() const override;
  [[nodiscard]] bool is_buffered() const override;

 private:
  std::shared_ptr<const UpstreamGuard> use_;
  http::BodyPtr inner_;
};

// Answers one request; every failure becomes a response.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_proxy_request(
    http::Request request, SocketAddress peer, std::shared_ptr<WorkerRuntime> runtime,
    std::uint16_t listen_port, bool tls, ListenerKind kind);

// The service of one connection: counts each request on the connection's watch, arms its write deadline
// when the head is ready and releases it once the response body is delivered or dropped.
[[nodiscard]] http::Service proxy_service_fn(ConnectionContext context);
// The same service over a context its caller keeps alive for as long as the service may be called: copies
// of it then copy a pointer, not the context.
[[nodiscard]] http::Service proxy_service_for(const ConnectionContext& context);

}  // namespace tolvane::proxy
