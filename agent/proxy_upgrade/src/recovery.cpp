/*
 * Stages a recovery payload, an executable and a script, in a private directory and runs the
 * external commands that act on an upgrade. stage_recovery_payload returns the paths that
 * run_recovery_script later needs, so staging comes first. run_platform_step does not use the
 * payload: it starts the helper named in the Preparation and demands a JSON confirmation as well
 * as a successful exit. Nothing is remembered between calls except the files on disk.
 */
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/host/private_directory.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>

#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

namespace fs = std::filesystem;

using upgrade_errors::io;
using upgrade_errors::message;

// Places `bytes` at `path` unless a file is there; an existing file must hold exactly these bytes.
std::expected<void, UpgradeError> place_immutable(const fs::path& path, std::string_view bytes, mode_t mode) {
  // Two layers of result: the outer one says whether the look-up worked, the inner one whether a
  // file was there. A failed look-up must not lead on to the write below.
  auto existing = host::read_file_if_exists(path);
  if (!existing) return std::unexpected(io(existing.error().display()));
  if (*existing) {
    if (**existing != bytes) return std::unexpected(message(kPayloadConflict));
    // Equal bytes count as success, so staging can be repeated after an interruption. The mode is
    // applied just to a file that this function writes.
    return {};
  }
  // Replace::No: a copy that appeared meanwhile is not overwritten; it is judged like one found above.
  auto written = platform::write_file_atomic(path, bytes, {.mode = mode, .replace = platform::Replace::No});
  if (!written) {
    // EEXIST at the rename step means another copy won the race. Starting over compares that
    // copy's bytes, ending in success when they are equal and in kPayloadConflict when they
    // differ.
    if (written.error().step == platform::FileError::Step::Rename && written.error().os_error == EEXIST)
      return place_immutable(path, bytes, mode);
    return std::unexpected(io(written.error().display()));
  }
  return {};
}

}  // namespace

std::expected<RecoveryPayload, UpgradeError> stage_recovery_payload(const host::CommandRunner& runner,
                                                                    const fs::path& directory,
                                                                    std::string_view executable_bytes) {
  // The directory is restricted before anything is placed in it, so the payload is not written
  // into a directory that failed this step.
  if (auto restricted = host::restrict_private_directory(runner, directory); !restricted)
    return std::unexpected(io(restricted.error().display()));
  RecoveryPayload payload{directory / kPayloadExecutableName, directory / kRecoveryScriptName,
                          platform::sha256_hex(executable_bytes)};
  // The executable is run by the service manager from here, so its owner may execute it.
  if (auto placed = place_immutable(payload.executable, executable_bytes, 0700); !placed)
    return std::unexpected(placed.error());
  if (auto placed = place_immutable(payload.script, recovery_script_text(), 0600); !placed)
    return std::unexpected(placed.error());
  return payload;
}

std::uint64_t unix_now(const platform::Clock& clock) {
  // Whole seconds, rounded down: 1999 ms gives 1. Without the test for negative values, -1500 ms
  // would become -1 and wrap to a huge unsigned number.
  const std::int64_t ms = clock.wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

std::vector<std::string> recovery_script_arguments(const fs::path& script) {
  // "-File" and the script path must stay last, because PowerShell hands whatever follows them to
  // the script. That is why run_recovery_script can simply append its own arguments.
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.string()};
}

std::expected<void, UpgradeError> run_recovery_script(const host::CommandRunner& runner,
                                                      std::string_view action, const fs::path& source_config,
                                                      const fs::path& proxy_state, const fs::path& manifest,
                                                      const RecoveryPayload& payload,
                                                      const std::optional<fs::path>& previous_binary) {
  auto program = powershell_program();
  if (!program) return std::unexpected(program.error());
  std::vector<std::string> args = recovery_script_arguments(payload.script);
  // The action and the manifest go first, without names; the paths after them are named
  // parameters. The candidate binary is the staged copy from the payload.
  args.insert(args.end(),
              {std::string(action), manifest.string(), "-SourceConfig", source_config.string(), "-ProxyState",
               proxy_state.string(), "-CandidateBinary", payload.executable.string()});
  // Left out altogether when there is no previous binary, so the script sees a missing parameter
  // and not an empty path.
  if (previous_binary) args.insert(args.end(), {"-PreviousBinary", previous_binary->string()});
  auto output = runner.run_command(program->native(), args, kRecoveryScriptDeadline);
  // An error here means the command gave no result to judge; a script that ran and reported
  // failure is caught by the next test.
  if (!output) return std::unexpected(io(output.error().display()));
  if (!output->success) return std::unexpected(message(kBootstrapFailed));
  return {};
}

std::expected<void, UpgradeError> run_platform_step(const host::CommandRunner& runner,
                                                    const Preparation& preparation, const fs::path& manifest,
                                                    std::string_view step) {
  if (!platform::valid_utf8(preparation.platform_helper.native()))
    return std::unexpected(message(kHelperPathEncoding));
  // The helper's own arguments come first, then the step and the manifest. The copy leaves the
  // Preparation unchanged for later steps.
  std::vector<std::string> args = preparation.platform_arguments;
  args.insert(args.end(), {std::string(step), manifest.string()});
  auto output = runner.run_command(preparation.platform_helper.native(), args, kRecoveryScriptDeadline);
  if (!output) return std::unexpected(io(output.error().display()));
  // The size is tested before parsing, so oversized output is never handed to the JSON parser. An
  // answer of exactly the limit is still accepted.
  if (!output->success || output->stdout_bytes.size() > kPlatformAnswerLimit)
    return std::unexpected(message(kPlatformOperationFailed));
  auto answer = json::parse(output->stdout_bytes);
  if (!answer) return std::unexpected(UpgradeError{UpgradeError::Kind::Json, answer.error().display()});
  const json::Value* verified = answer->find("verified");
  // A successful exit is not enough: the answer must hold "verified" as the boolean true. A
  // missing member and false are refused alike.
  if (verified == nullptr || verified->as_bool() != std::optional<bool>(true))
    return std::unexpected(message(kPostconditionNotVerified));
  return {};
}

}  // namespace tolvane::agent
