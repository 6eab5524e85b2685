#pragma once
// An appliance about to have its ingress upgraded: the first release rolled out by `tolvane-agent run` (a
// real store, sealed intent and journal, a live app in the wslc stand-in), the agent then stopped, and the
// upgrade's directory with a preparation whose candidate directory holds the candidate configuration.
// Each upgrade step runs in its own process (tolvane-test-upgrade-step), as the coordinator runs it.
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>

#include "appliance_fixture.hpp"

namespace tolvane::e2e {

struct UpgradeTest : ApplianceTest {
  // Beside the configuration, where the agent's start-up gate and the maintenance role look for it.
  std::filesystem::path upgrade_dir = config.parent_path() / "proxy-upgrade";
  std::filesystem::path candidate_dir = upgrade_dir / "candidate";
  std::filesystem::path candidate_config = candidate_dir / "tolvane-agent.json";
  std::filesystem::path manifest = upgrade_dir / "preparation.json";
  std::filesystem::path definitions = state_dir / "wslc" / "definitions";

  // Rolls the first release out with `run` and stops the agent; then writes the candidate configuration
  // (the agent's own, with its route intent in the candidate directory) and the preparation.
  void roll_out_first_release(bool second_port = false) {
    {
      harness::BackgroundProgram run(std::vector<std::string>{TOLVANE_AGENT_BIN, "run", config.string()},
                                     root.path() / "run-1", options.env);
      ASSERT_TRUE(harness::wait_until([&] { return calls("Resync") > 0; }, std::chrono::seconds(120)))
          << logs();
      send_command("r1", second_port ? release_with_second_port() : first_release());
      const bool completed = reaches("r1", "completed");
      run.signal(SIGINT);
      (void)run.wait();
      ASSERT_TRUE(completed);
    }
    std::filesystem::create_directories(candidate_dir);
    std::filesystem::create_directories(upgrade_dir / "previous");
    auto value = json::parse(harness::read_file(config));
    ASSERT_TRUE(value);
    (*value)["route_path"] = json::Value((candidate_dir / "routes.json").string());
    harness::write_file(candidate_config, json::write_json_value(*value));
    harness::write_file(upgrade_dir / "previous" / "agent.json", harness::read_file(config));
    agent::Preparation preparation;
    preparation.source_config = config;
    preparation.previous_config = upgrade_dir / "previous" / "agent.json";
    preparation.candidate_config = candidate_config;
    preparation.proxy_state_dir = proxy_dir;
    preparation.platform_helper = "powershell.exe";
    auto encoded = agent::encode_preparation(preparation);
    ASSERT_TRUE(encoded);
    harness::write_file(manifest, *encoded);
  }

  // A second app port beside the readiness port: the port a legacy installation published on every
  // address, which makes the cold case.
  std::string release_with_second_port() const {
    std::string release = first_release();
    const std::string port = "ports { container_port: 8080 protocol: 1 }";
    release.replace(release.find(port), port.size(), port + " ports { container_port: 8081 protocol: 1 }");
    return release;
  }

  // Makes the live app publish its second port on every address only, as a legacy installation did.
  void publish_live_app_publicly() {
    const auto path = definitions / "app-a.json";
    auto definition = json::parse(harness::read_file(path));
    ASSERT_TRUE(definition);
    auto* options_array = definition->find("options")->as_array();
    bool changed = false;
    for (std::size_t i = 0; i + 1 < options_array->size(); ++i) {
      const std::string* flag = (*options_array)[i].as_string();
      const std::string* spec = (*options_array)[i + 1].as_string();
      if (flag && spec && *flag == "--publish" && spec->ends_with(":8081")) {
        (*options_array)[i + 1] = json::Value("0.0.0.0:" + std::to_string(harness::free_port()) + ":8081");
        changed = true;
      }
    }
    ASSERT_TRUE(changed) << harness::read_file(path);
    harness::write_file(path, json::write_json_value(*definition));
    ASSERT_EQ(harness::run_program({kWslcBin, "stop", "app-a"}, options).exit_code, 0);
    // The step program recreates it from the changed definition as the agent would.
    auto started = step("start-unit:app-a");
    ASSERT_EQ(started.exit_code, 0) << started.err;
  }

  // ---- a legacy installation, captured by the recovery script ----------------------------------------
  // PowerShell at its system path is the stand-in; the agent's PREVIOUS_BINARY a script; the candidate
  // staged beside its configuration as the installer leaves it.
  std::filesystem::path system_root = root.path() / "windows";
  std::filesystem::path legacy_binary = root.path() / "legacy" / "tolvane-agent.exe";
  std::filesystem::path candidate_binary = candidate_dir / "tolvane-agent.exe";
  std::filesystem::path recovery_script = candidate_dir / "windows-proxy-upgrade.ps1";
  std::filesystem::path legacy_route_path = state_dir / "proxy" / "dynamic" / "routes.yaml";

  void SetUp() override {
    // Set before the first program runs, so the service manager and every service it starts inherit it.
    const auto ps_dir = system_root / "System32" / "WindowsPowerShell" / "v1.0";
    std::filesystem::create_directories(ps_dir);
    std::filesystem::create_symlink(std::string(TOLVANE_SIM_BIN_DIR) + "/powershell",
                                    ps_dir / "powershell.exe");
    options.env["SystemRoot"] = system_root.string();
    ApplianceTest::SetUp();
  }
  // The services the recovery script registered are not the fixture's: they go before the manager's own.
  void TearDown() override {
    for (const char* name : {"TolvaneIngressUpgrade", "TolvaneIngressFallback", "TolvaneAgent"}) {
      if (services.state(name).empty()) continue;
      (void)services.scm({"delete", name});
      (void)services.scm({"stop", name});
      (void)harness::wait_until(
          [&] {
            const std::string state = services.state(name);
            return state.empty() || state == "STOPPED";
          },
          std::chrono::seconds(30));
    }
    ApplianceTest::TearDown();
  }

  std::filesystem::path powershell() const {
    return system_root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  }

  // The candidate: the real agent for the proxy service, the manager's test service for the roles whose
  // bodies are other work (the coordinator, the fallback, the agent), and a version answer.
  static std::string candidate_program() {
    return harness::candidate_agent_script(TOLVANE_AGENT_BIN, TOLVANE_SIM_BIN_DIR);
  }

  // After `roll_out_first_release`: the appliance as the legacy agent left it. The proxy service is
  // stopped with no state of its own; the agent's configuration is the legacy form (a traefik section
  // with the public, probe and tunnel ports, both certificate flags false, no ingress, the route file in
  // the tree the legacy ingress watched) with its tuning and limits files beside it; a `traefik` container
  // holds the public port. Then the recovery script's capture preserves it and writes the preparation.
  void make_legacy_installation() {
    make_legacy_appliance();
    if (HasFatalFailure()) return;
    harness::write_file(candidate_binary, candidate_program());
    std::filesystem::permissions(candidate_binary, std::filesystem::perms::owner_all);
    harness::write_file(recovery_script, agent::recovery_script_text());

    std::vector<std::string> capture = agent::recovery_script_arguments(recovery_script);
    capture.insert(capture.begin(), powershell().string());
    capture.insert(capture.end(), {"capture", manifest.string(), "-PreviousBinary", legacy_binary.string(),
                                   "-SourceConfig", config.string(), "-ProxyState", proxy_dir.string(),
                                   "-CandidateBinary", candidate_binary.string()});
    auto captured = harness::run_program(capture, options);
    ASSERT_EQ(captured.exit_code, 0) << captured.err;
    ASSERT_NE(captured.out.find(R"("legacy":true)"), std::string::npos) << captured.out;
    auto decoded = agent::decode_preparation(harness::read_file(manifest));
    ASSERT_TRUE(decoded) << decoded.error().display();
    captured_preparation = *decoded;
  }
  agent::Preparation captured_preparation;

  // The legacy appliance of make_legacy_installation before anything is captured. The previous agent's
  // `run` brings the boot set's containers back as the previous agent does after a reboot, then serves.
  void make_legacy_appliance() {
    ASSERT_EQ(services.scm({"stop", "TolvaneProxy"}).exit_code, 0);
    ASSERT_TRUE(harness::wait_until([&] { return services.state("TolvaneProxy") == "STOPPED"; },
                                    std::chrono::seconds(30)));
    for (const auto& entry : std::filesystem::directory_iterator(proxy_dir))
      std::filesystem::remove_all(entry.path());
    std::filesystem::remove_all(upgrade_dir);
    std::filesystem::create_directories(candidate_dir);

    auto value = json::parse(harness::read_file(config));
    ASSERT_TRUE(value);
    json::Object& legacy = *value->as_object();
    for (std::string_view key : {"ingress", "proxy_state_dir"})
      if (auto it = legacy.find(key); it != legacy.end()) legacy.erase(it);
    legacy["route_path"] = json::Value(legacy_route_path.string());
    legacy["traefik"] =
        json::Value(json::Object{{"ports", json::Value(json::Array{json::Value(public_port)})},
                                 {"probe_port", json::Value(probe_port)},
                                 {"tunnel_port", json::Value(tunnel_port)}});
    legacy["acme_enabled"] = json::Value(false);
    legacy["acme_dns_challenge"] = json::Value(false);
    harness::write_file(config, json::write_json_value(*value));
    harness::write_file(config.parent_path() / "traefik.json", R"({"request_buffer_mib":2})");
    harness::write_file(config.parent_path() / "limits.json", R"({"app_mib":256,"traefik_mib":128})");

    // The legacy ingress: an app on the public port, answering without a slot.
    auto created = harness::run_program(
        {kWslcBin, "create", "--name", "traefik", "--publish",
         "127.0.0.1:" + std::to_string(public_port) + ":8080", "registry.test/shop/web:1"},
        options);
    ASSERT_EQ(created.exit_code, 0) << created.err;
    ASSERT_EQ(harness::run_program({kWslcBin, "start", "traefik"}, options).exit_code, 0);
    ASSERT_TRUE(harness::wait_until([&] { return through_ingress("/readyz") == "200 "; }))
        << through_ingress("/readyz");

    std::filesystem::create_directories(legacy_binary.parent_path());
    const std::string boot = "'" + (state_dir / "wslc" / "boot.json").string() + "'";
    std::string script = "#!/bin/sh\n[ \"$1\" = --version ] && echo 'tolvane-agent 0.9' && exit 0\n";
    script += "[ \"$1\" = run ] || exit 2\n";
    script += "[ -f " + boot + " ] && for n in $(tr '[]\",' '    ' < " + boot + "); do\n";
    script += "  '" + kWslcBin + "' start \"$n\" > /dev/null 2>&1\ndone\nexec sleep 3600\n";
    harness::write_file(legacy_binary, script);
    std::filesystem::permissions(legacy_binary, std::filesystem::perms::owner_all);
  }

  // The live app's private readiness port answers (the address wslc reports for its port 8080).
  bool app_answers(std::string_view container = "app-a") {
    auto inspected = harness::run_program({kWslcBin, "inspect", std::string(container)}, options);
    auto parsed = json::parse(inspected.out);
    if (inspected.exit_code != 0 || !parsed || !parsed->as_array() || parsed->as_array()->empty())
      return false;
    const json::Value* ports = (*parsed->as_array())[0].find("NetworkSettings");
    ports = ports ? ports->find("Ports") : nullptr;
    const json::Value* bindings = ports ? ports->find("8080/tcp") : nullptr;
    if (!bindings || !bindings->as_array() || bindings->as_array()->empty()) return false;
    const json::Value* port = (*bindings->as_array())[0].find("HostPort");
    if (!port || !port->as_string()) return false;
    auto answer = harness::run_program({"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w",
                                        "%{http_code}", "http://127.0.0.1:" + *port->as_string() + "/readyz"},
                                       options);
    return answer.out == "200";
  }

  harness::ProgramResult step(std::string_view name) {
    return harness::run_program({TOLVANE_TEST_UPGRADE_STEP_BIN, manifest.string(), std::string(name)},
                                options);
  }

  // ---- the attempt under the service manager ----
  // The upgrade's journal as the coordinator last wrote it; none before the first write.
  std::optional<agent::UpgradeJournal> journal() const {
    const auto file = upgrade_dir / "journal.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    auto decoded = agent::decode_journal(harness::read_file(file));
    return decoded ? std::optional<agent::UpgradeJournal>(std::move(*decoded)) : std::nullopt;
  }
  std::string phase() const {
    auto found = journal();
    return found ? std::string(agent::phase_word(found->phase)) : std::string();
  }
  // The attempt committed and its cleanup done: `pending` gone.
  bool reaches_commit(std::chrono::seconds within = std::chrono::seconds(240)) {
    const bool reached = harness::wait_until(
        [&] { return phase() == "committed" && !std::filesystem::exists(upgrade_dir / "pending"); }, within);
    if (!reached)
      ADD_FAILURE() << "the attempt stands in \"" << phase() << "\"\n"
                    << services.log("TolvaneIngressUpgrade");
    return reached;
  }

  // The recovery script's runs of `action` so far, as the PowerShell stand-in logged them.
  std::size_t script_runs(std::string_view action) const {
    const std::string key = R"({"script":"recovery-)" + std::string(action) + "\"";
    std::size_t runs = 0;
    for (const auto& line : harness::stand_in_call_lines(root.path(), "powershell/calls.jsonl"))
      runs += line.starts_with(key) ? 1 : 0;
    return runs;
  }
  // Steers the script's `action` ("hang", "exit 1"); an empty text removes the steering.
  void steer_script(std::string_view action, std::string_view text) {
    const std::string file = "powershell/recovery-" + std::string(action) + ".control";
    if (text.empty())
      std::filesystem::remove(root.path() / file);
    else
      harness::write_stand_in_file(root.path(), file, text);
  }
  // A service restarted by its failure actions at once rather than after the script's 5 s.
  void restart_at_once(const std::string& name) {
    ASSERT_EQ(
        services.scm({"failure", name, "reset=", "86400", "actions=", "restart/100/restart/100/restart/100"})
            .exit_code,
        0);
  }

  // The upgrade service killed with -9 while the coordinator stands in `word` inside the script's `action`
  // (held by the stand-in); the step dies with it, and the failure actions start the service again.
  void kill_upgrade_service_inside(std::string_view word, std::string_view action) {
    const std::size_t before = script_runs(action);
    steer_script(action, "hang");
    ASSERT_TRUE(harness::wait_until([&] { return phase() == word && script_runs(action) > before; },
                                    std::chrono::seconds(240)))
        << "stands in " << phase() << "\n"
        << services.log("TolvaneIngressUpgrade");
    const int pid = services.pid("TolvaneIngressUpgrade");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The next run of the action is the recovery's own: it must not hang.
    steer_script(action, "");
    ASSERT_TRUE(
        harness::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe"); },
                            std::chrono::seconds(30)));
  }

  static std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }
  std::string service_field(const std::string& name, std::string_view field) const {
    auto value = services.query(name);
    const json::Value* found = value ? value->find(field) : nullptr;
    return found && found->as_string() ? *found->as_string() : std::string();
  }

  // The appliance as a committed upgrade leaves it: the four services as the recovery script's commit and
  // cleanup leave them for `candidate`, the markers and permissions gone, the legacy ingress retired, the
  // candidate configuration in force, and the public port served by the candidate's proxy. `upgrade_role`
  // is the upgrade service's role word: the maintenance role goes on running, the drive role has ended.
  void expect_committed(const std::filesystem::path& candidate, std::string_view upgrade_role) {
    EXPECT_EQ(phase(), "committed");
    for (const auto& marker : {upgrade_dir / "pending", upgrade_dir / "allow-new.json",
                               proxy_dir / "upgrade-pending", proxy_dir / "upgrade-allow.json"})
      EXPECT_FALSE(std::filesystem::exists(marker)) << marker;
    EXPECT_EQ(services.state("TolvaneProxy"), "RUNNING");
    EXPECT_EQ(service_field("TolvaneProxy", "command"),
              quoted(candidate) + " proxy-service " + quoted(proxy_dir));
    EXPECT_EQ(services.state("TolvaneAgent"), "RUNNING") << services.log("TolvaneAgent");
    EXPECT_EQ(service_field("TolvaneAgent", "command"), quoted(candidate) + " service " + quoted(config));
    EXPECT_EQ(service_field("TolvaneAgent", "start_type"), "auto");
    EXPECT_TRUE(harness::wait_until([&] { return services.state("TolvaneIngressFallback") == "STOPPED"; }));
    EXPECT_EQ(service_field("TolvaneIngressFallback", "start_type"), "demand");
    EXPECT_EQ(service_field("TolvaneIngressFallback", "command"),
              quoted(candidate) + " proxy-upgrade-fallback-service " + quoted(manifest));
    if (upgrade_role == "proxy-maintenance-service") {
      EXPECT_EQ(services.state("TolvaneIngressUpgrade"), "RUNNING");
      EXPECT_EQ(service_field("TolvaneIngressUpgrade", "command"),
                quoted(candidate) + " proxy-maintenance-service " + quoted(config));
    } else {
      EXPECT_TRUE(harness::wait_until([&] { return services.state("TolvaneIngressUpgrade") == "STOPPED"; }))
          << services.log("TolvaneIngressUpgrade");
    }
    EXPECT_FALSE(running("traefik"));
    EXPECT_FALSE(std::filesystem::exists(definitions / "traefik.json"));
    EXPECT_EQ(harness::read_file(config), harness::read_file(candidate.parent_path() / "agent.json"));
    std::string answer;
    EXPECT_TRUE(harness::wait_until([&] { return (answer = through_ingress()) == "200 app-a"; })) << answer;
  }

  // The candidate directory's files and their bytes.
  std::map<std::string, std::string> candidate_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(candidate_dir))
      files.emplace(entry.path().filename().string(), harness::read_file(entry.path()));
    return files;
  }
  std::set<std::string> names(const std::map<std::string, std::string>& files) const {
    std::set<std::string> result;
    for (const auto& [name, bytes] : files)
      result.insert(name);
    return result;
  }
};

}  // namespace tolvane::e2e
