#pragma once
// When a scheduled backup is due: the cron schedule matched minute by minute in UTC, and the checkpoint
// `backups/schedule-checked.json` that makes every scheduled minute fire at most once while a short outage
// of the agent loses no run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/appliance/error.hpp>

namespace tolvane::agent {

// How far back one evaluation looks for a missed minute: 400 days.
inline constexpr std::uint64_t kScheduleLookBackMinutes = 576000;
// The checkpoint is refreshed once this long has passed without a due minute.
inline constexpr std::uint64_t kCheckpointRefreshMs = 3'600'000;

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;  // 1-12
  std::uint32_t day = 1;    // 1-31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The date of a day counted from 1970-01-01 (day 0).
[[nodiscard]] CivilDate civil_from_days(std::int64_t days) noexcept;

// Whether the minute (Unix time in milliseconds divided by 60000) matches the schedule in UTC: its minute,
// hour, day of month, month and weekday are all in their sets. Allocates nothing.
[[nodiscard]] bool schedule_matches_minute(const CronSchedule& schedule, std::uint64_t minute_index) noexcept;

// The schedule of the `postgres` database's configuration; none when `_backup_schedule` is absent or empty.
[[nodiscard]] std::expected<std::optional<CronSchedule>, appliance::ApplianceError>
backup_schedule_from_config(const TextMap& config);

[[nodiscard]] std::filesystem::path schedule_checkpoint_path(const std::filesystem::path& state_dir);

// Replaces the checkpoint with `now_ms`, creating the backup directory (private) when missing. Errors:
// "cannot create backup directory", "cannot record backup schedule checkpoint".
[[nodiscard]] std::expected<void, appliance::ApplianceError> record_schedule_checkpoint(
    const std::filesystem::path& state_dir, std::uint64_t now_ms);

// Whether a scheduled minute after the checkpoint's and not after now matches (at most 400 days back).
// Without a checkpoint one is written and nothing is due. With nothing due the checkpoint is refreshed
// hourly. A checkpoint more than an hour ahead of the clock (a clock that read far ahead once) is replaced
// by the current time, so that it cannot hold scheduled backups back until the clock catches up. Errors:
// "cannot read backup schedule checkpoint", the JSON error of a checkpoint that is not a number, and those
// of record_schedule_checkpoint.
[[nodiscard]] std::expected<bool, appliance::ApplianceError> read_schedule_checkpoint(
    const CronSchedule& schedule, const std::filesystem::path& state_dir, std::uint64_t now_ms);

// One scheduler evaluation: when a backup is due, `spawn` starts it and only then is the checkpoint moved
// to `now_ms`; a failed spawn leaves the backup due for the next tick. Gives whether a backup was started.
[[nodiscard]] std::expected<bool, appliance::ApplianceError> backup_schedule_tick(
    const CronSchedule& schedule, const std::filesystem::path& state_dir, std::uint64_t now_ms,
    const std::function<std::expected<void, appliance::ApplianceError>()>& spawn);

}  // namespace tolvane::agent
