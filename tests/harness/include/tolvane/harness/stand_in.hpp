#pragma once
// The simulated host of a test (the stand-ins of sim/ first on PATH, a host root of its own) and the files
// through which tests steer the stand-ins and read what they did: control files, fixtures, simulated
// registry values and call logs under that host root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The lines of a stand-in's call log under `root` (for example "wslc/calls.jsonl"), one call each; none
// before the first call.
[[nodiscard]] std::vector<std::string> stand_in_call_lines(const std::filesystem::path& root,
                                                           const std::filesystem::path& relative);

// A staged candidate agent for the upgrade tests, as a shell script: `agent` itself for the proxy service,
// the service manager's test service (in `sim_bin`) for the roles whose bodies are other work, and a
// version answer.
[[nodiscard]] std::string candidate_agent_script(const std::string& agent, const std::string& sim_bin);

// The argument vectors of the wslc stand-in's calls under `root`, in order.
[[nodiscard]] std::vector<std::vector<std::string>> wslc_calls(const std::filesystem::path& root);

// Puts the proxy service's copy of `executable` (its worker artifact) in the proxy state directory
// `proxy_dir` before the service's first start, as a hard link to one copy per build kept beside the
// executable, so that the service finds the copy a restart would find: it verifies it instead of writing
// and hashing its own. A sanitizer build's agent is some 400 MB, whose copy and hash cost each appliance
// test several seconds of its two cores. False (and nothing left behind) where a link cannot be made;
// the service then copies as on any first start.
bool seed_proxy_worker_artifact(const std::filesystem::path& proxy_dir,
                                const std::filesystem::path& executable);

// For the life of the object: the built stand-ins first on PATH and `root` the host root
// (TOLVANE_HOST_ROOT); afterwards both are as they were.
class StandInHost {
 public:
  explicit StandInHost(const std::filesystem::path& root);
  ~StandInHost();
  StandInHost(const StandInHost&) = delete;
  StandInHost& operator=(const StandInHost&) = delete;

  // The PATH it set.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_root_;
  std::string path_;
};

}  // namespace tolvane::harness
