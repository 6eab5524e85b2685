#pragma once
// What the session reports besides answers: the outcomes of finished operations from the store's event
// outbox (and, once per session, an active operation that is stalled or waits for recovery), and the
// telemetry sample of the host's CPU, memory and disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/appliance/journal.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/cursor.hpp>

#include "tolvane/v1/events.pb.h"

namespace tolvane::agent {

inline constexpr std::string_view kCompatibilityVersion = "0.9.0+tolvane2.1.2.5";
// Outbox rows per batch: the rest wait for the following ticks.
inline constexpr std::size_t kMaxEventsPerBatch = 64;

struct ReportingIdentity {
  std::string cluster_uuid;
  std::string node_id;
  std::string appliance;
  std::string compatibility_version{kCompatibilityVersion};
  std::filesystem::path state_dir;  // its disk is the one reported
};

// All three names set and the version exactly kCompatibilityVersion.
[[nodiscard]] bool reporting_identity_valid(const ReportingIdentity& identity);

// The last active-operation outcome that was reported and acknowledged in this session.
struct OutcomeMarker {
  enum class Kind { None, Blocked, Stalled };
  Kind kind = Kind::None;
  std::int64_t operation_id = 0;
  std::uint64_t stall_start = 0;
  bool operator==(const OutcomeMarker&) const = default;
};

struct OutcomeBatch {
  tolvane::v1::EventBatch batch;
  OutcomeMarker marker;  // current once the batch is acknowledged
};

struct ReportingError {
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

// The events after the appliance's cursor (at most kMaxEventsPerBatch), then the active operation's
// outcome unless `marker` says it was reported already; none when there is nothing to send.
[[nodiscard]] std::expected<std::optional<OutcomeBatch>, ReportingError> collect_outcome_events(
    store::Store& store, const ReportingIdentity& identity, const OutcomeMarker& marker);

[[nodiscard]] tolvane::v1::Event describe_outcome(const ReportingIdentity& identity,
                                                  const appliance::OperationJournal& journal,
                                                  std::string_view key);

// The cursor's 8 big-endian bytes, and back: the control-plane client's one pair.
using zor_client::decode_cursor;
using zor_client::encode_cursor;

// The host figures a telemetry sample reports.
struct HostFigures {
  std::int64_t total_memory_bytes = 0;
  std::int64_t free_memory_bytes = 0;
  std::int64_t disk_size_bytes = 0;
  std::int64_t disk_free_bytes = 0;
  std::int64_t processors = 0;  // logical processors available to the process; 0 when unknown
};

// host_resources of the state directory and the processor count. Blocking: the memory query may take
// its whole deadline, so the session runs it on the blocking pool.
[[nodiscard]] HostFigures sample_host_figures(const std::filesystem::path& state_dir);

// The sample at `now_unix_ms` (a clock before 1970 gives the timestamp 0).
[[nodiscard]] tolvane::v1::TelemetryReport build_telemetry_sample(const ReportingIdentity& identity,
                                                                  const HostFigures& figures,
                                                                  std::int64_t now_unix_ms);

}  // namespace tolvane::agent
