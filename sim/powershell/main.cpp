// A stand-in `powershell` for the simulated Windows host. It accepts the command line the agent uses
// (-NoProfile -NonInteractive -Command SCRIPT), recognises SCRIPT by its text in a table of known
// scripts, and answers from this machine's facts. Every call is logged as one JSON line to
// $TOLVANE_HOST_ROOT/powershell/calls.jsonl.
//
// Tests steer a script's answer with the control file $TOLVANE_HOST_ROOT/powershell/<script>.control,
// whose first line is one of:
//   output TEXT   print TEXT (the rest of the file, after "output ", verbatim) and exit 0
//   exit N        print nothing and exit with status N
//   hang          sleep until killed
// Without a control file the script is answered from the host. Unknown scripts exit 1. The firewall
// command (firewall.cpp) keeps a rule table under $TOLVANE_HOST_ROOT/firewall/; its control file is
// firewall.control.
//
// With -NoProfile -NonInteractive -ExecutionPolicy Bypass -File SCRIPT ACTION MANIFEST ... it carries out
// the agent's recovery script (recovery.cpp), when SCRIPT holds exactly the agent's embedded text.
//
// The boot time script answers with the simulated host's boot time in .NET ticks (100 ns since 0001-01-01):
// the time tolvane-scm wrote at its last "reboot" ($TOLVANE_HOST_ROOT/scm/last-boot-ms), else this
// machine's own boot time.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

#include <tolvane/host/backend_options.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/text.hpp>

#include "firewall.hpp"
#include "recovery.hpp"

namespace {

namespace fs = std::filesystem;

fs::path state_dir() {
  return tolvane::platform::host_path("powershell");
}

void log_call(const std::vector<std::string>& args, std::string_view script_name) {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  std::string line = "{\"script\":" + tolvane::json::string_text(script_name) + ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i)
    line += (i ? "," : "") + tolvane::json::string_text(args[i]);
  line += "]}\n";
  // One append per call; O_APPEND keeps concurrent calls' lines whole.
  if (FILE* f = std::fopen((state_dir() / "calls.jsonl").c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  auto content = tolvane::platform::read_whole_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The meminfo figure of `key` in KiB, or none.
std::optional<long long> meminfo_kib(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  long long value = 0;
  std::string unit;
  while (in >> name >> value) {
    std::getline(in, unit);
    if (name == key + ":") return value;
  }
  return std::nullopt;
}

// Drive C is the root of this machine; another drive X is the directory $TOLVANE_HOST_ROOT/drives/X when
// a test has made it, else the drive does not exist.
std::optional<fs::path> drive_root(char drive) {
  if (drive == 'C') return fs::path("/");
  const fs::path dir = tolvane::platform::host_path("drives") / std::string(1, drive);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

int host_resources(const std::smatch& match) {
  const char drive = match[1].str()[0];
  const auto total = meminfo_kib("MemTotal");
  const auto free = meminfo_kib("MemAvailable");
  std::string out = (total ? std::to_string(*total) : "") + " " + (free ? std::to_string(*free) : "");
  struct statvfs st {};
  if (const auto root = drive_root(drive); root && ::statvfs(root->c_str(), &st) == 0) {
    const unsigned long long size = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    const unsigned long long avail = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    out += " " + std::to_string(size) + " " + std::to_string(avail);
  } else {
    // A disk that is not found is $null, which -join turns into empty pieces.
    out += "  ";
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

// The WSL session service version as `wslc info --format json` reports it, when a wslc answers.
std::optional<std::string> wsl_service_version() {
  FILE* p = ::popen("wslc info --format json 2>/dev/null", "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  auto info = tolvane::json::parse(out);
  if (!info) return std::nullopt;
  const auto* server = info->find("Server");
  const auto* version = server != nullptr ? server->find("SessionManagerVersion") : nullptr;
  if (version == nullptr || version->as_string() == nullptr) return std::nullopt;
  return *version->as_string();
}

// The simulated host is a current x64 workstation with virtualization exposed, run as the local system
// account, with this machine's processors and memory.
int backend_facts() {
  const auto total = meminfo_kib("MemTotal").value_or(0);
  const auto available = meminfo_kib("MemAvailable").value_or(0);
  const auto version = wsl_service_version();
  std::string out = "{\"version\":1,\"build\":26100,\"product_type\":1,\"processor_architecture\":9,";
  out += "\"logical_cpus\":" + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN));
  out += ",\"total_memory_bytes\":" + std::to_string(total * 1024);
  out += ",\"available_memory_bytes\":" + std::to_string(available * 1024);
  out += ",\"hypervisor_present\":true,\"virtualization_firmware\":true,\"slat\":true,";
  out += "\"virtual_machine_platform\":\"Enabled\",\"hyperv_management_available\":false,";
  out += "\"hyperv_role\":\"Disabled\",\"wsl_service_version\":";
  out += version ? tolvane::json::string_text(*version) : "null";
  out += ",\"service_account\":" + std::string(::geteuid() == 0 ? "true" : "false");
  out += ",\"manufacturer\":\"tolvane\",\"model\":\"simulated host\"}";
  std::printf("%s\n", out.c_str());
  return 0;
}

// Ticks of the Unix epoch.
constexpr unsigned long long kEpochTicks = 621355968000000000ull;

std::optional<unsigned long long> machine_boot_ms() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      unsigned long long seconds = 0;
      if (in >> seconds) return seconds * 1000;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

int boot_ticks(const std::smatch&) {
  const std::string ticks = tolvane::sim::boot_ticks_text();
  if (ticks.empty()) {
    std::fprintf(stderr, "powershell stand-in: boot time unknown\n");
    return 1;
  }
  std::printf("%s\n", ticks.c_str());
  return 0;
}

struct Script {
  std::string name;  // also the name of the control file
  std::regex text;   // the whole script text
  std::function<int(const std::smatch&)> answer;
};

const std::vector<Script>& scripts() {
  static const std::vector<Script> kTable = {
      {"host-resources",
       std::regex(
           R"(\$o=Get-CimInstance Win32_OperatingSystem; \$d=Get-CimInstance Win32_LogicalDisk \| )"
           R"(Where-Object DeviceID -eq '([A-Z]):'; \(\$o\.TotalVisibleMemorySize,\$o\.FreePhysicalMemory,)"
           R"(\$d\.Size,\$d\.FreeSpace\) -join ' ')"),
       host_resources},
      {"boot-ticks",
       std::regex(
           R"(\(Get-CimInstance Win32_OperatingSystem\)\.LastBootUpTime\.ToUniversalTime\(\)\.Ticks\.ToString\(\))"),
       boot_ticks},
  };
  return kTable;
}

int controlled(const std::string& control) {
  if (control.starts_with("output ")) {
    const std::string text = control.substr(7);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (control.starts_with("exit ")) return std::atoi(control.c_str() + 5);
  if (control.starts_with("hang")) {
    for (;;)
      ::pause();
  }
  std::fprintf(stderr, "powershell stand-in: unreadable control file\n");
  return 2;
}

}  // namespace

namespace tolvane::sim {

std::string boot_ticks_text() {
  std::optional<unsigned long long> ms;
  if (const auto recorded = read_file(tolvane::platform::host_path("scm") / "last-boot-ms"))
    ms = tolvane::platform::parse_unsigned_decimal(tolvane::platform::trim_white_space(*recorded),
                                                   std::numeric_limits<std::uint32_t>::max() * 1000ull);
  if (!ms) ms = machine_boot_ms();
  if (!ms) return {};
  return std::to_string(kEpochTicks + *ms * 10000);
}

}  // namespace tolvane::sim

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The agent's recovery script, run from its file.
  if (tolvane::sim::is_recovery_file_call(args)) return tolvane::sim::run_recovery_file(args);
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" || args[2] != "-Command") {
    log_call(args, "");
    std::fprintf(stderr, "powershell stand-in: expected -NoProfile -NonInteractive -Command SCRIPT\n");
    return 1;
  }
  // The facts script is long and fixed: it is recognised by its exact text.
  if (args[3] == tolvane::host::kBackendFactsScript) {
    log_call(args, "backend-facts");
    if (const auto control = read_file(state_dir() / "backend-facts.control")) return controlled(*control);
    return backend_facts();
  }
  // The firewall command carries the policy's lists: it is read by its grammar, not matched whole.
  if (tolvane::sim::is_firewall_command(args[3])) {
    log_call(args, "firewall");
    if (const auto control = read_file(state_dir() / "firewall.control")) return controlled(*control);
    return tolvane::sim::run_firewall_command(args[3]);
  }
  for (const Script& script : scripts()) {
    std::smatch match;
    if (!std::regex_match(args[3], match, script.text)) continue;
    log_call(args, script.name);
    if (const auto control = read_file(state_dir() / (script.name + ".control"))) return controlled(*control);
    return script.answer(match);
  }
  log_call(args, "");
  std::fprintf(stderr, "powershell stand-in: unrecognised script\n");
  return 1;
}
