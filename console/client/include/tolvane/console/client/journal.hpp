#pragma once
// The one operator request whose outcome the console does not know, kept on disk from before it is first
// sent until the agent has answered, so that a retry (also by a later console) reuses its request id.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/console/lib/app.hpp>

namespace tolvane::console {

inline constexpr std::string_view kJournalFileName = "console-request.json";

struct JournalError {
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

struct PendingRequest {
  ConsoleAction action;
  std::string request_id;
};

// The journal's place and the directory below which the console made (and checks) its folders.
struct JournalPath {
  std::filesystem::path file;
  // The folder the environment named (or the temporary directory); the folders between it and the
  // file's are the console's own.
  std::filesystem::path base;
};

using EnvironmentReader = std::function<std::optional<std::string>(const char*)>;
[[nodiscard]] std::optional<std::string> process_environment(const char* name);

// LOCALAPPDATA, else XDG_STATE_HOME, else HOME (or the temporary directory) with ".local/state", then
// "tolvane/console-request.json". A value that is empty or not absolute counts as unset.
[[nodiscard]] JournalPath pending_request_path(const EnvironmentReader& env = process_environment);

[[nodiscard]] std::expected<std::optional<PendingRequest>, JournalError> read_pending_request(
    const JournalPath& path, std::string_view endpoint);
[[nodiscard]] std::expected<void, JournalError> write_pending_request(const JournalPath& path,
                                                                      const ConsoleAction& action,
                                                                      std::string_view request_id,
                                                                      std::string_view endpoint);
[[nodiscard]] std::expected<void, JournalError> remove_pending_request(const JournalPath& path);

}  // namespace tolvane::console
