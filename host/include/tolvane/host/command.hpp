#pragma once
// The one way the agent runs outside programs: both output streams captured into temporary files (at most
// 4 MiB each is kept), standard input fed only when there is input, and the child killed at its deadline.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/host/error.hpp>

namespace tolvane::host {

// The most of each output stream that a run keeps; the rest is dropped unread.
inline constexpr std::size_t kOutputCaptureLimit = 4 * 1024 * 1024;

struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success = false;  // the exit code was 0
};

// A prepared program: its name (looked up on PATH) or path, its arguments, and its environment ("NAME=value"
// entries; none inherits the agent's).
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> environment;
};

// Runs `command` to its end or its deadline. The deadline counts from the start of the child, and the input
// is written while the deadline runs, so a child that never reads its input cannot hold the caller.
[[nodiscard]] std::expected<CommandOutput, HostError> run_command_with_deadline(
    const Command& command, const std::optional<std::string>& input, std::chrono::nanoseconds timeout);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Standard input is the null device.
  [[nodiscard]] virtual std::expected<CommandOutput, HostError> run_command(
      std::string_view program, const std::vector<std::string>& args,
      std::chrono::nanoseconds timeout) const = 0;
  // `input` becomes the child's whole standard input (an empty input is a pipe closed at once).
  [[nodiscard]] virtual std::expected<CommandOutput, HostError> run_command_with_input(
      std::string_view program, const std::vector<std::string>& args, std::string_view input,
      std::chrono::nanoseconds timeout) const = 0;
  // The agent's environment with `remove` taken out, then `set` added (a name in both ends up set).
  [[nodiscard]] virtual std::expected<CommandOutput, HostError> run_command_with_env(
      std::string_view program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove,
      std::chrono::nanoseconds timeout) const = 0;
};

// Starts real processes; holds no state.
class SystemCommandRunner final : public CommandRunner {
 public:
  [[nodiscard]] std::expected<CommandOutput, HostError> run_command(
      std::string_view program, const std::vector<std::string>& args,
      std::chrono::nanoseconds timeout) const override;
  [[nodiscard]] std::expected<CommandOutput, HostError> run_command_with_input(
      std::string_view program, const std::vector<std::string>& args, std::string_view input,
      std::chrono::nanoseconds timeout) const override;
  [[nodiscard]] std::expected<CommandOutput, HostError> run_command_with_env(
      std::string_view program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove,
      std::chrono::nanoseconds timeout) const override;
};

// "wslc {verb} failed: {last non-empty line of stderr, at most 200 characters}" or "... no error output".
[[nodiscard]] std::string command_failure_text(const std::vector<std::string>& args,
                                               std::string_view stderr_bytes);

// Names of containers, secrets, volumes and boot members: non-empty ASCII letters, digits, '-', '.', '_'.
[[nodiscard]] bool is_valid_unit_name(std::string_view name);

}  // namespace tolvane::host
