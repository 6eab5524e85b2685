/*
 * Updates the proxy's counters atomically, exports them as JSON, and ties gauges to scopes.
 * GaugeHold keeps its amount added while it lives; CreditWait marks a wait as active, then records
 * its outcome and duration when destroyed.
 */
#include <limits>

#include <tolvane/agent/lib/proxy_metrics.hpp>

namespace tolvane::agent {

void ProxyMetrics::add_saturating(ProxyCounter c, uint64_t n) {
  auto& a = at(c);
  uint64_t cur = a.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    // Compared by subtraction, so the sum cannot wrap: 10 added to the maximum minus 5 stays at
    // the maximum. A failed exchange reloads `cur`, and the sum is worked out again.
    next = cur > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : cur + n;
  } while (!a.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

void ProxyMetrics::raise_to(ProxyCounter c, uint64_t v) {
  auto& a = at(c);
  uint64_t cur = a.load(std::memory_order_relaxed);
  // Stops as soon as the stored value is at least `v`, so a larger value from another thread is
  // not overwritten.
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

json::Value ProxyMetrics::to_value() const {
  json::Object o;
  // The counters are read one after another, so the values need not belong to the same instant.
  for (size_t i = 0; i < kProxyCounterCount; ++i)
    o.emplace(std::string(kProxyCounterNames[i]), values_[i].load());
  return o;
}

GaugeHold::GaugeHold(ProxyMetrics& metrics, ProxyCounter gauge, uint64_t amount)
    : metrics_(&metrics), gauge_(gauge), amount_(amount) {
  metrics_->add(gauge_, amount_);
}

GaugeHold::GaugeHold(GaugeHold&& other) noexcept
    : metrics_(other.metrics_), gauge_(other.gauge_), amount_(other.amount_) {
  // The moved-from hold must not subtract too, or the gauge would drop twice for one add.
  other.metrics_ = nullptr;
}

GaugeHold::~GaugeHold() {
  if (metrics_ != nullptr) metrics_->sub(gauge_, amount_);
}

CreditWait::CreditWait(ProxyMetrics& metrics) : metrics_(metrics), start_(std::chrono::steady_clock::now()) {
  metrics_.add(ProxyCounter::ResponseCreditWaitsStarted);
  metrics_.add(ProxyCounter::ResponseCreditWaitsActive);
}

CreditWait::~CreditWait() {
  metrics_.sub(ProxyCounter::ResponseCreditWaitsActive);
  // A wait not marked as resumed before destruction counts as interrupted, which covers early
  // exits.
  metrics_.add(resumed_ ? ProxyCounter::ResponseCreditWaitsResumed
                        : ProxyCounter::ResponseCreditWaitsInterrupted);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
  auto elapsed = static_cast<uint64_t>(std::max<int64_t>(0, us.count()));
  metrics_.add_saturating(ProxyCounter::ResponseCreditWaitMicroseconds, elapsed);
  metrics_.raise_to(ProxyCounter::ResponseCreditWaitMaxMicroseconds, elapsed);
}

}  // namespace tolvane::agent
