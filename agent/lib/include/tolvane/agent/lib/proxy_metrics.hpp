#pragma once
// Counters of the control-plane session, the proxy tunnel and the local forwarding pool. Updated lock-free
// where the events happen, read as one JSON object by the local API's status document, never reset.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <tolvane/json/json.hpp>

namespace tolvane::agent {

enum class ProxyCounter : uint8_t {
  ZorSessionAttempts,
  ZorSessionRetries,
  TunnelSessionsOpened,
  TunnelRecoveries,
  TunnelRecoveryMicroseconds,
  TunnelRecoveryLastMicroseconds,
  TunnelRecoveryMaxMicroseconds,
  PendingRequests,
  ActiveWorkers,
  QueuedRequestBodyBytes,
  OpenConnections,
  IdleConnections,
  ConnectionsCreated,
  ConnectionsReused,
  ConnectAttempts,
  ConnectTimeouts,
  ConnectAddressUnavailable,
  ConnectRefused,
  ConnectOtherErrors,
  HandshakeErrors,
  IdleCapacityDiscards,
  UnreadyDiscards,
  ExpiredOrClosedIdle,
  ResponseCreditWaitsStarted,
  ResponseCreditWaitsActive,
  ResponseCreditWaitsResumed,
  ResponseCreditWaitsInterrupted,
  ResponseCreditWaitMicroseconds,
  ResponseCreditWaitMaxMicroseconds,
};

inline constexpr size_t kProxyCounterCount = 29;
inline constexpr std::array<std::string_view, kProxyCounterCount> kProxyCounterNames = {
    "zor_session_attempts",
    "zor_session_retries",
    "tunnel_sessions_opened",
    "tunnel_recoveries",
    "tunnel_recovery_microseconds",
    "tunnel_recovery_last_microseconds",
    "tunnel_recovery_max_microseconds",
    "pending_requests",
    "active_workers",
    "queued_request_body_bytes",
    "open_connections",
    "idle_connections",
    "connections_created",
    "connections_reused",
    "connect_attempts",
    "connect_timeouts",
    "connect_address_unavailable",
    "connect_refused",
    "connect_other_errors",
    "handshake_errors",
    "idle_capacity_discards",
    "unready_discards",
    "expired_or_closed_idle",
    "response_credit_waits_started",
    "response_credit_waits_active",
    "response_credit_waits_resumed",
    "response_credit_waits_interrupted",
    "response_credit_wait_microseconds",
    "response_credit_wait_max_microseconds",
};

class ProxyMetrics {
 public:
  void add(ProxyCounter c, uint64_t n = 1) { at(c).fetch_add(n, std::memory_order_relaxed); }
  void sub(ProxyCounter c, uint64_t n = 1) { at(c).fetch_sub(n, std::memory_order_relaxed); }
  void set(ProxyCounter c, uint64_t v) { at(c).store(v, std::memory_order_relaxed); }
  // Adds without wrapping: a sum that would overflow sticks at the largest value.
  void add_saturating(ProxyCounter c, uint64_t n);
  // Raises the counter to `v` when `v` is larger.
  void raise_to(ProxyCounter c, uint64_t v);
  [[nodiscard]] uint64_t get(ProxyCounter c) const { return at(c).load(std::memory_order_relaxed); }

  // The 29 values, in declaration order, as unsigned integers.
  [[nodiscard]] json::Value to_value() const;

 private:
  std::atomic<uint64_t>& at(ProxyCounter c) { return values_[static_cast<size_t>(c)]; }
  const std::atomic<uint64_t>& at(ProxyCounter c) const { return values_[static_cast<size_t>(c)]; }
  std::array<std::atomic<uint64_t>, kProxyCounterCount> values_{};
};

// Holds one of the gauges up by an amount for its lifetime, released by any path (abort included).
class GaugeHold {
 public:
  GaugeHold(ProxyMetrics& metrics, ProxyCounter gauge, uint64_t amount);
  ~GaugeHold();
  GaugeHold(GaugeHold&& other) noexcept;
  GaugeHold& operator=(GaugeHold&&) = delete;
  GaugeHold(const GaugeHold&) = delete;

 private:
  ProxyMetrics* metrics_;
  ProxyCounter gauge_;
  uint64_t amount_;
};

// A wait of a response chunk for a flow-control credit, accounted from start to end by any path.
class CreditWait {
 public:
  explicit CreditWait(ProxyMetrics& metrics);  // start_credit_wait
  ~CreditWait();                               // finish_credit_wait
  CreditWait(const CreditWait&) = delete;
  CreditWait& operator=(const CreditWait&) = delete;
  void resumed() { resumed_ = true; }

 private:
  ProxyMetrics& metrics_;
  std::chrono::steady_clock::time_point start_;
  bool resumed_ = false;
};

}  // namespace tolvane::agent
