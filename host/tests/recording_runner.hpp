#pragma once
// The system runner for tests: it starts the real programs (the stand-ins first on PATH), records each
// call with the deadline its caller asked for, and holds every child to `cap` at most, so that a hanging
// stand-in shows the deadline path in milliseconds.

#include <mutex>
#include <vector>

#include <tolvane/host/command.hpp>

namespace tolvane::host::testing {

struct RecordedCall {
  std::string program;
  std::vector<std::string> args;
  std::chrono::nanoseconds deadline;
  bool had_input = false;
};

class RecordingRunner final : public CommandRunner {
 public:
  explicit RecordingRunner(std::chrono::nanoseconds cap = std::chrono::seconds(10)) : cap_(cap) {}

  [[nodiscard]] std::expected<CommandOutput, HostError> run_command(
      std::string_view program, const std::vector<std::string>& args,
      std::chrono::nanoseconds timeout) const override {
    record(program, args, timeout, false);
    return system_.run_command(program, args, std::min(timeout, cap_));
  }
  [[nodiscard]] std::expected<CommandOutput, HostError> run_command_with_input(
      std::string_view program, const std::vector<std::string>& args, std::string_view input,
      std::chrono::nanoseconds timeout) const override {
    record(program, args, timeout, true);
    return system_.run_command_with_input(program, args, input, std::min(timeout, cap_));
  }
  [[nodiscard]] std::expected<CommandOutput, HostError> run_command_with_env(
      std::string_view program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove,
      std::chrono::nanoseconds timeout) const override {
    record(program, args, timeout, false);
    return system_.run_command_with_env(program, args, set, remove, std::min(timeout, cap_));
  }

  [[nodiscard]] std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string_view program, const std::vector<std::string>& args,
              std::chrono::nanoseconds timeout, bool input) const {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(program), args, timeout, input});
  }

  std::chrono::nanoseconds cap_;
  SystemCommandRunner system_;
  mutable std::mutex mutex_;
  mutable std::vector<RecordedCall> calls_;
};

}  // namespace tolvane::host::testing
