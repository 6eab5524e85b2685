// The recovery script's payload and the two ways the agent runs it, against the simulated host: the
// PowerShell stand-in (which carries out the embedded script), tolvane-scm, the icacls stand-in and wslc.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/service.hpp>
#include <tolvane/platform/sha256.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSimBin = TOLVANE_SIM_BIN_DIR;

// The simulated host with PowerShell at its system path (SystemRoot in the host root, linked to the
// stand-in) and a decoy powershell.exe first on PATH, which must never run.
class SimulatedWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(root_.path());
    const fs::path ps_dir = root_.path() / "windows/System32/WindowsPowerShell/v1.0";
    fs::create_directories(ps_dir);
    fs::create_symlink(kSimBin + "/powershell", ps_dir / "powershell.exe");
    saved_system_root_ =
        std::getenv("SystemRoot") ? std::optional<std::string>(std::getenv("SystemRoot")) : std::nullopt;
    ::setenv("SystemRoot", (root_.path() / "windows").c_str(), 1);
    const fs::path decoy = root_.path() / "decoy";
    fs::create_directories(decoy);
    harness::write_file(decoy / "powershell.exe",
                        "#!/bin/sh\necho \"$@\" >> " + (decoy / "log").string() + "\nexit 1\n");
    fs::permissions(decoy / "powershell.exe", fs::perms::owner_all);
    ::setenv("PATH", (decoy.string() + ":" + host_->path()).c_str(), 1);
  }

  void TearDown() override {
    // No service outlives the test: deleted first (so no failure action restarts it), then stopped.
    for (const char* name :
         {"TolvaneIngressUpgrade", "TolvaneIngressFallback", "TolvaneAgent", "TolvaneProxy"}) {
      (void)scm({"delete", name});
      if (state(name) == "RUNNING" || state(name) == "START_PENDING" || state(name) == "STOP_PENDING") {
        (void)scm({"stop", name});
        if (!harness::wait_until([&] { return state(name) != "RUNNING" && state(name) != "STOP_PENDING"; },
                                 20s)) {
          if (auto record = platform::read_service_record(name); record && record->pid > 0)
            ::kill(record->pid, SIGKILL);
        }
      }
    }
    (void)harness::run_program({kSimBin + "/wslc-sim", "reboot"});
    EXPECT_EQ(read("decoy/log"), "<absent>") << "the decoy powershell.exe ran";
    if (saved_system_root_)
      ::setenv("SystemRoot", saved_system_root_->c_str(), 1);
    else
      ::unsetenv("SystemRoot");
  }

  static harness::ProgramResult scm(std::vector<std::string> args) {
    args.insert(args.begin(), kSimBin + "/tolvane-scm");
    return harness::run_program(args);
  }

  // The manager's state word for the service, empty when it does not exist.
  static std::string state(const std::string& name) {
    auto result = scm({"query", name});
    if (result.exit_code != 0) return "";
    auto status = json::parse(result.out);
    if (!status || !status->find("state")) return "";
    return *status->find("state")->as_string();
  }

  std::string read(const fs::path& relative) const {
    std::error_code ec;
    if (!fs::exists(root_.path() / relative, ec)) return "<absent>";
    return harness::read_file(root_.path() / relative);
  }

  fs::path path(const fs::path& relative) const { return root_.path() / relative; }

  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  std::optional<std::string> saved_system_root_;
  host::SystemCommandRunner runner_;
};

// The program staged as the candidate: the real agent for the proxy service, the service manager's test
// service for the other roles (their bodies are other work), and a version answer.
std::string candidate_program() {
  return harness::candidate_agent_script(TOLVANE_AGENT_BIN, kSimBin);
}

std::string previous_program(const std::string& version = "0.9") {
  return "#!/bin/sh\n[ \"$1\" = --version ] && echo 'tolvane-agent " + version +
         "' && exit 0\n"
         "exec " +
         kSimBin + "/tolvane-scm-test-service TolvaneAgent '\\\\.\\pipe\\tv-old-agent'\n";
}

TEST_F(SimulatedWindows, PlatformStepAnswers) {
  auto payload = stage_recovery_payload(runner_, path("up/candidate"), candidate_program());
  ASSERT_TRUE(payload) << payload.error().display();
  auto program = powershell_program();
  ASSERT_TRUE(program) << program.error().display();
  EXPECT_EQ(*program, path("windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
  Preparation p;
  p.platform_helper = *program;
  p.platform_arguments = recovery_script_arguments(payload->script);
  const fs::path manifest = path("up/preparation.json");

  struct Row {
    std::string name;
    std::string control;  // the content of powershell/recovery-verify.control
    std::string error;    // empty: passes; "*": starts with
  };
  const std::vector<Row> rows = {
      {"verified, then a line end", "output {\"verified\":true}\n", ""},
      {"verified among other members", "output {\"legacy\":true,\"verified\":true} \r\n", ""},
      {"65,536 bytes", "bytes 65536", ""},
      {"65,537 bytes", "bytes 65537", std::string(kPlatformOperationFailed)},
      {"not verified", "output {\"verified\":false}", std::string(kPostconditionNotVerified)},
      {"verified as a string", "output {\"verified\":\"true\"}", std::string(kPostconditionNotVerified)},
      {"an array", "output [{\"verified\":true}]", std::string(kPostconditionNotVerified)},
      {"no answer", "output ", "*EOF while parsing"},
      {"two values", "output {\"verified\":true}\n{\"verified\":true}\n", "*trailing characters"},
      {"exit 1", "exit 1", std::string(kPlatformOperationFailed)},
      {"exit 75 with the answer withheld", "exit 75", std::string(kPlatformOperationFailed)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    harness::write_stand_in_file(root_.path(), "powershell/recovery-verify.control", row.control);
    auto result = run_platform_step(runner_, p, manifest, "verify");
    if (row.error.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else if (row.error.starts_with("*")) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().display().starts_with(row.error.substr(1))) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), row.error);
    }
  }
  fs::remove(path("powershell/recovery-verify.control"));

  // The call is the recorded arguments, the step and the manifest, in that order.
  const auto calls = harness::stand_in_call_lines(root_.path(), "powershell/calls.jsonl");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(),
            "{\"script\":\"recovery-verify\",\"args\":[\"-NoProfile\",\"-NonInteractive\","
            "\"-ExecutionPolicy\",\"Bypass\",\"-File\",\"" +
                payload->script.string() + "\",\"verify\",\"" + manifest.string() + "\"]}");

  // A script whose bytes are not the embedded text is refused by the stand-in as PowerShell would run it.
  const fs::path altered = path("up/altered.ps1");
  harness::write_file(altered, std::string(recovery_script_text()) + " ");
  Preparation altered_p = p;
  altered_p.platform_arguments = recovery_script_arguments(altered);
  harness::write_stand_in_file(root_.path(), "powershell/recovery-verify.control",
                               "output {\"verified\":true}");
  EXPECT_EQ(run_platform_step(runner_, altered_p, manifest, "verify").error().display(),
            kPlatformOperationFailed);

  // A helper path that is not UTF-8 is refused before anything runs; a missing helper is the runner's error.
  Preparation bad = p;
  bad.platform_helper = "/tmp/\xff/powershell.exe";
  EXPECT_EQ(run_platform_step(runner_, bad, manifest, "verify").error().display(), kHelperPathEncoding);
  bad.platform_helper = path("nowhere/powershell.exe");
  auto missing = run_platform_step(runner_, bad, manifest, "verify");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpgradeError::Kind::Io);

  // Without SystemRoot there is no PowerShell to run: the search path is never asked.
  ::unsetenv("SystemRoot");
  EXPECT_EQ(powershell_program().error().display(), kSystemRootRequired);
  EXPECT_EQ(run_recovery_script(runner_, "start-services", path("cfg/agent.json"), path("proxy"), manifest,
                                *payload)
                .error()
                .display(),
            kSystemRootRequired);
  harness::write_file(path("marker"), "pending");
  harness::write_file(path("allow.json"), "{\"boot_id\":\"1\"}");
  EXPECT_EQ(check_boot_cutover(runner_, path("marker"), path("allow.json")).error().display(),
            kSystemRootRequired);
  ::setenv("SystemRoot", "", 1);
  EXPECT_EQ(powershell_program().error().display(), kSystemRootRequired);
  ::setenv("SystemRoot", (root_.path() / "windows").c_str(), 1);
}

TEST_F(SimulatedWindows, PlatformStepPayloadIsStagedOnce) {
  const fs::path dir = path("up/offers/x");
  auto first = stage_recovery_payload(runner_, dir, "program bytes");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->executable, dir / "tolvane-agent.exe");
  EXPECT_EQ(first->script, dir / "windows-proxy-upgrade.ps1");
  EXPECT_EQ(first->sha256, platform::sha256_hex("program bytes"));
  EXPECT_EQ(harness::read_file(first->script), recovery_script_text());
  // The text built in is the source file, byte for byte.
  EXPECT_EQ(harness::read_file(TOLVANE_RECOVERY_SCRIPT_SOURCE), recovery_script_text());
  EXPECT_TRUE(recovery_script_text().starts_with("# This file never advances journal.json"));
  EXPECT_EQ(harness::mode_of(dir), 0700u);
  EXPECT_NE(read("icacls/acl.json").find(dir.string()), std::string::npos);

  auto again = stage_recovery_payload(runner_, dir, "program bytes");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(stage_recovery_payload(runner_, dir, "other bytes").error().display(), kPayloadConflict);
  EXPECT_EQ(harness::read_file(first->executable), "program bytes");
  harness::write_file(first->script, "# edited\n");
  EXPECT_EQ(stage_recovery_payload(runner_, dir, "program bytes").error().display(), kPayloadConflict);
  EXPECT_EQ(harness::read_file(first->script), "# edited\n");

  // The directory cannot be made private: nothing is placed.
  harness::write_stand_in_file(root_.path(), "icacls/control", "exit 5");
  auto refused = stage_recovery_payload(runner_, path("up/offers/y"), "program bytes");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(path("up/offers/y/tolvane-agent.exe")));
  fs::remove(path("icacls/control"));

  EXPECT_EQ(unix_now(platform::FakeClock(-1)), 0u);
  EXPECT_EQ(unix_now(platform::FakeClock(1999)), 1u);
  EXPECT_EQ(recovery_script_arguments("C:\\x\\s.ps1"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                      "C:\\x\\s.ps1"}));
}

// A legacy installation: the old agent service, its configuration with a traefik section, the legacy
// boot set and container definition, and the legacy container running.
class RecoveryScript : public SimulatedWindows {
 protected:
  void SetUp() override {
    SimulatedWindows::SetUp();
    fs::create_directories(path("cfg"));
    fs::create_directories(path("old"));
    fs::create_directories(path("state/wslc/definitions"));
    const std::string config =
        R"({"state_dir":")" + path("state").string() + R"(","route_path":")" +
        path("state/proxy/dynamic/routes.yaml").string() +
        R"(","traefik":{"ports":[80]},"acme_enabled":false,"acme_dns_challenge":false})";
    harness::write_file(path("cfg/agent.json"), config);
    harness::write_file(path("cfg/limits.json"), R"({"agent_mib":256,"traefik_mib":128})");
    harness::write_file(path("cfg/traefik.json"), R"({"request_buffer_mib":2})");
    harness::write_file(path("old/tolvane-agent.exe"), previous_program());
    fs::permissions(path("old/tolvane-agent.exe"), fs::perms::owner_all);
    harness::write_file(path("state/wslc/boot.json"), R"(["traefik","postgres"])");
    harness::write_file(path("state/wslc/definitions/traefik.json"), R"({"name":"traefik"})");
    ASSERT_EQ(scm({"create", "TolvaneAgent", "binPath=",
                   "\"" + path("old/tolvane-agent.exe").string() + "\" service \"" +
                       path("cfg/agent.json").string() + "\"",
                   "start=", "auto"})
                  .exit_code,
              0);
    ASSERT_EQ(scm({"start", "TolvaneAgent"}).exit_code, 0);
    ASSERT_TRUE(harness::wait_until([] { return state("TolvaneAgent") == "RUNNING"; }));
    ASSERT_EQ(harness::run_program({kSimBin + "/wslc", "pull", "registry.test/acme/app:1"}).exit_code, 0);
    ASSERT_EQ(harness::run_program({kSimBin + "/wslc", "network", "create", "tolvane"}).exit_code, 0);
    auto created = harness::run_program({kSimBin + "/wslc", "create", "--name", "traefik", "--publish",
                                         "127.0.0.1:" + std::to_string(harness::free_port()) + ":8080",
                                         "registry.test/acme/app:1"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    ASSERT_EQ(harness::run_program({kSimBin + "/wslc", "start", "traefik"}).exit_code, 0);
    payload_ = *stage_recovery_payload(runner_, path("cfg/proxy-upgrade/candidate"), candidate_program());
    manifest_ = path("cfg/proxy-upgrade/preparation.json");
  }

  std::expected<void, UpgradeError> script(const std::string& action,
                                           const std::optional<fs::path>& previous = std::nullopt) {
    return run_recovery_script(runner_, action, path("cfg/agent.json"), path("proxy"), manifest_, payload_,
                               previous.value_or(path("old/tolvane-agent.exe")));
  }

  Preparation preparation() {
    auto decoded = decode_preparation(harness::read_file(manifest_));
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().display());
    return decoded.value_or(Preparation{});
  }

  std::expected<void, UpgradeError> step(const std::string& name) {
    return run_platform_step(runner_, preparation(), manifest_, name);
  }

  // What the stand-in printed on standard error for the step, when run by hand.
  harness::ProgramResult step_by_hand(const std::string& name) {
    std::vector<std::string> args = preparation().platform_arguments;
    args.insert(args.begin(), preparation().platform_helper.string());
    args.insert(args.end(), {name, manifest_.string()});
    return harness::run_program(args);
  }

  bool container_running() {
    auto out = harness::run_program({kSimBin + "/wslc", "inspect", "--type", "container", "traefik"});
    return out.exit_code == 0 && out.out.find("\"Running\": true") != std::string::npos;
  }

  std::string boot_ticks() {
    auto out = harness::run_program({powershell_program()->string(), "-NoProfile", "-NonInteractive",
                                     "-Command", std::string(kBootTicksScript)});
    return std::string(out.out.substr(0, out.out.find_first_of("\r\n")));
  }

  RecoveryPayload payload_;
  fs::path manifest_;
};

TEST_F(RecoveryScript, WalksOneAttempt) {
  // capture: the working installation preserved, the markers written, the services registered.
  ASSERT_TRUE(script("capture")) << script("capture").error().display();
  const Preparation p = preparation();
  EXPECT_EQ(p.source_config, path("cfg/agent.json"));
  EXPECT_EQ(p.previous_binary, path("cfg/proxy-upgrade/previous/tolvane-agent.exe"));
  EXPECT_EQ(p.previous_binary_sha256, platform::sha256_hex(previous_program()));
  EXPECT_EQ(p.candidate_binary, payload_.executable);
  EXPECT_EQ(p.candidate_binary_sha256, payload_.sha256);
  EXPECT_EQ(p.candidate_config, path("cfg/proxy-upgrade/candidate/agent.json"));
  EXPECT_EQ(p.platform_helper, *powershell_program());
  EXPECT_EQ(p.platform_arguments, recovery_script_arguments(payload_.script));
  EXPECT_TRUE(harness::read_file(manifest_).starts_with("{\n  \"version\": 1,\n"));
  for (const char* name : {"agent.json", "limits.json", "traefik.json"})
    EXPECT_EQ(read(fs::path("cfg/proxy-upgrade/previous") / name), read(fs::path("cfg") / name)) << name;
  EXPECT_EQ(read("cfg/proxy-upgrade/pending"), "pending");
  EXPECT_EQ(read("proxy/upgrade-pending"), "pending");
  EXPECT_EQ(state("TolvaneIngressUpgrade"), "RUNNING");
  EXPECT_EQ(state("TolvaneIngressFallback"), "STOPPED");
  EXPECT_EQ(state("TolvaneAgent"), "RUNNING");
  auto proxy = platform::read_service_record("TolvaneProxy");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->account, "NT SERVICE\\TolvaneProxy");
  EXPECT_EQ(proxy->command,
            "\"" + payload_.executable.string() + "\" proxy-service \"" + path("proxy").string() + "\"");
  EXPECT_EQ(proxy->start_type, "auto");
  EXPECT_EQ(proxy->failure_reset_seconds, 86400u);
  EXPECT_EQ(platform::format_failure_actions(proxy->failure_actions),
            "restart/5000/restart/5000/restart/30000");
  EXPECT_TRUE(proxy->failure_flag);
  auto fallback = platform::read_service_record("TolvaneIngressFallback");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->command, "\"" + payload_.executable.string() + "\" proxy-upgrade-fallback-service \"" +
                                   manifest_.string() + "\"");
  EXPECT_NE(read("powershell/sc.jsonl").find(R"(["privs","TolvaneProxy","SeChangeNotifyPrivilege"])"),
            std::string::npos);
  const std::string acl = read("icacls/acl.json");
  EXPECT_NE(acl.find("\"" + path("cfg/proxy-upgrade").string() + "\":[\"S-1-5-18\",\"S-1-5-32-544\"]"),
            std::string::npos)
      << acl;
  EXPECT_NE(acl.find("NT SERVICE\\\\TolvaneProxy"), std::string::npos) << acl;

  // The candidate's converted configuration and limits, as candidate preparation writes them.
  auto converted = migrate_legacy_traefik_config(harness::read_file(p.previous_config), p.proxy_state_dir);
  ASSERT_TRUE(converted) << converted.error().display();
  harness::write_file(p.candidate_config, json::write_json_value(*converted));
  harness::write_file(path("cfg/proxy-upgrade/candidate/limits.json"),
                      *convert_legacy_limits(harness::read_file(path("cfg/limits.json"))));

  // prepare: the old agent still runs, so the fallback stays stopped.
  ASSERT_TRUE(step("prepare")) << step_by_hand("prepare").err;
  EXPECT_EQ(state("TolvaneIngressFallback"), "STOPPED");

  // old-stop: the old agent and the legacy container stopped, the boot set preserved.
  ASSERT_TRUE(step("old-stop")) << step_by_hand("old-stop").err;
  EXPECT_EQ(state("TolvaneAgent"), "STOPPED");
  EXPECT_FALSE(container_running());
  EXPECT_EQ(read("cfg/proxy-upgrade/previous/boot.json"), R"(["traefik","postgres"])");

  // candidate-start killed after its first write completes when run again.
  harness::write_stand_in_file(root_.path(), "powershell/recovery-candidate-start.control", "hang after 1");
  {
    std::vector<std::string> args = p.platform_arguments;
    args.insert(args.begin(), p.platform_helper.string());
    args.insert(args.end(), {"candidate-start", manifest_.string()});
    harness::BackgroundProgram hung(args, path("hung"));
    ASSERT_TRUE(harness::wait_until([&] { return fs::exists(path("proxy/upgrade-allow.json")); }));
    hung.kill_and_wait();
  }
  EXPECT_EQ(read("cfg/proxy-upgrade/allow-new.json"), "<absent>");
  fs::remove(path("powershell/recovery-candidate-start.control"));
  ASSERT_TRUE(step("candidate-start")) << step_by_hand("candidate-start").err;
  const std::string allowance = "{\n  \"boot_id\": \"" + boot_ticks() + "\"\n}";
  EXPECT_EQ(read("proxy/upgrade-allow.json"), allowance);
  EXPECT_EQ(read("cfg/proxy-upgrade/allow-new.json"), allowance);
  EXPECT_EQ(state("TolvaneProxy"), "RUNNING") << read("scm/logs/tolvaneproxy.log");

  // A reboot between candidate-start and verify: the proxy may not start in the new boot until a
  // candidate-start in it writes the permission again.
  std::this_thread::sleep_for(1100ms);  // the simulated boot time has whole seconds
  auto rebooted = scm({"reboot"});
  EXPECT_TRUE(harness::wait_until(
      [&] { return read("scm/logs/tolvaneproxy.log").find(kCutoverRefusal) != std::string::npos; }, 20s))
      << read("scm/logs/tolvaneproxy.log");
  EXPECT_NE(state("TolvaneProxy"), "RUNNING");
  EXPECT_NE(read("proxy/upgrade-allow.json"), "{\n  \"boot_id\": \"" + boot_ticks() + "\"\n}");
  ASSERT_TRUE(step("candidate-start")) << step_by_hand("candidate-start").err;
  EXPECT_EQ(read("proxy/upgrade-allow.json"), "{\n  \"boot_id\": \"" + boot_ticks() + "\"\n}");
  EXPECT_EQ(state("TolvaneProxy"), "RUNNING") << read("scm/logs/tolvaneproxy.log");
  EXPECT_EQ(state("TolvaneIngressFallback"), "STOPPED");

  // verify: the candidate runs and the legacy container does not (the reboot left it stopped).
  ASSERT_TRUE(step("verify")) << step_by_hand("verify").err;

  // commit: the legacy boot entry retired, the candidate configuration installed, the new agent started.
  ASSERT_TRUE(step("commit")) << step_by_hand("commit").err;
  EXPECT_EQ(read("state/wslc/boot.json"), "[\n  \"postgres\"\n]");
  EXPECT_EQ(read("state/wslc/definitions/traefik.json"), "<absent>");
  EXPECT_EQ(read("cfg/proxy-upgrade/previous/traefik-container-definition.json"), R"({"name":"traefik"})");
  EXPECT_EQ(read("cfg/agent.json"), read("cfg/proxy-upgrade/candidate/agent.json"));
  EXPECT_EQ(read("cfg/limits.json"), "{\n  \"agent_mib\": 256,\n  \"proxy_mib\": 128\n}");
  EXPECT_EQ(state("TolvaneAgent"), "RUNNING");
  EXPECT_EQ(platform::read_service_record("TolvaneAgent")->command,
            "\"" + payload_.executable.string() + "\" service \"" + path("cfg/agent.json").string() + "\"");

  // cleanup: the fallback left on demand, the markers gone, pending last.
  ASSERT_TRUE(step("cleanup")) << step_by_hand("cleanup").err;
  EXPECT_EQ(state("TolvaneIngressFallback"), "STOPPED");
  EXPECT_EQ(platform::read_service_record("TolvaneIngressFallback")->start_type, "demand");
  for (const char* gone : {"cfg/proxy-upgrade/pending", "cfg/proxy-upgrade/allow-new.json",
                           "proxy/upgrade-pending", "proxy/upgrade-allow.json"})
    EXPECT_EQ(read(gone), "<absent>") << gone;
  EXPECT_EQ(state("TolvaneProxy"), "RUNNING");
  EXPECT_EQ(state("TolvaneAgent"), "RUNNING");

  // A repeated cleanup answers at once and touches no service.
  const std::string sc_lines = read("powershell/sc.jsonl");
  ASSERT_TRUE(step("cleanup"));
  EXPECT_EQ(read("powershell/sc.jsonl"), sc_lines);

  // The installation commands' run: the arguments in their fixed order.
  const auto calls = harness::stand_in_call_lines(root_.path(), "powershell/calls.jsonl");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(
      calls.front(),
      "{\"script\":\"recovery-capture\",\"args\":[\"-NoProfile\",\"-NonInteractive\",\"-ExecutionPolicy\","
      "\"Bypass\",\"-File\",\"" +
          payload_.script.string() + "\",\"capture\",\"" + manifest_.string() + "\",\"-SourceConfig\",\"" +
          path("cfg/agent.json").string() + "\",\"-ProxyState\",\"" + path("proxy").string() +
          "\",\"-CandidateBinary\",\"" + payload_.executable.string() + "\",\"-PreviousBinary\",\"" +
          path("old/tolvane-agent.exe").string() + "\"]}");

  // With the upgrade finished, start-services sets the agent's failure flag and starts both services;
  // uninstall stops all four and deletes every one but the agent.
  ASSERT_TRUE(script("start-services"));
  EXPECT_NE(read("powershell/sc.jsonl").find(R"(["failureflag","TolvaneAgent","1"])"), std::string::npos);
  EXPECT_EQ(state("TolvaneProxy"), "RUNNING");
  EXPECT_EQ(state("TolvaneAgent"), "RUNNING");
  EXPECT_EQ(state("TolvaneIngressUpgrade"), "RUNNING");
  ASSERT_TRUE(script("uninstall"));
  EXPECT_EQ(state("TolvaneAgent"), "STOPPED");
  for (const char* name : {"TolvaneProxy", "TolvaneIngressUpgrade", "TolvaneIngressFallback"})
    EXPECT_EQ(state(name), "") << name;
}

TEST_F(RecoveryScript, EdgeRows) {
  // A second capture with the same files keeps the first preparation and copies.
  ASSERT_TRUE(script("capture"));
  const std::string first = harness::read_file(manifest_);
  ASSERT_TRUE(script("capture"));
  EXPECT_EQ(harness::read_file(manifest_), first);

  // A previous executable other than the preserved one stops the capture.
  harness::write_file(path("old/other.exe"), previous_program("0.8"));
  fs::permissions(path("old/other.exe"), fs::perms::owner_all);
  EXPECT_EQ(script("capture", path("old/other.exe")).error().display(), kBootstrapFailed);
  {
    std::vector<std::string> args = recovery_script_arguments(payload_.script);
    args.insert(args.begin(), powershell_program()->string());
    args.insert(args.end(), {"capture", manifest_.string(), "-PreviousBinary", path("old/other.exe").string(),
                             "-SourceConfig", path("cfg/agent.json").string(), "-ProxyState",
                             path("proxy").string(), "-CandidateBinary", payload_.executable.string()});
    auto by_hand = harness::run_program(args);
    EXPECT_EQ(by_hand.exit_code, 1);
    EXPECT_EQ(by_hand.err, "Immutable upgrade artifact conflicts with existing recovery state\n");
    EXPECT_EQ(by_hand.out, "");
  }
  EXPECT_EQ(harness::read_file(manifest_), first);

  // Without the legacy container, old-stop passes and old-restore fails.
  ASSERT_EQ(harness::run_program({kSimBin + "/wslc", "stop", "traefik"}).exit_code, 0);
  ASSERT_EQ(harness::run_program({kSimBin + "/wslc", "remove", "traefik"}).exit_code, 0);
  EXPECT_TRUE(step("old-stop")) << step_by_hand("old-stop").err;
  EXPECT_EQ(step("old-restore").error().display(), kPlatformOperationFailed);
  EXPECT_EQ(step_by_hand("old-restore").err, "Previous Traefik container missing\n");
  // old-restore wrote the markers again before it reached the container.
  EXPECT_EQ(read("cfg/proxy-upgrade/pending"), "pending");
  EXPECT_EQ(read("cfg/agent.json"), read("cfg/proxy-upgrade/previous/agent.json"));

  // prepare without pending is refused; verify without the candidate running too.
  fs::remove(path("cfg/proxy-upgrade/pending"));
  EXPECT_EQ(step_by_hand("prepare").err, "Durable pending ownership required\n");
  EXPECT_EQ(step_by_hand("verify").err, "Candidate service unavailable\n");
  // cleanup without pending answers at once.
  auto cleanup = step_by_hand("cleanup");
  EXPECT_EQ(cleanup.exit_code, 0);
  EXPECT_EQ(cleanup.out, "{\"verified\":true}\n");
  // An action outside the fourteen is refused before anything runs.
  auto unknown = step_by_hand("restore");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(unknown.err.starts_with("Cannot validate argument on parameter 'Action'")) << unknown.err;

  // A boot set of traefik and one other member becomes a one-element array; capture of a fresh host and
  // of a configuration without traefik answer as such.
  harness::write_file(path("state/wslc/boot.json"), R"(["app-a","traefik"])");
  harness::write_file(path("cfg/proxy-upgrade/pending"), "pending");
  harness::write_file(path("cfg/proxy-upgrade/candidate/agent.json"), "{}");
  ASSERT_TRUE(step("commit")) << step_by_hand("commit").err;
  EXPECT_EQ(read("state/wslc/boot.json"), "[\n  \"app-a\"\n]");

  auto fresh = run_recovery_script(runner_, "capture", path("nowhere/agent.json"), path("proxy2"),
                                   path("up2/preparation.json"), payload_, path("old/tolvane-agent.exe"));
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(fs::exists(path("up2")));
}

TEST_F(RecoveryScript, InstallerLock) {
  std::vector<std::string> args = recovery_script_arguments(payload_.script);
  args.insert(args.begin(), powershell_program()->string());
  args.insert(args.end(), {"installer-lock", manifest_.string()});
  harness::write_file(path("lock-input"), "");
  // The holder keeps the lock while its input stays open: a FIFO that this test holds.
  ASSERT_EQ(::mkfifo(path("hold").c_str(), 0600), 0);
  std::vector<std::string> holder_args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + path("hold").string()};
  holder_args.insert(holder_args.end(), args.begin(), args.end());
  harness::BackgroundProgram holder(holder_args, path("holder"));
  FILE* hold = std::fopen(path("hold").c_str(), "w");
  ASSERT_NE(hold, nullptr);
  ASSERT_TRUE(harness::wait_until([&] { return harness::read_file(path("holder.out")) == "locked\n"; }));

  auto second = harness::run_program(args, {.input = std::string()});
  EXPECT_EQ(second.exit_code, 75);
  EXPECT_EQ(second.out, "");
  // Another mutex name is another lock.
  std::vector<std::string> other = args;
  other.insert(other.end(), {"-MutexName", "Global\\Other"});
  auto other_lock = harness::run_program(other, {.input = std::string("\n")});
  EXPECT_EQ(other_lock.exit_code, 0);
  EXPECT_EQ(other_lock.out, "locked\n");

  std::fputs("\n", hold);
  std::fclose(hold);
  EXPECT_EQ(holder.wait(), 0);
  auto after = harness::run_program(args, {.input = std::string()});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.out, "locked\n");
}

}  // namespace
}  // namespace tolvane::agent
