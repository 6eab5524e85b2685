/*
 * Runs the previous agent from the files recorded in a preparation, for as long as an upgrade is
 * pending and no stop arrives. The manifest is decoded first, then the pending state and both
 * recorded hashes are checked, and only then is a process spawned. After that one loop waits on
 * the stop signal and polls the child in turn. An ordered stop is a success, while a child that
 * ends by itself is an error carrying its exit code.
 */
#include <fmt/format.h>
#include <signal.h>

#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/coordinator.hpp>
#include <tolvane/agent/proxy_upgrade/fallback.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/process.hpp>

#include "upgrade_errors.hpp"

namespace tolvane::agent {

namespace {

using upgrade_errors::io;

}  // namespace

// Codes with the top bit set are printed in hexadecimal, the usual form for Windows status values:
// 0xC0000005 ends as "exit code: 0xc0000005", while 3 ends as "exit code: 3".
std::string previous_exit_text(std::uint32_t code) {
  if (code >= 0x80000000u) return fmt::format("{}exit code: {:#x}", kPreviousControllerExited, code);
  return fmt::format("{}exit code: {}", kPreviousControllerExited, code);
}

std::expected<void, UpgradeError> run_previous_agent(const std::filesystem::path& manifest,
                                                     const StopFuture& stop,
                                                     std::chrono::milliseconds interval) {
  auto bytes = read_record_file(manifest);
  if (!bytes) return std::unexpected(bytes.error());
  auto preparation = decode_preparation(*bytes);
  if (!preparation) return std::unexpected(preparation.error());
  auto directory = preparation_parent(manifest);
  if (!directory) return std::unexpected(directory.error());
  auto pending = upgrade_pending(*directory);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) {
    platform::log_message("proxy upgrade fallback: no upgrade pending; nothing to run");
    return {};
  }
  // Both files must still match the hashes in the preparation before anything is started, so a
  // replaced binary or configuration ends the fallback here.
  if (auto v = verify_artifact_sha256(preparation->previous_binary, preparation->previous_binary_sha256); !v)
    return std::unexpected(v.error());
  if (auto v = verify_artifact_sha256(preparation->previous_config, preparation->previous_config_sha256); !v)
    return std::unexpected(v.error());

  platform::SpawnOptions options{.program = preparation->previous_binary.string(),
                                 .args = {"run", preparation->previous_config.string()}};
  options.stdin_stream = platform::Stdio::inherit();
  options.stdout_stream = platform::Stdio::null();
  options.stderr_stream = platform::Stdio::null();
  // A fallback killed outright leaves no previous agent behind for its restart to start beside.
  options.die_with_parent = true;
  auto child = platform::spawn(options);
  if (!child) return std::unexpected(io(child.error().display()));
  platform::log_message("proxy upgrade fallback: previous agent started as process " +
                        std::to_string(child->pid()));

  // The stop wait doubles as the pause between polls, so a child's exit is noticed after about one
  // `interval` at most.
  for (;;) {
    if (stop.wait_for(interval)) {
      // The wait can also end without a stop having been sent; that is reported as an error and
      // not taken for an orderly stop.
      if (!stop.sent()) return std::unexpected(io(std::string(kFallbackStopLost)));
      if (auto killed = child->kill(SIGKILL); !killed) return std::unexpected(io(killed.error().display()));
      // Reaping the child after the kill means success is returned only once the previous agent is
      // gone.
      if (auto waited = child->wait(); !waited) return std::unexpected(io(waited.error().display()));
      return {};
    }
    // An exit is an error whatever its code, even 0, because the previous agent is meant to run
    // until told to stop. A child killed by signal 9 is reported as 137.
    auto status = child->try_wait();
    if (!status) return std::unexpected(io(status.error().display()));
    // A child ended by a signal counts as 128 + the signal, as a shell reports it.
    if (*status)
      return std::unexpected(io(previous_exit_text(static_cast<std::uint32_t>((*status)->shell_code()))));
  }
}

}  // namespace tolvane::agent
