/*
 * Moves a legacy installation over to the agent by walking a recorded phase from Discovered to
 * Committed. run_adoption takes the appliance lock, checks the manifest against the configuration,
 * and then loads the resume record or creates it. After that it runs the step of the current phase
 * and saves the next phase once the step reports Ready. A step that is not ready is repeated until
 * the phase deadline passes. resume_pending_adoption re-enters the same path with the paths kept
 * in the record, so an interrupted adoption continues at its last saved phase.
 */
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/agent/adoption/admission.hpp>
#include <tolvane/agent/adoption/adopted_runtime.hpp>
#include <tolvane/agent/adoption/evidence.hpp>
#include <tolvane/agent/adoption/intent.hpp>
#include <tolvane/agent/adoption/legacy_state.hpp>
#include <tolvane/agent/adoption/protection.hpp>
#include <tolvane/agent/adoption/run.hpp>
#include <tolvane/agent/adoption/source.hpp>
#include <tolvane/agent/proxy_service/proxy_host.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/x509.hpp>
#include <tolvane/store/appliance_lock.hpp>

namespace tolvane::agent {
namespace {

AdoptionError io_error(const std::error_code& ec, const std::filesystem::path& path) {
  return {AdoptionError::Kind::Io,
          fmt::format("{} (os error {}): {}", ec.message(), ec.value(), path.string())};
}

std::expected<std::filesystem::path, AdoptionError> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(io_error(ec, path));
  return out;
}

// The words are picked by the numeric value of the phase, so their order must match the
// enumerators. A phase added to the enum needs its word at the same position here, or the log
// names the wrong phase.
std::string_view phase_word(AdoptionPhase phase) {
  static constexpr std::string_view kWords[] = {
      "Discovered", "Validated",    "Protected", "CredentialsVerified", "Staged", "DatabasesReady",
      "AppReady",   "IngressReady", "Committed"};
  return kWords[static_cast<std::size_t>(phase)];
}

// The mode is set by a separate chmod, so a directory that already existed is brought to 0700 as
// well. Parents created on the way keep the default mode, because chmod touches the last component
// alone.
std::expected<void, AdoptionError> make_private(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(ec, dir));
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(io_error(std::error_code(errno, std::generic_category()), dir));
  return {};
}

// The podman side of the adopted runtime that the checks before staging need: its unit directories and
// the secret naming key, which is the legacy cluster key.
LinuxRuntime verification_runtime(const Config& config, const Manifest& manifest) {
  LinuxRuntime context;
  context.podman.quadlet_dir = config.quadlet_dir;
  context.podman.systemd_dir = config.systemd_dir;
  context.podman.command_timeout = std::chrono::seconds(120);
  // The smaller of the two sizes bounds the copy, so neither buffer is overrun. A validated
  // manifest carries a 32-byte key.
  std::ranges::copy_n(manifest.identity.cluster_secret_key.begin(),
                      std::min(manifest.identity.cluster_secret_key.size(), context.secret_naming_key.size()),
                      context.secret_naming_key.begin());
  return context;
}

// Holds references to the caller's objects, so it must not outlive them. It keeps no progress of
// its own: the phase comes in with each call to step, and advancing it is left to run_adoption.
struct Run {
  const Config& config;
  const Manifest& manifest;
  const Intent& intent;
  const AdoptionOptions& options;

  std::expected<StepReadiness, AdoptionError> step(const Resume& resume) const {
    // Adapts checks that either pass or fail to the step result: success becomes Ready and an
    // error is passed on. Such a step never asks to be repeated.
    auto done = [](std::expected<void, AdoptionError> r) -> std::expected<StepReadiness, AdoptionError> {
      if (!r) return std::unexpected(std::move(r.error()));
      return StepReadiness::Ready;
    };
    // Each case does the work that leads out of the named phase. For example, a record at
    // Protected runs the PostgreSQL check, and success there moves it to CredentialsVerified.
    switch (resume.journal.phase) {
      case AdoptionPhase::Discovered:
        // The writers are checked first, since evidence gathered while one of them still ran could
        // be outdated as soon as it was read.
        if (auto r = check_legacy_writers_stopped(manifest.containers); !r) return done(r);
        if (auto r = collect_legacy_evidence(manifest, intent); !r) return done(r);
        if (!manifest.receipts.empty())
          return std::unexpected(
              AdoptionError::rejected("legacy delivery receipt import is not yet supported"));
        return StepReadiness::Ready;
      case AdoptionPhase::Validated:
        return done(verify_cold_protection(manifest, resume.rollback));
      case AdoptionPhase::Protected:
        return done(
            verify_legacy_postgres(manifest, intent, verification_runtime(config, manifest), options.probe));
      case AdoptionPhase::CredentialsVerified: {
        if (auto r = stage_adoption_admission(config, manifest, intent); !r) return done(r);
        const host::SystemCommandRunner runner;
        if (auto r = prepare_proxy_state_dir(runner, config); !r)
          return std::unexpected(AdoptionError{AdoptionError::Kind::Io, r.error().display()});
        return StepReadiness::Ready;
      }
      case AdoptionPhase::Staged:
        // The bring-up and commit calls return their own readiness, so from this phase on a step
        // can answer NotReady and be run again from its start.
        return bring_up_databases(config, manifest, intent);
      case AdoptionPhase::DatabasesReady:
        return bring_up_app(config, manifest, intent);
      case AdoptionPhase::AppReady:
        return bring_up_ingress(config, manifest, intent);
      case AdoptionPhase::IngressReady:
        return commit_adoption(config, manifest, intent);
      case AdoptionPhase::Committed:
        // The loop in run_adoption stops at Committed, so this case does no work and falls through
        // to Ready.
        break;
    }
    return StepReadiness::Ready;
  }
};

}  // namespace

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when cast
  // to unsigned. It is reported as 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Called after a step that was not ready. It either rejects because the phase has used up its
// time, or sleeps for the readiness pause and returns, so the caller can retry at once.
std::expected<void, AdoptionError> check_adoption_deadline(const Resume& resume,
                                                           const AdoptionOptions& options) {
  const std::uint64_t now = options.now_ms ? options.now_ms() : unix_now_ms();
  // If the clock has moved back behind the start of the phase, the elapsed time counts as 0. A
  // plain unsigned subtraction would wrap and exceed the deadline immediately.
  const std::uint64_t elapsed = now > resume.phase_started_ms ? now - resume.phase_started_ms : 0;
  if (elapsed > kReadinessDeadlineMs)
    return std::unexpected(AdoptionError::rejected(
        "adoption readiness deadline exceeded; inspect existing services before resuming"));
  // One line about every 10 s of waiting: when this wait crosses a 10 s mark since the phase began.
  const auto pause_ms = static_cast<std::uint64_t>(options.readiness_pause.count());
  // With a 2 s pause, an elapsed time of 9,000 ms compares 0 with 1 and logs, while 11,000 ms
  // compares 1 with 1 and stays silent. The subtraction below cannot wrap, because elapsed is at
  // most the deadline here.
  if (elapsed / 10'000 != (elapsed + pause_ms) / 10'000)
    platform::log_message(fmt::format("adoption: phase {} not ready yet; {} s left",
                                      phase_word(resume.journal.phase),
                                      (kReadinessDeadlineMs - elapsed) / 1000));
  std::this_thread::sleep_for(options.readiness_pause);
  return {};
}

// Runs on every start, resumed ones included, so a certificate that expired during an interrupted
// adoption stops it from continuing. The intent is built last, after the names, the credentials
// and the certificate dates have been accepted.
std::expected<Intent, AdoptionError> check_adoption_identity(const Config& config, const Manifest& manifest,
                                                             const ReleaseChecks& checks) {
  if (config.appliance != manifest.appliance || config.cluster_id != manifest.cluster_id ||
      config.endpoint != manifest.endpoint)
    return std::unexpected(AdoptionError::rejected("configuration and legacy identity differ"));
  if (auto valid = zor_client::validate_credential_bundle(legacy_credential_bundle(manifest)); !valid)
    return std::unexpected(AdoptionError{AdoptionError::Kind::Credential, valid.error().display()});
  const std::string_view pem(reinterpret_cast<const char*>(manifest.identity.certificate.data()),
                             manifest.identity.certificate.size());
  auto blocks = platform::x509::read_pem_blocks(pem, false);
  if (!blocks) return std::unexpected(AdoptionError{AdoptionError::Kind::Io, blocks.error()});
  // Blocks with other labels are skipped. When the PEM holds a chain, its first certificate is the
  // one whose dates are checked.
  auto first = std::ranges::find(*blocks, std::string_view("CERTIFICATE"), &platform::x509::PemBlock::label);
  if (first == blocks->end()) return std::unexpected(AdoptionError::rejected("certificate absent"));
  auto certificate = platform::x509::parse_certificate(first->der);
  if (!certificate) return std::unexpected(AdoptionError::rejected("invalid certificate"));
  auto window = platform::x509::validity_window(certificate.get());
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Both ends of the window count as valid. The time is the system clock's, not options.now_ms, so
  // a substituted clock affects the phase deadlines but not this check.
  if (!window || now_s < window->first || now_s > window->second)
    return std::unexpected(AdoptionError::rejected("legacy ZOR certificate is expired or not yet valid"));
  return build_adoption_intent(manifest, checks);
}

std::expected<void, AdoptionError> run_adoption(const Config& config, const std::filesystem::path& source,
                                                const std::filesystem::path& rollback,
                                                const ReleaseChecks& checks, const AdoptionOptions& options) {
  auto now = [&] { return options.now_ms ? options.now_ms() : unix_now_ms(); };
  // The directory has to exist before write_resume can put the record into it.
  if (auto r = make_private(config.state_dir); !r) return r;
  // Taken before the manifest and the record are read, and kept in scope until the function
  // returns, so the steps below run while it is held.
  auto lock = store::acquire_appliance_lock(config.database);
  if (!lock) return std::unexpected(AdoptionError{AdoptionError::Kind::Store, lock.error().display()});

  auto manifest = load_adoption_source(source);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto intent = check_adoption_identity(config, *manifest, checks);
  if (!intent) return std::unexpected(std::move(intent.error()));

  const auto record_path = config.state_dir / kResumeFile;
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path counts as an existing record even
  // if its target is gone. Errors other than a missing file stop the run, because treating them as
  // a fresh start would overwrite earlier progress.
  const bool resuming = ::lstat(record_path.c_str(), &st) == 0;
  if (!resuming && errno != ENOENT)
    return std::unexpected(io_error(std::error_code(errno, std::generic_category()), record_path));
  auto bytes = read_whole_file(source);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest_path = canonical_path(source);
  if (!manifest_path) return std::unexpected(std::move(manifest_path.error()));
  // Resolving a path needs it to exist, so a missing rollback directory fails here, before a
  // record is written. Canonical paths also let a resumed run be compared with the recorded one
  // whatever spelling the caller used.
  auto rollback_path = canonical_path(rollback);
  if (!rollback_path) return std::unexpected(std::move(rollback_path.error()));
  Resume resume;
  if (resuming) {
    auto recorded = read_resume(record_path);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    resume = std::move(*recorded);
    // The recorded phase vouches for work done with one particular source. The fingerprint is a
    // field inside the manifest, while the digest below covers the file's bytes, so an edit that
    // leaves the fingerprint alone is still refused.
    if (resume.journal.fingerprint != manifest->source_fingerprint)
      return std::unexpected(AdoptionError::rejected("source changed during adoption"));
    if (platform::sha256_hex(*bytes) != resume.manifest_digest)
      return std::unexpected(AdoptionError::rejected("manifest changed during adoption"));
    if (*manifest_path != resume.manifest || *rollback_path != resume.rollback)
      return std::unexpected(AdoptionError::rejected("adoption paths changed"));
  } else {
    resume = Resume{*manifest_path, *rollback_path, platform::sha256_hex(*bytes), 0,
                    AdoptionJournal{manifest->source_fingerprint, AdoptionPhase::Discovered}};
  }
  // The phase clock restarts with each run. An adoption that stopped at its deadline therefore
  // gets the full time again when it is resumed.
  resume.phase_started_ms = now();
  // Saved before the first step, so an interruption during that step already leaves a record to
  // resume from.
  if (auto r = write_resume(config.state_dir, resume); !r) return r;
  platform::log_message(fmt::format("adoption: {} in phase {}", resuming ? "resumed" : "started",
                                    phase_word(resume.journal.phase)));

  const Run run{config, *manifest, *intent, options};
  while (resume.journal.phase != AdoptionPhase::Committed) {
    auto step = run.step(resume);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == StepReadiness::NotReady) {
      // The same step again from its beginning once the pause is over, while the phase has time left.
      if (auto r = check_adoption_deadline(resume, options); !r) return r;
      continue;
    }
    // Moves to the next enumerator, which relies on the phases being declared in order and without
    // gaps. The new phase is saved after its step has finished, so a stop between the two makes
    // the next run repeat that step. Steps must therefore accept their own earlier results.
    resume.journal.phase = static_cast<AdoptionPhase>(static_cast<int>(resume.journal.phase) + 1);
    resume.phase_started_ms = now();
    if (auto r = write_resume(config.state_dir, resume); !r) return r;
    platform::log_message(fmt::format("adoption: phase {} reached", phase_word(resume.journal.phase)));
  }
  return {};
}

std::expected<void, AdoptionError> resume_pending_adoption(const Config& config, const ReleaseChecks& checks,
                                                           const AdoptionOptions& options) {
  const auto record_path = config.state_dir / kResumeFile;
  struct stat st {};
  if (::lstat(record_path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(io_error(std::error_code(errno, std::generic_category()), record_path));
    // Without a record there is nothing to resume, but legacy state may still be present. An error
    // from the detection blocks the caller: Io stays Io, and other kinds become a rejection.
    auto legacy = detect_legacy_state(config);
    if (!legacy)
      return std::unexpected(AdoptionError{legacy.error().kind == LegacyStateError::Kind::Io
                                               ? AdoptionError::Kind::Io
                                               : AdoptionError::Kind::Rejected,
                                           legacy.error().display()});
    return {};
  }
  auto resume = read_resume(record_path);
  if (!resume) return std::unexpected(std::move(resume.error()));
  if (resume->journal.phase == AdoptionPhase::Committed) return {};
  // A record that is not yet committed goes through the full set of checks again, with the
  // manifest and rollback paths taken from the record itself.
  return run_adoption(config, resume->manifest, resume->rollback, checks, options);
}

}  // namespace tolvane::agent
