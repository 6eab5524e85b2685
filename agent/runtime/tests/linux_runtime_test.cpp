// The Linux runtime on the systemctl and podman stand-ins: unit files, podman secrets, the database and app
// slot units with their containers, the rollout actions that need no proxy, and the boot selection.
#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/runtime/linux_runtime.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/quadlet.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/sha256.hpp>

#include "action_driver.hpp"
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
    // The timeout applies to a single podman or systemctl command. RetireKillsAnAppIgnoringStop
    // works on a copy with a shorter one.
    context_.podman = PodmanRuntime{.quadlet_dir = quadlet_dir_,
                                    .systemd_dir = systemd_dir_,
                                    .command_timeout = std::chrono::seconds(60)};
    context_.settings = settings();
    context_.postgres_password = kPostgresPassword;
    // A fixed key, 3, 8, 13 and so on, because secret names are derived from key and value: the
    // same value gets the same name in each run.
    for (std::size_t i = 0; i < context_.secret_naming_key.size(); ++i)
      context_.secret_naming_key[i] = static_cast<std::uint8_t>(i * 5 + 3);
    context_.probe = host::ProbeClient(std::chrono::seconds(2));
  }
  // Runs while root_ and host_ still exist, since members are destroyed only after TearDown. The
  // result is dropped, so trouble here does not fail a test that has passed.
  void TearDown() override { (void)harness::run_program({"wslc-sim", "reboot"}); }

  RuntimeSettings settings() const {
    RuntimeSettings s;
    s.state_dir = root_.path() / "state";
    // The form is what open_linux_runtime asks for, loopback and /readyz, but these tests start no
    // server on it. LinuxRuntimeIngress puts its own address in its place.
    s.route_probe_url = "http://127.0.0.1:9/readyz";
    s.memory_budget.app_bytes = 256 * kMiB;
    // The same 512 MiB that unit_spec() renders, so a PostgreSQL unit written from that spec
    // already has the memory these settings ask for.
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
  // Keeps the order of the log, so a test can compare whole sequences. The program's own name is
  // not part of an argv, and a line that does not parse is passed over.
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
  // Removing the log starts a new count: a log that does not exist reads as no calls.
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
  // Gives an empty string for a failed inspection, an unknown container and one without an
  // address, so a caller has to check the text before it connects.
  std::string address_of(std::string_view name) const {
    auto found = inspect_podman_container(context_.podman, name);
    return found && *found && (*found)->ip_address ? *(*found)->ip_address : std::string();
  }
  // False covers a stopped container, an unknown one and a failed inspection alike.
  bool running(std::string_view name) const {
    auto found = inspect_podman_container(context_.podman, name);
    return found && *found && (*found)->running;
  }

  // The smallest spec that these tests can render: an image pinned by digest, 512 MiB and 1000
  // millicores, which the unit shows as --memory=536870912 --cpus=1.000.
  static ContainerSpec unit_spec(std::string name) {
    ContainerSpec spec;
    spec.name = std::move(name);
    spec.description = spec.name;
    spec.image = "docker.io/library/postgres@sha256:" + digest_of('b');
    spec.memory = 512 * kMiB;
    spec.cpu_millicores = 1000;
    return spec;
  }

  // The phase is Starting whichever action is run with the journal, because the tests choose the
  // action by its number; slots, `initial` and the stamp are what vary.
  OperationJournal journal(Slot active, Slot candidate, bool initial) const {
    OperationJournal j;
    j.operation_id = 41;
    j.rollout = {.active = active, .candidate = candidate, .phase = appliance::Phase::Starting};
    j.initial = initial;
    // The stamp is the present time, so the phase deadline of 180 seconds begins with this call. A
    // journal stamped 0 is past it at once.
    j.phase_started_unix_ms = static_cast<std::uint64_t>(platform::system_clock().wall_ms());
    return j;
  }

  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  fs::path quadlet_dir_;
  fs::path systemd_dir_;
  LinuxRuntime context_;
};

// The answer is true for a file that was changed, false for one that needed no change, and an
// error for a unit that cannot be edited. Only the memory arguments change, so going back to the
// old limit restores the file byte for byte.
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
  // Podman counts --memory-swap as memory and swap together: 268435456 + 268435456 = 536870912.
  EXPECT_NE(
      harness::read_file(path).find("PodmanArgs=--memory=268435456 --cpus=1.000 --memory-swap=536870912\n"),
      std::string::npos);
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "postgres", 512 * kMiB, std::nullopt), true);
  EXPECT_EQ(harness::read_file(path), *rendered);
  EXPECT_TRUE(harness::temporary_files(quadlet_dir_).empty());
  // A missing unit is unchanged; refusals leave the file alone.
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "redis", 1, std::nullopt), false);
  // No memory line and two of them are both refused, because the edit must have exactly one line
  // to work on. The last two lines are single, but one has a unit suffix and the other lacks the
  // --cpus part.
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
  // The largest 64-bit value plus 1 would wrap to 0, so the sum is refused instead of being
  // written as a swap limit.
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "postgres", std::numeric_limits<std::uint64_t>::max(), 1)
                .error()
                .message(),
            "swap limit overflow");
  EXPECT_EQ(set_unit_memory_limit(context_.podman, "postgres", 0, std::nullopt).error().message(),
            "memory limit must be positive");
}

// Compares the file on disk with a rendering of the spec. Two differences are tolerated: the other
// way of writing a network alias, and the start checks when the spec has checks of its own.
TEST_F(LinuxRuntimeTest, UnitComparison) {
  ContainerSpec spec = unit_spec("postgres");
  EXPECT_EQ(container_unit_matches(context_.podman, spec), UnitComparison::Absent);
  auto rendered = host::render_quadlet_container(spec);
  ASSERT_TRUE(rendered);
  const fs::path path = quadlet_dir_ / "postgres.container";
  // Changes one place in the true rendering, so each case has a single difference. The fragment
  // has to occur in it: a failed find would make replace throw.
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
  // NetworkAlias=postgres says the same as the podman argument and counts as Same; the alias db
  // does not. The comparison is otherwise strict: even an added comment line or a byte that is not
  // UTF-8 makes the unit differ.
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
  // The disk has /srv/old and the spec /srv/new, yet they match. In the table above a stored check
  // of the same kind made a difference, because that spec had none.
  EXPECT_EQ(container_unit_matches(context_.podman, spec), UnitComparison::Same);
}

// Opening checks the settings before the runtime is used, and it also brings the memory limits of
// units already on disk in line with the budget.
TEST_F(LinuxRuntimeTest, OpenRefusals) {
  // Fixes every argument but the settings and the password, so a refusal can come only from what
  // the case changed. The proxy client is null throughout.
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
  // Each address breaks one rule: not loopback, a longer path, port 0, https, and an IPv6 address
  // next to ::1.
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
  // A budget of zero means no Valkey, which contradicts a unit that is still installed. The unit's
  // file is named redis although the setting and the message speak of Valkey.
  RuntimeSettings no_valkey = settings();
  no_valkey.memory_budget.valkey_bytes = 0;
  EXPECT_EQ(open(no_valkey).error().message(), "valkey_mib 0 requires the Valkey unit to be retired first");
  // A changed memory line is reloaded once.
  clear_calls();
  // The redis unit was written with 512 MiB and the budget gives Valkey 128 MiB, so the first open
  // edits the file and reloads. The second finds the edited file and has no reason to call
  // systemctl.
  ASSERT_TRUE(open(settings()));
  EXPECT_EQ(calls("systemctl"), (std::vector<std::vector<std::string>>{{"daemon-reload"}}));
  clear_calls();
  ASSERT_TRUE(open(settings()));
  EXPECT_TRUE(calls("systemctl").empty());
}

// The refusals come before any command and any write: the call log stays empty and so does the
// unit directory.
TEST_F(LinuxRuntimeTest, RefusalsRunNothing) {
  // Only the two app slots can be retired this way, so a wrong name cannot stop a database.
  EXPECT_EQ(retire_app_slot(context_.podman, "postgres").error().message(),
            "retirement requires an app slot");
  const Intent intent = routed_release(8080, "rel-1", true);
  // The numbers just outside the actions 1 to 5: start, ready, switch, retire and remove.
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

// The secret's name is computed from the naming key and the value, so the second request finds the
// first one's secret and creates nothing.
TEST_F(LinuxRuntimeTest, PodmanSecrets) {
  // The space and the tab have to arrive unchanged, which the digest of the standard input shows
  // further down.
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
    // Picks out `secret create NAME -`, the only call that carries the value; podman reads a
    // secret from standard input when the file is given as "-".
    if (argv.size() == 4 && *argv[1].as_string() == "create") {
      ++creates;
      // The value came on standard input, never in a file.
      EXPECT_EQ(*argv[3].as_string(), "-");
      EXPECT_NE(record->find("stdin"), nullptr);
      EXPECT_EQ(*record->find("content_sha256")->as_string(), platform::sha256_hex(value));
    }
  }
  EXPECT_EQ(creates, 1u);
  // The first would be read as an option on podman's command line; a name with a space and an
  // empty one are refused with the same message.
  for (std::string_view bad : {"-flag", "a b", ""}) {
    auto refused = create_podman_secret(context_.podman, bad, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid secret name");
  }
  // A failed create's error holds neither output nor value.
  auto failed = create_podman_secret(context_.podman, *first, value);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "host command failed (output withheld)");
}

// After a failed rollout the boot set names the active slot, A, and not the candidate. The release
// has no Valkey, so whether redis.service is listed depends on the last argument.
TEST_F(LinuxRuntimeTest, BootSelection) {
  harness::write_file(quadlet_dir_ / "redis.container", "[Container]\n");
  appliance::Rollout failed{.active = Slot::A, .candidate = Slot::B, .phase = appliance::Phase::Failed};
  Databases databases = routed_release(8080, "r", false).databases;
  const fs::path target = systemd_dir_ / "tolvane-apps.target";
  ASSERT_TRUE(write_rollout_boot_set(context_, failed, databases, true));
  // The search runs from one line break to the next, so it pins the whole list, its order and the
  // absence of further members.
  EXPECT_NE(harness::read_file(target).find("\nWants=app-a.service postgres.service redis.service\n"),
            std::string::npos);
  ASSERT_TRUE(write_rollout_boot_set(context_, failed, databases, false));
  EXPECT_NE(harness::read_file(target).find("\nWants=app-a.service postgres.service\n"), std::string::npos);
  EXPECT_EQ(calls("systemctl").back(), (std::vector<std::string>{"enable", "tolvane-apps.target"}));
}

// Runs the installed databases and talks to them, then checks three later moments in turn: a
// second install, a unit changed on disk, and a restart of the host. Each part builds on the state
// the one before it left.
TEST_F(LinuxRuntimeTest, DatabaseUnitsRun) {
  const Intent intent = routed_release(8080, "rel-1", true);
  // The install in the failure message runs only if the first one failed, since gtest evaluates
  // the message only then.
  ASSERT_TRUE(install_persistent_units(context_, intent))
      << install_persistent_units(context_, intent).error().message();
  EXPECT_EQ(unit_text("postgres").find(kPostgresPassword), std::string::npos);
  EXPECT_TRUE(fs::exists(quadlet_dir_ / "postgres.volume"));
  EXPECT_TRUE(fs::exists(quadlet_dir_ / "redis.volume"));
  const std::string pg = address_of("postgres");
  const std::string redis = address_of("redis");
  // Stops the test here if the container has no address; the wait below would otherwise take its
  // full minute before failing.
  ASSERT_TRUE(pg.starts_with("127.77.")) << pg;
  ASSERT_TRUE(redis.starts_with("127.77.")) << redis;
  // PostgreSQL answers on its own address with the password of the podman secret.
  bool answered = harness::wait_until(
      [&] {
        // The server may still be starting, so the query is repeated. The connect timeout of 2
        // seconds keeps one attempt from using up the wait, and -tA reduces the output to the bare
        // value.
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
  // Only starts are ruled out for the second install; other systemctl calls are not looked at.
  ASSERT_TRUE(install_persistent_units(context_, intent));
  for (const auto& argv : calls("systemctl"))
    EXPECT_NE(argv[0], "start");
  // A database unit edited on disk is refused and left as it is.
  const std::string installed = unit_text("postgres");
  // The image becomes quay.io/ followed by its old name. That is a real difference, which the
  // install must report and not repair, since it would mean changing a database under its data.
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
  // Redis leaves the boot set while redis.container stays on disk, so the restart shows that the
  // target decides what runs and not the presence of a unit file.
  without_valkey.erase("valkey");
  appliance::Rollout done{.active = Slot::B, .candidate = Slot::A, .phase = appliance::Phase::Completed};
  ASSERT_TRUE(write_rollout_boot_set(context_, done, without_valkey, false));
  ASSERT_EQ(harness::run_program({"quadlet-sim", "reboot"}).exit_code, 0);
  EXPECT_TRUE(running("postgres"));
  EXPECT_FALSE(running("redis"));
}

// Walks the first rollout through actions 1, 2 and 4; action 3 needs the proxy and is left to
// LinuxRuntimeIngress. The later checks reuse the slot that the first action started.
TEST_F(LinuxRuntimeTest, FirstRolloutActions) {
  Intent intent = routed_release(8080, "rel-1", false);
  OperationJournal j = journal(Slot::B, Slot::A, true);
  auto started = apply_linux_runtime_action(context_, 1, intent, j);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(fs::exists(quadlet_dir_ / "tolvane.network"));
  const std::string app = unit_text("app-a");
  // No variable is written into the unit, not even a harmless one: an Environment= line in the
  // unit file would be readable with it.
  EXPECT_EQ(app.find("Environment="), std::string::npos);
  EXPECT_EQ(app.find(kEnvSecret), std::string::npos);
  EXPECT_EQ(app.find(kPostgresPassword), std::string::npos);
  // Every unit change was reloaded before the start that needs it.
  const auto systemctl_calls = calls("systemctl");
  // Keeps the position of the last reload and of the slot's start, so a reload after the start
  // fails the comparison. A start that was never seen stays 0 and fails it too.
  std::size_t reload = 0, start = 0;
  for (std::size_t i = 0; i < systemctl_calls.size(); ++i) {
    if (systemctl_calls[i][0] == "daemon-reload") reload = i;
    if (systemctl_calls[i] == std::vector<std::string>{"start", "app-a.service"}) start = i;
  }
  EXPECT_LT(reload, start);
  // Action 2 looks once and answers; waiting is up to the caller, so it is asked again until the
  // app is ready.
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
  // Slot B is only named active in the first journal and has never been started.
  EXPECT_FALSE(observed->active_running);
  // Another release wanted: the running candidate is not it, and with no phase stamp the deadline has passed.
  Intent newer = intent;
  newer.revision = "rel-2";
  OperationJournal stale = j;
  stale.phase_started_unix_ms = 0;
  // The stamp of `j` is a few moments old and the answer is to wait. The same question with the
  // stamp 0 lies far beyond 180 seconds and becomes an error.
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
  // Every install of the slot rewrites its unit and restarts it: stopped first, a new container after.
  auto id_of = [&] {
    // The container's id tells a restart from a container left running, which the name and the
    // state alone cannot.
    auto found = inspect_podman_container(context_.podman, "app-a");
    return found && *found && (*found)->id ? *(*found)->id : std::string();
  };
  const std::string before = id_of();
  // A stale text that no release would render, so finding the old unit again proves that the
  // action rewrote it.
  harness::write_file(quadlet_dir_ / "app-a.container", "[Container]\nImage=stale\n");
  clear_calls();
  ASSERT_TRUE(apply_linux_runtime_action(context_, 1, intent, journal(Slot::B, Slot::A, false)));
  EXPECT_EQ(unit_text("app-a"), app);
  // The order matters: the old container stops before its unit changes, and systemd starts a unit
  // as it was last loaded, so the reload has to come before the start. The databases are already
  // running and get no call.
  EXPECT_EQ(calls("systemctl"), (std::vector<std::vector<std::string>>{{"stop", "app-a.service"},
                                                                       {"daemon-reload"},
                                                                       {"enable", "tolvane-apps.target"},
                                                                       {"start", "app-a.service"}}));
  EXPECT_TRUE(running("app-a"));
  // Without this an id that could not be read would differ from the new one and let the next check
  // pass for nothing.
  EXPECT_FALSE(before.empty());
  EXPECT_NE(id_of(), before);
}

// A stop that runs out of time is not the end of a retirement: it goes on to kill every process of
// the service and still succeeds.
TEST_F(LinuxRuntimeTest, RetireKillsAnAppIgnoringStop) {
  Intent intent = routed_release(8080, "rel-1", false);
  // Makes the simulated app ignore the polite signal, so the stop cannot finish by itself.
  intent.app->env["TOLVANE_SIM_APP_BEHAVIOUR"] = "ignore-sigterm";
  OperationJournal j = journal(Slot::B, Slot::A, true);
  ASSERT_TRUE(apply_linux_runtime_action(context_, 1, intent, j));
  ASSERT_TRUE(harness::wait_until([&] { return running("app-a"); }));
  // Only this copy has the short limit. The stop gives up after 1.5 seconds instead of 60, while
  // the later action on context_ keeps the full time.
  PodmanRuntime quick = context_.podman;
  quick.command_timeout = std::chrono::milliseconds(1500);
  auto retired = retire_app_slot(quick, "app-a");
  ASSERT_TRUE(retired) << retired.error().message();
  EXPECT_FALSE(running("app-a"));
  const auto systemctl_calls = calls("systemctl");
  // Guards the index below, which counts from the end: the kill is the last call but one.
  ASSERT_GE(systemctl_calls.size(), 3u);
  EXPECT_EQ(systemctl_calls[systemctl_calls.size() - 2],
            (std::vector<std::string>{"kill", "--kill-whom=all", "--signal=SIGKILL", "app-a.service"}));
  // remove-candidate keeps the unit file and lists only the active slot and the databases.
  ASSERT_TRUE(apply_linux_runtime_action(context_, 5, intent, journal(Slot::B, Slot::A, false)));
  EXPECT_TRUE(fs::exists(quadlet_dir_ / "app-a.container"));
  // Slot B was never installed here and is listed all the same: the boot set follows the journal's
  // active slot, not what runs on the host.
  EXPECT_NE(harness::read_file(systemd_dir_ / "tolvane-apps.target")
                .find("\nWants=app-b.service postgres.service\n"),
            std::string::npos);
}

// An adopted database keeps its old volume, mounts and environment. The unit must refer to the
// data where it is, check before each start that it is there, and carry the old variables only as
// secrets.
TEST_F(LinuxRuntimeTest, AdoptedVolumesAndEnvironment) {
  using appliance::ContainerCheck;
  using appliance::ManifestMount;
  ASSERT_EQ(harness::run_program({"podman", "volume", "create", "legacy_pg"}).exit_code, 0);
  // The start checks run on the host, so they need the volume's path there and not the path inside
  // the container.
  auto mountpoint = volume_mountpoint(context_.podman, "legacy_pg");
  ASSERT_TRUE(mountpoint) << mountpoint.error().message();
  fs::create_directories(fs::path(*mountpoint) / "pg");
  // PGDATA is /var/lib/postgresql/data/pg and the volume is mounted at /var/lib/postgresql/data,
  // so the version file lies in pg/ below the volume's root. The first check of the unit looks for
  // it in that place.
  harness::write_file(fs::path(*mountpoint) / "pg" / "PG_VERSION", "15\n");
  const fs::path config = root_.path() / "legacy" / "config";
  fs::create_directories(config);
  Intent intent = routed_release(8080, "rel-1", false);
  // The flag at the end of a mount is read-only: false becomes :rw for the data and true becomes
  // :ro for the configuration.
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
  // systemd runs these in order and does not start the service if one fails. `test -s` asks for a
  // file that is not empty, so PostgreSQL never starts on an empty directory and sets up a new
  // cluster there.
  const std::string checks = "[Service]\nExecStartPre=/usr/bin/test -s " + *mountpoint + "/pg/PG_VERSION\n" +
                             "ExecStartPre=/usr/bin/test -d " + *mountpoint + "\n" +
                             "ExecStartPre=/usr/bin/podman volume exists legacy_pg\n" +
                             "ExecStartPre=/usr/bin/test -d " + config.string() + "\n";
  EXPECT_NE(unit.find(checks), std::string::npos) << unit;
  // The legacy environment reaches the unit only as podman secrets; no volume unit for adopted data.
  EXPECT_EQ(unit.find("legacy-Pw-5"), std::string::npos);
  EXPECT_EQ(unit.find("Environment="), std::string::npos);
  // The name is computed from the same key and value the runtime uses, so the file shows that this
  // very password was stored.
  EXPECT_TRUE(fs::exists(root_.path() / "podman" / "secrets" /
                         content_secret_name(context_.secret_naming_key, "legacy-Pw-5")));
  EXPECT_FALSE(fs::exists(quadlet_dir_ / "postgres.volume"));
  // A legacy volume podman does not know.
  intent.adoption->front().mounts.front().source = "gone";
  // The unit of the first install is removed, so that its absence after the refusal shows that
  // nothing was written.
  fs::remove(quadlet_dir_ / "postgres.container");
  auto refused = install_persistent_unit(context_, intent, "postgres");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "adopted volume missing");
  EXPECT_FALSE(fs::exists(quadlet_dir_ / "postgres.container"));
}

// The bridge line of a unit with a port published beyond loopback reaches the host as loaded, and only
// for such a unit.
TEST_F(LinuxRuntimeTest, TheBridgeLineComesOnlyWithAPortBeyondLoopback) {
  // The two units differ, apart from their names, only in port 8080, which the first publishes
  // beyond loopback. Whatever else differs in the loaded state comes from that port.
  ContainerSpec open = unit_spec("app-a");
  open.image = "registry.test/acme/app@sha256:" + digest_of('a');
  open.ports = {{.port = 5432, .loopback_only = true}, {.port = 8080, .loopback_only = false}};
  ContainerSpec closed = unit_spec("app-b");
  closed.image = open.image;
  closed.ports = {{.port = 5432, .loopback_only = true}};
  for (const ContainerSpec* spec : {&open, &closed})
    ASSERT_TRUE(install_container_unit(context_.podman, *spec));
  // The network unit is written before the reload, so that one reload loads it together with both
  // containers before either is started.
  ASSERT_TRUE(install_network_unit(quadlet_dir_));
  ASSERT_TRUE(daemon_reload(context_.podman));
  for (std::string_view name : {"app-a", "app-b"}) {
    auto started = systemctl_unit(context_.podman, "start", name);
    ASSERT_TRUE(started) << name << ": " << started.error().display();
  }
  auto state = json::parse(harness::read_stand_in_file(root_.path(), "wslc/state.json"));
  ASSERT_TRUE(state);
  // An unknown container and an absent key both give an empty list. The port check on app-b
  // therefore also proves that its record exists and that its empty exec_start_post means
  // something.
  auto texts = [&](std::string_view name, std::string_view key) {
    std::vector<std::string> out;
    const json::Value* record = state->find("containers")->find(name);
    if (const json::Value* values = record ? record->find(key) : nullptr; values && values->as_array())
      for (const json::Value& value : *values->as_array())
        out.push_back(*value.as_string());
    return out;
  };
  // The line as the hand-written probe unit has it.
  const std::string probe =
      harness::read_file(TOLVANE_SOURCE_DIR "/host/tests/golden/tolvane-preflight.container");
  const std::size_t at = probe.find("\nExecStartPost=");
  ASSERT_NE(at, std::string::npos);
  // The marker "\nExecStartPost=" is 15 characters long: the value begins 15 after it and ends at
  // the next line break.
  const std::string bridge = probe.substr(at + 15, probe.find('\n', at + 1) - at - 15);
  EXPECT_EQ(texts("app-a", "exec_start_post"), std::vector<std::string>{bridge});
  EXPECT_EQ(texts("app-a", "publish_ports"), (std::vector<std::string>{"127.0.0.1:5432:5432", "8080:8080"}));
  EXPECT_TRUE(texts("app-b", "exec_start_post").empty());
  EXPECT_EQ(texts("app-b", "publish_ports"), std::vector<std::string>{"127.0.0.1:5432:5432"});
}

// Two releases carried through the ingress as the appliance runs it: the proxy service reaches each slot at
// its own address on the appliance network.
class LinuxRuntimeIngress : public LinuxRuntimeTest {
 protected:
  // The base set-up has to run first, because it fills context_.settings, whose ingress, probe
  // address and proxy directory are replaced here.
  void SetUp() override {
    LinuxRuntimeTest::SetUp();
    context_.settings.ingress = ports_.config();
    context_.settings.route_probe_url = ports_.probe_url();
    context_.settings.proxy_state_dir = proxy_dir_;
    context_.proxy = std::make_shared<const ProxyClient>(new_proxy_client(proxy_dir_));
    // The client above is set either way; only the service behind it is left out. The question is
    // asked in SetUp and not in a constructor, where a derived class's answer would not be used.
    if (!wants_proxy_service()) return;
    service_ = std::make_unique<ProxyService>(proxy_dir_);
    ASSERT_TRUE(service_->serving());
  }
  // The service takes seconds to come up; a test whose actions never reach the proxy does without it.
  [[nodiscard]] virtual bool wants_proxy_service() const { return true; }
  void TearDown() override {
    service_.reset();
    LinuxRuntimeTest::TearDown();
  }

  // The action turn after turn, as the adoption asks for it, until done; an error fails the test.
  bool run_until_done(std::uint32_t action, const Intent& intent, const OperationJournal& at) {
    // An error ends the wait at once, because the predicate then answers true; the stored error
    // turns the result into false. Without an error, false means that the 60 seconds passed with
    // the action still not done.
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
  bool roll_in(const Intent& release, Slot active, Slot candidate, bool initial) {
    // One journal serves all three actions, so they share one phase stamp and one deadline. The
    // first action that fails keeps the later ones from running.
    const OperationJournal at = journal(active, candidate, initial);
    return run_until_done(1, release, at) && run_until_done(2, release, at) && run_until_done(3, release, at);
  }
  std::string boot_wants() const {
    const std::string text = harness::read_file(systemd_dir_ / "tolvane-apps.target");
    // "\nWants=" is 7 characters long, so the list starts at that distance and runs to the end of
    // the line. The caller gets the members alone, in their order.
    const std::size_t at = text.find("\nWants=");
    return text.substr(at + 7, text.find('\n', at + 1) - at - 7);
  }

  IngressPorts ports_;
  // Built from root_, which belongs to the base class and so exists before the members here are
  // initialized.
  fs::path proxy_dir_ = root_.path() / "proxy";
  std::unique_ptr<ProxyService> service_;
};

// A first release goes to A, a second to B, and then the host restarts. Traffic moves to B while A
// is still running, and A is stopped only by the retirement that follows.
TEST_F(LinuxRuntimeIngress, ASecondSlotTakesOverAndTheFirstIsRetired) {
  const Intent first = routed_release(ports_.public_port, "rel-1", true);
  ASSERT_TRUE(roll_in(first, Slot::B, Slot::A, true));
  EXPECT_EQ(curl_slot(ports_.public_url()), "200 app-a");
  ASSERT_TRUE(run_until_done(4, first, journal(Slot::B, Slot::A, true)));
  EXPECT_EQ(boot_wants(), "app-a.service postgres.service redis.service");
  // The routed slot is the candidate A although the journal still calls B active: the answer comes
  // from the ingress and not from the journal.
  auto observed = verify_linux_slots(context_, first, journal(Slot::B, Slot::A, true));
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->routed, Slot::A);

  const Intent second = routed_release(ports_.public_port, "rel-2", true);
  const OperationJournal next = journal(Slot::A, Slot::B, false);
  ASSERT_TRUE(roll_in(second, Slot::A, Slot::B, false));
  // Checked before the retirement, so this answer shows the switch itself and the one after action
  // 4 that stopping A did not disturb it.
  EXPECT_EQ(curl_slot(ports_.public_url()), "200 app-b");
  ASSERT_TRUE(run_until_done(4, second, next));
  EXPECT_FALSE(running("app-a"));
  EXPECT_TRUE(running("app-b"));
  EXPECT_EQ(boot_wants(), "app-b.service postgres.service redis.service");
  EXPECT_EQ(curl_slot(ports_.public_url()), "200 app-b");

  // app-a stays down after the restart because the retirement took it off the boot set.
  ASSERT_EQ(harness::run_program({"quadlet-sim", "reboot"}).exit_code, 0);
  EXPECT_FALSE(running("app-a"));
  EXPECT_TRUE(running("app-b"));
  EXPECT_TRUE(running("postgres"));
  EXPECT_TRUE(running("redis"));
}

// A rollout action on the Linux runtime, in a process of its own: its release, journal and unit
// directories.
struct LinuxStep {
  RolloutAction action;
  Slot active;
  Slot candidate;
  bool initial;
  const char* revision;
  bool valkey;
};

// A first release always reads B active, A candidate and initial, as a new journal on an empty
// appliance does.
constexpr LinuxStep kFirstStart{RolloutAction::StartCandidate, Slot::B, Slot::A, true, "rel-1", true};
constexpr LinuxStep kFirstReady{RolloutAction::AwaitReady, Slot::B, Slot::A, true, "rel-1", true};
constexpr LinuxStep kFirstRetire{RolloutAction::RetireOld, Slot::B, Slot::A, true, "rel-1", true};
// For the next release the slots change places and `initial` is false, which makes its retirement
// stop a slot that is really serving.
constexpr LinuxStep kSecondStart{RolloutAction::StartCandidate, Slot::A, Slot::B, false, "rel-2", true};
constexpr LinuxStep kSecondReady{RolloutAction::AwaitReady, Slot::A, Slot::B, false, "rel-2", true};
constexpr LinuxStep kSecondSwitch{RolloutAction::SwitchIngress, Slot::A, Slot::B, false, "rel-2", true};
constexpr LinuxStep kSecondRetire{RolloutAction::RetireOld, Slot::A, Slot::B, false, "rel-2", true};
// A second release without Valkey, which its retirement takes off the host.
constexpr LinuxStep kLeanStart{RolloutAction::StartCandidate, Slot::A, Slot::B, false, "rel-2", false};
constexpr LinuxStep kLeanReady{RolloutAction::AwaitReady, Slot::A, Slot::B, false, "rel-2", false};
constexpr LinuxStep kLeanSwitch{RolloutAction::SwitchIngress, Slot::A, Slot::B, false, "rel-2", false};
constexpr LinuxStep kLeanRetire{RolloutAction::RetireOld, Slot::A, Slot::B, false, "rel-2", false};
// A first release without Valkey, and the second that brings it.
constexpr LinuxStep kLeanFirstStart{RolloutAction::StartCandidate, Slot::B, Slot::A, true, "rel-1", false};
// A release after the first that fails after its start.
constexpr LinuxStep kFailedStart{RolloutAction::StartCandidate, Slot::A, Slot::B, false, "rel-3", true};
// The same slots and release as the failed start, so the removal takes away app-b and leaves app-a
// serving.
constexpr LinuxStep kFailedRemove{RolloutAction::RemoveCandidate, Slot::A, Slot::B, false, "rel-3", true};

// Takes the head by value, so the list given by the caller stays as it is and the steps run in the
// order head, then tail.
std::vector<LinuxStep> followed_by(std::vector<LinuxStep> head, const std::vector<LinuxStep>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// One (action, stand-in verb) pair: the steps run before it, the action killed inside the first call of
// `verb` (and of `name`, when one is given), and the containers that run once it has been run again. With
// `overrun`, the action's command deadline is short and a first `systemctl` call of that verb is held past
// it, to reach the path the action takes when a command runs out of time.
struct InterruptionRow {
  const char* name;
  std::vector<LinuxStep> before;
  LinuxStep step;
  const char* program;
  const char* verb;
  // An empty text lets the first call of the verb match whatever it acts on.
  const char* argument;
  // The exact set: a container that runs beyond it fails the row just as one that does not run.
  std::set<std::string> running;
  // Only a row that needs a timeout sets it; the others leave it out and get the empty default.
  const char* overrun = "";
};

// gtest finds this by its name and prints the row's name in a failure; otherwise it would print
// the bytes of the struct.
void PrintTo(const InterruptionRow& row, std::ostream* out) {
  *out << row.name;
}

const std::set<std::string> kFirstRunning = {"postgres", "redis", "app-a"};
// From the start of the second slot until the retirement both app slots run, so an interrupted
// start or switch has to end with both.
const std::set<std::string> kBothRunning = {"postgres", "redis", "app-a", "app-b"};
const std::set<std::string> kSecondRunning = {"postgres", "redis", "app-b"};

// Each row's earlier steps must lead to the state in which its action calls the verb. The sets
// above have to stay above: globals of one file are initialized in the order they are defined, and
// the rows copy them.
const std::vector<InterruptionRow> kInterruptionRows = {
    {"StartInSecretExists", {}, kFirstStart, "podman", "secret exists", "", kFirstRunning},
    {"StartInSecretCreate", {}, kFirstStart, "podman", "secret create", "", kFirstRunning},
    {"StartInDaemonReload", {}, kFirstStart, "systemctl", "daemon-reload", "", kFirstRunning},
    {"StartInDatabaseInspect", {}, kFirstStart, "podman", "inspect", "postgres", kFirstRunning},
    {"StartInDatabaseStart", {}, kFirstStart, "systemctl", "start", "postgres.service", kFirstRunning},
    {"StartInEnable", {}, kFirstStart, "systemctl", "enable", "", kFirstRunning},
    {"StartInSlotStart", {}, kFirstStart, "systemctl", "start", "app-a.service", kFirstRunning},
    // A start run again over its own earlier start stops the candidate before rewriting its unit.
    {"StartInSlotStop", {kFirstStart}, kFirstStart, "systemctl", "stop", "app-a.service", kFirstRunning},
    // The Valkey a later release adds is installed and started by its start, also when the unit was
    // written by an attempt cut off before its reload or its start.
    {"StartAddingValkeyInItsReload",
     {kLeanFirstStart},
     kSecondStart,
     "systemctl",
     "daemon-reload",
     "",
     kBothRunning},
    {"StartAddingValkeyInItsStart",
     {kLeanFirstStart},
     kSecondStart,
     "systemctl",
     "start",
     "redis.service",
     kBothRunning},
    {"ReadyInInspect", {kFirstStart}, kFirstReady, "podman", "inspect", "app-a", kFirstRunning},
    {"SwitchInInspect", followed_by({kFirstStart}, {kSecondStart, kSecondReady}), kSecondSwitch, "podman",
     "inspect", "app-b", kBothRunning},
    {"RetireInDaemonReload", followed_by({kFirstStart}, {kSecondStart, kSecondReady, kSecondSwitch}),
     kSecondRetire, "systemctl", "daemon-reload", "", kSecondRunning},
    {"RetireInEnable", followed_by({kFirstStart}, {kSecondStart, kSecondReady, kSecondSwitch}), kSecondRetire,
     "systemctl", "enable", "", kSecondRunning},
    {"RetireInInspect", followed_by({kFirstStart}, {kSecondStart, kSecondReady, kSecondSwitch}),
     kSecondRetire, "podman", "inspect", "app-a", kSecondRunning},
    {"RetireInSlotStop", followed_by({kFirstStart}, {kSecondStart, kSecondReady, kSecondSwitch}),
     kSecondRetire, "systemctl", "stop", "app-a.service", kSecondRunning},
    // A stop past its deadline is followed by a kill of every process of the service.
    {"RetireInSlotKill", followed_by({kFirstStart}, {kSecondStart, kSecondReady, kSecondSwitch}),
     kSecondRetire, "systemctl", "kill", "app-a.service", kSecondRunning, "stop"},
    {"RetireInValkeyStop",
     followed_by({kFirstStart}, {kLeanStart, kLeanReady, kLeanSwitch}),
     kLeanRetire,
     "systemctl",
     "stop",
     "redis.service",
     {"postgres", "app-b"}},
    {"FirstRetireInDaemonReload",
     {kFirstStart},
     kFirstRetire,
     "systemctl",
     "daemon-reload",
     "",
     kFirstRunning},
    {"RemoveInDaemonReload",
     {kFirstStart, kFailedStart},
     kFailedRemove,
     "systemctl",
     "daemon-reload",
     "",
     kFirstRunning},
    {"RemoveInEnable", {kFirstStart, kFailedStart}, kFailedRemove, "systemctl", "enable", "", kFirstRunning},
    {"RemoveInSlotStop",
     {kFirstStart, kFailedStart},
     kFailedRemove,
     "systemctl",
     "stop",
     "app-b.service",
     kFirstRunning},
};

// Each action is safe to run again after the process running it was killed inside any podman or systemctl
// command it uses: the driver runs the action on the stand-ins, is held inside the verb (a sleeping fault
// rule) and killed there with the held command; run again until done, the host has converged: one unit
// file per unit, each loaded as it is on disk, the phase's boot set, the containers that should run (a
// slot's of its release), and no podman secret beyond those the units name.
class LinuxRuntimeInterruption : public LinuxRuntimeIngress,
                                 public ::testing::WithParamInterface<InterruptionRow> {
 protected:
  // Prepares what a separate process needs in place of context_: a configuration file, a key and a
  // temporary directory, all below the test's root.
  void SetUp() override {
    LinuxRuntimeIngress::SetUp();
    // A failed ASSERT in the base set-up only leaves that function, so it has to be asked for here
    // before going on.
    if (HasFatalFailure()) return;
    // This key goes to the driver as hex and is not the one in context_. Each driver run gets the
    // same bytes, so a repeated action computes the same secret names and finds what the killed
    // run stored.
    for (std::size_t i = 0; i < key_.size(); ++i)
      key_[i] = static_cast<std::uint8_t>(0x30 + i);
    (void)write_driver_host(config_path_, root_.path(), context_.settings.state_dir, proxy_dir_, ports_,
                            free_slot_ports(), key_);
    fs::create_directories(tmp_dir_);
  }

  [[nodiscard]] bool wants_proxy_service() const override {
    // A switch talks to the proxy, and so does a retirement unless it is the first release's. The
    // steps before the interrupted one count too, since they have to succeed first.
    const InterruptionRow& row = GetParam();
    auto reaches_proxy = [](const LinuxStep& step) {
      return step.action == RolloutAction::SwitchIngress ||
             (step.action == RolloutAction::RetireOld && !step.initial);
    };
    return reaches_proxy(row.step) || std::ranges::any_of(row.before, reaches_proxy);
  }

  // Besides building the arguments this writes the journal file, with a new stamp for each call.
  // Repeated runs of one step therefore do not use up the phase deadline between them.
  [[nodiscard]] std::vector<std::string> driver_argv(const LinuxStep& step) const {
    OperationJournal at = journal(step.active, step.candidate, step.initial);
    harness::write_file(journal_path_, appliance::serialize_operation_journal(at));
    return {TOLVANE_ACTION_DRIVER_BIN,
            config_path_.string(),
            kDriverCluster,
            hex_of(key_),
            journal_path_.string(),
            std::to_string(static_cast<int>(step.action)),
            std::to_string(ports_.public_port),
            step.revision,
            step.valkey ? "1" : "0",
            quadlet_dir_.string(),
            systemd_dir_.string()};
  }
  // The driver's temporary files go where the test sees them.
  [[nodiscard]] std::map<std::string, std::string> driver_env() const {
    return {{"TMPDIR", tmp_dir_.string()}};
  }
  // The step run again and again until it is done, as the worker runs it; what it printed last.
  std::string drive_until_done(const LinuxStep& step) {
    // Only "not-yet" leads to another run. "done" ends the loop, and so does an error, whose text
    // is returned so that the caller's comparison shows it.
    std::string last;
    (void)harness::wait_until(
        [&] {
          auto run = harness::run_program(driver_argv(step), {.env = driver_env()});
          last = run.out + (run.exit_code == 0 ? "" : run.err);
          return last != "not-yet\n";
        },
        std::chrono::seconds(60));
    return last;
  }
  // A rule is used up when a call matches it, so a count of 0 says that the held call has begun.
  [[nodiscard]] std::size_t fault_rules() const {
    auto rules = json::parse(harness::read_stand_in_file(root_.path(), "quadlet/faults.json"));
    return rules && rules->as_array() ? rules->as_array()->size() : 0;
  }

  // Unit files by name as the stand-in loaded them last, and as they are on disk.
  void expect_units_loaded_as_stored(const std::string& label) const {
    // Catches a run that finds the killed run's unit file already as wanted and therefore skips
    // the reload: the file would be right while the host still had the old unit.
    auto state = json::parse(harness::read_stand_in_file(root_.path(), "wslc/state.json"));
    ASSERT_TRUE(state) << label;
    const json::Value* loaded = state->find("quadlet") ? state->find("quadlet")->find("units") : nullptr;
    ASSERT_TRUE(loaded && loaded->as_object()) << label;
    std::set<std::string> stored;
    for (const auto& entry : fs::directory_iterator(quadlet_dir_)) {
      // Only container units are compared; volume and network units are covered by the list of
      // file names in the test.
      if (entry.path().extension() != ".container") continue;
      const std::string name = entry.path().stem().string();
      stored.insert(name);
      auto sections = host::parse_unit_sections(harness::read_file(entry.path()));
      ASSERT_TRUE(sections) << label << " " << name;
      const json::Value* unit = loaded->find(name);
      ASSERT_TRUE(unit) << label << ": " << name << " never loaded";
      std::size_t keys = 0;
      for (const auto& [section, members] : *unit->as_object())
        for (const auto& [key, values] : *members.as_object()) {
          ++keys;
          std::vector<std::string> texts;
          for (const json::Value& value : *values.as_array())
            texts.push_back(*value.as_string());
          const auto on_disk = sections->find({section, key});
          EXPECT_TRUE(on_disk != sections->end() && on_disk->second == texts)
              << label << ": " << name << " " << section << " " << key << " loaded differs from its file";
        }
      // Each loaded key was found on disk with the same values. With equal counts, no key on disk
      // is absent from the loaded unit either.
      EXPECT_EQ(keys, sections->size()) << label << ": " << name;
    }
    std::set<std::string> loaded_names;
    for (const auto& [name, unit] : *loaded->as_object())
      loaded_names.insert(name);
    // Compared the other way round as well: a unit whose file was removed must not still be
    // loaded.
    EXPECT_EQ(loaded_names, stored) << label;
  }

  fs::path config_path_ = root_.path() / "agent.json";
  fs::path journal_path_ = root_.path() / "journal.json";
  fs::path tmp_dir_ = root_.path() / "tmp";
  std::array<std::uint8_t, 32> key_{};
};

// Brings the host to the state before the action, plants a rule that holds the chosen command,
// kills the driver inside it and runs the action again. The checks after that look at files,
// loaded units, containers, boot set, secrets and traffic.
TEST_P(LinuxRuntimeInterruption, KilledInsideTheVerbAndRunAgainItConverges) {
  const InterruptionRow& row = GetParam();
  for (const LinuxStep& step : row.before)
    ASSERT_EQ(drive_until_done(step), "done\n") << "before: action " << static_cast<int>(step.action);
  // Taken after the earlier steps and before the interrupted one: secrets of former releases are
  // allowed for, while one that the killed run created and no unit names still fails.
  std::set<std::string> secrets_before;
  if (fs::exists(root_.path() / "podman" / "secrets"))
    for (const auto& entry : fs::directory_iterator(root_.path() / "podman" / "secrets"))
      secrets_before.insert(entry.path().filename().string());

  // Ten minutes, far beyond the 60 seconds the test waits, so the held command cannot finish
  // before it is killed.
  std::vector<std::string> rule = {"quadlet-sim", "fault",  "add",        "--program", row.program,
                                   "--verb",      row.verb, "--sleep-ms", "600000"};
  // Narrows the rule to one unit. A start action starts the databases first, so without the name
  // StartInSlotStart would be held in a database's start.
  if (*row.argument != '\0') rule.insert(rule.end(), {"--name", row.argument});
  std::map<std::string, std::string> env = driver_env();
  // The stop is held longer than the driver's limit of 3 seconds for a command, so the action
  // gives up on it and goes on to the kill, where the row's own rule holds it.
  if (*row.overrun != '\0') {
    ASSERT_EQ(harness::run_program({"quadlet-sim", "fault", "add", "--program", "systemctl", "--verb",
                                    row.overrun, "--name", row.argument, "--sleep-ms", "600000"})
                  .exit_code,
              0);
    env["TOLVANE_DRIVER_COMMAND_TIMEOUT_MS"] = "3000";
  }
  ASSERT_EQ(harness::run_program(rule).exit_code, 0);
  {
    harness::BackgroundProgram driver(driver_argv(row.step), root_.path() / "driver", env);
    // Waits for either outcome, so an action that never calls the verb ends the wait early; the
    // next check then tells the two apart. With an overrun both rules have to be used up.
    ASSERT_TRUE(harness::wait_until([&] { return process_ended(driver.pid()) || fault_rules() == 0; },
                                    std::chrono::seconds(60)));
    ASSERT_EQ(fault_rules(), 0u) << "the action ended without calling " << row.program << " " << row.verb
                                 << ": " << harness::read_file(root_.path() / "driver.out");
    // The held command is killed along with the driver, or it could go on later and act on the
    // host while the action is being repeated.
    kill_with_children(driver);
  }
  // No rule is left by now and the short command limit is not passed on, so this run meets neither
  // a held command nor a forced timeout.
  ASSERT_EQ(drive_until_done(row.step), "done\n");

  // One unit file per unit: the databases', each slot's that has been a candidate, and no other.
  std::set<std::string> units;
  for (const auto& entry : fs::directory_iterator(quadlet_dir_))
    units.insert(entry.path().filename().string());
  std::set<std::string> expected_units = {"postgres.container", "postgres.volume", "redis.volume",
                                          "shopdata.volume",    "tolvane.network", "app-a.container"};
  // A release without Valkey loses the container unit only. redis.volume stays in the list above,
  // so retiring Valkey does not give up its volume unit.
  if (row.step.valkey) expected_units.insert("redis.container");
  // app-a.container is always expected, even after A was retired: retiring and removing a slot
  // stop its container but keep its unit file.
  if (row.step.candidate == Slot::B) expected_units.insert("app-b.container");
  EXPECT_EQ(units, expected_units);
  expect_units_loaded_as_stored(row.name);

  std::set<std::string> running_now;
  for (const std::string name : {"postgres", "redis", "app-a", "app-b"})
    if (running(name)) running_now.insert(name);
  EXPECT_EQ(running_now, row.running);
  // A running slot is the release its unit names.
  const Intent release = routed_release(ports_.public_port, row.step.revision, row.step.valkey);
  const std::string_view candidate = appliance::slot_name(row.step.candidate);
  // After a removal the candidate no longer runs, so there is no container whose release could be
  // checked.
  if (row.step.action != RolloutAction::RemoveCandidate) {
    auto inspected = inspect_podman_container(context_.podman, candidate);
    ASSERT_TRUE(inspected && *inspected);
    EXPECT_EQ((*inspected)->labels["tolvane.release"], row.step.revision);
  }

  // The phase decides which slots the boot set lists, so it has to be the one the action leaves
  // behind: Completed after a retirement, Failed after a removal, and Starting for the others.
  appliance::Rollout rollout{row.step.active, row.step.candidate, appliance::Phase::Starting};
  if (row.step.action == RolloutAction::RetireOld) rollout.phase = appliance::Phase::Completed;
  if (row.step.action == RolloutAction::RemoveCandidate) rollout.phase = appliance::Phase::Failed;
  std::string wants;
  // The last argument keeps Valkey in the set for a release without it as long as its unit is on
  // disk and the retirement has not run; the retirement is what takes it out.
  for (const std::string& member :
       rollout_boot_set(rollout, release.databases,
                        row.step.action != RolloutAction::RetireOld && !row.step.valkey &&
                            units.contains("redis.container")))
    wants += (wants.empty() ? "" : " ") + member + ".service";
  EXPECT_EQ(boot_wants(), wants);

  // No secret beyond those the units name (and those of units gone since), each stored once by name; no
  // secret's value left in a temporary file by the run that finished.
  std::set<std::string> named = secrets_before;
  for (const std::string& file : units) {
    if (!file.ends_with(".container")) continue;
    // "\nSecret=" is 8 characters long and the name runs to the first comma, after which the
    // options follow. The search goes on from the next character, since a unit can name several
    // secrets.
    const std::string text = harness::read_file(quadlet_dir_ / file);
    for (std::size_t at = text.find("\nSecret="); at != std::string::npos;
         at = text.find("\nSecret=", at + 1))
      named.insert(text.substr(at + 8, text.find(',', at) - at - 8));
  }
  // Checks one direction: each stored secret must have a name that is allowed for. A value stored
  // twice under different names would show up here as one too many.
  for (const auto& entry : fs::directory_iterator(root_.path() / "podman" / "secrets")) {
    EXPECT_TRUE(named.contains(entry.path().filename().string())) << "secret " << entry.path().filename();
  }
  // Nothing of a killed run is left in the temporary directory: no value ever went to a file.
  EXPECT_TRUE(fs::is_empty(tmp_dir_));
  // There is no service for rows that never reach the proxy, and only a switch or a retirement
  // promises where the traffic goes. The public port must then answer from the candidate.
  if (service_ &&
      (row.step.action == RolloutAction::SwitchIngress || row.step.action == RolloutAction::RetireOld)) {
    EXPECT_EQ(curl_slot(ports_.public_url()), "200 " + std::string(candidate));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryVerbOfEveryAction, LinuxRuntimeInterruption,
                         ::testing::ValuesIn(kInterruptionRows),
                         [](const ::testing::TestParamInfo<InterruptionRow>& info) {
                           // The row's name becomes part of the test's name, so it has to be
                           // unique and made of letters and digits, as gtest requires.
                           return std::string(info.param.name);
                         });
}  // namespace
}  // namespace tolvane::agent::testing
