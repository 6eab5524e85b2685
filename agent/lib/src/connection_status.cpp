/*
 * Keeps a JSON record of the session, command, telemetry and proxy channel states for readers that
 * take a snapshot, and feeds the related counters. Changes to the record go through with_map, and
 * snapshot copies it under the mutex. A recovery is timed from the first retry after a proxy
 * channel has been open until the channel opens again, so mark_session_retrying and
 * set_proxy_channel_status share recovery_start_ and tunnel_seen_.
 */
#include <tolvane/agent/lib/connection_status.hpp>

namespace tolvane::agent {

namespace {

uint64_t saturating_micros(platform::Clock::Monotonic::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace

ConnectionStatus::ConnectionStatus(const platform::Clock& clock) : clock_(clock) {
  // Only these four keys exist at first; the error and time keys appear with the first change that
  // writes them.
  map_.emplace("state", "unconfigured");
  map_.emplace("command", "closed");
  map_.emplace("telemetry", "closed");
  map_.emplace("proxy", "closed");
}

ConnectionStatusHandle new_connection_status(const platform::Clock& clock) {
  return std::make_shared<ConnectionStatus>(clock);
}

uint64_t ConnectionStatus::now_unix_ms() const {
  // A clock before 1970 reads as time 0 here: the record only shows times, it decides nothing by them.
  int64_t ms = clock_.wall_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool ConnectionStatus::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

// Rewrites the keys that hang on the session state, so that nothing of the former state lingers.
// Every state but "operational" closes all three channels; "operational" leaves `proxy` alone,
// since set_proxy_channel_status opens it.
void ConnectionStatus::set_state_locked(json::Object& map, std::string_view state,
                                        std::optional<std::string_view> message) {
  if (state == "connecting") metrics_.add(ProxyCounter::ZorSessionAttempts);
  map["state"] = std::string(state);
  map["last_error"] = message ? json::Value(*message) : json::Value(nullptr);
  map["retry_at"] = nullptr;
  if (state == "operational") {
    map["connected_since"] = now_unix_ms();
    map["command"] = "open";
    map["telemetry"] = "acknowledged";
  } else {
    map["connected_since"] = nullptr;
    map["proxy_connected_since"] = nullptr;
    map["command"] = "closed";
    map["telemetry"] = "closed";
    map["proxy"] = "closed";
  }
}

void ConnectionStatus::set_connection_state(std::string_view state, std::optional<std::string_view> message) {
  with_map([&](json::Object& map) { set_state_locked(map, state, message); });
}

void ConnectionStatus::mark_session_retrying(std::chrono::milliseconds delay) {
  metrics_.add(ProxyCounter::ZorSessionRetries);
  // Must come before the block below, because it sets retry_at back to null.
  set_connection_state("retrying", "ZOR session unavailable");
  with_map([&](json::Object& map) {
    // Set once per outage, so several failed attempts count as one recovery. Before the first
    // tunnel there is nothing to recover, and no timing starts.
    if (tunnel_seen_ && !recovery_start_) recovery_start_ = clock_.monotonic();
    // A negative delay is raised to 0, as the cast to unsigned would turn it into a huge one.
    map["retry_at"] = now_unix_ms() + static_cast<uint64_t>(std::max<int64_t>(0, delay.count()));
  });
}

void ConnectionStatus::record_telemetry_ack() {
  with_map([&](json::Object& map) { map["last_telemetry_ack"] = now_unix_ms(); });
}

void ConnectionStatus::set_proxy_channel_status() {
  with_map([&](json::Object& map) {
    auto proxy = map.find("proxy");
    // A repeated call on an open channel changes nothing, so it neither counts another session nor
    // moves proxy_connected_since.
    if (proxy != map.end() && proxy->second.as_string() != nullptr && *proxy->second.as_string() == "open")
      return;
    metrics_.add(ProxyCounter::TunnelSessionsOpened);
    if (recovery_start_) {
      uint64_t us = saturating_micros(clock_.monotonic() - *recovery_start_);
      recovery_start_.reset();
      metrics_.add_saturating(ProxyCounter::TunnelRecoveryMicroseconds, us);
      metrics_.set(ProxyCounter::TunnelRecoveryLastMicroseconds, us);
      metrics_.raise_to(ProxyCounter::TunnelRecoveryMaxMicroseconds, us);
      metrics_.add(ProxyCounter::TunnelRecoveries);
    }
    // From now on a retry starts the recovery clock.
    tunnel_seen_ = true;
    map["proxy_connected_since"] = now_unix_ms();
    map["proxy"] = "open";
  });
}

void ConnectionStatus::record_mdns_status(const std::vector<std::string>& names,
                                          std::optional<std::string_view> error) {
  with_map([&](json::Object& map) {
    json::Array registered(names.begin(), names.end());
    json::Object mdns;
    mdns.emplace("registered_names", std::move(registered));
    mdns.emplace("error", error ? json::Value(*error) : json::Value(nullptr));
    mdns.emplace("sampled_ms", now_unix_ms());
    // The whole entry is replaced, so names and errors of the previous sample do not survive.
    map["mdns"] = std::move(mdns);
  });
}

json::Value ConnectionStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  // Once broken_ is set, the record is withheld and readers get only the unknown state.
  if (broken_) {
    json::Object unknown;
    unknown.emplace("state", "unknown");
    return unknown;
  }
  // The metrics are added to the copy alone; map_ never holds them, so the emplace below finds its
  // key free.
  json::Object copy = map_;
  json::Value metrics = metrics_.to_value();
  (*metrics.as_object())["tunnel_recovery_pending_microseconds"] =
      recovery_start_ ? json::Value(saturating_micros(clock_.monotonic() - *recovery_start_))
                      : json::Value(nullptr);
  copy.emplace("proxy_metrics", std::move(metrics));
  return copy;
}

}  // namespace tolvane::agent
