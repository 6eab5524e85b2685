/*
 * Decides on each tick whether a cron schedule has come due since the last recorded check, and
 * starts a backup if so. The state between ticks is one checkpoint file holding a time in
 * milliseconds. backup_schedule_tick asks read_schedule_checkpoint, which tests the minutes after
 * the checkpoint one by one, then calls spawn and moves the checkpoint to now. Several matching
 * minutes in that span therefore lead to a single backup.
 */
#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include <tolvane/agent/backups/backup_schedule.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/json/record.hpp>

#include "backup_directory.hpp"

namespace tolvane::agent {

namespace fs = std::filesystem;
using appliance::ApplianceError;

// Day 0 gives z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1970-01-01.
// Years start in March here, so the leap day falls at the end, and January and February need one
// added to the year.
CivilDate civil_from_days(std::int64_t days) noexcept {
  // Days to a date in the proleptic Gregorian calendar, counting eras of 400 years from 0000-03-01.
  const std::int64_t z = days + 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down: z = -1 gives
  // era -1, which keeps doe from going negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);                    // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);        // [1, 31]
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);         // [1, 12]
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

namespace {

bool holds(const std::vector<std::uint8_t>& set, std::uint64_t value) {
  // Binary search needs a sorted set, which parse_cron delivers. The comparison widens both sides
  // because the elements are 8-bit and the value is 64-bit.
  return std::binary_search(set.begin(), set.end(), value, [](auto a, auto b) {
    return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b);
  });
}

}  // namespace

bool schedule_matches_minute(const CronSchedule& schedule, std::uint64_t minute_index) noexcept {
  const std::uint64_t day_number = minute_index / 1440;
  const std::uint64_t in_day = minute_index % 1440;
  if (!holds(schedule.minutes, in_day % 60) || !holds(schedule.hours, in_day / 60)) return false;
  // Day 0 was a Thursday, so adding 4 makes Sunday 0, the numbering that parse_cron stores.
  if (!holds(schedule.weekdays, (day_number + 4) % 7)) return false;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(day_number));
  return holds(schedule.days, date.day) && holds(schedule.months, date.month);
}

std::expected<std::optional<CronSchedule>, ApplianceError> backup_schedule_from_config(
    const TextMap& config) {
  auto found = config.find(std::string(kBackupScheduleKey));
  if (found == config.end() || found->second.empty()) return std::optional<CronSchedule>();
  auto schedule = parse_cron(found->second);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  return std::optional<CronSchedule>(std::move(*schedule));
}

fs::path schedule_checkpoint_path(const fs::path& state_dir) {
  return backup_directory(state_dir) / "schedule-checked.json";
}

std::expected<void, ApplianceError> record_schedule_checkpoint(const fs::path& state_dir,
                                                               std::uint64_t now_ms) {
  if (!create_backup_directory(state_dir))
    return std::unexpected(ApplianceError::invalid("cannot create backup directory"));
  if (!host::write_file_atomic(schedule_checkpoint_path(state_dir), std::to_string(now_ms)))
    return std::unexpected(ApplianceError::invalid("cannot record backup schedule checkpoint"));
  return {};
}

std::expected<bool, ApplianceError> read_schedule_checkpoint(const CronSchedule& schedule,
                                                             const fs::path& state_dir,
                                                             std::uint64_t now_ms) {
  auto text = host::read_file_if_exists(schedule_checkpoint_path(state_dir));
  if (!text) return std::unexpected(ApplianceError::invalid("cannot read backup schedule checkpoint"));
  // Without a checkpoint there is no span to look back over, so checking starts from now and no
  // past minute triggers a backup.
  if (!*text) {
    if (auto recorded = record_schedule_checkpoint(state_dir, now_ms); !recorded)
      return std::unexpected(std::move(recorded.error()));
    return false;
  }
  auto checkpoint = json::from_json<std::uint64_t>(**text);
  if (!checkpoint) return std::unexpected(ApplianceError::json(std::move(checkpoint.error())));

  // A checkpoint far ahead of now, as after the clock was set back, would keep the schedule silent
  // until time caught up, so it is reset. A smaller lead is left to pass by itself. The first
  // comparison also keeps the unsigned subtraction from wrapping.
  if (*checkpoint > now_ms && *checkpoint - now_ms > kCheckpointRefreshMs) {
    if (auto recorded = record_schedule_checkpoint(state_dir, now_ms); !recorded)
      return std::unexpected(std::move(recorded.error()));
    return false;
  }
  const std::uint64_t last = *checkpoint / 60000;
  const std::uint64_t now = now_ms / 60000;
  if (last < now) {
    const std::uint64_t oldest = now > kScheduleLookBackMinutes ? now - kScheduleLookBackMinutes : 0;
    // The checkpoint's own minute is left out, so a minute that already started a backup does not
    // start another. With last at 100 and now at 103, minutes 101, 102 and 103 are tested. After a
    // long pause the look-back limit bounds the loop, and older matches are dropped.
    for (std::uint64_t minute = std::max(last + 1, oldest); minute <= now; ++minute)
      if (schedule_matches_minute(schedule, minute)) return true;
  }
  // Reached only when no tested minute matched, so moving the checkpoint skips nothing due. The
  // interval avoids a file write on every tick.
  if (now_ms >= *checkpoint && now_ms - *checkpoint >= kCheckpointRefreshMs) {
    if (auto recorded = record_schedule_checkpoint(state_dir, now_ms); !recorded)
      return std::unexpected(std::move(recorded.error()));
  }
  return false;
}

std::expected<bool, ApplianceError> backup_schedule_tick(
    const CronSchedule& schedule, const fs::path& state_dir, std::uint64_t now_ms,
    const std::function<std::expected<void, ApplianceError>()>& spawn) {
  auto due = read_schedule_checkpoint(schedule, state_dir, now_ms);
  if (!due) return std::unexpected(std::move(due.error()));
  if (!*due) return false;
  // The checkpoint moves only after a successful start. If spawn fails, the minute stays due and
  // the next tick tries again while it is within the look-back limit.
  if (auto started = spawn(); !started) return std::unexpected(std::move(started.error()));
  if (auto recorded = record_schedule_checkpoint(state_dir, now_ms); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return true;
}

}  // namespace tolvane::agent
