// The boot set: containers that must run whenever the agent runs, brought back one pass at a time with a
// per-container back-off after failed starts.

#include <set>
#include <system_error>

#include <tolvane/host/wslc.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/backoff.hpp>
#include <tolvane/platform/text.hpp>

#include "file_io.hpp"

namespace tolvane::host {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::nanoseconds kFirstDelay = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kLongestDelay = std::chrono::seconds(60);

// Joins the names listed in boot.json with the definitions whose boot flag is set. The set removes
// duplicates and fixes the order of the pass. An unreadable list or definition fails the whole
// call, so the caller does not act on a partial set.
std::expected<std::set<std::string>, HostError> boot_members(const WslcClient& client) {
  std::set<std::string> members;
  auto text = read_file_if_exists(client.wslc_dir() / "boot.json");
  if (!text) return std::unexpected(text.error());
  if (*text) {
    auto names = json::from_json<std::vector<std::string>>(**text);
    if (!names) return std::unexpected(HostError::other(names.error().display()));
    members.insert(names->begin(), names->end());
  }
  std::error_code ec;
  fs::directory_iterator it(client.wslc_dir() / "definitions", ec);
  if (ec) {
    // Without a definitions directory, the names from boot.json are the whole set.
    if (ec == std::errc::no_such_file_or_directory) return members;
    return std::unexpected(HostError::from_errno(ec.value()));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(HostError::from_errno(ec.value()));
    std::string file = platform::encode_utf8(platform::decode_utf8_lossy(it->path().filename().string()));
    if (file.size() < 5 || !file.ends_with(".json")) continue;
    std::string name = file.substr(0, file.size() - 5);
    auto definition = read_definition(client, name);
    if (!definition) return std::unexpected(definition.error());
    if (*definition && (*definition)->boot) members.insert(name);
  }
  // An increment that fails turns the iterator into the end iterator, which leaves the loop before
  // the check inside it runs. This check catches that case.
  if (ec) return std::unexpected(HostError::from_errno(ec.value()));
  return members;
}

}  // namespace

// Makes one pass. A container that fails to start is noted and the pass goes on, but an error
// while reading a definition or inspecting a container ends it at once.
std::expected<void, HostError> start_boot_set(const WslcClient& client) {
  auto members = boot_members(client);
  if (!members) return std::unexpected(members.error());
  std::vector<std::string> failures;
  for (const auto& name : *members) {
    bool held =
        client.with_state([&](WslcClient::State& state) { return state.held_stopped.contains(name); });
    if (held) continue;
    auto definition = read_definition(client, name);
    if (!definition) return std::unexpected(definition.error());
    if (!*definition) continue;
    auto inspect = inspect_container(client, name);
    if (!inspect) return std::unexpected(inspect.error());
    if (*inspect && (*inspect)->running) {
      // Being seen running clears the back-off, so a later failure starts again from kFirstDelay.
      client.with_state([&](WslcClient::State& state) { state.boot_backoff.erase(name); });
      continue;
    }
    const auto now = client.clock().monotonic();
    bool waiting = client.with_state([&](WslcClient::State& state) {
      auto entry = state.boot_backoff.find(name);
      return entry != state.boot_backoff.end() && now < entry->second.retry_at;
    });
    if (waiting) continue;
    auto started = start_from_definition(client, name);
    if (started) continue;
    failures.push_back(name + ": " + started.error().display());
    client.with_state([&](WslcClient::State& state) {
      // With no entry, a failure at 100 s gives a delay of 1 s and retry_at 101 s. A pass at 101 s
      // may try again, and another failure raises the delay to 2 s, up to kLongestDelay.
      auto entry = state.boot_backoff.find(name);
      auto delay = entry == state.boot_backoff.end() ? kFirstDelay
                                                     : platform::doubled(entry->second.delay, kLongestDelay);
      state.boot_backoff[name] = BootBackoff{now + delay, delay};
    });
  }
  // Containers that are held or still waiting are not failures, so a pass that only skips them
  // succeeds.
  if (failures.empty()) return {};
  std::string message = "boot containers failed to start: ";
  for (size_t i = 0; i < failures.size(); ++i)
    message += (i > 0 ? "; " : "") + failures[i];
  return std::unexpected(HostError::other(message));
}

}  // namespace tolvane::host
