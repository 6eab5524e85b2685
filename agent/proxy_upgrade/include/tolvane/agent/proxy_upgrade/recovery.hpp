#pragma once
// The agent's side of the recovery script: the embedded script text and its staged copies, and the two
// ways the agent runs it (the installation commands' service work, and one upgrade step with its answer
// checked). Every change the upgrade makes to services, their files and the legacy ingress container goes
// through the script.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::agent {

// The script, byte for byte as it is written to disk. A copy is valid only when its bytes equal these.
[[nodiscard]] std::string_view recovery_script_text();

inline constexpr std::string_view kRecoveryScriptName = "windows-proxy-upgrade.ps1";
inline constexpr std::string_view kPayloadExecutableName = "tolvane-agent.exe";

inline constexpr std::string_view kPayloadConflict = "immutable upgrade payload conflict";
inline constexpr std::string_view kBootstrapFailed =
    "durable ingress service bootstrap failed; automatic recovery retained";
inline constexpr std::string_view kPlatformOperationFailed = "platform ingress operation failed";
inline constexpr std::string_view kPostconditionNotVerified = "platform ingress postcondition not verified";
inline constexpr std::string_view kHelperPathEncoding = "helper path encoding";

inline constexpr std::chrono::seconds kRecoveryScriptDeadline{180};
// The longest answer of a platform step that is examined at all.
inline constexpr std::size_t kPlatformAnswerLimit = 65536;

// The executable and the script staged in one private directory, and the executable's digest.
struct RecoveryPayload {
  std::filesystem::path executable;
  std::filesystem::path script;
  std::string sha256;
  bool operator==(const RecoveryPayload&) const = default;
};

// Makes `directory` private, then places `tolvane-agent.exe` with `executable_bytes` and the script in
// it. A file already there is kept when its bytes are the same and refused ("immutable upgrade payload
// conflict") when they differ: staged rollback material is never overwritten.
[[nodiscard]] std::expected<RecoveryPayload, UpgradeError> stage_recovery_payload(
    const host::CommandRunner& runner, const std::filesystem::path& directory,
    std::string_view executable_bytes);

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t unix_now(const platform::Clock& clock = platform::system_clock());

// -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <script>.
[[nodiscard]] std::vector<std::string> recovery_script_arguments(const std::filesystem::path& script);

// Runs one installation action of the script (capture, bootstrap, start-services, uninstall) through
// PowerShell, 180 s at most. Only the exit status is judged.
[[nodiscard]] std::expected<void, UpgradeError> run_recovery_script(
    const host::CommandRunner& runner, std::string_view action, const std::filesystem::path& source_config,
    const std::filesystem::path& proxy_state, const std::filesystem::path& manifest,
    const RecoveryPayload& payload, const std::optional<std::filesystem::path>& previous_binary = {});

// Runs one upgrade step through the preparation's platform program and arguments, with the step and the
// manifest the preparation was read from appended, and requires one JSON object answer with
// "verified": true.
[[nodiscard]] std::expected<void, UpgradeError> run_platform_step(const host::CommandRunner& runner,
                                                                  const Preparation& preparation,
                                                                  const std::filesystem::path& manifest,
                                                                  std::string_view step);

}  // namespace tolvane::agent
