/*
 * Lets the caller go on when the marker is absent, or when the permission file names the boot that
 * PowerShell reports as the current one. A permission recorded under another boot does not match,
 * so it loses its force after a restart. Failures to read, parse or run something return their own
 * error, while a marker that cannot be looked up and a permission that does not match both return
 * the same fixed refusal.
 */
#include <cstdlib>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

namespace {

UpgradeError refused() {
  return UpgradeError{UpgradeError::Kind::Message, std::string(kCutoverRefusal)};
}

}  // namespace

// Starting from SystemRoot, not from a bare program name, keeps the search path from choosing
// which powershell.exe runs. An unset and an empty variable are both errors, since joining onto
// nothing would give a relative path.
std::expected<std::filesystem::path, UpgradeError> powershell_program() {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0')
    return std::unexpected(UpgradeError{UpgradeError::Kind::Message, std::string(kSystemRootRequired)});
  std::string program = root;
  for (std::string_view part : {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"})
    program = platform::path::join(program, part);
  return std::filesystem::path(program);
}

std::expected<void, UpgradeError> check_boot_cutover(const host::CommandRunner& runner,
                                                     const std::filesystem::path& marker,
                                                     const std::filesystem::path& permission_file) {
  auto present = marker_present(marker);
  if (present && !*present) return {};
  // An unknown marker state must not pass for an absent one, so a failed lookup is refused before
  // the permission is even read.
  if (!present) return std::unexpected(refused());

  auto text = platform::read_whole_file(permission_file);
  if (!text)
    return std::unexpected(UpgradeError{
        UpgradeError::Kind::Io, platform::os_error_text(text.error()) + ": " + permission_file.string()});
  auto permission = json::parse(*text);
  if (!permission)
    return std::unexpected(UpgradeError{UpgradeError::Kind::Json, permission.error().display()});

  auto program = powershell_program();
  if (!program) return std::unexpected(program.error());
  auto output = runner.run_command(
      program->native(), {"-NoProfile", "-NonInteractive", "-Command", std::string(kBootTicksScript)},
      kBootTicksDeadline);
  if (!output) return std::unexpected(UpgradeError{UpgradeError::Kind::Io, output.error().display()});
  if (!platform::valid_utf8(output->stdout_bytes))
    return std::unexpected(UpgradeError{UpgradeError::Kind::Io, "boot time output is not valid UTF-8"});
  // The comparison below is exact, so the line break that usually ends console output has to go
  // first.
  const std::string_view ticks = platform::trim_white_space(output->stdout_bytes);
  const json::Value* boot_id = permission->find("boot_id");
  const std::string* granted = boot_id != nullptr ? boot_id->as_string() : nullptr;
  // Empty output never matches, even against an empty boot_id. A boot_id that is missing or not a
  // string leaves `granted` null and is refused too.
  if (output->success && !ticks.empty() && granted != nullptr && *granted == ticks) return {};
  return std::unexpected(refused());
}

}  // namespace tolvane::agent
