#pragma once
// The local forwarding pool of one tunnel run: the idle HTTP/1.1 connections to the ingress's tunnel
// listener, per Host, most recently returned last. Only the sources of the tunnel include it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tolvane/agent/lib/proxy_metrics.hpp>
#include <tolvane/agent/proxy_pool/proxy_tunnel.hpp>
#include <tolvane/http/client_connection.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/zor-client/session.hpp>

namespace tolvane::agent::tunnel {

// One connection to the local proxy; creating it counts an open connection, releasing it uncounts it (and
// the idle one it may be counted as). Releasing it closes the connection.
class PooledConnection {
 public:
  PooledConnection(std::unique_ptr<http::ClientConnection> connection, ProxyMetrics& metrics);
  ~PooledConnection();
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  [[nodiscard]] http::ClientConnection& connection() { return *connection_; }
  void set_idle(bool idle);

 private:
  std::unique_ptr<http::ClientConnection> connection_;
  ProxyMetrics& metrics_;
  bool idle_ = false;
};

using PooledPtr = std::unique_ptr<PooledConnection>;

class ProxyPool {
 public:
  ProxyPool(ProxyMetrics& metrics, std::size_t limit, std::chrono::milliseconds idle_timeout,
            const platform::Clock& clock);
  ~ProxyPool();

  // A connection for a request with `key`: a ready idle one (never for an upgrade), else a new one. Fails
  // with the request's code ("timeout" or "target_down").
  [[nodiscard]] boost::asio::awaitable<std::expected<PooledPtr, std::string>> checkout(
      const std::string& key, bool upgrade, const zor_client::PrivateProxyConfig& config);
  // Offers a connection back after a clean exchange.
  void return_connection(const std::string& key, PooledPtr connection);
  // Drops idle connections that are too old or that their peer closed.
  void prune_idle_connections();

  // Runs `body` under the pool lock. A body that throws leaves the lock broken, and every later use fails
  // with "proxy pool lock": an idle list left half changed cannot be trusted.
  template <class F>
  void locked(F&& body);

 private:
  struct IdleConnection {
    std::string key;
    platform::Clock::Monotonic idle_since;
    PooledPtr connection;
  };
  ProxyMetrics& metrics_;
  std::size_t limit_;
  std::chrono::milliseconds idle_timeout_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  bool broken_ = false;
  std::vector<IdleConnection> idle_;
};

}  // namespace tolvane::agent::tunnel
