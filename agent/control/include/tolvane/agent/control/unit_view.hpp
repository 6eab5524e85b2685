#pragma once
// The Snapshot's view of the four managed containers: a fresh row per container from the runtime on every
// build, and the richer unit view (readiness, the slot the public route serves, the role in the running
// rollout, resource history and events), recomputed at most every 5 s under one lock and cached.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/unit_metrics/unit_metrics.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

// The unit cache is recomputed by the first build that finds it this old.
inline constexpr std::chrono::milliseconds kUnitRefreshInterval{5000};
inline constexpr std::chrono::milliseconds kUnitProbeTimeout{1000};
inline constexpr std::chrono::seconds kSnapshotCommandTimeout{2};

// The managed units in the order of the document.
inline constexpr std::string_view kManagedUnits[] = {"app-a", "app-b", "postgres", "redis"};

// The last unit view with the histories behind it, under one lock held for a whole refresh. A holder that
// fails inside marks the lock broken: the view it left may be half built, so nobody reads it afterwards.
class UnitCache {
 public:
  struct State {
    // The end of the last refresh on the monotonic clock, so that a wall clock set back does not freeze the
    // view; none before the first.
    std::optional<platform::Clock::Monotonic> refreshed_at;
    json::Value units;
    UnitHistories histories;
  };

  explicit UnitCache(const platform::Clock& clock = platform::system_clock()) : clock_(&clock) {}

  [[nodiscard]] const platform::Clock& clock() const { return *clock_; }

  // Runs `work` on the state under the lock and gives its result, or none (running nothing) once the lock
  // is broken. An exception escaping `work` breaks the lock and goes on to the caller.
  template <class F>
  auto with_state(F&& work) -> std::optional<decltype(work(std::declval<State&>()))> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    try {
      return work(state_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }
  [[nodiscard]] bool broken() const;

 private:
  const platform::Clock* clock_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  State state_;
};

// Whether a refresh taken at `refreshed_at` is due again at `now`.
[[nodiscard]] bool unit_refresh_due(const std::optional<platform::Clock::Monotonic>& refreshed_at,
                                    platform::Clock::Monotonic now);

// Every name but "redis" passes; "redis" only while a definition is stored for it (or the definition cannot
// be read, which is no proof that it is gone).
[[nodiscard]] bool redis_container_exists(const host::WslcClient& client, std::string_view unit);

// One row: present {name, identity, running, image, address, labels, config}, absent {name, running:
// false}, or {name, state: "unknown", error: "runtime inspection unavailable"}. Never fails.
[[nodiscard]] json::Value build_snapshot_rows(const host::WslcClient& client, std::string_view unit);

// The rows of every managed unit that passes the filter, in order.
[[nodiscard]] json::Array build_container_rows(const host::WslcClient& client);

// The first "x-tolvane-slot" value when it holds visible ASCII and tabs only.
[[nodiscard]] std::optional<std::string> slot_header(const host::ProbeHead& head);

// The loopback address of the container's readiness port (label `tolvane.readiness-port`); none when the
// label is absent or no port, or the port has no loopback binding.
[[nodiscard]] std::optional<platform::SocketAddress> readiness_address(const host::ContainerInspect& inspect);

// GET http://ADDRESS/readyz; the head of the answer.
[[nodiscard]] std::expected<host::ProbeHead, host::HostError> probe_readyz(
    const host::ProbeClient& client, const platform::SocketAddress& address);

// The role word of a unit: "Infrastructure", "Active", "Candidate", "Draining" or "Inactive / unknown";
// `pending` is the active operation's summary or null.
[[nodiscard]] std::string_view journal_view(std::string_view unit, std::optional<std::string_view> serving,
                                            const json::Value& pending);

using FailureReporter = std::function<local_api::Status(std::string_view cause)>;

// The `/units` member for `rows`: the cached view, refreshed first when it is due. `pending` is the
// document's `/operations/pending`. Fails (through `report`) only when the cache lock is broken or the
// probe client cannot be built.
[[nodiscard]] std::expected<json::Value, local_api::Status> build_unit_view(
    UnitCache& cache, const Config& config, const host::WslcClient& client, const json::Array& rows,
    const json::Value& pending, const FailureReporter& report);

}  // namespace tolvane::agent
