#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::harness {

namespace fs = std::filesystem;

void write_stand_in_file(const fs::path& root, const fs::path& relative, std::string_view content) {
  const fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

std::string read_stand_in_file(const fs::path& root, const fs::path& relative) {
  const fs::path path = root / relative;
  return fs::exists(path) ? read_file(path) : std::string();
}

std::vector<std::string> stand_in_call_lines(const fs::path& root, const fs::path& relative) {
  std::vector<std::string> lines;
  std::ifstream in(root / relative);
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::move(line));
  return lines;
}

std::vector<std::vector<std::string>> wslc_calls(const fs::path& root) {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& line : stand_in_call_lines(root, "wslc/calls.jsonl")) {
    auto value = json::parse(line);
    const json::Value* argv = value ? value->find("argv") : nullptr;
    if (argv == nullptr || argv->as_array() == nullptr) {
      ADD_FAILURE() << "not a wslc call: " << line;
      continue;
    }
    std::vector<std::string>& call = calls.emplace_back();
    for (const json::Value& arg : *argv->as_array())
      if (const std::string* text = arg.as_string()) call.push_back(*text);
  }
  return calls;
}

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

StandInHost::StandInHost(const fs::path& root)
    : saved_path_(variable("PATH")), saved_root_(variable("TOLVANE_HOST_ROOT")) {
  path_ = std::string(TOLVANE_SIM_BIN_DIR) + (saved_path_ ? ":" + *saved_path_ : std::string());
  ::setenv("PATH", path_.c_str(), 1);
  ::setenv("TOLVANE_HOST_ROOT", root.c_str(), 1);
}

StandInHost::~StandInHost() {
  restore("PATH", saved_path_);
  restore("TOLVANE_HOST_ROOT", saved_root_);
}

std::string candidate_agent_script(const std::string& agent, const std::string& sim_bin) {
  const std::string service = sim_bin + "/tolvane-scm-test-service";
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  proxy-service) exec " +
         agent +
         " proxy-service \"$2\" ;;\n"
         "  service) exec " +
         service +
         " TolvaneAgent '\\\\.\\pipe\\tv-agent' ;;\n"
         "  proxy-maintenance-service) exec " +
         service +
         " TolvaneIngressUpgrade '\\\\.\\pipe\\tv-upgrade' ;;\n"
         "  proxy-upgrade-fallback-service) exec " +
         service +
         " TolvaneIngressFallback '\\\\.\\pipe\\tv-fallback' ;;\n"
         "  --version) echo 'tolvane-agent candidate'; exit 0 ;;\n"
         "esac\n"
         "exit 2\n";
}

}  // namespace tolvane::harness
