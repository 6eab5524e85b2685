#pragma once
// The files through which tests steer the stand-ins of sim/ and read what they did: control files, fixtures
// and simulated registry values under a test's host root.

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::harness {

// Writes `content` to `relative` under `root` (a test's host root, or a stand-in's directory in it), for
// example "powershell/firewall.control", creating the directories on the way: a test puts these files in
// place before the stand-in's first call has made them.
void write_stand_in_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                         std::string_view content);

// The text of a stand-in's file under `root`, empty when it does not exist (a call log before the first
// call).
[[nodiscard]] std::string read_stand_in_file(const std::filesystem::path& root,
                                             const std::filesystem::path& relative);

}  // namespace tolvane::harness
