#pragma once
// How much memory the appliance host has and how full the drive is that holds a path, asked of Windows
// through one short PowerShell query and kept for a few minutes. It never fails: what cannot be learned
// is reported as zero.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/host/command.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::host {

struct HostResources {
  std::int64_t total_memory_bytes = 0;
  std::int64_t free_memory_bytes = 0;
  std::int64_t disk_size_bytes = 0;
  std::int64_t disk_free_bytes = 0;
  bool operator==(const HostResources&) const = default;
};

// A result is reused for this long after its query (whole seconds since the query at most 299).
inline constexpr std::chrono::seconds kHostResourcesCacheWindow{299};
inline constexpr std::chrono::seconds kHostResourcesDeadline{30};

// The drive of a path: its leading letter (after an optional \\?\) in upper case, else 'C'.
[[nodiscard]] char resource_drive_letter(std::string_view path);

// The PowerShell command text that prints the four figures for `drive`.
[[nodiscard]] std::string host_resources_command(char drive);

// The figures read from the query's standard output, or all zeros when it is not exactly four integers.
[[nodiscard]] HostResources parse_host_resources_output(std::string_view stdout_bytes);

// One cache and the means to refresh it. The process uses one (host_resources below); tests make their
// own with their own clock.
class HostResourcesProbe {
 public:
  HostResourcesProbe(const CommandRunner& runner, const platform::Clock& clock,
                     std::chrono::nanoseconds deadline = kHostResourcesDeadline)
      : runner_(runner), clock_(clock), deadline_(deadline) {}

  // The cached result when it is fresh enough, whatever path it was asked for; otherwise a new query.
  // The lock is held through the query, so concurrent callers wait for it instead of starting another.
  [[nodiscard]] HostResources query(const std::filesystem::path& path);

 private:
  struct Cached {
    platform::Clock::Monotonic at;
    HostResources resources;
  };
  const CommandRunner& runner_;
  const platform::Clock& clock_;
  std::chrono::nanoseconds deadline_;
  std::mutex mutex_;
  std::optional<Cached> cached_;
};

// The process's probe: real PowerShell runs and the host's clock.
[[nodiscard]] HostResources host_resources(const std::filesystem::path& path);

}  // namespace tolvane::host
