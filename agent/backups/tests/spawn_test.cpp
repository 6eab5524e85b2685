// The launcher of the scheduled backup process, with this test program standing in for the agent: started
// as `<program> backup PATH` it writes what it was given to PATH and ends before any test runs.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0'))
    args.push_back(arg);
  return args;
}

// The child's side: its arguments, then each open descriptor with what it refers to.
const bool kStandIn = [] {
  const auto args = own_arguments();
  if (args.size() != 3 || args[1] != "backup") return false;
  std::string report = args[1] + " " + args[2] + "\n";
  DIR* dir = ::opendir("/proc/self/fd");
  const int listing = dir != nullptr ? ::dirfd(dir) : -1;
  std::vector<int> fds;
  while (dir != nullptr) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == listing) continue;
    fds.push_back(std::stoi(name));
  }
  if (dir != nullptr) ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    char target[256] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    report += std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  const int out = ::open(args[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  (void)!::write(out, report.data(), report.size());
  ::_exit(0);
}();

TEST(SpawnBackupProcess, StartsItselfWithNullStreamsAndNothingElse) {
  ASSERT_FALSE(kStandIn);
  harness::TempDir dir;
  const fs::path report = dir.path() / "child.txt";
  // A descriptor of this process that the child must not get (the platform opens everything close-on-exec;
  // this one is inheritable on purpose).
  const int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto child = spawn_backup_process(report);
  ASSERT_TRUE(child) << child.error().display();
  auto status = child->wait();
  ::close(leaked);
  ASSERT_TRUE(status && status->success());
  EXPECT_EQ(harness::read_file(report),
            "backup " + report.string() + "\n0 /dev/null\n1 /dev/null\n2 /dev/null\n");
}

}  // namespace
}  // namespace tolvane::agent
