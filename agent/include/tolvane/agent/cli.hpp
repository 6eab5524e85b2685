#pragma once
// The agent's process entry and command-line dispatcher.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane::agent {

class AsyncRuntime;

// A failed command, as the entry prints it after "Error: ": a plain message in double quotes, or the
// diagnostic form of a lower error (its debug rendering).
struct CliError {
  std::string rendering;

  [[nodiscard]] static CliError message(std::string_view text);
  [[nodiscard]] static CliError system(std::error_code code);
  // Any error type with a debug() rendering (ApplianceError, StoreError, ...).
  template <class E>
  [[nodiscard]] static CliError from(const E& error) {
    return CliError{error.debug()};
  }
};

using CliResult = std::expected<void, CliError>;

inline constexpr std::string_view kInvalidArguments = "invalid arguments; run without arguments for usage";

// Runs one command (element 0 of `args` is the word) on `runtime`. Success output goes to standard output.
[[nodiscard]] CliResult run_cli(AsyncRuntime& runtime, std::vector<std::string> args);

// The process entry: picks the role and the runtime by the first argument, runs it, prints "Error: ..." on
// failure. Returns the exit status.
[[nodiscard]] int agent_main(int argc, char** argv);

}  // namespace tolvane::agent
