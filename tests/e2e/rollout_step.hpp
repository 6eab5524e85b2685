#pragma once
// What shows, from outside the agent, that its step of a second release (app-a serving, app-b the
// candidate) is under way in a phase. The tests that kill the agent in a phase wait for it, so that the kill
// lands inside the phase's work rather than between the record of the phase and its first step; how long
// that gap lasts depends on the machine's load, which no fixed sleep can know.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::e2e {

// `pid` and every process below it.
inline std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> all{pid};
  for (std::size_t next = 0; next < all.size(); ++next) {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(all[next]) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child = 0; children >> child;)
        all.push_back(child);
    }
  }
  return all;
}

// The processes that hold a flock(2) lock on `file` now, as /proc/locks lists them ("1: FLOCK ADVISORY
// WRITE PID MAJOR:MINOR:INODE 0 EOF"; a waiter's line has "->" before the type and holds nothing).
inline std::vector<pid_t> flock_holders(const std::filesystem::path& file) {
  std::vector<pid_t> holders;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return holders;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, type, kind, mode, device;
    pid_t pid = 0;
    if (!(fields >> number >> type >> kind >> mode >> pid >> device) || type != "FLOCK") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) == 3 &&
        major_number == major(st.st_dev) && minor_number == minor(st.st_dev) && inode == st.st_ino)
      holders.push_back(pid);
  }
  return holders;
}

// Taken when the operation is first seen in its phase; `under_way()` then tells whether the agent's step
// in that phase is seen at work:
// - pulling, starting: the fault rules that hold the phase's host call are taken (the call is held);
// - waiting-ready: the candidate answered a readiness probe "not ready" since the watch began;
// - switching (the proxy controller stopped): a process of the agent holds the controller's client lock,
//   inside the exchange that publishes the candidate's route;
// - retiring-old: the boot set names the candidate alone, the retirement's first act before its drain;
// - cleaning-candidate: the boot set names the old slot alone, the cleanup's first act.
class RolloutStepWatch {
 public:
  struct Paths {
    std::filesystem::path host_root;  // the stand-ins' root
    std::filesystem::path state_dir;  // the agent's
    std::filesystem::path proxy_dir;  // the proxy service's state directory
  };

  RolloutStepWatch(Paths paths, std::string_view phase, pid_t agent)
      : paths_(std::move(paths)), phase_(phase), agent_(agent), probes_before_(not_ready_probes()) {}

  [[nodiscard]] bool under_way() const {
    if (phase_ == "pulling" || phase_ == "starting") {
      auto rules = json::parse(harness::read_stand_in_file(paths_.host_root, "wslc/faults.json"));
      return rules && rules->as_array() && rules->as_array()->empty();
    }
    if (phase_ == "waiting-ready") return not_ready_probes() > probes_before_;
    if (phase_ == "switching") {
      const std::vector<pid_t> tree = process_tree(agent_);
      for (const pid_t holder : flock_holders(paths_.proxy_dir / "controller-client.lock"))
        if (std::find(tree.begin(), tree.end(), holder) != tree.end()) return true;
      return false;
    }
    if (phase_ == "retiring-old") return boot_set() == R"(["app-b","postgres"])";
    if (phase_ == "cleaning-candidate") return boot_set() == R"(["app-a","postgres"])";
    ADD_FAILURE() << "no sign of a step under way is known for phase " << phase_;
    return false;
  }

 private:
  [[nodiscard]] std::size_t not_ready_probes() const {
    const std::string log = harness::read_stand_in_file(paths_.host_root, "wslc/containers/app-b/log");
    std::size_t count = 0;
    for (auto at = log.find("GET /readyz 503"); at != std::string::npos;
         at = log.find("GET /readyz 503", at + 1))
      ++count;
    return count;
  }
  [[nodiscard]] std::string boot_set() const {
    const std::filesystem::path file = paths_.state_dir / "wslc" / "boot.json";
    std::error_code ec;
    return std::filesystem::exists(file, ec) ? harness::read_file(file) : std::string();
  }

  Paths paths_;
  std::string phase_;
  pid_t agent_;
  std::size_t probes_before_;
};

}  // namespace tolvane::e2e
