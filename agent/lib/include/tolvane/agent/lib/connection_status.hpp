#pragma once
// The shared record of how the link to the control plane stands: one mutex-guarded JSON object written by
// the run task, the retry loop, the session, the tunnel, the local Setup and the mDNS step, read by the
// local API's snapshot, with the tunnel's counters beside it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/proxy_metrics.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

class ConnectionStatus {
 public:
  // A fresh record: state "unconfigured", command, telemetry and proxy "closed", every counter 0.
  explicit ConnectionStatus(const platform::Clock& clock = platform::system_clock());

  void set_connection_state(std::string_view state, std::optional<std::string_view> message);
  void mark_session_retrying(std::chrono::milliseconds delay);
  void record_telemetry_ack();
  void set_proxy_channel_status();
  void record_mdns_status(const std::vector<std::string>& names, std::optional<std::string_view> error);

  // What the local API's snapshot shows: a copy of the map with `proxy_metrics` added (the counters and
  // `tunnel_recovery_pending_microseconds`), or {"state":"unknown"} once the mutex is broken.
  [[nodiscard]] json::Value snapshot() const;

  [[nodiscard]] ProxyMetrics& metrics() { return metrics_; }
  [[nodiscard]] const ProxyMetrics& metrics() const { return metrics_; }
  [[nodiscard]] bool broken() const;

  // Runs `update` on the map under the mutex. An exception escaping it marks the mutex broken for the
  // rest of the process, as a writer that failed half way leaves the record untrustworthy; every later
  // writer then changes nothing. Public so that a test can show that behaviour.
  template <class F>
  void with_map(F&& update) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
      update(map_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  [[nodiscard]] uint64_t now_unix_ms() const;
  void set_state_locked(json::Object& map, std::string_view state, std::optional<std::string_view> message);

  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  json::Object map_;
  std::optional<platform::Clock::Monotonic> recovery_start_;
  bool tunnel_seen_ = false;
  ProxyMetrics metrics_;
};

// Handles share one record; the last holder to let go frees it.
using ConnectionStatusHandle = std::shared_ptr<ConnectionStatus>;
[[nodiscard]] ConnectionStatusHandle new_connection_status(
    const platform::Clock& clock = platform::system_clock());

}  // namespace tolvane::agent
