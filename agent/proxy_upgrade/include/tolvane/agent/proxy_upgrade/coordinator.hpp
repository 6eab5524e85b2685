#pragma once
// The coordinator: carries one upgrade attempt from the old ingress and agent to the candidate, one phase
// at a time, writing every change of phase to journal.json before the next step begins, so that a
// coordinator that is stopped, killed or loses power continues (or rolls back) from the recorded phase.
// The steps themselves are behind `UpgradeSteps`; the platform's implementation runs the recovery script
// and the candidate checks, tests run the machine on scripted steps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/process.hpp>

namespace tolvane::agent {

inline constexpr std::string_view kAbsolutePathsRequired = "absolute nontraversing ingress paths required";
inline constexpr std::string_view kSeparateDirectoriesRequired =
    "candidate and rollback artifacts require separate private directories";
inline constexpr std::string_view kSupersessionPreparationMissing = "supersession preparation missing";
inline constexpr std::string_view kOfferPathsRequired =
    "absolute nontraversing candidate offer paths required";
inline constexpr std::string_view kOfferArtifactsSeparate =
    "offered candidate must preserve private rollback artifacts";
inline constexpr std::string_view kInstallerGuardOutputRequired = "installer guard output required";
inline constexpr std::string_view kInstallerGuardFailed = "installer serialization guard failed";
inline constexpr std::string_view kHandoffReady =
    "durable coordinator handoff ready; service manager must restart the offered executable";

// The exit code with which the lock program says that another holder owns the installer mutex.
inline constexpr int kInstallerLockBusy = 75;

// The four kinds of step the phase machine runs. Each answers success or an error; the machine relies only
// on that distinction (the error is logged, never stored).
class UpgradeSteps {
 public:
  virtual ~UpgradeSteps() = default;
  [[nodiscard]] virtual std::expected<void, UpgradeError> prepare(const Preparation& preparation,
                                                                  const std::filesystem::path& manifest) = 0;
  // "old-stop", "commit", "cleanup", "handoff", "candidate-stop".
  [[nodiscard]] virtual std::expected<void, UpgradeError> platform_step(const Preparation& preparation,
                                                                        const std::filesystem::path& manifest,
                                                                        std::string_view step) = 0;
  // "candidate-start", "old-restore": the container work around the platform step.
  [[nodiscard]] virtual std::expected<void, UpgradeError> locked_step(const Preparation& preparation,
                                                                      const std::filesystem::path& manifest,
                                                                      std::string_view step) = 0;
  [[nodiscard]] virtual std::expected<void, UpgradeError> verify(const Preparation& preparation,
                                                                 const std::filesystem::path& manifest) = 0;
};

// The steps as the appliance runs them: the recovery script through the preparation's platform program,
// and the candidate's preparation, start and verification.
class PlatformUpgradeSteps final : public UpgradeSteps {
 public:
  explicit PlatformUpgradeSteps(const host::CommandRunner& runner) : runner_(runner) {}
  [[nodiscard]] std::expected<void, UpgradeError> prepare(const Preparation& preparation,
                                                          const std::filesystem::path& manifest) override;
  [[nodiscard]] std::expected<void, UpgradeError> platform_step(const Preparation& preparation,
                                                                const std::filesystem::path& manifest,
                                                                std::string_view step) override;
  [[nodiscard]] std::expected<void, UpgradeError> locked_step(const Preparation& preparation,
                                                              const std::filesystem::path& manifest,
                                                              std::string_view step) override;
  [[nodiscard]] std::expected<void, UpgradeError> verify(const Preparation& preparation,
                                                         const std::filesystem::path& manifest) override;

 private:
  const host::CommandRunner& runner_;
};

// The journal as the coordinator holds it: the record, its directory and the locked coordinator.lock,
// which goes with the object.
class JournalHandle {
 public:
  JournalHandle(UpgradeJournal record, std::filesystem::path directory, platform::FileLock lock,
                std::optional<UpgradePhase> written_phase)
      : record(std::move(record)),
        directory_(std::move(directory)),
        lock_(std::move(lock)),
        written_phase_(written_phase) {}

  UpgradeJournal record;
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return directory_ / name; }

  // Writes journal.json (indented) through an atomic replace. Each change of phase since the last write is
  // one log line, so an operator follows a long attempt in the service's log.
  [[nodiscard]] std::expected<void, UpgradeError> write();
  [[nodiscard]] std::expected<void, UpgradeError> set_phase(UpgradePhase phase);

 private:
  std::filesystem::path directory_;
  platform::FileLock lock_;
  std::optional<UpgradePhase> written_phase_;
};

struct OpenedUpgrade {
  JournalHandle journal;
  Preparation preparation;
};

// What the coordinator reaches besides its steps; tests replace the clock, the waits and the output.
struct CoordinatorHost {
  UpgradeSteps& steps;
  const platform::Clock& clock = platform::system_clock();
  // The running executable, whose digest tells the offered executable that a handoff took effect; none:
  // the one this process runs.
  std::function<std::expected<std::filesystem::path, UpgradeError>()> running_executable;
  // One second's wait; true when the stop signal came first.
  std::function<bool()> wait_second;
  // Receives the journal's one compact line (with its line feed) at the end; none: standard output.
  std::function<void(std::string_view)> print;
};

// Whether the upgrade directory's `pending` marker is there. A marker that cannot be examined is an error,
// never "absent": an absent marker lets the coordinator treat the attempt as cleaned up.
[[nodiscard]] std::expected<bool, UpgradeError> upgrade_pending(const std::filesystem::path& directory);

// The corrections of a journal found at start, given whether `pending` exists. `running_sha256` is asked
// only when the journal waits for a handoff; its failure fails the open.
[[nodiscard]] std::expected<void, UpgradeError> apply_startup_corrections(
    UpgradeJournal& journal, const Preparation& preparation, bool pending,
    const std::function<std::expected<std::string, UpgradeError>()>& running_sha256);

// Takes coordinator.lock without waiting, reads or creates the journal, checks the preparation, applies
// the startup corrections and writes the journal (always).
[[nodiscard]] std::expected<OpenedUpgrade, UpgradeError> open_upgrade_journal(
    const std::filesystem::path& preparation_path, const CoordinatorHost& host);

// Adds one retry (saturating), sets the back-off (5 << min(attempts, 6) seconds after `now`, saturating),
// the diagnostic and the phase `retry`, and writes the journal.
[[nodiscard]] std::expected<void, UpgradeError> schedule_upgrade_retry(JournalHandle& journal,
                                                                       std::uint64_t now,
                                                                       std::string_view diagnostic);
// The same arithmetic on the record alone.
void schedule_retry(UpgradeJournal& journal, std::uint64_t now, std::string_view diagnostic);

// One step of the current phase; returns the new phase. Only journal writes fail it: a failed step becomes
// a phase.
[[nodiscard]] std::expected<UpgradePhase, UpgradeError> advance_upgrade_phase(
    JournalHandle& journal, const Preparation& preparation, const std::filesystem::path& manifest,
    std::uint64_t now, UpgradeSteps& steps);

// A newer candidate offered beside the journal, or none (also when the offer repeats `current`).
[[nodiscard]] std::expected<std::optional<Preparation>, UpgradeError> read_upgrade_offer(
    const JournalHandle& journal, const Preparation& current);

// Rolls the current candidate back and installs the offer as the preparation in force. False when the
// rollback steps failed (the phase stays `recovering`).
[[nodiscard]] std::expected<bool, UpgradeError> supersede_upgrade(
    JournalHandle& journal, const std::filesystem::path& preparation_path, const Preparation& offered,
    const Preparation& current, UpgradeSteps& steps);

// The installer lock held: the lock program owning the installer mutex, its standard input kept open.
// Releasing closes that input (the program then lets the mutex go and exits) and waits for its end.
class InstallerLock {
 public:
  explicit InstallerLock(platform::Child child) : child_(std::move(child)) {}
  InstallerLock(InstallerLock&&) noexcept = default;
  InstallerLock& operator=(InstallerLock&& other) noexcept;
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;
  ~InstallerLock() { release(); }

  // Whether the lock program has ended by itself (then the mutex is no longer held).
  [[nodiscard]] std::expected<bool, UpgradeError> exited();
  [[nodiscard]] int pid() const { return child_.pid(); }

 private:
  void release();
  platform::Child child_;
};

// Held, or none when another holder owns the mutex (the program exited 75).
[[nodiscard]] std::expected<std::optional<InstallerLock>, UpgradeError> acquire_installer_lock(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& manifest);
[[nodiscard]] std::expected<std::optional<InstallerLock>, UpgradeError> acquire_installer_lock_for(
    const Preparation& preparation, const std::filesystem::path& manifest);

// The coordinator loop: ends without error on stop, after one step when `once` is set, and at `committed`
// (the last two print the journal as one compact line); with an error on any failure and after a handoff.
[[nodiscard]] std::expected<void, UpgradeError> drive_upgrade_journal(
    const std::filesystem::path& preparation_path, bool once, const CoordinatorHost& host);

// The journal beside the preparation as one compact line with its line feed; no lock taken, nothing
// changed, the preparation itself not read.
[[nodiscard]] std::expected<std::string, UpgradeError> upgrade_status_line(
    const std::filesystem::path& preparation_path);

// The directory of the preparation: its parent, or "preparation parent required" for a path without one
// (a bare file name's parent is the empty path, the current directory).
[[nodiscard]] std::expected<std::filesystem::path, UpgradeError> preparation_parent(
    const std::filesystem::path& preparation_path);

}  // namespace tolvane::agent
