#pragma once
// An appliance about to have its ingress upgraded: the first release rolled out by `tolvane-agent run` (a
// real store, sealed intent and journal, a live app in the wslc stand-in), the agent then stopped, and the
// upgrade's directory with a preparation whose candidate directory holds the candidate configuration.
// Each upgrade step runs in its own process (tolvane-test-upgrade-step), as the coordinator runs it.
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
  std::filesystem::path upgrade_dir = root.path() / "agent" / "proxy-upgrade";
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
    harness::write_file(legacy_binary,
                        "#!/bin/sh\n[ \"$1\" = --version ] && echo 'tolvane-agent 0.9' && exit 0\n"
                        "[ \"$1\" = run ] && exec sleep 3600\nexit 2\n");
    std::filesystem::permissions(legacy_binary, std::filesystem::perms::owner_all);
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
