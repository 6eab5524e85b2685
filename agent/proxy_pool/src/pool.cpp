/*
 * Finds, opens and keeps the connections that requests to the local listener travel on, and counts
 * each outcome in the metrics. A checkout prunes the idle list, then looks there for a match, and
 * connects only if none is found or the request is an upgrade. Ownership moves with the
 * connection, so one handed out is no longer in the list and must be offered back. The idle list
 * is touched only inside locked, and the lock is never held while a connect is awaited.
 */
#include "pool.hpp"

#include <stdexcept>

namespace tolvane::agent::tunnel {

PooledConnection::PooledConnection(std::unique_ptr<http::ClientConnection> connection, ProxyMetrics& metrics)
    : connection_(std::move(connection)), metrics_(metrics) {
  metrics_.add(ProxyCounter::OpenConnections);
}

PooledConnection::~PooledConnection() {
  metrics_.sub(ProxyCounter::OpenConnections);
  if (idle_) metrics_.sub(ProxyCounter::IdleConnections);
}

void PooledConnection::set_idle(bool idle) {
  // A repeated call must not count twice, or the idle gauge would drift away from the list.
  if (idle == idle_) return;
  idle_ = idle;
  if (idle)
    metrics_.add(ProxyCounter::IdleConnections);
  else
    metrics_.sub(ProxyCounter::IdleConnections);
}

ProxyPool::ProxyPool(ProxyMetrics& metrics, std::size_t limit, std::chrono::milliseconds idle_timeout,
                     const platform::Clock& clock)
    : metrics_(metrics), limit_(limit), idle_timeout_(idle_timeout), clock_(clock) {}

ProxyPool::~ProxyPool() = default;

template <class F>
void ProxyPool::locked(F&& body) {
  std::lock_guard lock(mutex_);
  if (broken_) throw std::runtime_error(std::string(kProxyPoolLock));
  try {
    body();
  } catch (...) {
    // The first caller gets the same fixed text as later ones; the original exception is replaced.
    broken_ = true;
    throw std::runtime_error(std::string(kProxyPoolLock));
  }
}

void ProxyPool::prune_idle_connections() {
  std::vector<PooledPtr> dropped;  // closed outside the lock
  const auto now = clock_.monotonic();
  locked([&] {
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->idle_since >= idle_timeout_ || it->connection->connection().closed()) {
        metrics_.add(ProxyCounter::ExpiredOrClosedIdle);
        dropped.push_back(std::move(it->connection));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  });
}

boost::asio::awaitable<std::expected<PooledPtr, std::string>> ProxyPool::checkout(
    const std::string& key, bool upgrade, const zor_client::PrivateProxyConfig& config) {
  prune_idle_connections();
  if (!upgrade) {
    PooledPtr found;
    locked([&] {
      // Runs from the back and stops after index 0; the test before the decrement keeps the
      // unsigned index from wrapping.
      for (std::size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].key != key || !idle_[i].connection->connection().ready()) continue;
        found = std::move(idle_[i].connection);
        // The last entry fills the gap without shifting the rest: taking index 0 of [A, B, C]
        // leaves [C, B]. The check avoids moving an entry onto itself.
        if (i + 1 != idle_.size()) idle_[i] = std::move(idle_.back());
        idle_.pop_back();
        break;
      }
    });
    if (found) {
      found->set_idle(false);
      metrics_.add(ProxyCounter::ConnectionsReused);
      co_return std::move(found);
    }
  }
  metrics_.add(ProxyCounter::ConnectAttempts);
  auto connected =
      co_await http::ClientConnection::connect(config.address, config.port, config.connect_timeout);
  if (!connected) {
    switch (connected.error().kind) {
      case http::ConnectFailure::TimedOut:
        metrics_.add(ProxyCounter::ConnectTimeouts);
        // Only a timeout has its own code; the other failures differ in their counters alone.
        co_return std::unexpected(std::string("timeout"));
      case http::ConnectFailure::Refused:
        metrics_.add(ProxyCounter::ConnectRefused);
        break;
      case http::ConnectFailure::AddressUnavailable:
        metrics_.add(ProxyCounter::ConnectAddressUnavailable);
        break;
      case http::ConnectFailure::Other:
      case http::ConnectFailure::NoDelayFailed:
        metrics_.add(ProxyCounter::ConnectOtherErrors);
        break;
    }
    co_return std::unexpected(std::string("target_down"));
  }
  // HTTP/1.1 has no handshake of its own: the connection carries requests once it is connected.
  metrics_.add(ProxyCounter::ConnectionsCreated);
  co_return std::make_unique<PooledConnection>(std::move(*connected), metrics_);
}

void ProxyPool::return_connection(const std::string& key, PooledPtr connection) {
  if (!connection->connection().ready()) {
    metrics_.add(ProxyCounter::UnreadyDiscards);
    return;
  }
  // Declared outside the lock so that a connection over the limit is closed after the lock is
  // released.
  PooledPtr discarded;
  locked([&] {
    if (idle_.size() < limit_) {
      connection->set_idle(true);
      idle_.push_back(IdleConnection{key, clock_.monotonic(), std::move(connection)});
    } else {
      metrics_.add(ProxyCounter::IdleCapacityDiscards);
      discarded = std::move(connection);
    }
  });
}

}  // namespace tolvane::agent::tunnel
