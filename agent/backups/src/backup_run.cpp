/*
 * Takes one Postgres dump from its container into the backup directory, optionally uploads it, and
 * keeps a bounded number of older ones. run_backup drives the steps under a file lock: dump and
 * check inside the container, copy to a hidden staging file, flush, upload, rename to the final
 * name, write last-success.json, prune. Until the rename the dump has only its staging name, so a
 * failed run leaves nothing that prune_backups would count. The name built from backup_stamp
 * carries the time, and pruning relies on that to find the oldest files.
 */
#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/random.hpp>
#include <tolvane/platform/text.hpp>

#include "backup_directory.hpp"

namespace tolvane::agent {

namespace fs = std::filesystem;
using appliance::ApplianceError;

// Binds the members to the JSON names that serialize_backup_record and parse_backup_record share.
// Renaming one here changes how a last-success.json already on disk is read.
constexpr auto json_kind(std::type_identity<BackupRecord>) {
  return json::record<BackupRecord>("BackupRecord", json::Unknown::Skip,
                                    json::field("filename", &BackupRecord::filename),
                                    json::field("bytes", &BackupRecord::bytes),
                                    json::field("completed_unix_ms", &BackupRecord::completed_unix_ms),
                                    json::field("uploaded", &BackupRecord::uploaded));
}

namespace {

std::unexpected<ApplianceError> fail(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

// Valid UTF-8, absolute and without control characters: a path the outside programs get as it is.
bool is_plain_absolute_path(const fs::path& path) {
  const std::string text = path.string();
  if (!platform::valid_utf8(text) || !path.is_absolute()) return false;
  // Steps by whole code points, since control characters above ASCII take two bytes in UTF-8. The
  // check above must come first, so that only valid text is decoded.
  for (std::size_t i = 0; i < text.size();) {
    const platform::DecodedCodePoint c = platform::decode_utf8_at(text, i);
    if (platform::is_control(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

// An owned descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string serialize_backup_record(const BackupRecord& record) {
  // A record holds no path, the only value whose writing can fail.
  return *json::to_json(record);
}

std::expected<BackupRecord, ApplianceError> parse_backup_record(std::string_view text) {
  auto record = json::from_json<BackupRecord>(text);
  if (!record) return std::unexpected(ApplianceError::json(std::move(record.error())));
  return std::move(*record);
}

// Pads the time to 20 digits, enough for any 64-bit value, so that sorting stamps as text also
// sorts them by time. For 1700000000000, which has 13 digits, 7 zeros go in front; a dash and 16
// hex digits from the random bytes follow, 37 characters in all. The random part keeps two runs in
// the same millisecond apart.
std::string backup_stamp(std::uint64_t unix_ms, const std::array<std::uint8_t, 8>& random) {
  std::string time = std::to_string(unix_ms);
  return std::string(20 - std::min<std::size_t>(20, time.size()), '0') + time + "-" +
         platform::hex_encode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

bool is_committed_backup_name(std::string_view name) noexcept {
  // The layout is "postgres-" at 0 to 8, the 20 time digits at 9 to 28, a dash at 29, 16 hex
  // digits at 30 to 45 and ".dump" at 46 to 50, which makes 51. It must change together with
  // backup_stamp and the name built in run_backup. The size test comes first so that name[29] is
  // in range.
  if (name.size() != 51 || !name.starts_with("postgres-") || !name.ends_with(".dump") || name[29] != '-')
    return false;
  for (std::size_t i = 9; i < 29; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  for (std::size_t i = 30; i < 46; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::expected<void, ApplianceError> backup_program_outcome(
    const std::expected<host::CommandOutput, host::HostError>& outcome) {
  // The outer error means the command could not be carried out; the second test covers a command
  // that ran and reported failure. Callers get only one of these two fixed messages, without the
  // program's output.
  if (!outcome) return fail(kBackupExecutionFailed);
  if (!outcome->success) return fail(kBackupCommandFailed);
  return {};
}

std::expected<void, ApplianceError> check_aws_cli(const host::CommandRunner& runner,
                                                  const BackupSettings& settings,
                                                  std::chrono::nanoseconds deadline) {
  // Only an upload needs the aws program, so a host without it can still make local backups.
  if (!settings.s3) return {};
  return backup_program_outcome(runner.run_command("aws", {"--version"}, deadline));
}

std::expected<void, ApplianceError> prune_backups(const fs::path& directory, std::uint16_t retention) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail("cannot list backups");
  std::vector<fs::path> committed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot inspect backup entry");
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail("cannot inspect backup entry");
    // Tests the entry itself and not a link's target, so a symlink with a backup's name is neither
    // counted nor removed.
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    if (is_committed_backup_name(it->path().filename().string())) committed.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and stops the loop, so its error
  // has to be looked at here. Otherwise a partial listing would be pruned as if it were complete.
  if (ec) return fail("cannot inspect backup entry");
  // The paths share one directory and the time digits have a fixed width, so this order is oldest
  // first. With 5 backups and a retention of 3, the excess is 2 and the first two are removed.
  std::sort(committed.begin(), committed.end());
  if (committed.size() <= retention) return {};
  const std::size_t excess = committed.size() - retention;
  for (std::size_t i = 0; i < excess; ++i) {
    if (!fs::remove(committed[i], ec) || ec) return fail("cannot prune backup");
  }
  return {};
}

namespace {

// The files of a run from its dump on: the dump inside the container and the staging file are removed on
// every path out of the run.
class RunFiles {
 public:
  RunFiles(const host::WslcClient& wslc, std::string container_path, fs::path staging)
      : wslc_(wslc), container_path_(std::move(container_path)), staging_(std::move(staging)) {}
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  // Errors are ignored because the outcome of the run is already settled here. After a successful
  // rename the staging path no longer exists, so its removal does nothing and the committed file
  // stays.
  ~RunFiles() {
    (void)host::exec_in_container(wslc_, "postgres", {"rm", "-f", container_path_}, kCleanupDeadline);
    std::error_code ec;
    fs::remove(staging_, ec);
  }

 private:
  const host::WslcClient& wslc_;
  std::string container_path_;
  fs::path staging_;
};

}  // namespace

std::expected<BackupRecord, ApplianceError> run_backup(const host::WslcClient& wslc,
                                                       const BackupSettings& settings,
                                                       const fs::path& state_dir,
                                                       const platform::Clock& clock) {
  const std::int64_t clock_ms = clock.wall_ms();
  // A negative time would turn into a huge number in the unsigned stamp, and the file would sort
  // as the newest backup.
  if (clock_ms < 0) return fail("backup clock invalid");
  const auto started_ms = static_cast<std::uint64_t>(clock_ms);

  std::array<std::uint8_t, 8> random{};
  if (!platform::fill_random(std::span<std::uint8_t>(random))) return fail("backup entropy unavailable");
  const std::string stamp = backup_stamp(started_ms, random);

  if (!create_backup_directory(state_dir)) return fail("cannot create backup directory");
  const fs::path directory = backup_directory(state_dir);
  // Taken before any file of the run is made and held in the outer scope, so it outlives the
  // cleanup done by RunFiles.
  auto lock = platform::FileLock::try_acquire(directory / "backup.lock");
  if (!lock) {
    if (lock.error().kind == platform::FileLockError::Kind::Open) return fail("cannot open backup lock");
    return fail("backup already running");
  }

  const std::string final_name = "postgres-" + stamp + ".dump";
  // The leading dot and the suffix keep the staging file from matching is_committed_backup_name.
  // It lies in the same directory as the final path, so the commit is a plain rename within one
  // file system.
  const fs::path staging = directory / ("." + final_name + ".partial");
  const fs::path final_path = directory / final_name;
  const std::string container_path = "/tmp/tolvane-agent-" + stamp + ".dump";

  BackupRecord record;
  {
    // Set up before pg_dump starts, so that a dump which fails or is cut off halfway is also
    // removed from the container.
    const RunFiles files(wslc, container_path, staging);
    if (auto dumped = backup_program_outcome(host::exec_in_container(
            wslc, "postgres", {"pg_dump", "-U", "postgres", "-d", "postgres", "-Fc", "-f", container_path},
            kDumpDeadline));
        !dumped)
      return std::unexpected(std::move(dumped.error()));
    // A dump that pg_restore cannot read is not copied out.
    if (auto listed = backup_program_outcome(host::exec_in_container(
            wslc, "postgres", {"pg_restore", "--list", container_path}, kRestoreListDeadline));
        !listed)
      return std::unexpected(std::move(listed.error()));
    if (!is_plain_absolute_path(staging)) return fail("absolute backup path required");
    if (auto copied = backup_program_outcome(
            host::copy_from_container(wslc, "postgres", container_path, staging, kCopyDeadline));
        !copied)
      return std::unexpected(std::move(copied.error()));

    std::uint64_t size = 0;
    {
      // O_NOFOLLOW makes the open fail if the staging name is a symlink. The checks, the mode
      // change and the flush then all act on this one descriptor, so they concern the same file.
      Fd file(::open(staging.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      if (file.fd < 0) return fail("backup copy missing");
      struct stat st {};
      if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("cannot inspect backup file");
      if (st.st_size == 0) return fail("backup file is empty");
      // The dump holds the whole database: private to the agent's account like the directory.
      if (::fchmod(file.fd, 0600) != 0) return fail("cannot inspect backup file");
      // The contents are flushed before the rename below; in the other order a crash could leave a
      // committed name on incomplete data.
      if (::fsync(file.fd) != 0) return fail("cannot sync backup file");
      size = static_cast<std::uint64_t>(st.st_size);
    }

    if (settings.s3) {
      static const host::SystemCommandRunner kRunner;
      // The upload comes before the commit. If it fails, the run returns here and the staging file
      // is removed, so no local backup remains from a run whose upload failed.
      if (auto uploaded = upload_backup_s3(kRunner, *settings.s3, staging, final_name); !uploaded)
        return std::unexpected(std::move(uploaded.error()));
    }

    // Committed only once the directory is flushed: a backup reported done must survive a crash.
    if (!platform::rename_durably(staging, final_path)) return fail("cannot commit backup file");
    // The recorded time is the clock reading from the start of the run, the same number that
    // stands in the file name.
    record = BackupRecord{.filename = final_name,
                          .bytes = size,
                          .completed_unix_ms = started_ms,
                          .uploaded = settings.s3.has_value()};
    if (!host::write_file_atomic(directory / "last-success.json", serialize_backup_record(record)))
      return fail("cannot publish backup status");
    // A pruning failure fails the run although the new backup is committed and recorded.
    if (auto pruned = prune_backups(directory, settings.retention); !pruned)
      return std::unexpected(std::move(pruned.error()));
  }
  return record;
}

std::expected<platform::Child, platform::ProcessError> spawn_backup_process(const fs::path& config_path) {
  std::error_code ec;
  // The link names the executable of the running process, so the child runs the same program with
  // the backup command, whatever the PATH or working directory is.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(platform::ProcessError{platform::ProcessError::Kind::Spawn, ec.value(),
                                                  "cannot determine the agent's executable"});
  platform::SpawnOptions options{.program = self.string(), .args = {"backup", config_path.string()}};
  return platform::spawn(options);
}

}  // namespace tolvane::agent
