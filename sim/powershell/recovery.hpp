#pragma once
// The stand-in's run of the agent's recovery script (-File): the script is refused unless its bytes are
// the agent's embedded text, and each action is carried out on the simulated host as the script would do
// it: services through tolvane-scm, ACLs through the icacls stand-in, the legacy container through wslc.

#include <string>
#include <vector>

namespace tolvane::sim {

// Whether the arguments ask for a script file (-NoProfile -NonInteractive -ExecutionPolicy Bypass -File).
[[nodiscard]] bool is_recovery_file_call(const std::vector<std::string>& args);

// Runs the call and returns the exit code.
[[nodiscard]] int run_recovery_file(const std::vector<std::string>& args);

// The simulated host's last boot in .NET ticks as decimal text; none when unknown.
[[nodiscard]] std::string boot_ticks_text();

}  // namespace tolvane::sim
