// The installation package's verbs as the package runs them (the built agent is the executable being
// installed), the desired-worker update against the real proxy service, and the maintenance role under
// the simulated service manager. The recovery script's service work is answered by the PowerShell
// stand-in; the rows here judge what the agent decides, stages and writes.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/agent/proxy_upgrade/conversion.hpp>
#include <tolvane/agent/proxy_upgrade/installation.hpp>
#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/sha256.hpp>

#include "proxy_service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::harness::read_file;
using tolvane::harness::write_file;

// Every file below `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), dir).string());
  return out;
}

struct UpgradeInstall : ::testing::Test {
  tolvane::harness::TempDir root;
  tolvane::harness::StandInHost host{root.path()};
  tolvane::harness::RunOptions options;
  fs::path system_root = root.path() / "windows";
  fs::path cfg_dir = root.path() / "cfg";
  fs::path config = cfg_dir / "agent.json";
  fs::path upgrade_dir = cfg_dir / "proxy-upgrade";
  fs::path proxy_state = root.path() / "proxy";
  fs::path tmp = root.path() / "tmp";
  fs::path previous = root.path() / "old" / "tolvane-agent.exe";
  std::string agent_sha = tolvane::platform::sha256_hex(read_file(TOLVANE_AGENT_BIN));

  void SetUp() override {
    const fs::path ps_dir = system_root / "System32" / "WindowsPowerShell" / "v1.0";
    fs::create_directories(ps_dir);
    fs::create_symlink(std::string(TOLVANE_SIM_BIN_DIR) + "/powershell", ps_dir / "powershell.exe");
    fs::create_directories(tmp);
    fs::create_directories(cfg_dir);
    options.env["PATH"] = host.path();
    options.env["TOLVANE_HOST_ROOT"] = root.path().string();
    options.env["SystemRoot"] = system_root.string();
    options.env["TMPDIR"] = tmp.string();
    // The script's service work is not these rows' subject: every installation action answers at once.
    for (const char* action : {"capture", "bootstrap", "start-services", "uninstall"})
      tolvane::harness::write_stand_in_file(root.path(),
                                            std::string("powershell/recovery-") + action + ".control",
                                            "output {\"verified\":true}");
  }

  tolvane::harness::ProgramResult agent(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVANE_AGENT_BIN);
    return tolvane::harness::run_program(args, options);
  }
  tolvane::harness::ProgramResult capture() {
    return agent({"proxy-upgrade-capture", previous.string(), config.string(), upgrade_dir.string(),
                  proxy_state.string()});
  }
  // The recovery script's runs, as the stand-in logged them.
  std::vector<std::string> script_calls() {
    return tolvane::harness::stand_in_call_lines(root.path(), "powershell/calls.jsonl");
  }
  std::string script_call(const std::string& action, const fs::path& script, const fs::path& manifest,
                          const fs::path& candidate, const std::string& extra = "") {
    return "{\"script\":\"recovery-" + action +
           "\",\"args\":[\"-NoProfile\",\"-NonInteractive\",\"-ExecutionPolicy\",\"Bypass\",\"-File\",\"" +
           script.string() + "\",\"" + action + "\",\"" + manifest.string() + "\",\"-SourceConfig\",\"" +
           config.string() + "\",\"-ProxyState\",\"" + proxy_state.string() + "\",\"-CandidateBinary\",\"" +
           candidate.string() + "\"" + extra + "]}";
  }
  std::string desired_worker(const fs::path& executable) {
    return "{\n  \"version\": 1,\n  \"artifact\": {\n    \"path\": " +
           tolvane::json::string_text(executable.string()) + ",\n    \"sha256\": \"" + agent_sha +
           "\"\n  }\n}";
  }
  // A preparation as the script's capture writes it, with the candidate staged in `candidate_dir`.
  tolvane::agent::Preparation preparation(const fs::path& candidate_dir) {
    tolvane::agent::Preparation p;
    p.source_config = config;
    p.previous_binary = upgrade_dir / "previous" / "tolvane-agent.exe";
    p.previous_binary_sha256 = std::string(64, 'a');
    p.previous_config = upgrade_dir / "previous" / "agent.json";
    p.previous_config_sha256 = std::string(64, 'b');
    p.candidate_binary = candidate_dir / "tolvane-agent.exe";
    p.candidate_binary_sha256 = agent_sha;
    p.candidate_config = candidate_dir / "agent.json";
    p.proxy_state_dir = proxy_state;
    p.platform_helper = system_root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    p.platform_arguments =
        tolvane::agent::recovery_script_arguments(candidate_dir / "windows-proxy-upgrade.ps1");
    return p;
  }
};

// Nothing to capture: no configuration, or one without a legacy ingress. Nothing is written and no
// directory is made; a configuration that cannot be examined is the verb's error, not "no installation".
TEST_F(UpgradeInstall, CaptureWithNothingToCaptureWritesNothing) {
  struct Row {
    const char* name;
    const char* config;  // nullptr: no file
    bool fails;
  };
  for (const Row& row : {Row{"no configuration", nullptr, false},
                         Row{"no traefik", R"({"state_dir":"x"})", false}, Row{"not examinable", "", true}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cfg_dir);
    fs::create_directories(cfg_dir);
    fs::path saved = config;
    if (row.config != nullptr && *row.config != '\0') write_file(config, row.config);
    if (row.fails) {
      // A file where a directory should be: stat answers ENOTDIR, which is not absence.
      write_file(cfg_dir / "file", "x");
      config = cfg_dir / "file" / "agent.json";
    }
    const auto before = tree(root.path());
    auto result = capture();
    config = saved;
    EXPECT_EQ(result.out, "");
    if (row.fails) {
      EXPECT_NE(result.exit_code, 0);
      EXPECT_NE(result.err.find("Not a directory"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
    EXPECT_EQ(tree(root.path()), before);
    EXPECT_TRUE(script_calls().empty());
  }
}

// A legacy installation: the running executable is staged privately in candidate/, named the desired
// worker, and the script's capture runs with the previous binary.
TEST_F(UpgradeInstall, CaptureStagesTheCandidateAndRunsTheScriptsCapture) {
  write_file(config, R"({"traefik":{"ports":[443]}})");
  auto result = capture();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  const fs::path staged = upgrade_dir / "candidate";
  EXPECT_EQ(read_file(staged / "tolvane-agent.exe"), read_file(TOLVANE_AGENT_BIN));
  EXPECT_EQ(read_file(staged / "windows-proxy-upgrade.ps1"), tolvane::agent::recovery_script_text());
  EXPECT_EQ(fs::status(upgrade_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_file(proxy_state / "desired-worker.json"), desired_worker(staged / "tolvane-agent.exe"));
  EXPECT_EQ(script_calls(),
            std::vector<std::string>{script_call(
                "capture", staged / "windows-proxy-upgrade.ps1", upgrade_dir / "preparation.json",
                staged / "tolvane-agent.exe", ",\"-PreviousBinary\",\"" + previous.string() + "\"")});
}

// An attempt in flight: the executable is offered through offers/<sha256>. The same executable offered
// again leaves offer.json unwritten; another candidate gets an offer with only the candidate's fields
// changed. Either way the desired worker is written and the script's bootstrap runs.
TEST_F(UpgradeInstall, CaptureWhilePendingOffersOnlyWhatDiffers) {
  const fs::path offer_dir = upgrade_dir / "offers" / agent_sha;
  struct Row {
    const char* name;
    fs::path prepared_dir;
    bool offered;
  };
  for (const Row& row :
       {Row{"same executable", offer_dir, false}, Row{"newer executable", upgrade_dir / "candidate", true}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root.path() / "powershell" / "calls.jsonl");
    fs::remove_all(upgrade_dir);
    fs::remove_all(proxy_state);
    fs::create_directories(upgrade_dir);
    write_file(config, R"({"traefik":{"ports":[443]}})");
    write_file(upgrade_dir / "pending", "pending");
    const auto current = preparation(row.prepared_dir);
    write_file(upgrade_dir / "preparation.json", *tolvane::agent::encode_preparation(current));

    auto result = capture();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(offer_dir / "tolvane-agent.exe"), read_file(TOLVANE_AGENT_BIN));
    EXPECT_EQ(read_file(proxy_state / "desired-worker.json"),
              desired_worker(offer_dir / "tolvane-agent.exe"));
    if (row.offered) {
      auto offer = tolvane::agent::decode_offer(read_file(upgrade_dir / "offer.json"));
      ASSERT_TRUE(offer) << offer.error().display();
      EXPECT_EQ(offer->preparation, preparation(offer_dir));
      EXPECT_EQ(read_file(upgrade_dir / "offer.json"), *tolvane::agent::encode_offer(*offer));
    } else {
      EXPECT_FALSE(fs::exists(upgrade_dir / "offer.json"));
    }
    EXPECT_EQ(script_calls(), std::vector<std::string>{script_call(
                                  "bootstrap", offer_dir / "windows-proxy-upgrade.ps1",
                                  upgrade_dir / "preparation.json", offer_dir / "tolvane-agent.exe")});
  }
}

// start-services: an upgrade's pending marker leaves everything to the upgrade; without it the executable
// is staged under proxy-maintenance/<sha256> and the script starts the services. A marker that cannot be
// examined is an error for both verbs, never "no upgrade".
TEST_F(UpgradeInstall, StartServicesDefersToAPendingUpgrade) {
  fs::create_directories(upgrade_dir);
  write_file(upgrade_dir / "pending", "pending");
  const auto before = tree(root.path());
  auto deferred = agent({"proxy-upgrade-start-services", config.string(), proxy_state.string()});
  EXPECT_EQ(deferred.exit_code, 0) << deferred.err;
  EXPECT_EQ(deferred.out, "");
  EXPECT_EQ(tree(root.path()), before);
  EXPECT_TRUE(script_calls().empty());

  fs::remove_all(upgrade_dir);
  write_file(upgrade_dir, "not a directory");
  auto refused = agent({"proxy-upgrade-start-services", config.string(), proxy_state.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("Not a directory"), std::string::npos) << refused.err;
  auto capture_refused = capture();
  EXPECT_NE(capture_refused.exit_code, 0);
  EXPECT_NE(capture_refused.err.find("Not a directory"), std::string::npos) << capture_refused.err;
  EXPECT_TRUE(script_calls().empty());
  fs::remove(upgrade_dir);

  auto started = agent({"proxy-upgrade-start-services", config.string(), proxy_state.string()});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "");
  const fs::path staged = cfg_dir / "proxy-maintenance" / agent_sha;
  EXPECT_EQ(read_file(staged / "tolvane-agent.exe"), read_file(TOLVANE_AGENT_BIN));
  EXPECT_EQ(read_file(proxy_state / "desired-worker.json"), desired_worker(staged / "tolvane-agent.exe"));
  EXPECT_EQ(script_calls(), std::vector<std::string>{
                                script_call("start-services", staged / "windows-proxy-upgrade.ps1",
                                            upgrade_dir / "preparation.json", staged / "tolvane-agent.exe")});

  auto parentless = agent({"proxy-upgrade-start-services", "/", proxy_state.string()});
  EXPECT_NE(parentless.exit_code, 0);
  EXPECT_NE(parentless.err.find("configuration parent required"), std::string::npos) << parentless.err;
}

// uninstall without preparation.json still runs the script, from a private directory of a fresh name that
// is gone afterwards, also when the script fails.
TEST_F(UpgradeInstall, UninstallRunsTheScriptFromAPrivateTemporaryDirectory) {
  for (const char* control : {"output {\"verified\":true}", "exit 1"}) {
    SCOPED_TRACE(control);
    tolvane::harness::write_stand_in_file(root.path(), "powershell/recovery-uninstall.control", control);
    auto result = agent({"proxy-upgrade-uninstall-services", config.string(), proxy_state.string()});
    EXPECT_EQ(result.out, "");
    if (std::string_view(control) == "exit 1") {
      EXPECT_NE(result.exit_code, 0);
      EXPECT_NE(result.err.find(tolvane::agent::kBootstrapFailed), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
    EXPECT_TRUE(tree(tmp).empty());
  }
  const auto dirs = tolvane::harness::stand_in_call_lines(root.path(), "powershell/script-dirs.jsonl");
  ASSERT_EQ(dirs.size(), 2u);
  std::set<std::string> names;
  for (const auto& line : dirs) {
    auto v = *tolvane::json::parse(line);
    const fs::path dir = *v.find("dir")->as_string();
    EXPECT_EQ(dir.parent_path(), tmp);
    EXPECT_EQ(*v.find("mode")->as_u64(), 0700u) << line;  // private to the account
    names.insert(dir.filename().string());
  }
  EXPECT_EQ(names.size(), 2u);  // a fresh name for each run
  const auto calls = script_calls();
  ASSERT_EQ(calls.size(), 2u);
  const fs::path first_dir = *tolvane::json::parse(dirs[0])->find("dir")->as_string();
  EXPECT_EQ(calls[0], script_call("uninstall", first_dir / "windows-proxy-upgrade.ps1",
                                  upgrade_dir / "preparation.json", fs::canonical(TOLVANE_AGENT_BIN)));
}

// The desired-worker update against the proxy service as the service manager runs it: nothing desired is
// active; a file that is not what its digest says is refused; while an earlier worker drains nothing is
// staged; then the desired executable (the agent with bytes appended) is approved, staged and serves.
struct DesiredWorkerUpdate : tolvane::proxy_e2e::ProxyServiceTest {
  std::string desired_record(const fs::path& path, const std::string& sha) {
    return "{\n  \"version\": 1,\n  \"artifact\": {\n    \"path\": " +
           tolvane::json::string_text(path.string()) + ",\n    \"sha256\": \"" + sha + "\"\n  }\n}";
  }
  std::size_t retiring() {
    auto status = tolvane::agent::query_proxy_status(dir);
    if (!status) return 0;
    const auto* runtime = status->find("runtime");
    const auto* list = runtime ? runtime->find("retiring") : nullptr;
    return list && list->as_array() ? list->as_array()->size() : 0;
  }
};

TEST_F(DesiredWorkerUpdate, BringsTheProxyOntoTheDesiredExecutable) {
  using namespace std::chrono_literals;
  start_service();
  if (HasFatalFailure()) return;
  write_config();
  auto none = tolvane::agent::apply_desired_worker(config);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(*none);

  const fs::path payload = root.path() / "payload" / "tolvane-agent.exe";
  fs::create_directories(payload.parent_path());
  write_file(payload, read_file(TOLVANE_AGENT_BIN) + "\n# desired\n");
  fs::permissions(payload, fs::perms::owner_all);
  const std::string sha = *tolvane::proxy_control::file_sha256(payload);

  write_file(dir / "desired-worker.json", desired_record(payload, std::string(64, '0')));
  auto tampered = tolvane::agent::apply_desired_worker(config);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().display(), tolvane::agent::kArtifactIntegrityFailure);

  // A request held by its upstream keeps the worker that took it draining after proxy-activate.
  std::atomic<bool> release{false};
  tolvane::harness::ScriptedUpstream upstream(
      [&](const tolvane::harness::HttpMessage&, tolvane::harness::UpstreamConnection& c) {
        while (!release)
          std::this_thread::sleep_for(10ms);
        return c.send(tolvane::harness::ScriptedUpstream::answer("app"));
      });
  const std::uint16_t port = tolvane::harness::free_port();
  const tolvane::agent::ProxyClient client = tolvane::agent::new_proxy_client(dir);
  auto published = tolvane::agent::publish_proxy_snapshot(
      client, tolvane::proxy_e2e::shop_snapshot(port, upstream.address()));
  ASSERT_TRUE(published) << published.error().message;
  // Its answer is not awaited: the client gives up before the drain ends.
  std::thread held_request([&] { (void)tolvane::proxy_e2e::ask(port); });
  approve_current_executable();
  std::thread activation([&] {
    (void)tolvane::harness::run_program({TOLVANE_AGENT_BIN, "proxy-activate", config.string(), "current"},
                                        options);
  });
  const bool draining = tolvane::harness::wait_until([&] { return retiring() > 0; }, 30s);
  const auto workers_before = tolvane::proxy_e2e::workers_of(dir);
  const std::string approved_before = read_file(dir / "approved-artifacts.json");
  write_file(dir / "desired-worker.json", desired_record(payload, sha));
  auto waiting = tolvane::agent::apply_desired_worker(config);
  release = true;
  held_request.join();
  activation.join();
  ASSERT_TRUE(draining);
  ASSERT_TRUE(waiting) << waiting.error().display();
  EXPECT_FALSE(*waiting);
  EXPECT_EQ(read_file(dir / "approved-artifacts.json"), approved_before);  // nothing staged meanwhile
  EXPECT_EQ(tolvane::proxy_e2e::workers_of(dir), workers_before);

  ASSERT_TRUE(tolvane::harness::wait_until([&] { return retiring() == 0; }, 30s));
  auto staged = tolvane::agent::apply_desired_worker(config);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_FALSE(*staged);
  auto approved =
      tolvane::proxy_control::approved_artifacts_from_json(read_file(dir / "approved-artifacts.json"));
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->size(), 2u);  // "current" kept, the desired one added under its digest
  ASSERT_TRUE(approved->contains(sha));
  EXPECT_EQ(approved->at(sha).path, payload);
  std::expected<bool, tolvane::agent::UpgradeError> active;
  EXPECT_TRUE(tolvane::harness::wait_until(
      [&] { return (active = tolvane::agent::apply_desired_worker(config)) && *active; }, 60s));
  auto record = tolvane::proxy_control::artifact_from_json(read_file(dir / "active-artifact.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sha256, sha);
  release = true;
  EXPECT_EQ(tolvane::proxy_e2e::ask(port), "200 app-a");
}

}  // namespace
