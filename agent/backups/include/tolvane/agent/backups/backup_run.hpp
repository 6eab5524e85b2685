#pragma once
// The PostgreSQL backup run: one consistent dump of the database in the container `postgres`, checked to be
// a readable archive, brought out as a file into the private backup directory, uploaded to S3 storage when
// configured, committed under its final name, recorded as the last good backup and pruned by retention. The
// dump never passes through the agent's memory. Also the check that the `aws` program is there for uploads
// and the launcher of the scheduled backup process.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/appliance/error.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/platform/process.hpp>

namespace tolvane::agent {

// The two messages of every outside program of a backup. Neither carries the program's output.
inline constexpr std::string_view kBackupExecutionFailed = "backup command execution failed";
inline constexpr std::string_view kBackupCommandFailed = "backup command failed; process output withheld";

inline constexpr std::chrono::seconds kDumpDeadline{1800};
inline constexpr std::chrono::seconds kRestoreListDeadline{120};
inline constexpr std::chrono::seconds kCopyDeadline{300};
inline constexpr std::chrono::seconds kUploadDeadline{1800};
inline constexpr std::chrono::seconds kCleanupDeadline{30};
inline constexpr std::chrono::seconds kAwsVersionDeadline{10};

// `backups/last-success.json`: the last good backup.
struct BackupRecord {
  std::string filename;  // postgres-<stamp>.dump
  std::uint64_t bytes = 0;
  std::uint64_t completed_unix_ms = 0;  // the run's start, the time inside the stamp
  bool uploaded = false;

  friend bool operator==(const BackupRecord&, const BackupRecord&) = default;
};

// Compact, keys filename, bytes, completed_unix_ms, uploaded.
[[nodiscard]] std::string serialize_backup_record(const BackupRecord& record);
[[nodiscard]] std::expected<BackupRecord, appliance::ApplianceError> parse_backup_record(
    std::string_view text);

// The run's time zero-padded to 20 digits, '-', and the 16 lower-case hex digits of 8 random bytes: stamps
// sort by byte order in time order.
[[nodiscard]] std::string backup_stamp(std::uint64_t unix_ms, const std::array<std::uint8_t, 8>& random);
// True for exactly "postgres-", 20 digits, '-', 16 hex digits (either case) and ".dump".
[[nodiscard]] bool is_committed_backup_name(std::string_view name) noexcept;

// The outcome of one backup program as the backup reports it: a program that did not start, could not be
// waited for or was killed at its deadline is kBackupExecutionFailed, one that exited without success
// kBackupCommandFailed.
[[nodiscard]] std::expected<void, appliance::ApplianceError> backup_program_outcome(
    const std::expected<host::CommandOutput, host::HostError>& outcome);

// Without an S3 target nothing runs. Otherwise `aws --version` must succeed within the deadline (10 s).
[[nodiscard]] std::expected<void, appliance::ApplianceError> check_aws_cli(
    const host::CommandRunner& runner, const BackupSettings& settings,
    std::chrono::nanoseconds deadline = kAwsVersionDeadline);

// Uploads the staging file as `<destination>/<final_name>` with the `aws` program: its region and keys in two
// private temporary files named through the environment, never on its command line; both files are gone
// afterwards on every path.
[[nodiscard]] std::expected<void, appliance::ApplianceError> upload_backup_s3(
    const host::CommandRunner& runner, const S3Target& target, const std::filesystem::path& staging,
    std::string_view final_name, std::chrono::nanoseconds deadline = kUploadDeadline);

// Keeps the newest `retention` committed backups of the directory and deletes the others, oldest first;
// every other entry is left alone.
[[nodiscard]] std::expected<void, appliance::ApplianceError> prune_backups(
    const std::filesystem::path& directory, std::uint16_t retention);

// One backup run, serialised with every other through `backups/backup.lock` (taken without waiting:
// "backup already running"). Blocking for up to the sum of its deadlines.
[[nodiscard]] std::expected<BackupRecord, appliance::ApplianceError> run_backup(
    const host::WslcClient& wslc, const BackupSettings& settings, const std::filesystem::path& state_dir,
    const platform::Clock& clock = platform::system_clock());

// Starts `<this executable> backup <config_path>` with standard streams on the null device and no other
// descriptor inherited; does not wait for it.
[[nodiscard]] std::expected<platform::Child, platform::ProcessError> spawn_backup_process(
    const std::filesystem::path& config_path);

}  // namespace tolvane::agent
