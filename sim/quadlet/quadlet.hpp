#pragma once
// Shared pieces of the systemctl and podman stand-ins: the host root, the call log, fault rules, the unit
// directories and a reader of unit files that unquotes values as systemd does.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state.hpp"

namespace tolvane::sim::quadlet {

using wslc::Failure;
using wslc::json;
namespace fs = std::filesystem;

// Throws a Failure unless TOLVANE_HOST_ROOT is set: the stand-ins never act on a real host's paths.
void require_host_root();
fs::path quadlet_state_dir();  // $TOLVANE_HOST_ROOT/quadlet
fs::path quadlet_unit_dir();   // $TOLVANE_HOST_ROOT/etc/containers/systemd
fs::path systemd_unit_dir();   // $TOLVANE_HOST_ROOT/etc/systemd/system
fs::path secrets_dir();        // $TOLVANE_HOST_ROOT/podman/secrets

// One line to quadlet/calls.jsonl; `extra` members join program and argv.
void log_call(const std::string& program, const std::vector<std::string>& argv,
              const json& extra = json::object());
// The first matching fault rule, applied (its sleep, then its exit code when it has one).
std::optional<int> apply_fault(const std::string& program, const std::vector<std::string>& argv);

// The words of a systemd value: split at unquoted white space, double or single quotes removed, C escapes
// undone inside double quotes and outside; "%%" gives '%', and with `dollars` "$$" gives '$'.
std::vector<std::string> unquote_words(const std::string& value, bool dollars);

// A loaded unit file: section to key to values, in file order. Unreadable lines are skipped, as systemd
// skips them with a warning.
using UnitFile = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
UnitFile read_unit_file(const std::string& text);

// podman's verbs for the adoption's verification container and network; none for any other.
std::optional<int> adoption_check_verb(const std::vector<std::string>& args);

int systemctl_main(const std::vector<std::string>& args);
int podman_main(const std::vector<std::string>& args);
int control_main(const std::vector<std::string>& args);

}  // namespace tolvane::sim::quadlet
