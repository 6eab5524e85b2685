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
// Without a control file the script is answered from the host. Unknown scripts exit 1.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

#include <tolvane/platform/host_root.hpp>

namespace {

namespace fs = std::filesystem;

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

fs::path state_dir() {
  return tolvane::platform::host_path("powershell");
}

void log_call(const std::vector<std::string>& args, std::string_view script_name) {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  std::string line = "{\"script\":" + json_string(script_name) + ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i)
    line += (i ? "," : "") + json_string(args[i]);
  line += "]}\n";
  // One append per call; O_APPEND keeps concurrent calls' lines whole.
  if (FILE* f = std::fopen((state_dir() / "calls.jsonl").c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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

struct Script {
  std::string name;  // also the name of the control file
  std::regex text;   // the whole script text
  std::function<int(const std::smatch&)> answer;
};

const std::vector<Script>& scripts() {
  static const std::vector<Script> table = {
      {"host-resources",
       std::regex(
           R"(\$o=Get-CimInstance Win32_OperatingSystem; \$d=Get-CimInstance Win32_LogicalDisk \| )"
           R"(Where-Object DeviceID -eq '([A-Z]):'; \(\$o\.TotalVisibleMemorySize,\$o\.FreePhysicalMemory,)"
           R"(\$d\.Size,\$d\.FreeSpace\) -join ' ')"),
       host_resources},
  };
  return table;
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

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" || args[2] != "-Command") {
    log_call(args, "");
    std::fprintf(stderr, "powershell stand-in: expected -NoProfile -NonInteractive -Command SCRIPT\n");
    return 1;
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
