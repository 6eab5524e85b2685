#pragma once
// The backup settings that the operator keeps in the configuration map of the `postgres` database: seven
// keys, read and checked into BackupSettings, and the five-field cron schedule among them. The values are
// the operator's data (two of them are credentials): no error text and no log line carries them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/appliance/error.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kBackupScheduleKey = "_backup_schedule";
inline constexpr std::string_view kBackupRetentionKey = "_backup_retention";
inline constexpr std::string_view kBackupDestinationKey = "_backup_destination";
inline constexpr std::string_view kBackupEndpointKey = "_backup_endpoint";
inline constexpr std::string_view kBackupRegionKey = "_backup_region";
inline constexpr std::string_view kBackupAccessKeyKey = "_backup_access_key";
inline constexpr std::string_view kBackupSecretKeyKey = "_backup_secret_key";

inline constexpr std::uint16_t kDefaultBackupRetention = 7;
inline constexpr std::uint16_t kMaxBackupRetention = 3650;

// The region used when the settings name none.
[[nodiscard]] std::string_view default_backup_region();

// True for exactly the seven backup keys.
[[nodiscard]] bool is_backup_config_key(std::string_view key);

// Where committed backups are uploaded.
struct S3Target {
  std::string destination;              // "s3://bucket" or "s3://bucket/prefix", no trailing "/"
  std::string region;                   // the default region when none is set
  std::optional<std::string> endpoint;  // none: the aws program's own endpoint
  // Both present or both absent; absent: the credentials of the aws program's environment.
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;

  friend bool operator==(const S3Target&, const S3Target&) = default;
};

struct BackupSettings {
  std::uint16_t retention = kDefaultBackupRetention;  // committed backups kept, 1 to 3650
  std::optional<S3Target> s3;                         // present exactly when a destination is set

  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

// A parsed five-field cron schedule, evaluated in UTC. Each set is sorted and without duplicates.
struct CronSchedule {
  std::vector<std::uint8_t> minutes;   // 0-59
  std::vector<std::uint8_t> hours;     // 0-23
  std::vector<std::uint8_t> days;      // 1-31, day of the month
  std::vector<std::uint8_t> months;    // 1-12
  std::vector<std::uint8_t> weekdays;  // 0-6, 0 is Sunday

  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};

// One cron field: comma-separated items, each "*", "a", or "a-b", optionally followed by "/step". The
// values between `min` and `max` it names, sorted and without duplicates. Errors: "invalid backup cron
// field", "descending backup cron range".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, appliance::ApplianceError> parse_cron_field(
    std::string_view text, std::uint8_t min, std::uint8_t max);

// A schedule of five fields separated by white space (minute, hour, day of month, month, weekday with
// both 0 and 7 for Sunday); it may restrict the day of the month or the weekday, not both. Errors:
// "backup schedule requires five cron fields", the field errors, "combined cron day constraints are
// unsupported".
[[nodiscard]] std::expected<CronSchedule, appliance::ApplianceError> parse_cron(std::string_view text);

// Reads and checks the backup settings of a `postgres` configuration map; a key whose value is empty
// counts as absent. The first violation is the result, as `Invalid` with its fixed text.
[[nodiscard]] std::expected<BackupSettings, appliance::ApplianceError> parse_backup_settings(
    const TextMap& config);

// parse_backup_settings for a check alone: nothing, or its refusal.
[[nodiscard]] std::expected<void, appliance::ApplianceError> check_backup_settings(const TextMap& config);

}  // namespace tolvane::agent
