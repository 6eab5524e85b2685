// The Linux runtime on the systemctl and podman stand-ins: unit files, podman secrets, the database and app
// slot units with their containers, the rollout actions that need no proxy, and the boot selection.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/runtime/linux_runtime.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/quadlet.hpp>
#include <tolvane/json/json.hpp>

#include "proxy_service_fixture.hpp"
#include "release_fixture.hpp"

namespace tolvane::agent::testing {
namespace {

namespace fs = std::filesystem;
using appliance::ContainerSpec;
using appliance::OperationJournal;
using appliance::Slot;
using appliance::VolumeSource;

constexpr std::uint64_t kMiB = 1024 * 1024;

class LinuxRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(root_.path());
    harness::write_stand_in_file(root_.path(), "wslc/catalogue.json", catalogue_json());
    quadlet_dir_ = root_.path() / "etc" / "containers" / "systemd";
    systemd_dir_ = root_.path() / "etc" / "systemd" / "system";
    fs::create_directories(quadlet_dir_);
    fs::create_directories(systemd_dir_);
    fs::create_directories(root_.path() / "state");
    context_.podman = PodmanRuntime{.quadlet_dir = quadlet_dir_,
                                    .systemd_dir = systemd_dir_,
                                    .command_timeout = std::chrono::seconds(60)};
    context_.settings = settings();
    context_.postgres_password = kPostgresPassword;
    for (std::size_t i = 0; i < context_.secret_naming_key.size(); ++i)
      context_.secret_naming_key[i] = static_cast<std::uint8_t>(i * 5 + 3);
    context_.probe = host::ProbeClient(std::chrono::seconds(2));
  }
  void TearDown() override { (void)harness::run_program({"wslc-sim", "reboot"}); }

  RuntimeSettings settings() const {
    RuntimeSettings s;
    s.state_dir = root_.path() / "state";
    s.route_probe_url = "http://127.0.0.1:9/readyz";
    s.memory_budget.app_bytes = 256 * kMiB;
    s.memory_budget.postgres_bytes = 512 * kMiB;
    s.memory_budget.valkey_bytes = 128 * kMiB;
    s.memory_budget.proxy_bytes = 64 * kMiB;
    s.phase_deadline = std::chrono::seconds(180);
    return s;
  }

  // The stand-ins' calls as (program, argv) pairs, and the lines of their log.
  std::vector<std::string> log_lines() const {
    return harness::stand_in_call_lines(root_.path(), "quadlet/calls.jsonl");
  }
  std::vector<std::vector<std::string>> calls(std::string_view program) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : log_lines()) {
      auto value = json::parse(line);
      if (!value || *value->find("program")->as_string() != program) continue;
      std::vector<std::string> argv;
      for (const auto& word : *value->find("argv")->as_array())
        argv.push_back(*word.as_string());
      out.push_back(std::move(argv));
    }
    return out;
  }
  void clear_calls() const { fs::remove(root_.path() / "quadlet" / "calls.jsonl"); }

  std::string unit_text(std::string_view name) const {
    return harness::read_file(quadlet_dir_ / (std::string(name) + ".container"));
  }
  json::Value inspect(std::string_view name) const {
    auto result = harness::run_program({"podman", "inspect", std::string(name)});
    auto value = json::parse(result.out);
    return value && value->as_array() && !value->as_array()->empty() ? value->as_array()->front()
                                                                     : json::Value();
  }
  std::string address_of(std::string_view name) const {
    auto found = inspect_podman_container(context_.podman, name);
    return found && *found && (*found)->ip_address ? *(*found)->ip_address : std::string();
  }
  bool running(std::string_view name) const {
    auto found = inspect_podman_container(context_.podman, name);
    return found && *found && (*found)->running;
  }

  static ContainerSpec unit_spec(std::string name) {
    ContainerSpec spec;
    spec.name = std::move(name);
    spec.description = spec.name;
    spec.image = "docker.io/library/postgres@sha256:" + digest_of('b');
    spec.memory = 512 * kMiB;
    spec.cpu_millicores = 1000;
    return spec;
  }

  OperationJournal journal(Slot active, Slot candidate, bool initial) const {
    OperationJournal j;
    j.operation_id = 41;
    j.rollout = {.active = active, .candidate = candidate, .phase = appliance::Phase::Starting};
    j.initial = initial;
    j.phase_started_unix_ms = static_cast<std::uint64_t>(platform::system_clock().wall_ms());
    return j;
  }

  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  fs::path quadlet_dir_;
  fs::path systemd_dir_;
  LinuxRuntime context_;
};

TEST_F(LinuxRuntimeTest, MemoryLimitEdit) {
  const fs::path path = quadlet_dir_ / "postgres.container";
  auto rendered = host::render_quadlet_container(unit_spec("postgres"));
  ASSERT_TRUE(rendered);
  harness::write_file(path, *rendered);
  // The same memory and no swap: the file stays byte for byte.
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "postgres", 512 * kMiB, std::nullopt), false);
  EXPECT_EQ(harness::read_file(path), *rendered);
  // A swap is added as the sum, and taken away again.
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "postgres", 256 * kMiB, 256 * kMiB), true);
  EXPECT_NE(
      harness::read_file(path).find("PodmanArgs=--memory=268435456 --cpus=1.000 --memory-swap=536870912\n"),
      std::string::npos);
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "postgres", 512 * kMiB, std::nullopt), true);
  EXPECT_EQ(harness::read_file(path), *rendered);
  EXPECT_TRUE(harness::temporary_files(quadlet_dir_).empty());
  // A missing unit is unchanged; refusals leave the file alone.
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "redis", 1, std::nullopt), false);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[Container]\nImage=x\n", "expected one memory definition"},
      {"PodmanArgs=--memory=1 --cpus=1.000\nPodmanArgs=--memory=2 --cpus=1.000\n",
       "expected one memory definition"},
      {"PodmanArgs=--memory=512M --cpus=1.000\n", "invalid memory definition"},
      {"PodmanArgs=--memory=512\n", "invalid memory definition"},
  };
  for (const auto& [text, message] : refused) {
    harness::write_file(path, text);
    auto answer = set_unit_memory_limit(context_.podman, "postgres", 1024, std::nullopt);
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error().message(), message) << text;
    EXPECT_EQ(harness::read_file(path), text);
  }
  harness::write_file(path, "PodmanArgs=--memory=+5 --cpus=1.000\n");
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "postgres", std::numeric_limits<std::uint64_t>::max(), 1)
                .error()
                .message(),
            "swap limit overflow");
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "postgres", 0, std::nullopt).error().message(),
            "memory limit must be positive");
}

TEST_F(LinuxRuntimeTest, UnitComparison) {
  ContainerSpec spec = unit_spec("postgres");
  EXPECT_EQ(container_unit_matches(context_.podman, spec), UnitComparison::Absent);
  auto rendered = host::render_quadlet_container(spec);
  ASSERT_TRUE(rendered);
  const fs::path path = quadlet_dir_ / "postgres.container";
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = *rendered;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string alias_line = "PodmanArgs=--network-alias=postgres\n";
  struct Case {
    std::string stored;
    UnitComparison expected;
  };
  const std::vector<Case> cases = {
      {*rendered, UnitComparison::Same},
      {replaced(alias_line, "NetworkAlias=postgres\n"), UnitComparison::Same},
      {replaced(alias_line, "NetworkAlias=db\n"), UnitComparison::Differs},
      {replaced("Image=docker.io", "Image=quay.io"), UnitComparison::Differs},
      {replaced("[Service]\n", "[Service]\nExecStartPre=/usr/bin/test -d /old\n"), UnitComparison::Differs},
      {replaced("Pull=never\n", "Pull=never\n# edited\n"), UnitComparison::Differs},
      {replaced("Description=Tolvane postgres", "Description=Tolvane \xFF"), UnitComparison::Differs},
  };
  for (const auto& c : cases) {
    harness::write_file(path, c.stored);
    EXPECT_EQ(container_unit_matches(context_.podman, spec), c.expected) << c.stored;
  }
  // With checks in the rendering, the stored checks never make a difference.
  spec.checks = {{.kind = appliance::ContainerCheck::Kind::Directory, .value = "/srv/new"}};
  harness::write_file(path, replaced("[Service]\n", "[Service]\nExecStartPre=/usr/bin/test -d /srv/old\n"));
  EXPECT_EQ(container_unit_matches(context_.podman, spec), UnitComparison::Same);
}

TEST_F(LinuxRuntimeTest, OpenRefusals) {
  auto open = [&](RuntimeSettings s, std::string password = kPostgresPassword) {
    return open_linux_runtime(context_.podman, std::move(s), std::move(password), context_.secret_naming_key,
                              nullptr, context_.probe);
  };
  for (std::string_view url :
       {"http://127.0.0.1:8080/readyz", "http://[::1]:1/readyz", "http://127.9.9.9:65535/readyz"}) {
    RuntimeSettings s = settings();
    s.route_probe_url = url;
    EXPECT_TRUE(open(s)) << url;
  }
  for (std::string_view url :
       {"http://10.0.0.1:8080/readyz", "http://127.0.0.1:8080/readyz/x", "http://127.0.0.1:0/readyz",
        "https://127.0.0.1:8080/readyz", "http://[::2]:1/readyz"}) {
    RuntimeSettings s = settings();
    s.route_probe_url = url;
    auto refused = open(s);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().message(), "private loopback probe and absolute state directory required");
  }
  RuntimeSettings relative = settings();
  relative.state_dir = "state";
  EXPECT_EQ(open(relative).error().message(), "private loopback probe and absolute state directory required");
  EXPECT_EQ(open(settings(), "").error().message(), "runtime credentials and limits required");
  RuntimeSettings no_cpu = settings();
  no_cpu.app_cpu_millis = 0;
  EXPECT_EQ(open(no_cpu).error().message(), "runtime credentials and limits required");
  // A Valkey budget of zero with a Valkey unit still on disk.
  harness::write_file(quadlet_dir_ / "redis.container", *host::render_quadlet_container(unit_spec("redis")));
  RuntimeSettings no_valkey = settings();
  no_valkey.memory_budget.valkey_bytes = 0;
  EXPECT_EQ(open(no_valkey).error().message(), "valkey_mib 0 requires the Valkey unit to be retired first");
  // A changed memory line is reloaded once.
  clear_calls();
  ASSERT_TRUE(open(settings()));
  EXPECT_EQ(calls("systemctl"), (std::vector<std::vector<std::string>>{{"daemon-reload"}}));
  clear_calls();
  ASSERT_TRUE(open(settings()));
  EXPECT_TRUE(calls("systemctl").empty());
}

TEST_F(LinuxRuntimeTest, RefusalsRunNothing) {
  EXPECT_EQ(retire_app_slot(context_.podman, "postgres").error().message(),
            "retirement requires an app slot");
  const Intent intent = routed_release(8080, "rel-1", true);
  for (std::uint32_t action : {0u, 6u}) {
    auto refused = apply_linux_runtime_action(context_, action, intent, journal(Slot::B, Slot::A, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unexpected runtime action");
  }
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(fs::is_empty(quadlet_dir_));
  // The stand-ins themselves refuse a host without its root.
  auto bare = harness::run_program({"env", "-u", "TOLVANE_HOST_ROOT", "systemctl", "daemon-reload"});
  EXPECT_NE(bare.exit_code, 0);
}

TEST_F(LinuxRuntimeTest, PodmanSecrets) {
  const std::string value = "s3cret value\twith tab";
  auto first = ensure_podman_secret(context_, value);
  auto second = ensure_podman_secret(context_, value);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, content_secret_name(context_.secret_naming_key, value));
  std::size_t creates = 0;
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    auto record = json::parse(line);
    const auto& argv = *record->find("argv")->as_array();
    if (argv.size() == 4 && *argv[1].as_string() == "create") {
      ++creates;
      EXPECT_EQ(*record->find("path_mode")->as_string(), "0600");
      // The file podman read is gone.
      EXPECT_FALSE(fs::exists(*argv[3].as_string()));
    }
  }
  EXPECT_EQ(creates, 1u);
  for (std::string_view bad : {"-flag", "a b", ""}) {
    auto refused = create_podman_secret(context_.podman, bad, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid secret name");
  }
  // A failed create leaves no file behind, and its error holds neither output nor value.
  auto failed = create_podman_secret(context_.podman, *first, value);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "host command failed (output withheld)");
  const auto podman_calls = calls("podman");
  ASSERT_FALSE(podman_calls.empty());
  ASSERT_EQ(podman_calls.back().size(), 4u);
  EXPECT_FALSE(fs::exists(podman_calls.back()[3]));
}

TEST_F(LinuxRuntimeTest, BootSelection) {
  harness::write_file(quadlet_dir_ / "redis.container", "[Container]\n");
  appliance::Rollout failed{.active = Slot::A, .candidate = Slot::B, .phase = appliance::Phase::Failed};
  Databases databases = routed_release(8080, "r", false).databases;
  const fs::path target = systemd_dir_ / "tolvane-apps.target";
  ASSERT_TRUE(write_rollout_boot_set(context_, failed, databases, true));
  EXPECT_NE(harness::read_file(target).find("\nWants=app-a.service postgres.service redis.service\n"),
            std::string::npos);
  ASSERT_TRUE(write_rollout_boot_set(context_, failed, databases, false));
  EXPECT_NE(harness::read_file(target).find("\nWants=app-a.service postgres.service\n"), std::string::npos);
  EXPECT_EQ(calls("systemctl").back(), (std::vector<std::string>{"enable", "tolvane-apps.target"}));
}

TEST_F(LinuxRuntimeTest, DatabaseUnitsRun) {
  const Intent intent = routed_release(8080, "rel-1", true);
  ASSERT_TRUE(install_persistent_units(context_, intent))
      << install_persistent_units(context_, intent).error().message();
  EXPECT_EQ(unit_text("postgres").find(kPostgresPassword), std::string::npos);
  EXPECT_TRUE(fs::exists(quadlet_dir_ / "postgres.volume"));
  EXPECT_TRUE(fs::exists(quadlet_dir_ / "redis.volume"));
  const std::string pg = address_of("postgres");
  const std::string redis = address_of("redis");
  ASSERT_TRUE(pg.starts_with("127.77.")) << pg;
  ASSERT_TRUE(redis.starts_with("127.77.")) << redis;
  // PostgreSQL answers on its own address with the password of the podman secret.
  bool answered = harness::wait_until(
      [&] {
        auto result = harness::run_program(
            {"psql", "-h", pg, "-p", "5432", "-U", "postgres", "-d", "postgres", "-tAc", "SELECT 1"},
            {.env = {{"PGPASSWORD", kPostgresPassword}, {"PGCONNECT_TIMEOUT", "2"}}});
        return result.exit_code == 0 && result.out == "1\n";
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(answered);
  bool pong = harness::wait_until(
      [&] {
        return harness::run_program({"redis-cli", "-h", redis, "-p", "6379", "ping"}).out == "PONG\n";
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(pong);
  // Again: nothing is rewritten and nothing started twice.
  clear_calls();
  ASSERT_TRUE(install_persistent_units(context_, intent));
  for (const auto& argv : calls("systemctl"))
    EXPECT_NE(argv[0], "start");
  // A database unit edited on disk is refused and left as it is.
  const std::string installed = unit_text("postgres");
  std::string other = installed;
  other.replace(other.find("Image="), 6, "Image=quay.io/");
  harness::write_file(quadlet_dir_ / "postgres.container", other);
  auto refused = install_persistent_unit(context_, intent, "postgres");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "persistent unit differs; maintenance required");
  EXPECT_EQ(unit_text("postgres"), other);
  // After a host restart only the boot selection's members run again.
  harness::write_file(quadlet_dir_ / "postgres.container", installed);
  Databases without_valkey = intent.databases;
  without_valkey.erase("valkey");
  appliance::Rollout done{.active = Slot::B, .candidate = Slot::A, .phase = appliance::Phase::Completed};
  ASSERT_TRUE(write_rollout_boot_set(context_, done, without_valkey, false));
  ASSERT_EQ(harness::run_program({"quadlet-sim", "reboot"}).exit_code, 0);
  EXPECT_TRUE(running("postgres"));
  EXPECT_FALSE(running("redis"));
}

TEST_F(LinuxRuntimeTest, FirstRolloutActions) {
  Intent intent = routed_release(8080, "rel-1", false);
  OperationJournal j = journal(Slot::B, Slot::A, true);
  auto started = apply_linux_runtime_action(context_, 1, intent, j);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(fs::exists(quadlet_dir_ / "tolvane.network"));
  const std::string app = unit_text("app-a");
  EXPECT_EQ(app.find("Environment="), std::string::npos);
  EXPECT_EQ(app.find(kEnvSecret), std::string::npos);
  EXPECT_EQ(app.find(kPostgresPassword), std::string::npos);
  // Every unit change was reloaded before the start that needs it.
  const auto systemctl_calls = calls("systemctl");
  std::size_t reload = 0, start = 0;
  for (std::size_t i = 0; i < systemctl_calls.size(); ++i) {
    if (systemctl_calls[i][0] == "daemon-reload") reload = i;
    if (systemctl_calls[i] == std::vector<std::string>{"start", "app-a.service"}) start = i;
  }
  EXPECT_LT(reload, start);
  ASSERT_TRUE(harness::wait_until(
      [&] {
        auto ready = apply_linux_runtime_action(context_, 2, intent, j);
        return ready && *ready == ActionResult::Done;
      },
      std::chrono::seconds(20)));
  auto observed = verify_linux_slots(context_, intent, j);
  ASSERT_TRUE(observed);
  EXPECT_TRUE(observed->candidate_addressable);
  EXPECT_TRUE(observed->candidate_ready);
  EXPECT_FALSE(observed->active_running);
  // Another release wanted: the running candidate is not it, and with no phase stamp the deadline has passed.
  Intent newer = intent;
  newer.revision = "rel-2";
  OperationJournal stale = j;
  stale.phase_started_unix_ms = 0;
  EXPECT_EQ(apply_linux_runtime_action(context_, 2, newer, j), ActionResult::NotYet);
  EXPECT_EQ(apply_linux_runtime_action(context_, 2, newer, stale).error().message(),
            "deployment phase deadline exceeded");
  // retire-old of the first rollout stops nothing and writes the completed boot set.
  ASSERT_TRUE(apply_linux_runtime_action(context_, 4, intent, j));
  EXPECT_NE(harness::read_file(systemd_dir_ / "tolvane-apps.target")
                .find("\nWants=app-a.service postgres.service\n"),
            std::string::npos);
  EXPECT_TRUE(running("app-a"));
  // After a restart of the host only the target's members come back.
  ASSERT_EQ(harness::run_program({"quadlet-sim", "reboot"}).exit_code, 0);
  EXPECT_TRUE(running("app-a"));
  EXPECT_TRUE(running("postgres"));
}

TEST_F(LinuxRuntimeTest, RetireKillsAnAppIgnoringStop) {
  Intent intent = routed_release(8080, "rel-1", false);
  intent.app->env["TOLVANE_SIM_APP_BEHAVIOUR"] = "ignore-sigterm";
  OperationJournal j = journal(Slot::B, Slot::A, true);
  ASSERT_TRUE(apply_linux_runtime_action(context_, 1, intent, j));
  ASSERT_TRUE(harness::wait_until([&] { return running("app-a"); }));
  PodmanRuntime quick = context_.podman;
  quick.command_timeout = std::chrono::milliseconds(1500);
  auto retired = retire_app_slot(quick, "app-a");
  ASSERT_TRUE(retired) << retired.error().message();
  EXPECT_FALSE(running("app-a"));
  const auto systemctl_calls = calls("systemctl");
  ASSERT_GE(systemctl_calls.size(), 3u);
  EXPECT_EQ(systemctl_calls[systemctl_calls.size() - 2],
            (std::vector<std::string>{"kill", "--kill-whom=all", "--signal=SIGKILL", "app-a.service"}));
  // remove-candidate keeps the unit file and lists only the active slot and the databases.
  ASSERT_TRUE(apply_linux_runtime_action(context_, 5, intent, journal(Slot::B, Slot::A, false)));
  EXPECT_TRUE(fs::exists(quadlet_dir_ / "app-a.container"));
  EXPECT_NE(harness::read_file(systemd_dir_ / "tolvane-apps.target")
                .find("\nWants=app-b.service postgres.service\n"),
            std::string::npos);
}

TEST_F(LinuxRuntimeTest, AdoptedVolumesAndEnvironment) {
  using appliance::ContainerCheck;
  using appliance::ManifestMount;
  ASSERT_EQ(harness::run_program({"podman", "volume", "create", "legacy_pg"}).exit_code, 0);
  auto mountpoint = volume_mountpoint(context_.podman, "legacy_pg");
  ASSERT_TRUE(mountpoint) << mountpoint.error().message();
  fs::create_directories(fs::path(*mountpoint) / "pg");
  harness::write_file(fs::path(*mountpoint) / "pg" / "PG_VERSION", "15\n");
  const fs::path config = root_.path() / "legacy" / "config";
  fs::create_directories(config);
  Intent intent = routed_release(8080, "rel-1", false);
  appliance::Container legacy{
      .role = "postgres",
      .name = "legacy-db",
      .image = "postgres:15",
      .mounts = {ManifestMount{"volume", "legacy_pg", "/var/lib/postgresql/data", false},
                 ManifestMount{"bind", config.string(), "/etc/pg", true}},
      .env = {{"PGDATA", "/var/lib/postgresql/data/pg"}, {"POSTGRES_PASSWORD", "legacy-Pw-5"}},
      .command = {},
      .user = ""};
  intent.adoption = std::vector<appliance::Container>{legacy};
  ASSERT_TRUE(install_persistent_unit(context_, intent, "postgres"));
  const std::string unit = unit_text("postgres");
  EXPECT_NE(unit.find("\nVolume=legacy_pg:/var/lib/postgresql/data:rw\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nVolume=" + config.string() + ":/etc/pg:ro\n"), std::string::npos);
  const std::string checks = "[Service]\nExecStartPre=/usr/bin/test -s " + *mountpoint + "/pg/PG_VERSION\n" +
                             "ExecStartPre=/usr/bin/test -d " + *mountpoint + "\n" +
                             "ExecStartPre=/usr/bin/podman volume exists legacy_pg\n" +
                             "ExecStartPre=/usr/bin/test -d " + config.string() + "\n";
  EXPECT_NE(unit.find(checks), std::string::npos) << unit;
  // The legacy environment reaches the unit only as podman secrets; no volume unit for adopted data.
  EXPECT_EQ(unit.find("legacy-Pw-5"), std::string::npos);
  EXPECT_EQ(unit.find("Environment="), std::string::npos);
  EXPECT_TRUE(fs::exists(root_.path() / "podman" / "secrets" /
                         content_secret_name(context_.secret_naming_key, "legacy-Pw-5")));
  EXPECT_FALSE(fs::exists(quadlet_dir_ / "postgres.volume"));
  // A legacy volume podman does not know.
  intent.adoption->front().mounts.front().source = "gone";
  fs::remove(quadlet_dir_ / "postgres.container");
  auto refused = install_persistent_unit(context_, intent, "postgres");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "adopted volume missing");
  EXPECT_FALSE(fs::exists(quadlet_dir_ / "postgres.container"));
}

// Two releases carried through the ingress as the appliance runs it: the proxy service reaches each slot at
// its own address on the appliance network.
class LinuxRuntimeIngress : public LinuxRuntimeTest {
 protected:
  void SetUp() override {
    LinuxRuntimeTest::SetUp();
    context_.settings.ingress = ports_.config();
    context_.settings.route_probe_url = ports_.probe_url();
    context_.settings.proxy_state_dir = proxy_dir_;
    context_.proxy = std::make_shared<const ProxyClient>(new_proxy_client(proxy_dir_));
    service_ = std::make_unique<ProxyService>(proxy_dir_);
    ASSERT_TRUE(service_->serving());
  }
  void TearDown() override {
    service_.reset();
    LinuxRuntimeTest::TearDown();
  }

  // The action turn after turn, as the adoption asks for it, until done; an error fails the test.
  bool run_until_done(std::uint32_t action, const Intent& intent, const OperationJournal& at) {
    std::optional<ApplianceError> failure;
    const bool done = harness::wait_until(
        [&] {
          auto result = apply_linux_runtime_action(context_, action, intent, at);
          if (!result) failure = result.error();
          return !result || *result == ActionResult::Done;
        },
        std::chrono::seconds(60));
    if (failure) ADD_FAILURE() << "action " << action << ": " << failure->display();
    return done && !failure;
  }
  // The action with `program`'s `verb` held past the runner's deadline once: the stand-in is killed inside it
  // and the action fails.
  void interrupt(std::uint32_t action, const Intent& intent, const OperationJournal& at,
                 const std::string& program, const std::string& verb) {
    ASSERT_EQ(harness::run_program(
                  {"quadlet-sim", "fault", "add", "--program", program, "--verb", verb, "--sleep-ms", "5000"})
                  .exit_code,
              0);
    const PodmanRuntime patient = context_.podman;
    context_.podman.command_timeout = std::chrono::milliseconds(800);
    auto cut = apply_linux_runtime_action(context_, action, intent, at);
    context_.podman = patient;
    (void)harness::run_program({"quadlet-sim", "fault", "clear"});
    EXPECT_FALSE(cut) << action << " " << program << " " << verb;
  }
  bool roll_in(const Intent& release, Slot active, Slot candidate, bool initial) {
    const OperationJournal at = journal(active, candidate, initial);
    return run_until_done(1, release, at) && run_until_done(2, release, at) && run_until_done(3, release, at);
  }
  std::string boot_wants() const {
    const std::string text = harness::read_file(systemd_dir_ / "tolvane-apps.target");
    const std::size_t at = text.find("\nWants=");
    return text.substr(at + 7, text.find('\n', at + 1) - at - 7);
  }

  IngressPorts ports_;
  fs::path proxy_dir_ = root_.path() / "proxy";
  std::unique_ptr<ProxyService> service_;
};

TEST_F(LinuxRuntimeIngress, ASecondSlotTakesOverAndTheFirstIsRetired) {
  const Intent first = routed_release(ports_.public_port, "rel-1", true);
  ASSERT_TRUE(roll_in(first, Slot::B, Slot::A, true));
  EXPECT_EQ(curl_slot(ports_.public_url()), "200 app-a");
  ASSERT_TRUE(run_until_done(4, first, journal(Slot::B, Slot::A, true)));
  EXPECT_EQ(boot_wants(), "app-a.service postgres.service redis.service");
  auto observed = verify_linux_slots(context_, first, journal(Slot::B, Slot::A, true));
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->routed, Slot::A);

  // The second release's switch and retirement each cut off once inside a stand-in's verb, then asked again.
  const Intent second = routed_release(ports_.public_port, "rel-2", true);
  const OperationJournal next = journal(Slot::A, Slot::B, false);
  ASSERT_TRUE(run_until_done(1, second, next));
  ASSERT_TRUE(run_until_done(2, second, next));
  interrupt(3, second, next, "podman", "inspect");
  ASSERT_TRUE(run_until_done(3, second, next));
  EXPECT_EQ(curl_slot(ports_.public_url()), "200 app-b");
  interrupt(4, second, next, "systemctl", "daemon-reload");
  ASSERT_TRUE(run_until_done(4, second, next));
  EXPECT_FALSE(running("app-a"));
  EXPECT_TRUE(running("app-b"));
  EXPECT_EQ(boot_wants(), "app-b.service postgres.service redis.service");
  EXPECT_EQ(curl_slot(ports_.public_url()), "200 app-b");

  ASSERT_EQ(harness::run_program({"quadlet-sim", "reboot"}).exit_code, 0);
  EXPECT_FALSE(running("app-a"));
  EXPECT_TRUE(running("app-b"));
  EXPECT_TRUE(running("postgres"));
  EXPECT_TRUE(running("redis"));
}

TEST_F(LinuxRuntimeIngress, AnInterruptedStartEndsConvergedWhenRunAgain) {
  const Intent release = routed_release(ports_.public_port, "rel-1", true);
  const OperationJournal at = journal(Slot::B, Slot::A, true);
  PodmanRuntime patient = context_.podman;
  // Each verb of the start in turn held past the runner's deadline, which kills the stand-in inside it.
  for (const auto& [program, verb] : std::vector<std::pair<std::string, std::string>>{
           {"podman", "secret create"}, {"systemctl", "daemon-reload"}, {"systemctl", "start"}}) {
    ASSERT_EQ(harness::run_program(
                  {"quadlet-sim", "fault", "add", "--program", program, "--verb", verb, "--sleep-ms", "5000"})
                  .exit_code,
              0);
    context_.podman.command_timeout = std::chrono::milliseconds(800);
    auto interrupted = apply_linux_runtime_action(context_, 1, release, at);
    EXPECT_FALSE(interrupted) << program << " " << verb;
    context_.podman = patient;
    (void)harness::run_program({"quadlet-sim", "fault", "clear"});
  }
  ASSERT_TRUE(run_until_done(1, release, at));
  ASSERT_TRUE(run_until_done(2, release, at));
  // One unit per slot, and each secret created once.
  std::vector<std::string> units;
  for (const auto& entry : fs::directory_iterator(quadlet_dir_))
    units.push_back(entry.path().filename().string());
  std::sort(units.begin(), units.end());
  EXPECT_EQ(units, (std::vector<std::string>{"app-a.container", "postgres.container", "postgres.volume",
                                             "redis.container", "redis.volume", "shopdata.volume",
                                             "tolvane.network"}));
  // The podman secrets are exactly those the units name: an interrupted creation left none of its own.
  std::set<std::string> stored;
  for (const auto& entry : fs::directory_iterator(root_.path() / "podman" / "secrets"))
    stored.insert(entry.path().filename().string());
  std::set<std::string> named;
  for (const std::string unit : {"app-a", "postgres", "redis"}) {
    const std::string text = unit_text(unit);
    for (std::size_t at = text.find("\nSecret="); at != std::string::npos;
         at = text.find("\nSecret=", at + 1))
      named.insert(text.substr(at + 8, text.find(',', at) - at - 8));
  }
  EXPECT_EQ(stored, named);
  EXPECT_FALSE(named.empty());
}

}  // namespace
}  // namespace tolvane::agent::testing
