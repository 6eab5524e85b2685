/*
 * Works out which container backend a Windows host can use. A PowerShell script prints the host's
 * facts as one JSON object, the json_kind tables turn that into Facts, and recommend_backend maps
 * the facts to one option per backend plus an optional recommendation. The same tables write the
 * finished report as JSON. discover_backend_options runs this chain through a CommandRunner, while
 * the decision step does no I/O and depends on nothing but the Facts it is given.
 */
#include <chrono>

#include <tolvane/host/backend_options.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {

// Reads facts only; changes nothing on the host. Optional queries that fail leave their defaults.
const std::string_view kBackendFactsScript = R"PS($ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$os = Get-CimInstance Win32_OperatingSystem
$cs = Get-CimInstance Win32_ComputerSystem
$cpus = @(Get-CimInstance Win32_Processor)
$vmp = 'Unknown'
try { $vmp = [string](Get-WindowsOptionalFeature -Online -FeatureName VirtualMachinePlatform).State } catch {}
$vmHost = $false
try { Get-VMHost -ErrorAction Stop | Out-Null; $vmHost = $true } catch {}
$role = 'Unknown'
try {
  if (Get-Command Get-WindowsFeature -ErrorAction SilentlyContinue) {
    $role = [string](Get-WindowsFeature -Name Hyper-V).InstallState
  } else {
    $role = [string](Get-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V-All).State
  }
} catch {}
$wsl = $null
try {
  $wslc = Get-Command wslc.exe -ErrorAction SilentlyContinue
  if ($wslc) {
    $lines = & $wslc.Source info --format json 2>$null
    if ($LASTEXITCODE -eq 0) {
      $info = ($lines -join "`n") | ConvertFrom-Json
      if ($info.Server.SessionManagerVersion) { $wsl = [string]$info.Server.SessionManagerVersion }
    }
  }
} catch { $wsl = $null }
$sid = [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
$facts = [ordered]@{
  version = 1
  build = [int]$os.BuildNumber
  product_type = [int]$os.ProductType
  processor_architecture = [int]$cpus[0].Architecture
  logical_cpus = [int]$cs.NumberOfLogicalProcessors
  total_memory_bytes = [uint64]$cs.TotalPhysicalMemory
  available_memory_bytes = [uint64]$os.FreePhysicalMemory * 1024
  hypervisor_present = [bool]$cs.HypervisorPresent
  virtualization_firmware = -not ($cpus | Where-Object { -not $_.VirtualizationFirmwareEnabled })
  slat = -not ($cpus | Where-Object { -not $_.SecondLevelAddressTranslationExtensions })
  virtual_machine_platform = $vmp
  hyperv_management_available = $vmHost
  hyperv_role = $role
  wsl_service_version = $wsl
  service_account = ($sid -eq 'S-1-5-18')
  manufacturer = [string]$cs.Manufacturer
  model = [string]$cs.Model
}
$facts | ConvertTo-Json -Depth 5 -Compress)PS";

// These strings appear in the written report, so changing one changes the format its readers see.
constexpr auto json_kind(std::type_identity<Backend>) {
  return json::unit_enum<Backend>("Backend",
                                  {{Backend::WslContainers, "wsl_containers"}, {Backend::Hyperv, "hyperv"}});
}

constexpr auto json_kind(std::type_identity<BackendAvailability>) {
  return json::unit_enum<BackendAvailability>("BackendAvailability",
                                              {{BackendAvailability::Ready, "ready"},
                                               {BackendAvailability::SetupRequired, "setup_required"},
                                               {BackendAvailability::Blocked, "blocked"},
                                               {BackendAvailability::Unknown, "unknown"}});
}

constexpr auto json_kind(std::type_identity<Facts>) {
  using json::field;
  return json::record(
      "Facts", json::Unknown::Skip, field("version", &Facts::version), field("build", &Facts::build),
      field("product_type", &Facts::product_type),
      field("processor_architecture", &Facts::processor_architecture),
      field("logical_cpus", &Facts::logical_cpus), field("total_memory_bytes", &Facts::total_memory_bytes),
      field("available_memory_bytes", &Facts::available_memory_bytes),
      field("hypervisor_present", &Facts::hypervisor_present),
      field("virtualization_firmware", &Facts::virtualization_firmware), field("slat", &Facts::slat),
      field("virtual_machine_platform", &Facts::virtual_machine_platform),
      field("hyperv_management_available", &Facts::hyperv_management_available),
      field("hyperv_role", &Facts::hyperv_role),
      field("wsl_service_version", &Facts::wsl_service_version, json::Presence::Optional),
      field("service_account", &Facts::service_account), field("manufacturer", &Facts::manufacturer),
      field("model", &Facts::model));
}

constexpr auto json_kind(std::type_identity<BackendOption>) {
  using json::field;
  return json::record("BackendOption", json::Unknown::Skip, field("backend", &BackendOption::backend),
                      field("availability", &BackendOption::availability),
                      field("reason", &BackendOption::reason), field("next_step", &BackendOption::next_step));
}

// recommended is optional because recommend_backend leaves it unset when it can advise neither
// backend.
constexpr auto json_kind(std::type_identity<BackendOptions>) {
  using json::field;
  return json::record("BackendOptions", json::Unknown::Skip, field("version", &BackendOptions::version),
                      field("facts", &BackendOptions::facts), field("options", &BackendOptions::options),
                      field("selectable", &BackendOptions::selectable),
                      field("recommended", &BackendOptions::recommended, json::Presence::Optional),
                      field("recommendation", &BackendOptions::recommendation));
}

namespace {

// The fixed text behind one outcome: a short code for programs and a sentence for people. option()
// copies both into a BackendOption.
struct Reason {
  std::string_view code;
  std::string_view advice;
};

constexpr Reason kArchitectureUnsupported{"architecture_unsupported",
                                          "Use a qualified x64 or ARM64 Windows host"};
constexpr Reason kReleaseUnsupported{"windows_release_unsupported",
                                     "Use an eligible Hyper-V fallback or upgrade Windows"};
constexpr Reason kWslVirtualizationNotExposed{
    "virtualization_not_exposed",
    "Check firmware or parent-side nested virtualization before offering a virtualized runtime"};
// Shares its code with the WSL reason above and differs in the advice, so the code alone does not
// tell which backend it belongs to.
constexpr Reason kHypervVirtualizationNotExposed{"virtualization_not_exposed",
                                                 "Check firmware or parent-side nested virtualization; local "
                                                 "OS facts cannot establish outer-host support"};
constexpr Reason kServiceRuntimeReachable{"service_runtime_reachable",
                                          "WSL containers are the recommended backend"};
constexpr Reason kVerifyServiceAccount{
    "verify_service_account", "Recheck the runtime from the SYSTEM agent service before committing setup"};
constexpr Reason kVerifyVmp{"verify_virtual_machine_platform",
                            "Enable/verify Virtual Machine Platform and complete any required reboot before "
                            "committing setup"};
constexpr Reason kInstallWsl{
    "install_or_update_wsl",
    "Prefer installing/updating supported WSL and enabling Virtual Machine Platform; "
    "verify service-account operation"};
constexpr Reason kWslUnverified{
    "wsl_support_unverified",
    "Inspect WSL prerequisites and its runtime/API result before selecting a backend"};
constexpr Reason kVerifyGuest{
    "verify_guest_execution",
    "Validate parent/nested support, VM resources and networking, then perform a guest "
    "boot/connectivity probe"};
constexpr Reason kEnableHyperv{
    "enable_hyperv_role",
    "Enable/verify Hyper-V, finish the required reboot, and validate parent support plus "
    "guest execution before provisioning"};
constexpr Reason kHypervUnverified{
    "hyperv_role_unverified",
    "Verify Hyper-V availability/role, permissions and reboot state before offering "
    "this backend"};
constexpr Reason kHypervArchitecture{"hyperv_architecture_unqualified",
                                     "The fallback currently targets x64 Hyper-V hosts"};

constexpr std::string_view kPreferWsl =
    "Prefer WSL containers; complete its required setup rather than defaulting to Hyper-V";
constexpr std::string_view kUseHyperv =
    "WSL containers are unsupported here; qualify and provision the Hyper-V fallback";
constexpr std::string_view kResolveUnknown =
    "Resolve unknown capability results before making an automatic backend recommendation";

// The initializer is positional, so it depends on the member order of BackendOption. The views are
// copied into strings that the report owns.
BackendOption option(Backend backend, BackendAvailability availability, const Reason& reason) {
  return {backend, availability, std::string(reason.code), std::string(reason.advice)};
}

// SetupRequired counts as a usable choice, while Blocked and Unknown do not. Both the
// recommendation and the report's selectable list rest on this test.
bool selectable(BackendAvailability a) {
  return a == BackendAvailability::Ready || a == BackendAvailability::SetupRequired;
}

}  // namespace

bool wsl_version_supported(std::string_view version) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    // UINT32_MAX is passed as the upper limit because the result is narrowed to uint32_t below.
    const auto part = platform::parse_unsigned_decimal(
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start),
        UINT32_MAX);
    if (!part) return false;
    parts.push_back(static_cast<uint32_t>(*part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Must come before the comparison, which reads parts[0] to parts[2] without further checks.
  if (parts.size() != 3 && parts.size() != 4) return false;
  // Compares part by part: with major 3, a non-zero minor is enough, and only for 3.0.x does the
  // third part decide.
  return parts[0] > 3 || (parts[0] == 3 && (parts[1] != 0 || parts[2] > 2));
}

// Rates WSL containers and Hyper-V separately, then compares the two ratings to pick a
// recommendation. In each chain of conditions the first match wins, so moving a branch changes the
// reason reported. The options are listed with WSL first on both paths.
std::expected<BackendOptions, std::string> recommend_backend(Facts facts) {
  // Refuses facts that contradict themselves or come in another format, for example zero CPUs or
  // more available than total memory. The build number is not checked here.
  if (facts.version != 1 || facts.product_type < 1 || facts.product_type > 3 || facts.logical_cpus == 0 ||
      facts.available_memory_bytes > facts.total_memory_bytes)
    return std::unexpected(std::string(kInvalidFacts));
  BackendOptions report;
  // Win32_Processor architecture codes: 9 is x64 and 12 is ARM64.
  const bool x64 = facts.processor_architecture == 9, arm64 = facts.processor_architecture == 12;
  // On other processors both options are Blocked, so selectable stays empty and recommended stays
  // unset.
  if (!x64 && !arm64) {
    report.options = {option(Backend::WslContainers, BackendAvailability::Blocked, kArchitectureUnsupported),
                      option(Backend::Hyperv, BackendAvailability::Blocked, kHypervArchitecture)};
    report.recommendation = kResolveUnknown;
  } else {
    // A hypervisor that is already running is proof enough by itself, since Windows can report the
    // firmware flag as false while one is active. Without it, both the firmware flag and SLAT are
    // needed.
    const bool virtualization = facts.hypervisor_present || (facts.virtualization_firmware && facts.slat);
    BackendOption wsl;
    // Tested before virtualization, so an old build is Blocked whatever the hardware offers. Build
    // 17763 is still blocked and 17764 goes on to the next test. Among supported processors this
    // is the only way WSL becomes Blocked, and so the only way Hyper-V can be recommended.
    if (facts.build <= 17763) {
      wsl = option(Backend::WslContainers, BackendAvailability::Blocked, kReleaseUnsupported);
    } else if (!virtualization) {
      // Unknown instead of Blocked, because the facts only fail to show virtualization. The
      // difference matters below: Unknown gives no recommendation, whereas Blocked may lead to
      // Hyper-V.
      wsl = option(Backend::WslContainers, BackendAvailability::Unknown, kWslVirtualizationNotExposed);
    } else if (facts.wsl_service_version && wsl_version_supported(*facts.wsl_service_version)) {
      // Ready needs facts gathered under the service account, which the script detects by
      // comparing the SID with S-1-5-18. When the account is wrong and the platform feature is off
      // as well, only the account is reported; the feature shows up once the check is repeated as
      // that account.
      if (facts.service_account && facts.virtual_machine_platform == "Enabled")
        wsl = option(Backend::WslContainers, BackendAvailability::Ready, kServiceRuntimeReachable);
      else if (!facts.service_account)
        wsl = option(Backend::WslContainers, BackendAvailability::SetupRequired, kVerifyServiceAccount);
      else
        wsl = option(Backend::WslContainers, BackendAvailability::SetupRequired, kVerifyVmp);
    } else if (facts.product_type == 1 && facts.build >= 22000) {
      // Reached when the WSL version is missing or too low. Product type 1 with build 22000 or
      // later is taken to be able to install or update it.
      wsl = option(Backend::WslContainers, BackendAvailability::SetupRequired, kInstallWsl);
    } else {
      // For example, product type 3 with build 26100, virtualization and no reported WSL version
      // ends here.
      wsl = option(Backend::WslContainers, BackendAvailability::Unknown, kWslUnverified);
    }
    BackendOption hyperv;
    if (arm64) {
      // Hyper-V is offered on x64 only, so ARM64 is ruled out before any other fact is looked at.
      hyperv = option(Backend::Hyperv, BackendAvailability::Blocked, kHypervArchitecture);
    } else if (facts.hypervisor_present && facts.hyperv_management_available) {
      // Even a running hypervisor with working management gives SetupRequired, because guest
      // execution has not been tried. No branch here rates Hyper-V as Ready.
      hyperv = option(Backend::Hyperv, BackendAvailability::SetupRequired, kVerifyGuest);
    } else if (!virtualization) {
      hyperv = option(Backend::Hyperv, BackendAvailability::Unknown, kHypervVirtualizationNotExposed);
    } else if (facts.hyperv_role == "Enabled" || facts.hyperv_role == "Disabled" ||
               facts.hyperv_role == "Available" || facts.hyperv_role == "Installed" ||
               facts.hyperv_role == "EnablePending") {
      // A state such as "Disabled" or "Available" still shows that the role exists and can be
      // turned on. The script's "Unknown" default, or another state, falls through to Unknown.
      hyperv = option(Backend::Hyperv, BackendAvailability::SetupRequired, kEnableHyperv);
    } else {
      hyperv = option(Backend::Hyperv, BackendAvailability::Unknown, kHypervUnverified);
    }
    // WSL wins whenever it is selectable, even if it still needs setup and Hyper-V could be used
    // too.
    if (selectable(wsl.availability)) {
      report.recommended = Backend::WslContainers;
      report.recommendation = kPreferWsl;
    } else if (wsl.availability == BackendAvailability::Blocked &&
               hyperv.availability == BackendAvailability::SetupRequired) {
      // For example, an x64 host on build 17763 with hyperv_role "Installed" and virtualization
      // available has WSL Blocked and Hyper-V SetupRequired, so Hyper-V is recommended.
      report.recommended = Backend::Hyperv;
      report.recommendation = kUseHyperv;
    } else {
      // Hyper-V can still be listed as selectable here: with WSL Unknown and Hyper-V
      // SetupRequired, the choice is left to the reader of the report.
      report.recommendation = kResolveUnknown;
    }
    // The options are moved only now because the recommendation above reads their availability.
    report.options = {std::move(wsl), std::move(hyperv)};
  }
  for (const auto& o : report.options)
    if (selectable(o.availability)) report.selectable.push_back(o.backend);
  // Moved last, since the branches above read the facts.
  report.facts = std::move(facts);
  return report;
}

// Checks only the JSON shape; ranges and consistency are checked by recommend_backend.
json::Result<Facts> parse_facts(std::string_view text) {
  return json::from_json<Facts>(text);
}

std::string backend_options_pretty(const BackendOptions& options) {
  // The report holds no path, so writing cannot fail.
  return json::to_json_pretty(options).value_or(std::string());
}

// Gathers the facts on this host and returns the report. A runner error is passed on unchanged,
// while a failed script, unreadable JSON and rejected facts each become a HostError, so no partial
// report comes back.
std::expected<BackendOptions, HostError> discover_backend_options(const CommandRunner& runner) {
  auto run = runner.run_command(
      "powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", std::string(kBackendFactsScript)},
      std::chrono::seconds(30));
  if (!run) return std::unexpected(run.error());
  // The script stops on errors, so a failing required query ends PowerShell with a non-zero exit
  // and arrives here. The optional queries catch their own errors.
  if (!run->success)
    return std::unexpected(HostError::other("Windows capability discovery failed; no backend selected"));
  auto facts = parse_facts(run->stdout_bytes);
  if (!facts) return std::unexpected(HostError::other(facts.error().display()));
  auto report = recommend_backend(std::move(*facts));
  if (!report) return std::unexpected(HostError::other(report.error()));
  return *report;
}

}  // namespace tolvane::host
