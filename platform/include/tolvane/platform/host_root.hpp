#pragma once
// The one directory under which the simulated Windows host keeps its state (pipes, services, ...).
// It is the stand-in's own setting, read only by the platform layer and the simulator programs.

#include <filesystem>
#include <string_view>

namespace tolvane::platform {

inline constexpr std::string_view kHostRootVariable = "TOLVANE_HOST_ROOT";
inline constexpr std::string_view kDefaultHostRoot = "/run/tolvane";

// $TOLVANE_HOST_ROOT when set and non-empty, else /run/tolvane. Read on every call, so a test that sets
// the variable sees it at once.
[[nodiscard]] std::filesystem::path host_root();

// host_root() / relative.
[[nodiscard]] std::filesystem::path host_path(std::string_view relative);

}  // namespace tolvane::platform
