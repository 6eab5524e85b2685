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
inline constexpr std::string_view kSystemRootRequired = "SystemRoot required";
inline constexpr std::string_view kBootTicksScript =
    "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime.ToUniversalTime().Ticks.ToString()";
inline constexpr std::chrono::seconds kBootTicksDeadline{30};

// PowerShell at its place in the system directory,
// <SystemRoot>\System32\WindowsPowerShell\v1.0\powershell.exe. The upgrade runs it as the local system
// account, so it is never looked up on the search path, where an earlier directory could hold another program
// of that name. Fails with "SystemRoot required" when the variable is unset or empty.
[[nodiscard]] std::expected<std::filesystem::path, UpgradeError> powershell_program();

// Passes when `marker` is not found (the name itself is examined). Otherwise reads `permission_file` as JSON
// (a read or parse failure is returned) and passes only when its member "boot_id" is a string equal to the
// trimmed, non-empty output of the boot time script. A marker whose presence cannot be determined refuses: a
// start the gate cannot vouch for would take the ports from the recovery.
[[nodiscard]] std::expected<void, UpgradeError> check_boot_cutover(
    const host::CommandRunner& runner, const std::filesystem::path& marker,
    const std::filesystem::path& permission_file);

}  // namespace tolvane::agent
