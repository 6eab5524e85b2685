/*
 * Drives a proxy upgrade as a journaled phase machine that can be resumed after a crash.
 * drive_upgrade_journal opens the journal under a coordinator lock, then in each turn looks for a
 * newer offer, obtains the installer lock if the phase needs it, and lets advance_upgrade_phase do
 * the phase's work. A new phase is written to disk before its step starts, so a restart knows
 * which step may have been cut short. A failed switch leads through Recovering to Retry with a
 * growing delay. The `pending` marker file, read afresh when needed, helps decide whether to roll
 * back.
 */
#include <cerrno>
#include <cstdio>
#include <limits>

#include <unistd.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/coordinator.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/agent/proxy_upgrade/transition.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>

#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace fs = std::filesystem;
namespace path = platform::path;

namespace {

using Result = std::expected<void, UpgradeError>;

using upgrade_errors::io;
using upgrade_errors::message;
using upgrade_errors::os_error;

// The whole file, or none when it does not exist.
std::expected<std::optional<std::string>, UpgradeError> read_if_exists(const fs::path& file) {
  auto bytes = platform::read_whole_file(file);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == ENOENT) return std::optional<std::string>();
  return std::unexpected(os_error(bytes.error(), file));
}

bool absolute_nontraversing(const fs::path& p) {
  return path::is_absolute(p.native()) && !path::has_parent_component(p.native());
}

// Parents compared component by component; two paths without a parent count as equal.
bool same_parent(const fs::path& a, const fs::path& b) {
  auto pa = path::parent(a.native());
  auto pb = path::parent(b.native());
  if (!pa || !pb) return !pa && !pb;
  return path::same_path(*pa, *pb);
}

// The candidate config must not share a directory with the previous or the source config, while
// binaries are compared by full path. Binaries `/opt/a/agent-1` and `/opt/a/agent-2` are accepted;
// a candidate config `/etc/a/new.json` beside a previous `/etc/a/old.json` is not.
bool artifacts_share_directories(const Preparation& p) {
  return same_parent(p.candidate_config, p.previous_config) ||
         same_parent(p.candidate_config, p.source_config) ||
         path::same_path(p.candidate_binary.native(), p.previous_binary.native());
}

// Phases in which the host may be between the old and the new proxy. Finalizing is left out
// because there the `pending` marker decides whether a rollback is due; callers test that case
// separately.
bool mutating(UpgradePhase phase) {
  return phase == UpgradePhase::StoppingOld || phase == UpgradePhase::StartingCandidate ||
         phase == UpgradePhase::Verifying || phase == UpgradePhase::Committing;
}

// A failed step leaves the phase to tell the outcome; its error goes to the log with the step, so that an
// attempt that keeps retrying shows why.
void log_step_failure(std::string_view step, const UpgradeError& error) {
  platform::log_message("proxy upgrade: " + std::string(step) + " failed: " + error.display());
}

bool step_succeeded(std::string_view step, const Result& result) {
  if (!result) log_step_failure(step, result.error());
  return result.has_value();
}

std::expected<std::string, UpgradeError> running_sha256(const CoordinatorHost& host) {
  fs::path executable;
  if (host.running_executable) {
    auto found = host.running_executable();
    if (!found) return std::unexpected(found.error());
    executable = std::move(*found);
  } else {
    auto found = platform::current_executable();
    if (!found) return std::unexpected(io("the running executable cannot be found"));
    executable = std::move(*found);
  }
  auto bytes = platform::read_whole_file(executable);
  if (!bytes) return std::unexpected(os_error(bytes.error(), executable));
  return platform::sha256_hex(*bytes);
}

std::uint64_t now_of(const CoordinatorHost& host) {
  return unix_now(host.clock);
}

}  // namespace

// ---- steps on the platform ----

Result PlatformUpgradeSteps::prepare(const Preparation& preparation, const fs::path& manifest) {
  return prepare_candidate(runner_, preparation, manifest);
}

Result PlatformUpgradeSteps::platform_step(const Preparation& preparation, const fs::path& manifest,
                                           std::string_view step) {
  return run_platform_step(runner_, preparation, manifest, step);
}

Result PlatformUpgradeSteps::locked_step(const Preparation& preparation, const fs::path& manifest,
                                         std::string_view step) {
  return run_platform_step_locked(runner_, preparation, manifest, step);
}

Result PlatformUpgradeSteps::verify(const Preparation& preparation, const fs::path& manifest) {
  return verify_candidate(runner_, preparation, manifest);
}

// ---- the journal ----

Result JournalHandle::write() {
  // The phase change is logged only after the file write succeeded, and `written_phase_` then
  // remembers it, so rewriting the same phase with other fields logs nothing.
  auto encoded = encode_journal(record);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto written = write_record_file(file(kJournalFile), *encoded); !written) return written;
  if (written_phase_ != record.phase) {
    platform::log_message(written_phase_
                              ? "proxy upgrade: " + std::string(phase_word(*written_phase_)) + " -> " +
                                    std::string(phase_word(record.phase))
                              : "proxy upgrade: journal created at " + std::string(phase_word(record.phase)));
    written_phase_ = record.phase;
  }
  return {};
}

// The record changes in memory before it is written. After a failed write memory is ahead of the
// disk, so callers return the error and take no further step.
Result JournalHandle::set_phase(UpgradePhase phase) {
  record.phase = phase;
  return write();
}

std::expected<fs::path, UpgradeError> preparation_parent(const fs::path& preparation_path) {
  // A root or an empty path has no parent; a bare file name has the current directory (the empty path).
  if (preparation_path.empty() ||
      (preparation_path.has_root_path() && preparation_path.relative_path().empty()))
    return std::unexpected(message(kPreparationParentRequired));
  return preparation_path.parent_path();
}

std::expected<bool, UpgradeError> upgrade_pending(const fs::path& directory) {
  const fs::path marker = directory / kPendingFile;
  auto present = marker_present(marker);
  if (!present) return std::unexpected(os_error(present.error(), marker));
  return *present;
}

// Adjusts the phase found on disk to what a restart implies; only the record in memory changes,
// and the caller writes it. The order counts: a completed handoff first becomes Preparing and is
// then still subject to the marker test at the end. `running` is called only for a ready handoff,
// which saves hashing the executable at other starts.
Result apply_startup_corrections(UpgradeJournal& journal, const Preparation& preparation, bool pending,
                                 const std::function<std::expected<std::string, UpgradeError>()>& running) {
  if (journal.phase == UpgradePhase::Superseding && journal.diagnostic == kDiagnosticHandoffReady) {
    auto digest = running();
    if (!digest) return std::unexpected(digest.error());
    // The offered executable runs: the handoff has taken effect and its attempt begins afresh.
    if (*digest == preparation.candidate_binary_sha256) {
      journal.phase = UpgradePhase::Preparing;
      journal.attempts = 0;
      journal.retry_after_unix = 0;
      journal.next_preparation.reset();
    }
  }
  // A coordinator that died inside a mutating step leaves the host half changed: roll back first.
  if (mutating(journal.phase) || (journal.phase == UpgradePhase::Finalizing && pending))
    journal.phase = UpgradePhase::Recovering;
  // Finalizing and Committed are left alone because cleanup removes the marker, and Superseding
  // because its handoff has to finish first. Other phases without a marker, Preparing and Retry
  // included, start with the recovery steps.
  if (!pending && journal.phase != UpgradePhase::Finalizing && journal.phase != UpgradePhase::Superseding &&
      journal.phase != UpgradePhase::Committed)
    journal.phase = UpgradePhase::Recovering;
  return {};
}

std::expected<OpenedUpgrade, UpgradeError> open_upgrade_journal(const fs::path& preparation_path,
                                                                const CoordinatorHost& host) {
  auto directory = preparation_parent(preparation_path);
  if (!directory) return std::unexpected(directory.error());
  // Taken before the journal is read, so two coordinators cannot act on the same record. The lock
  // moves into the JournalHandle below and stays with it.
  auto lock = platform::FileLock::try_acquire(*directory / kCoordinatorLockFile);
  if (!lock) return std::unexpected(io(lock.error().display()));

  const fs::path journal_file = *directory / kJournalFile;
  auto journal_bytes = read_if_exists(journal_file);
  if (!journal_bytes) return std::unexpected(journal_bytes.error());
  std::optional<UpgradeJournal> journal;
  if (*journal_bytes) {
    auto decoded = decode_journal(**journal_bytes);
    if (!decoded) return std::unexpected(decoded.error());
    journal = std::move(*decoded);
  }
  // Remembered before any correction, so the first write logs the change from the phase on disk to
  // the corrected one, such as Verifying to Recovering.
  const std::optional<UpgradePhase> found_phase =
      journal ? std::optional<UpgradePhase>(journal->phase) : std::nullopt;

  std::string preparation_bytes;
  if (journal && journal->phase == UpgradePhase::Superseding) {
    // A supersession may have died between recording the offer and installing it: install it (again).
    if (journal->version != 1) return std::unexpected(message(kUnsupportedJournalVersion));
    if (!journal->next_preparation) return std::unexpected(message(kSupersessionPreparationMissing));
    const Preparation& next = *journal->next_preparation;
    // Verified before the preparation file is overwritten: a damaged candidate leaves that file as
    // it was.
    if (auto verified = verify_artifact_sha256(next.candidate_binary, next.candidate_binary_sha256);
        !verified)
      return std::unexpected(verified.error());
    auto encoded = encode_preparation(next);
    if (!encoded) return std::unexpected(encoded.error());
    if (auto written = write_record_file(preparation_path, *encoded); !written)
      return std::unexpected(written.error());
    preparation_bytes = std::move(*encoded);
  } else {
    auto bytes = read_record_file(preparation_path);
    if (!bytes) return std::unexpected(bytes.error());
    preparation_bytes = std::move(*bytes);
  }

  auto preparation = decode_preparation(preparation_bytes);
  if (!preparation) return std::unexpected(preparation.error());
  for (const fs::path* p :
       {&preparation->source_config, &preparation->previous_binary, &preparation->previous_config,
        &preparation->candidate_binary, &preparation->candidate_config, &preparation->proxy_state_dir,
        &preparation->platform_helper})
    if (!absolute_nontraversing(*p)) return std::unexpected(message(kAbsolutePathsRequired));
  if (artifacts_share_directories(*preparation))
    return std::unexpected(message(kSeparateDirectoriesRequired));

  const std::string digest = platform::sha256_hex(preparation_bytes);
  if (!journal) {
    journal = new_journal(preparation_bytes);
  } else {
    // In Superseding the digest may still be that of the replaced preparation, since
    // supersede_upgrade writes the phase, then the file, then the digest. In other phases a
    // difference means that the preparation file does not belong to this journal.
    if (journal->version != 1 ||
        (journal->preparation_sha256 != digest && journal->phase != UpgradePhase::Superseding))
      return std::unexpected(message(kJournalMismatch));
    journal->preparation_sha256 = digest;
  }

  auto pending = upgrade_pending(*directory);
  if (!pending) return std::unexpected(pending.error());
  if (auto corrected =
          apply_startup_corrections(*journal, *preparation, *pending, [&] { return running_sha256(host); });
      !corrected)
    return std::unexpected(corrected.error());

  OpenedUpgrade opened{JournalHandle(std::move(*journal), *directory, std::move(*lock), found_phase),
                       std::move(*preparation)};
  // Written before any step runs, so a second crash finds the corrected phase.
  if (auto written = opened.journal.write(); !written) return std::unexpected(written.error());
  return opened;
}

// ---- the phase machine ----

void schedule_retry(UpgradeJournal& journal, std::uint64_t now, std::string_view diagnostic) {
  // The count is raised before the delay is taken: from zero, the first failure waits 5 << 1 = 10
  // seconds, the second 20, and from the sixth on 5 << 6 = 320. Count and deadline stop at their
  // maximum, as wrapping would bring the retry forward.
  if (journal.attempts != std::numeric_limits<std::uint32_t>::max()) ++journal.attempts;
  const std::uint64_t delay = std::uint64_t{5} << std::min<std::uint32_t>(journal.attempts, 6);
  journal.retry_after_unix = now > std::numeric_limits<std::uint64_t>::max() - delay
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : now + delay;
  journal.diagnostic = std::string(diagnostic);
  journal.phase = UpgradePhase::Retry;
}

Result schedule_upgrade_retry(JournalHandle& journal, std::uint64_t now, std::string_view diagnostic) {
  schedule_retry(journal.record, now, diagnostic);
  return journal.write();
}

// Does the work of the current phase, stores a change and returns the phase then in force. A call
// handles one phase, so the good path from Preparing through StoppingOld, StartingCandidate,
// Verifying, Committing and Finalizing to Committed takes six calls. The error value is for a
// journal or marker that failed; a failed step instead changes the phase or leaves it to be
// repeated.
std::expected<UpgradePhase, UpgradeError> advance_upgrade_phase(JournalHandle& journal,
                                                                const Preparation& preparation,
                                                                const fs::path& manifest, std::uint64_t now,
                                                                UpgradeSteps& steps) {
  auto moved = [&](Result written) -> std::expected<UpgradePhase, UpgradeError> {
    if (!written) return std::unexpected(written.error());
    return journal.record.phase;
  };
  // A step's outcome: on success `next`, on failure `recovering`; both written.
  auto forward = [&](std::string_view step, Result result, UpgradePhase next) {
    // The step has already run when this is entered, as its result is an argument. The journal
    // names the step's own phase until then, which is what a restart needs to find.
    return moved(journal.set_phase(step_succeeded(step, result) ? next : UpgradePhase::Recovering));
  };
  const UpgradePhase unchanged = journal.record.phase;
  switch (journal.record.phase) {
    case UpgradePhase::Preparing:
      if (step_succeeded("prepare", steps.prepare(preparation, manifest))) {
        journal.record.diagnostic.reset();
        return moved(journal.set_phase(UpgradePhase::StoppingOld));
      }
      // A failed preparation goes to Retry directly, without the recovery steps that the switching
      // phases need.
      return moved(schedule_upgrade_retry(journal, now, kDiagnosticPreparationDeferred));
    case UpgradePhase::StoppingOld:
      return forward("old-stop", steps.platform_step(preparation, manifest, "old-stop"),
                     UpgradePhase::StartingCandidate);
    case UpgradePhase::StartingCandidate:
      return forward("candidate-start", steps.locked_step(preparation, manifest, "candidate-start"),
                     UpgradePhase::Verifying);
    case UpgradePhase::Verifying:
      return forward("verify", steps.verify(preparation, manifest), UpgradePhase::Committing);
    case UpgradePhase::Committing:
      return forward("commit", steps.platform_step(preparation, manifest, "commit"),
                     UpgradePhase::Finalizing);
    case UpgradePhase::Finalizing: {
      if (step_succeeded("cleanup", steps.platform_step(preparation, manifest, "cleanup")))
        return moved(journal.set_phase(UpgradePhase::Committed));
      // Cleanup removes `pending` last: once it is gone only the cleanup itself is left to repeat.
      auto pending = upgrade_pending(journal.directory());
      if (!pending) return std::unexpected(pending.error());
      if (*pending) return moved(journal.set_phase(UpgradePhase::Recovering));
      return unchanged;
    }
    case UpgradePhase::Superseding:
      if (step_succeeded("handoff", steps.platform_step(preparation, manifest, "handoff"))) {
        // The phase stays Superseding; the diagnostic alone marks the handoff as done, for the
        // loop and for the next start.
        journal.record.diagnostic = std::string(kDiagnosticHandoffReady);
        return moved(journal.write());
      }
      return unchanged;
    case UpgradePhase::Recovering:
      // The order matters: the old proxy is restored only after the candidate has been stopped. If
      // either step fails the phase stays and the next call begins again with the stop, so both
      // steps must bear repetition.
      if (step_succeeded("candidate-stop", steps.platform_step(preparation, manifest, "candidate-stop")) &&
          step_succeeded("old-restore", steps.locked_step(preparation, manifest, "old-restore")))
        return moved(schedule_upgrade_retry(journal, now, kDiagnosticRecovered));
      return unchanged;
    case UpgradePhase::Retry:
      if (now >= journal.record.retry_after_unix) return moved(journal.set_phase(UpgradePhase::Preparing));
      return unchanged;
    case UpgradePhase::Committed: {
      auto pending = upgrade_pending(journal.directory());
      if (!pending) return std::unexpected(pending.error());
      // A marker still present means cleanup is not complete. It is run again here, and a failure
      // leads to a rollback even from Committed.
      if (*pending && !step_succeeded("cleanup", steps.platform_step(preparation, manifest, "cleanup")))
        return moved(journal.set_phase(UpgradePhase::Recovering));
      return unchanged;
    }
  }
  return unchanged;
}

// ---- offers and supersession ----

std::expected<std::optional<Preparation>, UpgradeError> read_upgrade_offer(const JournalHandle& journal,
                                                                           const Preparation& current) {
  // None means nothing to do: no offer file, or one equal to the current preparation. An offer
  // that cannot be decoded or breaks a rule is an error, which ends the loop in
  // drive_upgrade_journal.
  auto bytes = read_if_exists(journal.file(kOfferFile));
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Preparation>();
  auto offer = decode_offer(**bytes);
  if (!offer) return std::unexpected(offer.error());
  const Preparation& offered = offer->preparation;
  auto same = [](const fs::path& a, const fs::path& b) { return path::same_path(a.native(), b.native()); };
  // An offer may change the candidate, the helper and its arguments, but not what is being
  // upgraded from: the source config, the previous binary and config with their digests, and the
  // proxy state directory must match. Recovery then still concerns the same old installation.
  if (!same(offered.source_config, current.source_config) ||
      !same(offered.previous_binary, current.previous_binary) ||
      offered.previous_binary_sha256 != current.previous_binary_sha256 ||
      !same(offered.previous_config, current.previous_config) ||
      offered.previous_config_sha256 != current.previous_config_sha256 ||
      !same(offered.proxy_state_dir, current.proxy_state_dir))
    return std::unexpected(message(kOfferVersionRefusal));
  // After a supersession the offer file stays and equals the preparation in force.
  if (offered == current) return std::optional<Preparation>();
  // The other paths matched ones that were checked when the journal was opened, so these three are
  // left to test.
  for (const fs::path* p : {&offered.candidate_binary, &offered.candidate_config, &offered.platform_helper})
    if (!absolute_nontraversing(*p)) return std::unexpected(message(kOfferPathsRequired));
  if (artifacts_share_directories(offered)) return std::unexpected(message(kOfferArtifactsSeparate));
  if (auto verified = verify_artifact_sha256(offered.candidate_binary, offered.candidate_binary_sha256);
      !verified)
    return std::unexpected(verified.error());
  return std::optional<Preparation>(offered);
}

// Rolls back with the helper of the current preparation, then records the offer. The offer goes
// into the journal before the preparation file is replaced, so after a crash open_upgrade_journal
// can install it again; the digest follows once the file is written. False means that a rollback
// step failed: the journal stays in Recovering, the preparation file is unchanged and the offer
// can be taken up in a later Retry.
std::expected<bool, UpgradeError> supersede_upgrade(JournalHandle& journal, const fs::path& preparation_path,
                                                    const Preparation& offered, const Preparation& current,
                                                    UpgradeSteps& steps) {
  if (auto written = journal.set_phase(UpgradePhase::Recovering); !written)
    return std::unexpected(written.error());
  if (!step_succeeded("candidate-stop", steps.platform_step(current, preparation_path, "candidate-stop")) ||
      !step_succeeded("old-restore", steps.locked_step(current, preparation_path, "old-restore")))
    return false;
  journal.record.next_preparation = offered;
  journal.record.diagnostic = std::string(kDiagnosticSuperseding);
  if (auto written = journal.set_phase(UpgradePhase::Superseding); !written)
    return std::unexpected(written.error());
  auto encoded = encode_preparation(offered);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto written = write_record_file(preparation_path, *encoded); !written)
    return std::unexpected(written.error());
  journal.record.preparation_sha256 = platform::sha256_hex(*encoded);
  if (auto written = journal.write(); !written) return std::unexpected(written.error());
  return true;
}

// ---- the installer lock ----

InstallerLock& InstallerLock::operator=(InstallerLock&& other) noexcept {
  // The lock held so far is released before the other is taken over. Without this test an object
  // assigned to itself would release its own lock.
  if (this != &other) {
    release();
    child_ = std::move(other.child_);
  }
  return *this;
}

void InstallerLock::release() {
  // A child without a process id holds nothing. Otherwise the input is closed before the wait,
  // since the lock program holds on until then and waiting first could block forever.
  if (child_.pid() <= 0) return;
  child_.stdin_pipe().reset();  // the lock program lets the mutex go once its input closes
  (void)child_.wait();
  child_ = platform::Child();
}

std::expected<bool, UpgradeError> InstallerLock::exited() {
  auto status = child_.try_wait();
  if (!status) return std::unexpected(io(status.error().display()));
  return status->has_value();
}

// The mutex is held by a child process, not by this one. There are three outcomes: a lock when the
// child answers READY or locked, none when it ends with the busy code, and an error otherwise,
// death by a signal included. The call blocks until the child has answered or closed its output.
std::expected<std::optional<InstallerLock>, UpgradeError> acquire_installer_lock(
    const std::string& program, const std::vector<std::string>& arguments, const fs::path& manifest) {
  platform::SpawnOptions options{.program = program, .args = arguments};
  options.args.insert(options.args.end(), {"installer-lock", manifest.string()});
  options.stdin_stream = platform::Stdio::pipe();
  options.stdout_stream = platform::Stdio::pipe();
  options.stderr_stream = platform::Stdio::null();
  // Held across turns: a coordinator killed while it holds the lock must not leave the mutex held.
  options.die_with_parent = true;
  auto child = platform::spawn(options);
  if (!child) return std::unexpected(io(child.error().display()));
  if (!child->stdout_pipe().valid()) return std::unexpected(message(kInstallerGuardOutputRequired));

  std::string line;
  // Reads up to a newline, the end of output or 4096 characters, so a program that prints no
  // newline cannot grow the line without bound. At the end of output whatever was read, possibly
  // nothing, is the answer.
  for (char c; line.size() < 4096;) {
    const ssize_t n = ::read(child->stdout_pipe().get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io(platform::os_error_text(errno)));
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  const std::string_view answer = platform::trim_white_space(line);
  if (answer == "READY" || answer == "locked") {
    // Only the output is closed. The input pipe must stay open, because closing it is the signal
    // to let the mutex go.
    child->stdout_pipe().reset();
    return std::optional<InstallerLock>(InstallerLock(std::move(*child)));
  }
  // Not held: the program's input is closed, so one that answered otherwise and waits still ends.
  child->stdin_pipe().reset();
  auto status = child->wait();
  if (!status) return std::unexpected(io(status.error().display()));
  if (status->signal == 0 && status->code == kInstallerLockBusy) return std::optional<InstallerLock>();
  return std::unexpected(message(kInstallerGuardFailed));
}

std::expected<std::optional<InstallerLock>, UpgradeError> acquire_installer_lock_for(
    const Preparation& preparation, const fs::path& manifest) {
  return acquire_installer_lock(preparation.platform_helper.string(), preparation.platform_arguments,
                                manifest);
}

// ---- the loop ----

std::expected<void, UpgradeError> drive_upgrade_journal(const fs::path& preparation_path, bool once,
                                                        const CoordinatorHost& host) {
  auto opened = open_upgrade_journal(preparation_path, host);
  if (!opened) return std::unexpected(opened.error());
  JournalHandle& journal = opened->journal;
  Preparation preparation = opened->preparation;
  std::optional<InstallerLock> lock;
  auto stopped = [&] { return host.wait_second ? host.wait_second() : false; };

  for (;;) {
    UpgradePhase phase = journal.record.phase;
    std::optional<Preparation> offer;
    // Offers are looked for only in the two phases in which no switch is under way; the others
    // first finish or roll back.
    if (phase == UpgradePhase::Preparing || phase == UpgradePhase::Retry) {
      auto read = read_upgrade_offer(journal, preparation);
      if (!read) return std::unexpected(read.error());
      offer = std::move(*read);
    }

    if (lock) {
      auto exited = lock->exited();
      if (!exited) return std::unexpected(exited.error());
      if (*exited) {
        lock.reset();
        platform::log_message("proxy upgrade: the installer lock ended while held");
        // Once the lock is lost, another installer may have acted. A phase that changes the host
        // therefore turns to recovery, and Finalizing does so only while the marker is there. The
        // remaining phases just take a new lock below.
        bool roll_back = mutating(phase) || phase == UpgradePhase::Recovering;
        if (phase == UpgradePhase::Finalizing) {
          auto pending = upgrade_pending(journal.directory());
          if (!pending) return std::unexpected(pending.error());
          roll_back = *pending;
        }
        if (roll_back) {
          if (auto written = journal.set_phase(UpgradePhase::Recovering); !written) return written;
          phase = UpgradePhase::Recovering;
        }
      }
    }

    if (!lock) {
      // Two resting states need no lock: Committed without a marker, and Retry before its
      // deadline. An offer lifts the second exception, so a new candidate need not wait out the
      // delay.
      bool needed = true;
      if (phase == UpgradePhase::Committed) {
        auto pending = upgrade_pending(journal.directory());
        if (!pending) return std::unexpected(pending.error());
        needed = *pending;
      } else if (phase == UpgradePhase::Retry && !offer) {
        needed = now_of(host) >= journal.record.retry_after_unix;
      }
      if (needed) {
        auto acquired = acquire_installer_lock_for(preparation, preparation_path);
        if (!acquired) return std::unexpected(acquired.error());
        // Busy is not a failure: the turn starts over after the wait, also with `once`, and the
        // phase and offer are read afresh.
        if (!*acquired) {
          if (stopped()) return {};
          continue;
        }
        lock = std::move(**acquired);
      }
    }

    if (offer) {
      auto superseded = supersede_upgrade(journal, preparation_path, *offer, preparation, host.steps);
      if (!superseded) return std::unexpected(superseded.error());
      // On false the offer is not installed, and the turn goes on with Recovering under the old
      // preparation.
      if (*superseded) preparation = std::move(*offer);
    }

    // Read again, since supersede_upgrade may have moved the phase. After a success it is
    // Superseding, so the handoff runs in this same turn.
    const UpgradePhase before = journal.record.phase;
    auto advanced = advance_upgrade_phase(journal, preparation, preparation_path, now_of(host), host.steps);
    if (!advanced) return std::unexpected(advanced.error());
    phase = *advanced;

    // The finished handoff is returned as an error so that this loop ends. When the offered
    // executable then opens the journal, its digest matches the candidate's and the attempt begins
    // afresh.
    if (phase == UpgradePhase::Superseding && journal.record.diagnostic == kDiagnosticHandoffReady)
      return std::unexpected(message(kHandoffReady));

    // The lock is kept from Preparing through Finalizing, so no other installer gets in between
    // the steps. It is dropped where the upgrade rests and after a recovery that failed. A turn
    // that only enters Recovering keeps it, so the rollback can start under the same lock.
    if (phase == UpgradePhase::Retry || phase == UpgradePhase::Committed ||
        (phase == UpgradePhase::Recovering && before == UpgradePhase::Recovering))
      lock.reset();

    // With `once` a single turn is made and its journal line printed; otherwise only Committed
    // gets that far. A stop request returns success without printing.
    if (!once && phase != UpgradePhase::Committed) {
      if (stopped()) return {};
      continue;
    }
    auto line = encode_journal_line(journal.record);
    if (!line) return std::unexpected(line.error());
    *line += '\n';
    if (host.print) {
      host.print(*line);
    } else {
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::fflush(stdout);
    }
    return {};
  }
}

// Reads the journal without taking the coordinator lock, so a running coordinator does not block
// it. The line shows the phase as written, without the corrections made at startup.
std::expected<std::string, UpgradeError> upgrade_status_line(const fs::path& preparation_path) {
  auto directory = preparation_parent(preparation_path);
  if (!directory) return std::unexpected(directory.error());
  auto bytes = read_record_file(*directory / kJournalFile);
  if (!bytes) return std::unexpected(bytes.error());
  auto journal = decode_journal(*bytes);
  if (!journal) return std::unexpected(journal.error());
  auto line = encode_journal_line(*journal);
  if (!line) return std::unexpected(line.error());
  return *line + "\n";
}

}  // namespace tolvane::agent
