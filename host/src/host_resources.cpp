/*
 * Reports the host's memory and the disk space of one drive by running a PowerShell query.
 * HostResourcesProbe::query picks the drive letter, builds the command, parses its four figures
 * and caches the result. A mutex covers the whole query, so callers arriving during a run wait and
 * then find the cached answer.
 */
#include <charconv>
#include <limits>
#include <vector>

#include <tolvane/host/host_resources.hpp>
#include <tolvane/host/text_routines.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {
namespace {

std::int64_t kib_to_bytes(std::int64_t kib) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Clamps instead of overflowing, which would be undefined for signed values.
  if (kib > kMax / 1024) return kMax;
  if (kib < kMin / 1024) return kMin;
  return kib * 1024;
}

}  // namespace

// Returns an upper-case letter in each case, falling back to 'C': "\\?\d:\data" gives 'D' and a
// relative path gives 'C'. host_resources_command relies on this, as it puts the letter into a
// quoted string unescaped.
char resource_drive_letter(std::string_view path) {
  if (!platform::valid_utf8(path)) return 'C';
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return static_cast<char>(path[0] >= 'a' ? path[0] - 'a' + 'A' : path[0]);
  }
  return 'C';
}

std::string host_resources_command(char drive) {
  std::string command =
      "$o=Get-CimInstance Win32_OperatingSystem; $d=Get-CimInstance Win32_LogicalDisk | Where-Object "
      "DeviceID -eq '";
  command.push_back(drive);
  command.append(":'; ($o.TotalVisibleMemorySize,$o.FreePhysicalMemory,$d.Size,$d.FreeSpace) -join ' '");
  return command;
}

HostResources parse_host_resources_output(std::string_view stdout_bytes) {
  // Bytes that are not UTF-8 are not digits either, so they fail the parse.
  const auto figures = parse_whitespace_integers(stdout_bytes);
  if (!figures || figures->size() != 4) return {};
  // The order matches the command's list. Windows reports the memory figures in KiB but the disk
  // figures in bytes, so only the first two are scaled.
  return {kib_to_bytes((*figures)[0]), kib_to_bytes((*figures)[1]), (*figures)[2], (*figures)[3]};
}

HostResources HostResourcesProbe::query(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.monotonic();
  // The age is cut to whole seconds before it is compared.
  if (cached_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - cached_->at) <= kHostResourcesCacheWindow) {
    return cached_->resources;
  }
  const std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command",
                                         host_resources_command(resource_drive_letter(path.native()))};
  HostResources result;
  if (auto run = runner_.run_command("powershell", args, deadline_); run && run->success) {
    result = parse_host_resources_output(run->stdout_bytes);
  }
  // A failure is cached like an answer: it is retried only after the window.
  cached_ = Cached{clock_.monotonic(), result};
  return result;
}

HostResources host_resources(const std::filesystem::path& path) {
  static const SystemCommandRunner kRunner;
  static HostResourcesProbe probe(kRunner, platform::system_clock());
  return probe.query(path);
}

}  // namespace tolvane::host
