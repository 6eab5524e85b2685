// The maintenance role as the service manager runs it: `tolvane-agent proxy-maintenance-service CONFIG` as
// TolvaneIngressUpgrade beside the real proxy service, its installer lock taken through the PowerShell
// stand-in (a lock file for the Windows Installer mutex) and its worker update made against the proxy.
// The turns run every 100 ms (TOLVANE_WORKER_TURN_MS) instead of every 5 s.
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/proxy_upgrade/maintenance.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/file_lock.hpp>

#include "proxy_service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::read_file;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;

struct MaintenanceRoleService : tolvane::proxy_e2e::ProxyServiceTest {
  fs::path bin = root.path() / "bin";
  fs::path agent = bin / "tolvane-agent.exe";
  fs::path upgrade_dir = root.path() / "proxy-upgrade";
  fs::path status_file = upgrade_dir / "worker-update-status.json";
  fs::path mutex = root.path() / "mutex" / "Global__MSIExecute";
  fs::path payload = root.path() / "payload" / "tolvane-agent.exe";
  std::string payload_sha;

  void SetUp() override {
    ProxyServiceTest::SetUp();
    const fs::path ps_dir = root.path() / "windows" / "System32" / "WindowsPowerShell" / "v1.0";
    fs::create_directories(ps_dir);
    fs::create_symlink(std::string(TOLVANE_SIM_BIN_DIR) + "/powershell", ps_dir / "powershell.exe");
    options.env["SystemRoot"] = (root.path() / "windows").string();
    options.env[std::string(tolvane::agent::kWorkerTurnVariable)] = "100";
    // The role runs the recovery script that lies beside its own executable.
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(TOLVANE_AGENT_BIN, agent, ec);
    if (ec) fs::copy_file(TOLVANE_AGENT_BIN, agent);
    write_file(bin / "windows-proxy-upgrade.ps1", tolvane::agent::recovery_script_text());
    fs::create_directories(mutex.parent_path());
    // The desired worker: the agent with bytes appended, as a newer installation's executable differs.
    fs::create_directories(payload.parent_path());
    write_file(payload, read_file(TOLVANE_AGENT_BIN) + "\n# desired\n");
    fs::permissions(payload, fs::perms::owner_all);
    payload_sha = *tolvane::proxy_control::file_sha256(payload);
  }

  void desire_payload() {
    write_file(dir / "desired-worker.json", "{\n  \"version\": 1,\n  \"artifact\": {\n    \"path\": " +
                                                tolvane::json::string_text(payload.string()) +
                                                ",\n    \"sha256\": \"" + payload_sha + "\"\n  }\n}");
  }

  void start_role() {
    auto refused =
        services.create("TolvaneIngressUpgrade",
                        "\"" + agent.string() + "\" proxy-maintenance-service \"" + config.string() + "\"");
    ASSERT_FALSE(refused) << *refused;
    auto started = scm({"start", "TolvaneIngressUpgrade"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
  }
  std::string role_state() { return services.state("TolvaneIngressUpgrade"); }

  // The state worker-update-status.json holds; empty while there is none.
  std::string worker_state() {
    std::error_code ec;
    if (!fs::exists(status_file, ec)) return {};
    auto value = tolvane::json::parse(read_file(status_file));
    const tolvane::json::Value* state = value ? value->find("state") : nullptr;
    return state && state->as_string() ? *state->as_string() : "?";
  }
  std::uint64_t status_inode() {
    struct stat st {};
    return ::stat(status_file.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The role's turns so far: each takes the installer lock through the script once.
  std::size_t turns() {
    std::size_t n = 0;
    for (const auto& line : tolvane::harness::stand_in_call_lines(root.path(), "powershell/calls.jsonl"))
      if (line.find("\"recovery-installer-lock\"") != std::string::npos) ++n;
    return n;
  }
  // Whether anyone holds the installer mutex, read from the kernel's lock table so that looking takes
  // nothing from the role.
  bool mutex_held() {
    struct stat st {};
    if (::stat(mutex.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
      if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
  }
  std::string active_sha() {
    std::error_code ec;
    if (!fs::exists(dir / "active-artifact.json", ec)) return {};
    auto record = tolvane::proxy_control::artifact_from_json(read_file(dir / "active-artifact.json"));
    return record ? record->sha256 : std::string();
  }
};

// Without a preparation the worker turns begin at once (no coordinator, no journal). While the test holds
// the installer mutex every turn is "waiting-installer"; once it lets go the desired worker is staged and
// becomes "active"; further equal turns leave the file as it was written.
TEST_F(MaintenanceRoleService, TurnsFollowTheInstallerMutexAndWriteEachStateOnce) {
  start_service();
  if (HasFatalFailure()) return;
  write_config();
  approve_current_executable();
  desire_payload();
  std::optional<tolvane::platform::FileLock> held;
  {
    auto acquired = tolvane::platform::FileLock::try_acquire(mutex);
    ASSERT_TRUE(acquired);
    held.emplace(std::move(*acquired));
  }

  start_role();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return worker_state() == "waiting-installer"; }, 60s))
      << worker_state() << "\n"
      << services.log("TolvaneIngressUpgrade");
  EXPECT_FALSE(fs::exists(upgrade_dir / "journal.json"));
  EXPECT_FALSE(fs::exists(upgrade_dir / "coordinator.lock"));
  // Never upgraded, the installation had no upgrade directory: the role made it, private.
  EXPECT_EQ(fs::status(upgrade_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::uint64_t busy_inode = status_inode();
  const std::size_t busy_from = turns();
  ASSERT_TRUE(wait_until([&] { return turns() >= busy_from + 3; }, 30s));
  EXPECT_EQ(worker_state(), "waiting-installer");
  EXPECT_EQ(status_inode(), busy_inode);   // three equal turns, no write
  EXPECT_EQ(active_sha(), std::string());  // nothing was staged without the lock

  held.reset();
  ASSERT_TRUE(wait_until([&] { return worker_state() == "active"; }, 90s))
      << worker_state() << "\n"
      << services.log("TolvaneIngressUpgrade");
  EXPECT_EQ(active_sha(), payload_sha);
  const std::string active_text = read_file(status_file);
  const std::uint64_t active_inode = status_inode();
  const std::size_t active_from = turns();
  ASSERT_TRUE(wait_until([&] { return turns() >= active_from + 3; }, 30s));
  EXPECT_EQ(status_inode(), active_inode);
  EXPECT_EQ(read_file(status_file), active_text);
  EXPECT_EQ(role_state(), "RUNNING");

  // A stop between turns ends the role at once, successfully, with the mutex free.
  ASSERT_EQ(scm({"stop", "TolvaneIngressUpgrade"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return role_state() == "STOPPED"; }, 30s));
  const auto reports = services.reports("TolvaneIngressUpgrade");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(mutex_held());
}

// A stop that arrives while the worker update waits for the proxy (held by SIGSTOP) is seen only once the
// update has finished and the installer lock is let go; no turn follows it.
TEST_F(MaintenanceRoleService, AStopDuringTheUpdateEndsTheRoleOnceTheUpdateAndItsLockAreDone) {
  start_service();
  if (HasFatalFailure()) return;
  write_config();
  approve_current_executable();
  desire_payload();
  const int proxy = service_pid();
  ASSERT_GT(proxy, 0);
  ASSERT_EQ(::kill(proxy, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{proxy};

  start_role();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return turns() == 1 && mutex_held(); }, 60s))
      << services.log("TolvaneIngressUpgrade");
  ASSERT_EQ(scm({"stop", "TolvaneIngressUpgrade"}).exit_code, 0);
  // The update still waits for the proxy's answer: the role holds the lock and has not stopped.
  EXPECT_FALSE(wait_until([&] { return role_state() == "STOPPED"; }, 1s));
  EXPECT_TRUE(mutex_held());
  EXPECT_EQ(worker_state(), "");

  ASSERT_EQ(::kill(proxy, SIGCONT), 0);
  ASSERT_TRUE(wait_until([&] { return role_state() == "STOPPED"; }, 60s))
      << services.log("TolvaneIngressUpgrade");
  EXPECT_FALSE(mutex_held());
  EXPECT_EQ(turns(), 1u);
  // The update ran whole: the desired worker was approved and its state published.
  EXPECT_EQ(worker_state(), "waiting-drain-or-activation");
  EXPECT_NE(read_file(dir / "approved-artifacts.json").find(payload_sha), std::string::npos);
  const auto reports = services.reports("TolvaneIngressUpgrade");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().find("win32_exit_code")->as_u64(), std::optional<std::uint64_t>(0));
}

}  // namespace
