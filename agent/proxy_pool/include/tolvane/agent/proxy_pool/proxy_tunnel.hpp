#pragma once
// The control-plane proxy tunnel: the session's third activity. It runs the ProxyChannel call, admits the
// tunnelled requests against the in-flight limit and a byte budget, and plays each one to the ingress's
// loopback tunnel listener over a pool of HTTP/1.1 connections, streaming the answer back under flow
// control. Asio stays in the module's sources.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/agent/lib/connection_status.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/v1/proxy.pb.h>
#include <tolvane/zor-client/session.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::agent {

// The texts of the tunnel.
inline constexpr std::string_view kProxyErrorMessage = "local ingress forwarding failed";
inline constexpr std::string_view kInvalidPrivateProxyConfig = "invalid private proxy configuration";
inline constexpr std::string_view kGenerationExhausted = "request generation exhausted";
inline constexpr std::string_view kProxyWorkerPanicked = "proxy worker panicked";
inline constexpr std::string_view kProxyPoolLock = "proxy pool lock";

// The tunnel's own intervals; tests shorten them and move the pool's clock by hand.
struct TunnelTimings {
  std::chrono::milliseconds maintenance_period{5'000};  // idle connections pruned
  std::chrono::milliseconds idle_timeout{30'000};       // an idle connection this old is closed
  const platform::Clock* clock = &platform::system_clock();
};

// A fresh slot for one session: each start runs one tunnel on its own strand of `io`; the counters go to
// `status`.
[[nodiscard]] std::shared_ptr<zor_client::TunnelSlot> new_proxy_tunnel_slot(boost::asio::io_context& io,
                                                                            ConnectionStatusHandle status,
                                                                            TunnelTimings timings = {});

// The local request a tunnelled head becomes (headers with lower-case names, in order).
struct LocalRequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  bool upgrade = false;
};

// The head rewritten for the local proxy: hop-by-hop fields dropped, host and the forwarding fields set
// from the head. Fails with the code "internal".
[[nodiscard]] std::expected<LocalRequestHead, std::string> rewrite_proxied_request_head(
    const v1::ProxyRequestHead& head);
// The pool's key of a rewritten request: its host when that is plain text, else "".
[[nodiscard]] std::string pool_key(const LocalRequestHead& request);

}  // namespace tolvane::agent
