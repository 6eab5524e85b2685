#pragma once
// A directory that only the agent's account, the local system account and the Administrators group can
// reach, set by the host's own `whoami` and `icacls`.

#include <expected>
#include <filesystem>

#include <tolvane/host/command.hpp>
#include <tolvane/host/error.hpp>

namespace tolvane::host {

// Creates the directory (and its parents) when missing, then replaces its access list with full control
// for the agent's SID, S-1-5-18 and S-1-5-32-544, inherited by files and subdirectories; every other
// entry, inherited ones included, goes. The account is looked up on every call.
[[nodiscard]] std::expected<void, HostError> restrict_private_directory(
    const CommandRunner& runner, const std::filesystem::path& directory);

}  // namespace tolvane::host
