#pragma once
// Which container backend the Windows host can carry: the read-only facts script, the facts it reports,
// and the rating of each backend with a recommendation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/host/command.hpp>
#include <tolvane/host/error.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::host {

enum class Backend : uint8_t { WslContainers, Hyperv };
enum class BackendAvailability : uint8_t { Ready, SetupRequired, Blocked, Unknown };

struct Facts {
  uint32_t version = 0;
  uint32_t build = 0;
  uint32_t product_type = 0;
  uint32_t processor_architecture = 0;
  uint32_t logical_cpus = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  bool hypervisor_present = false;
  bool virtualization_firmware = false;
  bool slat = false;
  std::string virtual_machine_platform;
  bool hyperv_management_available = false;
  std::string hyperv_role;
  std::optional<std::string> wsl_service_version;
  bool service_account = false;
  std::string manufacturer;
  std::string model;
};

struct BackendOption {
  Backend backend = Backend::WslContainers;
  BackendAvailability availability = BackendAvailability::Unknown;
  std::string reason;
  std::string next_step;
};

struct BackendOptions {
  uint32_t version = 1;
  Facts facts;
  std::vector<BackendOption> options;
  std::vector<Backend> selectable;
  std::optional<Backend> recommended;
  std::string recommendation;
};

// The embedded script; the PowerShell stand-in recognises it by this exact text.
extern const std::string_view kBackendFactsScript;

inline constexpr std::string_view kInvalidFacts = "invalid or unsupported backend discovery facts";

// Rates both backends from the facts. Refuses implausible facts with kInvalidFacts.
[[nodiscard]] std::expected<BackendOptions, std::string> recommend_backend(Facts facts);

// True when the WSL session service version (3 or 4 dotted numbers) is at least 3.0.3.
[[nodiscard]] bool wsl_version_supported(std::string_view version);

[[nodiscard]] json::Result<Facts> parse_facts(std::string_view text);
// The report as indented JSON (two spaces, a space after each colon), without a final line break.
[[nodiscard]] std::string backend_options_pretty(const BackendOptions& options);

// Runs the facts script (30 s deadline) and rates the result.
[[nodiscard]] std::expected<BackendOptions, HostError> discover_backend_options(const CommandRunner& runner);

}  // namespace tolvane::host
