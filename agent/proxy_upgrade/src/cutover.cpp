#include <cerrno>

#include <sys/stat.h>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

namespace {

UpgradeError refused() {
  return UpgradeError{UpgradeError::Kind::Message, std::string(kCutoverRefusal)};
}

}  // namespace

std::expected<void, UpgradeError> check_boot_cutover(const host::CommandRunner& runner,
                                                     const std::filesystem::path& marker,
                                                     const std::filesystem::path& permission_file) {
  // The marker's link is followed: a marker that is a link to nowhere is not found, one that loops or
  // cannot be looked at is not known to be absent.
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(refused());
  }

  auto text = platform::read_whole_file(permission_file);
  if (!text)
    return std::unexpected(UpgradeError{
        UpgradeError::Kind::Io, platform::os_error_text(text.error()) + ": " + permission_file.string()});
  auto permission = json::parse(*text);
  if (!permission)
    return std::unexpected(UpgradeError{UpgradeError::Kind::Json, permission.error().display()});

  auto output = runner.run_command(
      kPowerShellProgram, {"-NoProfile", "-NonInteractive", "-Command", std::string(kBootTicksScript)},
      kBootTicksDeadline);
  if (!output) return std::unexpected(UpgradeError{UpgradeError::Kind::Io, output.error().display()});
  if (!platform::valid_utf8(output->stdout_bytes))
    return std::unexpected(UpgradeError{UpgradeError::Kind::Io, "boot time output is not valid UTF-8"});
  const std::string_view ticks = platform::trim_white_space(output->stdout_bytes);
  const json::Value* boot_id = permission->find("boot_id");
  const std::string* granted = boot_id != nullptr ? boot_id->as_string() : nullptr;
  if (output->success && !ticks.empty() && granted != nullptr && *granted == ticks) return {};
  return std::unexpected(refused());
}

}  // namespace tolvane::agent
