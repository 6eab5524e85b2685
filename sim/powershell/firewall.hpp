#pragma once
// The stand-in's Windows Firewall: the agent's rule command read by its exact grammar and applied to a
// rule table kept under $TOLVANE_HOST_ROOT.

#include <string_view>

namespace tolvane::sim {

// Whether `script` begins as the agent's firewall command does (its fixed prologue and Sync function).
[[nodiscard]] bool is_firewall_command(std::string_view script);

// Applies the command to the rule table and returns the exit code: 0 when every statement was read and
// applied, 1 for a text that is not the agent's command (nothing is changed then).
[[nodiscard]] int run_firewall_command(std::string_view script);

}  // namespace tolvane::sim
