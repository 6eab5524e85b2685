#pragma once
// The current-boot cut-over gate. While an upgrade is pending (its marker exists), the upgrade's recovery
// owns the ingress ports; the agent and proxy services may start only when the upgrade's permission file
// names the boot the host is in now, as PowerShell reports it (the last boot time in .NET ticks).

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <tolvane/host/command.hpp>

namespace tolvane::agent {

struct UpgradeError {
  enum class Kind {
    Io,       // reading a file or running a program: the operating system's or the runner's text
    Json,     // the JSON reader's message with its position
    Message,  // a fixed refusal sentence
  };
  Kind kind = Kind::Message;
  std::string message;

  [[nodiscard]] const std::string& display() const { return message; }
};

inline constexpr std::string_view kCutoverRefusal =
    "ingress recovery owns startup until current-boot cutover permission";
// One place for the program, so that moving it to an absolute path moves the gate with it.
inline constexpr std::string_view kPowerShellProgram = "powershell.exe";
inline constexpr std::string_view kBootTicksScript =
    "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime.ToUniversalTime().Ticks.ToString()";
inline constexpr std::chrono::seconds kBootTicksDeadline{30};

// Passes when `marker` is not found. Otherwise reads `permission_file` as JSON (a read or parse failure is
// returned) and passes only when its member "boot_id" is a string equal to the trimmed, non-empty output
// of the boot time script. A marker whose presence cannot be determined refuses: a start the gate cannot
// vouch for would take the ports from the recovery.
[[nodiscard]] std::expected<void, UpgradeError> check_boot_cutover(
    const host::CommandRunner& runner, const std::filesystem::path& marker,
    const std::filesystem::path& permission_file);

}  // namespace tolvane::agent
