#pragma once
// The console's process body: the dispatch of the command line to the hand-off, the version, the
// licence notice, the usage text, the one-shot modes and the dashboard.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::console {

extern const std::string_view kUsageText;

struct CommandLine {
  std::string endpoint;
  std::string container = "app";
  bool history = false;
};

// The value after the first `option` that has one.
[[nodiscard]] std::optional<std::string> option_value(const std::vector<std::string>& args,
                                                      std::string_view option);

// The theme path of the dashboard: none (the default file), a path, or the error for a missing value.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> theme_argument(
    const std::vector<std::string>& args);

// Runs the console with the arguments after the program name; the exit code.
[[nodiscard]] int run_console(const std::vector<std::string>& args);

}  // namespace tolvane::console
