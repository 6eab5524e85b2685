// The wslc client against the wslc simulator: real processes, real state files, the call log as the
// witness of every argument list.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/probe.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The world the simulator knows. Images under registry.test need the login given here, those under
// public.test do not. The digests of the postgres image mix a short name, its library/ form, a
// name without a digest and a number, which the digest test relies on.
constexpr const char* kCatalogueJson = R"({
  "registries": {"registry.test": {"username": "robot", "password": "pw-Secret-1"}},
  "images": {
    "registry.test/acme/app:1": {"kind": "app", "behaviour": "ready"},
    "public.test/app:1": {"kind": "app", "behaviour": "ready"},
    "public.test/app:exit": {"kind": "app", "behaviour": "exit"},
    "docker.io/library/postgres:15": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.14",
      "digest": "sha256:aaaa",
      "repo_digests": ["postgres@sha256:aaaa", "library/postgres@sha256:aaaa", "ghcr.io/x/pg:1", 7]}
  }
})";

using Argv = std::vector<std::string>;

// Gives each test its own host root with the catalogue in it, two free ports, a clock that moves
// when told to, and a client on top. Tests act through client_, or through sim() to change the
// simulator without the client, and then read the call log to see which commands ran. The log
// grows through the whole test, so clear_calls() comes before a step whose exact calls matter.
class WslcSim : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(root_.path());
    harness::write_stand_in_file(root_.path(), "wslc/catalogue.json", kCatalogueJson);
    state_dir_ = root_.path() / "state";
    port_a_ = static_cast<std::uint16_t>(harness::free_port());
    port_b_ = static_cast<std::uint16_t>(harness::free_port());
    // The ports are the loopback readiness ports of the two slots; the golden test finds the first
    // one on app-a. 30s limits a command, which is long enough for the normal paths; the deadline
    // test makes a second client with a shorter limit.
    client_ = new_wslc_client(state_dir_, {port_a_, port_b_}, 30s, clock_);
  }

  // Runs before the fixture's fields are destroyed, so the simulator still finds its state under
  // root_ when it ends the containers.
  void TearDown() override {
    // Every container process goes with the test.
    (void)harness::run_program({"wslc-sim", "reboot"});
  }

  const fs::path& wslc_dir() const { return client_->wslc_dir(); }

  // One argument list for each logged call, in the order of the calls and without the program's
  // name, as in {"start", "app-a"}.
  std::vector<Argv> calls() const { return harness::wslc_calls(root_.path()); }
  // The raw log lines, for searches that must cover more than the arguments, such as the size of
  // standard input or a leaked secret.
  std::vector<std::string> call_log_lines() const {
    return harness::stand_in_call_lines(root_.path(), "wslc/calls.jsonl");
  }
  // Removing a file that does not exist is no error here, so this may be called before the first
  // command, and a missing log reads as no calls.
  void clear_calls() const { std::filesystem::remove(root_.path() / "wslc" / "calls.jsonl"); }
  // Counts by prefix, so {"create"} matches a create with whatever options follow. The size test
  // comes first because std::equal would otherwise read past the end of a shorter list.
  size_t count_calls(const Argv& prefix) const {
    size_t n = 0;
    for (const auto& argv : calls())
      if (argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) ++n;
    return n;
  }

  // Runs a program directly, with its name as the first element: "wslc" for the command line that
  // the client uses too, "wslc-sim" for faults and reboots. The client learns of such changes by
  // its next inspect.
  static harness::ProgramResult sim(const Argv& argv) { return harness::run_program(argv); }

  // An app container description as the rollout builds one.
  appliance::ContainerSpec app_spec(const std::string& name,
                                    const std::string& image = "public.test/app:1") const {
    appliance::ContainerSpec spec;
    spec.name = name;
    spec.description = "application " + name;
    spec.image = image;
    // The readiness port has to stay last: several tests drop it with labels.pop_back().
    spec.labels = {
        {"tolvane.release", "r1"}, {"tolvane.incarnation", "i1"}, {"tolvane.readiness-port", "8080"}};
    spec.memory = 268435456;
    spec.cpu_millicores = 1500;
    return spec;
  }

  // Network and image have to exist before a start, since the create names the network and runs
  // with "--pull never". A failed ASSERT returns from this helper, not from the test that called
  // it.
  void prepare(const std::string& image = "public.test/app:1") const {
    ASSERT_TRUE(ensure_network(*client_));
    ASSERT_TRUE(pull_image(*client_, image, std::nullopt));
  }

  // Declared first and so destroyed last: the fields below work on files inside it.
  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  fs::path state_dir_;
  std::uint16_t port_a_ = 0;
  std::uint16_t port_b_ = 0;
  // The client reads this very clock, as advancing it moves the boot back-off, so it is declared
  // before client_ and outlives it.
  platform::FakeClock clock_;
  std::unique_ptr<WslcClient> client_;
};

// Checks the path from a spec to a running slot in two stages: first the stored option list, then
// the commands that a start derives from it. The lists are compared whole, so an added, lost or
// moved option shows up.
TEST_F(WslcSim, GoldenCreateArgumentListOfAppA) {
  prepare();
  ASSERT_TRUE(put_secret(wslc_dir(), "tolvane-db-password", "s3cr3t-value"));
  ASSERT_TRUE(put_secret(wslc_dir(), "tolvane-config", "key: 1\n"));
  ASSERT_TRUE(ensure_volume(*client_, "uploads"));
  auto spec = app_spec("app-a");
  // 8080 is also the readiness port and is published once, on the slot's fixed port. 9000 is
  // published with an empty host port.
  spec.labels.emplace_back("tolvane.ingress-ports", "8080,9000");
  // The environment is a sorted map, so A_FIRST comes before MODE in the env file whatever the
  // order here.
  spec.environment = {{"MODE", "production"}, {"A_FIRST", "1"}};
  spec.secrets = {{"DATABASE_URL", "tolvane-db-password"}};
  // A unit volume gets the "tolvane-" prefix, while a named one is used as it stands. The first
  // flag means read-only: false becomes ":rw" and true ":ro".
  spec.mounts = {{{appliance::VolumeSource::Kind::Unit, "uploads"}, "/srv/uploads", false, false},
                 {{appliance::VolumeSource::Kind::Named, "legacy_data"}, "/srv/legacy", true, false}};
  // A file secret becomes a read-only mount of the secret's own file, so its content does not show
  // in the options.
  spec.file_secrets = {{"tolvane-config", "/etc/app/config.yml", std::nullopt, 0444}};
  // The legacy volume must exist for the create to succeed.
  ASSERT_EQ(sim({"wslc", "volume", "create", "legacy_data"}).exit_code, 0);

  ASSERT_TRUE(create_and_store_definition(*client_, spec));
  auto definition = require_definition(*client_, "app-a");
  ASSERT_TRUE(definition);
  const std::string w = wslc_dir().string();
  // The spec does not mention the transfer mount; the definition adds it for app-a. 1500
  // millicores are written as "1.500". Neither plain environment values nor the environment secret
  // appear here: they are added at the start through a file.
  const Argv expected_options = {"--name",          "app-a",
                                 "--network",       "tolvane",
                                 "--network-alias", "app-a",
                                 "--label",         "tolvane.release=r1",
                                 "--label",         "tolvane.incarnation=i1",
                                 "--label",         "tolvane.readiness-port=8080",
                                 "--label",         "tolvane.ingress-ports=8080,9000",
                                 "--volume",        "tolvane-uploads:/srv/uploads:rw",
                                 "--volume",        "legacy_data:/srv/legacy:ro",
                                 "--volume",        w + "/secrets/tolvane-config:/etc/app/config.yml:ro",
                                 "--volume",        w + "/transfer/app-a:/run/tolvane-transfer:rw",
                                 "--publish",       "127.0.0.1:" + std::to_string(port_a_) + ":8080",
                                 "--publish",       "127.0.0.1::9000",
                                 "--memory",        "268435456",
                                 "--cpus",          "1.500",
                                 "--stop-timeout",  "-1"};
  EXPECT_EQ(definition->options, expected_options);

  // From here on the log holds just what start_unit runs: a look at the container, the create and
  // the start.
  clear_calls();
  ASSERT_TRUE(start_unit(*client_, "app-a"));
  auto log = calls();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (Argv{"inspect", "--type", "container", "app-a"}));
  // The create repeats the stored options in their order and appends a label with the definition's
  // digest. A later start compares that label to tell whether the container still fits its
  // definition.
  Argv create = {"create"};
  create.insert(create.end(), expected_options.begin(), expected_options.end());
  create.insert(create.end(),
                {"--label", "tolvane.definition=" + *definition_digest(*definition), "--env-file"});
  // The four further arguments are the env file's path, "--pull", "never" and the image. The path
  // differs from run to run, so it is picked out by its position and checked by its prefix.
  ASSERT_EQ(log[1].size(), create.size() + 4);
  EXPECT_EQ(Argv(log[1].begin(), log[1].begin() + static_cast<long>(create.size())), create);
  const std::string env_file = log[1][create.size()];
  EXPECT_TRUE(env_file.starts_with(w + "/staging/.tmp")) << env_file;
  EXPECT_EQ(Argv(log[1].end() - 3, log[1].end()), (Argv{"--pull", "never", "public.test/app:1"}));
  EXPECT_EQ(log[2], (Argv{"start", "app-a"}));

  // The environment reached the container through the file, which is gone now; no value is an argument.
  EXPECT_FALSE(fs::exists(env_file));
  // Plain variables come first, sorted by name, and the secrets follow. This is the simulator's
  // own copy, made at the create, which is why it can be read after the staged file has gone.
  EXPECT_EQ(harness::read_file(root_.path() / "wslc/containers/app-a/env"),
            "A_FIRST=1\nMODE=production\nDATABASE_URL=s3cr3t-value\n");
  // The staging directory outlives the file. Mode 0700 keeps other users out while an env file
  // with secret values lies in it.
  struct stat st {};
  ASSERT_EQ(::stat((wslc_dir() / "staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& line : call_log_lines())
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;

  // The slot serves on its loopback readiness port.
  auto inspect = inspect_container(*client_, "app-a");
  // Both levels are tested: the outer one says that the inspect worked, the inner one that the
  // container exists.
  ASSERT_TRUE(inspect && *inspect);
  EXPECT_TRUE((*inspect)->running);
  EXPECT_EQ((*inspect)->labels.at("tolvane.definition"), *definition_digest(*definition));
  auto address = slot_readiness_address(**inspect, 8080);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->port(), port_a_);
  auto probe = build_probe_client(1000ms);
  ASSERT_TRUE(probe);
  const std::string url = "http://" + address->to_string() + "/readyz";
  // The start can return before the app listens, hence the polling. A request that fails counts as
  // not ready yet.
  ASSERT_TRUE(harness::wait_until([&] { return http_get_status(*probe, url).value_or(false); }));
  // The app itself sends no slot header; that is the ingress's work.
  EXPECT_EQ(probe_slot_identity(*probe, url, "app-a"), false);
}

// Each row makes one change to a valid spec, so the error can come from that change alone.
TEST_F(WslcSim, BuildDefinitionRefusals) {
  struct Case {
    std::function<void(appliance::ContainerSpec&)> change;
    std::string error;
  };
  // The list of ingress ports is strict: an empty item fails wherever it stands, be it in the
  // middle, at the end or as the whole text. 65536 does not fit a port, whereas "0" is a number
  // and gets an error of its own. Dropping the last label takes away the readiness port that app-b
  // must have.
  const std::vector<Case> cases = {
      {[](auto& s) { s.memory_swap = 1; }, "explicit swap limits require Podman"},
      {[](auto& s) { s.name = "app a"; }, "invalid container name"},
      {[](auto& s) { s.labels.pop_back(); }, "probed container lacks a readiness port"},
      {[](auto& s) { s.labels.emplace_back("tolvane.ingress-ports", "9000,,9001"); },
       "invalid ingress target port"},
      {[](auto& s) { s.labels.emplace_back("tolvane.ingress-ports", "9000,"); },
       "invalid ingress target port"},
      {[](auto& s) { s.labels.emplace_back("tolvane.ingress-ports", ""); }, "invalid ingress target port"},
      {[](auto& s) { s.labels.emplace_back("tolvane.ingress-ports", "65536"); },
       "invalid ingress target port"},
      {[](auto& s) { s.labels.emplace_back("tolvane.ingress-ports", "0"); }, "zero ingress target port"},
      {[](auto& s) { s.environment["X"] = "two\nlines"; },
       "multi-line environment values are unsupported by WSL containers"},
  };
  for (const auto& c : cases) {
    auto spec = app_spec("app-b");
    c.change(spec);
    auto built = build_definition(*client_, spec);
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error().display(), c.error);
    EXPECT_EQ(built.error().kind, HostError::Kind::InvalidInput);
  }
  // Containers that are not slots need no readiness port; CPU figures keep three decimals.
  auto spec = app_spec("worker");
  spec.labels.clear();
  spec.cpu_millicores = 250;
  spec.ports = {{5432, true}, {80, false}};
  spec.hostname = "db";
  spec.user = "999:999";
  spec.labels.emplace_back("tolvane.ingress-ports", "+7000");
  auto built = build_definition(*client_, spec);
  ASSERT_TRUE(built) << built.error().display();
  const Argv& o = built->options;
  // Collects the values behind a flag in their order, so that a repeated option such as
  // "--publish" can be compared as a list.
  auto after = [&](const std::string& flag) {
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < o.size(); ++i)
      if (o[i] == flag) values.push_back(o[i + 1]);
    return values;
  };
  EXPECT_EQ(after("--cpus"), (std::vector<std::string>{"0.250"}));
  EXPECT_EQ(after("--publish"),
            (std::vector<std::string>{"127.0.0.1:5432:5432", "0.0.0.0:80:80", "127.0.0.1::7000"}));
  EXPECT_EQ(after("--hostname"), (std::vector<std::string>{"db"}));
  EXPECT_EQ(after("--user"), (std::vector<std::string>{"999:999"}));
  spec.cpu_millicores = 2000;
  // The options end with "--cpus", its value, "--stop-timeout" and "-1", so the CPU value is the
  // third from the end.
  EXPECT_EQ(build_definition(*client_, spec)->options[build_definition(*client_, spec)->options.size() - 3],
            "2.000");
}

// Takes one container through the cases that start_from_definition tells apart: absent, running
// and matching, running but stale, stopped and stale, stopped and matching. The steps build on
// each other, so their order matters.
TEST_F(WslcSim, StartFromDefinitionThroughAbsentStaleStoppedAndStaleRunning) {
  prepare();
  ASSERT_TRUE(create_and_store_definition(*client_, app_spec("app-b")));
  // Absent: created and started.
  ASSERT_TRUE(start_from_definition(*client_, "app-b"));
  EXPECT_EQ(count_calls({"create"}), 1u);
  // Running with the same definition: nothing but the inspect.
  clear_calls();
  ASSERT_TRUE(start_from_definition(*client_, "app-b"));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"inspect", "--type", "container", "app-b"}}));

  // Stale and running: refused, and the container keeps running.
  auto changed = app_spec("app-b");
  // A different environment changes the definition's digest, while the running container still
  // carries the old one in its label.
  changed.environment = {{"NEW", "1"}};
  ASSERT_TRUE(create_and_store_definition(*client_, changed));
  auto refused = start_from_definition(*client_, "app-b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "running container differs from its definition");
  EXPECT_TRUE((*inspect_container(*client_, "app-b"))->running);

  // Stale and stopped: removed, created from the new definition, started.
  ASSERT_TRUE(stop_container(*client_, "app-b"));
  EXPECT_FALSE((*inspect_container(*client_, "app-b"))->running);
  clear_calls();
  ASSERT_TRUE(start_from_definition(*client_, "app-b"));
  auto log = calls();
  // Inspect, remove, create, start. The remove has to come before the create because the new
  // container takes the same name.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], (Argv{"remove", "app-b"}));
  EXPECT_EQ(log[2][0], "create");
  EXPECT_EQ(log[3], (Argv{"start", "app-b"}));
  auto inspect = *inspect_container(*client_, "app-b");
  EXPECT_TRUE(inspect->running);
  // The new container carries the digest of the new definition, so the next start will find it up
  // to date.
  EXPECT_EQ(inspect->labels.at("tolvane.definition"),
            *definition_digest(*require_definition(*client_, "app-b")));

  // Stopped with the same definition: only started again.
  ASSERT_TRUE(stop_container(*client_, "app-b"));
  clear_calls();
  ASSERT_TRUE(start_from_definition(*client_, "app-b"));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"inspect", "--type", "container", "app-b"}, {"start", "app-b"}}));
}

// Goes through the ways a start can fail before or at the create, and checks for each how far it
// got: which commands ran and whether the env file was cleaned up.
TEST_F(WslcSim, PreconditionsAndFailedCommands) {
  prepare();
  harness::write_file(root_.path() / "empty", "");
  auto spec = app_spec("app-a");
  // The directory exists and the file is empty, so the first check passes and the second fails:
  // one failing check is enough to refuse the start.
  spec.checks = {{appliance::ContainerCheck::Kind::Directory, root_.path().string()},
                 {appliance::ContainerCheck::Kind::NonEmptyFile, (root_.path() / "empty").string()}};
  ASSERT_TRUE(create_and_store_definition(*client_, spec));
  clear_calls();
  auto failed = start_from_definition(*client_, "app-a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "container start precondition failed");
  // Checks on files need no command and come before the container is even inspected.
  EXPECT_TRUE(calls().empty());

  spec.checks = {{appliance::ContainerCheck::Kind::Volume, "tolvane-missing"}};
  ASSERT_TRUE(create_and_store_definition(*client_, spec));
  EXPECT_EQ(start_from_definition(*client_, "app-a").error().display(),
            "container start precondition failed");
  // A volume can be checked only by asking wslc, so here one inspect runs, and it is the last
  // command: nothing is created.
  EXPECT_EQ(calls().back(), (Argv{"inspect", "--type", "volume", "tolvane-missing"}));

  // A create that the program refuses names the verb and its last stderr line; the env file goes anyway.
  spec.checks.clear();
  ASSERT_TRUE(create_and_store_definition(*client_, spec));
  // The fault hits one create and is then used up, so the steps after it meet a normal simulator.
  ASSERT_EQ(sim({"wslc-sim", "fault", "add", "--verb", "create", "--exit-code", "125", "--stderr",
                 "Error: disk full"})
                .exit_code,
            0);
  auto create_failed = start_from_definition(*client_, "app-a");
  ASSERT_FALSE(create_failed);
  EXPECT_EQ(create_failed.error().display(), "wslc create failed: Error: disk full");
  EXPECT_EQ(create_failed.error().kind, HostError::Kind::Other);
  EXPECT_TRUE(fs::is_empty(wslc_dir() / "staging"));

  // A secret that is missing or holds a line break stops the create before wslc runs.
  spec.secrets = {{"TOKEN", "tolvane-token"}};
  ASSERT_TRUE(create_and_store_definition(*client_, spec));
  EXPECT_EQ(start_from_definition(*client_, "app-a").error().kind, HostError::Kind::NotFound);
  // Storing a secret of several lines is allowed, for instance for use as a mounted file. It is
  // refused when it is to become a variable, because the env file holds one variable per line and
  // "a\nb" would spill into a second one.
  ASSERT_TRUE(put_secret(wslc_dir(), "tolvane-token", "a\nb"));
  EXPECT_EQ(start_from_definition(*client_, "app-a").error().display(),
            "multi-line environment values are unsupported by WSL containers");
  EXPECT_TRUE(fs::is_empty(wslc_dir() / "staging"));

  // Unknown definitions and names.
  EXPECT_EQ(start_from_definition(*client_, "nothing").error().display(), "container is not defined");
  // The name itself is refused, rather than being looked up as a path that leads out of the
  // definitions directory.
  EXPECT_EQ(start_from_definition(*client_, "../x").error().display(), "invalid container name");
}

TEST_F(WslcSim, PullWithRegistryLogin) {
  ASSERT_TRUE(ensure_network(*client_));
  // A failed login ends the operation: the log shows neither a pull nor a logout after it.
  Credential wrong{"registry.test", "robot", "wrong-password"};
  clear_calls();
  auto refused = pull_image(*client_, "registry.test/acme/app:1", wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "wslc login failed: Error: unauthorized: incorrect username or password");
  EXPECT_EQ(calls(),
            (std::vector<Argv>{{"login", "--username", "robot", "--password-stdin", "registry.test"}}));

  // Without a login the registry refuses the pull.
  auto anonymous = pull_image(*client_, "registry.test/acme/app:1", std::nullopt);
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(anonymous.error().display().starts_with("wslc pull failed: Error: unauthorized"))
      << anonymous.error().display();

  Credential right{"registry.test", "robot", "pw-Secret-1"};
  clear_calls();
  // Login, pull and logout belong together, so the credential does not stay with wslc after the
  // pull.
  ASSERT_TRUE(pull_image(*client_, "registry.test/acme/app:1", right));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"login", "--username", "robot", "--password-stdin", "registry.test"},
                                        {"pull", "registry.test/acme/app:1"},
                                        {"logout", "registry.test"}}));
  // The password went over standard input only: the log holds its hash, never the text.
  auto lines = call_log_lines();
  // "pw-Secret-1" has 11 bytes, so the count also shows that no line break is sent after the
  // password. The log was cleared before the pull, which makes the login its first line.
  EXPECT_NE(lines[0].find("\"stdin_bytes\":11"), std::string::npos) << lines[0];
  for (const auto& line : lines)
    EXPECT_EQ(line.find("pw-Secret-1"), std::string::npos) << line;
  EXPECT_TRUE(*image_exists(*client_, "registry.test/acme/app:1"));

  // A failing pull still logs out.
  clear_calls();
  auto missing = pull_image(*client_, "registry.test/acme/nothing:1", right);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("wslc pull failed: ")) << missing.error().display();
  // The error reported is that of the pull, although the logout runs after it.
  EXPECT_EQ(calls().back(), (Argv{"logout", "registry.test"}));
}

TEST_F(WslcSim, NetworkVolumesImagesAndOneShotRuns) {
  clear_calls();
  ASSERT_TRUE(ensure_network(*client_));
  // The first time takes two commands, a look and the create. The second time the look finds the
  // network and nothing else runs.
  EXPECT_EQ(calls().size(), 2u);
  clear_calls();
  ASSERT_TRUE(ensure_network(*client_));
  EXPECT_EQ(calls(), (std::vector<Argv>{{"network", "inspect", "tolvane"}}));

  EXPECT_EQ(ensure_volume(*client_, "bad name").error().display(), "invalid volume");
  // Volumes are named by their unit here; wslc knows this one as "tolvane-postgres". Absence is a
  // successful answer of false.
  EXPECT_FALSE(*inspect_volume(*client_, "postgres"));
  ASSERT_TRUE(ensure_volume(*client_, "postgres"));
  EXPECT_TRUE(*inspect_volume(*client_, "postgres"));
  clear_calls();
  // One command: the inspect finds the volume, so no create follows.
  ASSERT_TRUE(ensure_volume(*client_, "postgres"));
  EXPECT_EQ(calls().size(), 1u);

  EXPECT_FALSE(*image_exists(*client_, "postgres:15"));
  ASSERT_TRUE(pull_image(*client_, "docker.io/library/postgres:15", std::nullopt));
  // The short name finds the image that was pulled under its full name.
  EXPECT_TRUE(*image_exists(*client_, "postgres:15"));
  auto digests = image_repo_digests(*client_, "docker.io/library/postgres:15");
  ASSERT_TRUE(digests) << digests.error().display();
  // Of the four catalogue entries, the name without a digest and the number fall out. "postgres"
  // and "library/postgres" become the same reference, and both copies are kept.
  EXPECT_EQ(*digests, (std::vector<std::string>{"docker.io/library/postgres@sha256:aaaa",
                                                "docker.io/library/postgres@sha256:aaaa"}));
  EXPECT_TRUE(image_repo_digests(*client_, "nothing:1").error().display().starts_with("wslc image failed: "));

  // The run asks for a throwaway container without a network: "--rm" removes it afterwards, and
  // the program given replaces the image's entrypoint, with "--version" as its argument.
  auto version = run_oneshot_container(*client_, "docker.io/library/postgres:15", "postgres", {"--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->success);
  EXPECT_EQ(version->stdout_bytes, "postgres (PostgreSQL) 15.14\n");
  EXPECT_EQ(calls().back(), (Argv{"run", "--rm", "--network", "none", "--pull", "never", "--entrypoint",
                                  "postgres", "docker.io/library/postgres:15", "--version"}));
  // The image must be present: the run never pulls.
  EXPECT_FALSE(
      run_oneshot_container(*client_, "docker.io/library/postgres:16", "postgres", {"--version"})->success);

  // The network create failing names its verb.
  harness::TempDir other;
  ::setenv("TOLVANE_HOST_ROOT", other.path().c_str(), 1);
  // The new root has no network yet, so ensure_network gets past its look and reaches the create
  // that this fault hits. The fault is keyed by "network create", while the error names just the
  // first word of the command.
  ASSERT_EQ(
      sim({"wslc-sim", "fault", "add", "--verb", "network create", "--exit-code", "1", "--stderr", "boom"})
          .exit_code,
      0);
  EXPECT_EQ(ensure_network(*client_).error().display(), "wslc network failed: boom");
  ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1);
}

TEST_F(WslcSim, InspectFaultsAndDeadlines) {
  prepare();
  ASSERT_TRUE(create_and_store_definition(*client_, app_spec("app-a")));
  EXPECT_FALSE(*inspect_container(*client_, "app-a"));  // not created yet: absent, not an error
  // The fault applies to app-a and to one inspect. The container was never created, so a reader
  // that took broken output for an empty answer would report it absent and hide the problem.
  ASSERT_EQ(
      sim({"wslc-sim", "fault", "add", "--verb", "inspect", "--name", "app-a", "--malformed-json"}).exit_code,
      0);
  auto broken = inspect_container(*client_, "app-a");
  EXPECT_FALSE(broken);  // unreadable output is an inspect failure, never absence
  // One-shot: the next inspect is fine again.
  EXPECT_TRUE(inspect_container(*client_, "app-a"));

  // A second client on the same state directory that differs only in its time limit of 300ms.
  auto quick = new_wslc_client(state_dir_, {port_a_, port_b_}, 300ms, clock_);
  ASSERT_EQ(sim({"wslc-sim", "fault", "add", "--verb", "inspect", "--sleep-ms", "5000"}).exit_code, 0);
  auto start = std::chrono::steady_clock::now();
  auto late = inspect_container(*quick, "app-a");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "command deadline exceeded");
  // The bound lies between the limit of 0.3 seconds and the fault's sleep of 5 seconds, so it
  // holds only if the command was cut off, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The grammar is exact: unknown flags are usage errors.
  auto unknown = sim({"wslc", "create", "--privileged", "--name", "x", "img"});
  // Commands with a wrong grammar end with 125 in the simulator. An option that the client got
  // wrong would thus fail a test instead of being ignored.
  EXPECT_EQ(unknown.exit_code, 125);
  EXPECT_NE(unknown.err.find("unknown flag: --privileged"), std::string::npos);
  EXPECT_EQ(sim({"wslc", "logs", "--follow", "app-a"}).exit_code, 125);
  EXPECT_EQ(sim({"wslc", "frobnicate"}).exit_code, 125);
}

// Follows one container from its definition to its removal. Later steps rely on what earlier ones
// left behind, such as the running process, the mounted volume and the hold set by the stop.
TEST_F(WslcSim, UnitLifecycle) {
  prepare();
  ASSERT_TRUE(ensure_volume(*client_, "files"));
  auto spec = app_spec("app-a");
  spec.mounts = {{{appliance::VolumeSource::Kind::Unit, "files"}, "/data", false, false}};
  spec.environment = {{"VISIBLE", "yes"}};
  spec.secrets = {{"HIDDEN", "tolvane-hidden"}};
  ASSERT_TRUE(put_secret(wslc_dir(), "tolvane-hidden", "value"));
  ASSERT_TRUE(create_and_store_definition(*client_, spec));
  ASSERT_TRUE(start_unit(*client_, "app-a"));

  // The shell inside the container sees the plain variable and the secret alike, although no
  // argument carried either value.
  auto exec = exec_in_container(*client_, "app-a", {"sh", "-c", "echo $VISIBLE-$HIDDEN"});
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->stdout_bytes, "yes-value\n");

  // Puts the file straight into the simulator's directory for the volume, which the container sees
  // under /data.
  harness::write_stand_in_file(root_.path(), "wslc/volumes/tolvane-files/_data/report.txt", "report");
  harness::TempDir out;
  auto copied = copy_from_container(*client_, "app-a", "/data/report.txt", out.path() / "report.txt", 10s);
  ASSERT_TRUE(copied && copied->success);
  EXPECT_EQ(harness::read_file(out.path() / "report.txt"), "report");
  // The copy passes through the transfer directory that is mounted into the container, and must
  // leave nothing there.
  EXPECT_FALSE(fs::exists(wslc_dir() / "transfer/app-a/report.txt"));
  clear_calls();
  // A destination with a space in its name is refused before any command runs.
  EXPECT_EQ(copy_from_container(*client_, "app-a", "/x", out.path() / "a b", 10s).error().display(),
            "invalid copy destination");
  EXPECT_TRUE(calls().empty());
  auto not_there = copy_from_container(*client_, "app-a", "/data/none", out.path() / "none", 10s);
  // A source that does not exist is a command that ran and failed, so the outer result holds and
  // its success flag is false.
  ASSERT_TRUE(not_there);
  EXPECT_FALSE(not_there->success);

  auto logs = container_logs(*client_, "app-a", 2000);
  ASSERT_TRUE(logs);
  EXPECT_NE(logs->stdout_bytes.find("tolvane-sim-app app-a release r1"), std::string::npos)
      << logs->stdout_bytes;
  // The accepted range is 1 to 2000 lines: 2000 worked above, and the values just outside both
  // ends are refused.
  for (std::uint32_t tail : {0u, 2001u})
    EXPECT_EQ(container_logs(*client_, "app-a", tail).error().display(), "invalid log request");
  EXPECT_EQ(container_logs(*client_, "worker", 10).error().display(), "invalid log request");

  auto stats = container_stats(*client_, "app-a");
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_TRUE(stats->memory_bytes && *stats->memory_bytes > 0);
  EXPECT_TRUE(stats->cpu_cores);
  EXPECT_EQ(stats->pids_json, "\"1\"");
  // The agent has a log to read but no container whose figures could be asked for.
  EXPECT_EQ(container_stats(*client_, "agent").error().display(), "invalid metrics unit");

  auto description = describe_managed_container(*client_, "app-a");
  ASSERT_TRUE(description);
  // Names only, the plain variables first and then the secrets. The values of either kind do not
  // appear in the description.
  EXPECT_EQ(description->environment_names, (std::vector<std::string>{"VISIBLE", "HIDDEN"}));
  EXPECT_EQ(description->secrets, (std::vector<std::string>{"tolvane-hidden"}));
  // The last field here means writable, the reverse of the read-only flag in the spec, so false
  // there becomes true here. The transfer mount, though part of the options, is not listed.
  EXPECT_EQ(description->mounts, (std::vector<Mount>{{"tolvane-files", "/data", true}}));
  EXPECT_TRUE(description->running);
  // The text is compared whole, so the order of the members counts too. Under "ports" a container
  // port leads to a list of pairs of host address and host port.
  EXPECT_EQ(description->to_json(),
            "{\"image\":\"public.test/app:1\",\"environment_names\":[\"VISIBLE\",\"HIDDEN\"],\"secrets\":"
            "[\"tolvane-hidden\"],\"mounts\":[{\"source\":\"tolvane-files\",\"target\":\"/"
            "data\",\"writable\":true}],"
            "\"running\":true,\"ports\":{\"8080\":[[\"127.0.0.1\"," +
                std::to_string(port_a_) + "]]}}");
  // "app-b" is a name that may be managed but has no definition yet, while "web" is refused as a
  // name.
  EXPECT_EQ(describe_managed_container(*client_, "app-b").error().display(), "container is not defined");
  EXPECT_EQ(describe_managed_container(*client_, "web").error().display(), "unknown managed container");

  // Stop holds the container down; start clears the hold.
  ASSERT_TRUE(stop_container(*client_, "app-a"));
  EXPECT_TRUE(client_->with_state([](auto& s) { return s.held_stopped.contains("app-a"); }));
  EXPECT_FALSE((*inspect_container(*client_, "app-a"))->running);
  // Stopping a container that does not exist succeeds and still sets the hold, so a definition
  // stored later would not be started by the boot set.
  ASSERT_TRUE(stop_container(*client_, "never-created"));
  EXPECT_TRUE(client_->with_state([](auto& s) { return s.held_stopped.contains("never-created"); }));
  ASSERT_TRUE(start_unit(*client_, "app-a"));
  EXPECT_FALSE(client_->with_state([](auto& s) { return s.held_stopped.contains("app-a"); }));

  // The interrupt ends the main process; the exec may die with it.
  ASSERT_TRUE(interrupt_container(*client_, "app-a"));
  // The interrupt does not wait for the process to end, so the test polls until the container is
  // seen stopped.
  ASSERT_TRUE(harness::wait_until([&] { return !(*inspect_container(*client_, "app-a"))->running; }));
  ASSERT_TRUE(interrupt_container(*client_, "app-a"));  // stopped: nothing to do

  // Remove: container and definition go; removing again does nothing at all.
  ASSERT_TRUE(remove_unit(*client_, "app-a"));
  EXPECT_FALSE(*inspect_container(*client_, "app-a"));
  EXPECT_FALSE(*definition_exists(*client_, "app-a"));
  clear_calls();
  ASSERT_TRUE(remove_unit(*client_, "app-a"));
  EXPECT_TRUE(calls().empty());
}

// Holds a start in the narrow gap before the container's process exists, sends a stop into that
// gap and checks that the stop still takes effect. Two waits fix the order: first the supervisor
// must have opened the environment, then the stop must be seen waiting.
TEST_F(WslcSim, AStopRightAfterTheStartEndsTheContainer) {
  prepare();
  ASSERT_TRUE(create_and_store_definition(*client_, app_spec("app-a")));
  ASSERT_TRUE(start_unit(*client_, "app-a"));
  // The first start and stop serve to leave a stopped container behind, with its env file in place
  // to be swapped.
  ASSERT_EQ(sim({"wslc", "stop", "app-a"}).exit_code, 0);
  // The supervisor of a started container reads the container's environment file before it starts the
  // container's process. Made a FIFO, the file holds the supervisor right there, between the start and
  // the process, until the test has seen a stop signal it: that stop must still end the container, as a
  // stop that waits for good (the agent's own have no time limit) would hang.
  const fs::path env_file = root_.path() / "wslc" / "containers" / "app-a" / "env";
  fs::remove(env_file);
  ASSERT_EQ(::mkfifo(env_file.c_str(), 0600), 0);
  // The definition is unchanged, so this start does not create the container anew, and the FIFO is
  // not overwritten by a fresh env file.
  ASSERT_TRUE(start_unit(*client_, "app-a"));
  int writer = -1;
  // Opening a FIFO for writing without blocking fails as long as nobody has it open for reading.
  // Success therefore proves that the supervisor is at its read, and the open writer then keeps it
  // there, since it gets neither data nor an end of file.
  ASSERT_TRUE(harness::wait_until(
      [&] { return (writer = ::open(env_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s))
      << "the supervisor never opened its environment";
  harness::ProgramResult stopped;
  // The stop needs a thread of its own because it does not return until the container has ended,
  // and that cannot happen before this test closes the FIFO.
  std::thread stopper([&] { stopped = sim({"wslc", "stop", "app-a"}); });
  // The stop sends its signal, then waits in a loop of short sleeps: seen sleeping, it has signalled.
  auto stop_is_waiting = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
      try {
        // The process name stands in parentheses and may hold a parenthesis itself, so the search
        // is for the last one. In "42 (wslc) S 7", four characters on from it stands the parent's
        // id, here 7.
        const std::string stat = harness::read_file(entry.path() / "stat");
        const std::string after_name = stat.substr(stat.rfind(')') + 4);  // the state, then the parent
        // Only children of this test process count, so a stop run by another test on the same
        // machine is not mistaken for this one.
        if (std::stol(after_name) != ::getpid()) continue;
        // Arguments in cmdline each end with a zero byte. The length is given because the string
        // would otherwise stop at the first one: 5 + 5 + 6 = 16 bytes.
        if (harness::read_file(entry.path() / "cmdline") != std::string("wslc\0stop\0app-a\0", 16)) continue;
        // The kernel puts the number of the system call in which the process is blocked first on
        // this line. Either sleep call will do, as the C library may use one or the other.
        const std::string call = harness::read_file(entry.path() / "syscall");
        const std::string number = call.substr(0, call.find(' '));
        if (number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep))
          return true;
      } catch (const std::exception&) {
        // A process that ended while being read.
      }
    }
    return false;
  };
  // EXPECT rather than ASSERT: leaving the test here would destroy a thread that has not been
  // joined, which ends the whole program, and the FIFO would stay open.
  EXPECT_TRUE(harness::wait_until(stop_is_waiting, 60s));
  ::close(writer);  // an empty environment, and the supervisor goes on to start the process
  // The thread writes to stopped, so it must be joined before the result is read.
  stopper.join();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE((*inspect_container(*client_, "app-a"))->running);
}

TEST_F(WslcSim, SecretsBootFileAndDefinitionEdits) {
  ASSERT_TRUE(put_secret(wslc_dir(), "tolvane-s1", "first"));
  // A secret is written once. The second attempt fails and leaves the first value in place.
  auto again = put_secret(wslc_dir(), "tolvane-s1", "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "secret already exists");
  EXPECT_EQ(harness::read_file(wslc_dir() / "secrets/tolvane-s1"), "first");
  struct stat st {};
  // File and directory are checked apart: 0600 on the secret, 0700 on the directory around it.
  ASSERT_EQ(::stat((wslc_dir() / "secrets/tolvane-s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((wslc_dir() / "secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A leading dash, a slash and the empty name are refused. The name becomes a file name and part
  // of a mount option.
  for (const std::string bad : {"-s", "a/b", ""})
    EXPECT_EQ(put_secret(wslc_dir(), bad, "x").error().display(), "invalid secret name");
  EXPECT_TRUE(*secret_exists(wslc_dir(), "tolvane-s1"));
  EXPECT_FALSE(*secret_exists(wslc_dir(), "tolvane-s2"));
  // Asked about an invalid name, the lookup answers that there is no such secret instead of
  // failing.
  EXPECT_FALSE(*secret_exists(wslc_dir(), "../etc"));

  // Order and duplicates are stored as given; the boot pass is what merges them.
  ASSERT_TRUE(write_boot_set(*client_, {"postgres", "redis", "postgres"}));
  EXPECT_EQ(harness::read_file(wslc_dir() / "boot.json"), R"(["postgres","redis","postgres"])");
  // The members are checked before anything is written, so one bad name leaves the previous file
  // as it was.
  EXPECT_EQ(write_boot_set(*client_, {"ok", "not ok"}).error().display(), "invalid boot member");
  EXPECT_EQ(harness::read_file(wslc_dir() / "boot.json"), R"(["postgres","redis","postgres"])");

  ASSERT_TRUE(create_and_store_definition(*client_, app_spec("app-a")));
  EXPECT_EQ(*stored_image(*client_, "app-a"), "public.test/app:1");
  EXPECT_EQ(stored_image(*client_, "app-b").error().display(), "container is not defined");
  // Three answers: true when the stored definition equals what the spec would give, false when it
  // differs, and no value when nothing is stored under the name.
  EXPECT_EQ(*definition_matches(*client_, app_spec("app-a")), std::optional<bool>(true));
  EXPECT_EQ(*definition_matches(*client_, app_spec("app-b")), std::nullopt);
  ASSERT_TRUE(set_definition_image(*client_, "app-a", "public.test/app:2"));
  EXPECT_EQ(*definition_matches(*client_, app_spec("app-a")), std::optional<bool>(false));

  EXPECT_EQ(set_memory_limit(*client_, "app-a", 1, 5).error().display(),
            "explicit swap limits require Podman");
  EXPECT_EQ(set_memory_limit(*client_, "app-a", 0, std::nullopt).error().display(),
            "memory limit must be positive");
  // The flag tells whether a definition was changed. A container without a definition is thus a
  // plain false, not an error.
  EXPECT_FALSE(*set_memory_limit(*client_, "app-x", 5, std::nullopt));
  EXPECT_TRUE(*set_memory_limit(*client_, "app-a", 536870912, std::nullopt));
  // The time is taken after the real change. The same limit again must report false and leave the
  // file untouched, not write equal content once more.
  auto written = fs::last_write_time(definition_path(wslc_dir(), "app-a"));
  EXPECT_FALSE(*set_memory_limit(*client_, "app-a", 536870912, std::nullopt));
  EXPECT_EQ(fs::last_write_time(definition_path(wslc_dir(), "app-a")), written);

  auto definition = *require_definition(*client_, "app-a");
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  // The edit needs exactly one "--memory" followed by a decimal number of at most 64 bits.
  // 18446744073709551616 is 2 to the power of 64, one more than fits, and "1g" fails because units
  // are not read.
  const std::vector<Case> cases = {
      {{"--memory", "1", "--memory", "2"}, "expected one memory definition"},
      {{"--cpus", "1"}, "expected one memory definition"},
      {{"--memory"}, "memory value missing"},
      {{"--memory", "1g"}, "invalid memory definition"},
      {{"--memory", "18446744073709551616"}, "invalid memory definition"},
  };
  for (const auto& c : cases) {
    definition.options = c.options;
    // Written directly, since definitions built from a spec would not have options of these
    // shapes.
    ASSERT_TRUE(write_definition(wslc_dir(), definition));
    EXPECT_EQ(set_memory_limit(*client_, "app-a", 7, std::nullopt).error().display(), c.error);
  }
  definition.options = {"--memory", "+7"};
  ASSERT_TRUE(write_definition(wslc_dir(), definition));
  EXPECT_TRUE(*set_memory_limit(*client_, "app-a", 7, std::nullopt));  // "+7" is not the text "7"
}

TEST_F(WslcSim, AgentLogTail) {
  // The agent's log is a plain file in the state directory. Before it exists the answer is an
  // empty success.
  EXPECT_EQ(container_logs(*client_, "agent", 5)->stdout_bytes, "");
  struct Case {
    std::string content;
    std::uint32_t tail;
    std::string out;
  };
  // Lines are put together anew: a carriage return before the line break goes, and a last line
  // without a break gains one. A tail longer than the file gives the whole file.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\r\nb\r\nc\r\n", 2, "b\nc\n"},
      {"a\nb\nc", 5, "a\nb\nc\n"},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    harness::write_stand_in_file(state_dir_, "agent.log", c.content);
    auto out = container_logs(*client_, "agent", c.tail);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->stdout_bytes, c.out) << c.content;
  }
  // Bytes that are not UTF-8 reach the caller, which cleans them: one bad byte hides no line.
  harness::write_stand_in_file(state_dir_, "agent.log", "bad \xFF\nnext\n");
  auto bad = container_logs(*client_, "agent", 3);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->stdout_bytes, "bad \xFF\nnext\n");
}

// Follows the boot pass through a reboot, a member that keeps failing, its recovery and a
// deliberate stop. Time is moved by hand, so the back-off of several minutes takes no real
// waiting.
TEST_F(WslcSim, BootSetBringsMembersBackWithBackoff) {
  prepare();
  // No boot file and no boot definitions: nothing runs.
  clear_calls();
  ASSERT_TRUE(start_boot_set(*client_));
  EXPECT_TRUE(calls().empty());

  auto web1 = app_spec("web1");
  web1.labels.pop_back();
  // There are two ways into the boot set: web1 belongs to it by the flag in its definition, web2
  // by its entry in the boot file.
  web1.enable_at_boot = true;
  auto web2 = app_spec("web2");
  web2.labels.pop_back();
  ASSERT_TRUE(create_and_store_definition(*client_, web1));
  ASSERT_TRUE(create_and_store_definition(*client_, web2));
  ASSERT_TRUE(write_boot_set(*client_, {"web2", "ghost"}));  // a member without a definition is skipped
  ASSERT_TRUE(start_boot_set(*client_));
  EXPECT_TRUE((*inspect_container(*client_, "web1"))->running);
  EXPECT_TRUE((*inspect_container(*client_, "web2"))->running);

  ASSERT_EQ(sim({"wslc-sim", "reboot"}).exit_code, 0);
  EXPECT_FALSE((*inspect_container(*client_, "web1"))->running);
  // Persistent, so that each later attempt to start web2 fails until the faults are cleared.
  ASSERT_EQ(sim({"wslc-sim", "fault", "add", "--verb", "start", "--name", "web2", "--exit-code", "1",
                 "--stderr", "Error: no space", "--persistent"})
                .exit_code,
            0);
  // The pass tries all members and reports the failures at its end, so web1 is running again
  // although web2 failed.
  auto pass = start_boot_set(*client_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().display(),
            "boot containers failed to start: web2: wslc start failed: Error: no space");
  EXPECT_TRUE((*inspect_container(*client_, "web1"))->running);

  // Attempts come at the first pass at or after each retry time: 1, 2, 4 … 60, 60 seconds apart.
  for (int delay : {1, 2, 4, 8, 16, 32, 60, 60}) {
    // Stops one millisecond short of the retry time: at a delay of 4 the clock moves 3999 ms and
    // nothing may start, then 1 ms more and one attempt must follow.
    clock_.advance(std::chrono::seconds(delay) - 1ms);
    clear_calls();
    ASSERT_TRUE(start_boot_set(*client_));  // backing off: no failure to report
    EXPECT_EQ(count_calls({"start", "web2"}), 0u) << delay;
    clock_.advance(1ms);
    EXPECT_FALSE(start_boot_set(*client_));
    EXPECT_EQ(count_calls({"start", "web2"}), 1u) << delay;
    auto entry = client_->with_state([](auto& s) { return s.boot_backoff.at("web2"); });
    // The stored delay is already the next one: after the retry at 4 seconds it is 8, and after
    // the one at 32 it is min(64, 60) = 60.
    EXPECT_EQ(entry.delay, std::chrono::seconds(delay == 1 ? 2 : std::min(delay * 2, 60))) << delay;
  }

  // Once it starts, the next pass sees it running and forgets the back-off.
  ASSERT_EQ(sim({"wslc-sim", "fault", "clear"}).exit_code, 0);
  // The last failed attempt left a delay of 60 seconds, so this step makes the next one due.
  clock_.advance(60s);
  ASSERT_TRUE(start_boot_set(*client_));
  // The pass that starts the container keeps the entry. Only a later pass that finds it running
  // drops it, so a container that ends right after its start does not begin again at one second.
  EXPECT_TRUE(client_->with_state([](auto& s) { return s.boot_backoff.contains("web2"); }));
  ASSERT_TRUE(start_boot_set(*client_));
  EXPECT_FALSE(client_->with_state([](auto& s) { return s.boot_backoff.contains("web2"); }));

  // A container stopped through the agent stays down.
  ASSERT_TRUE(stop_container(*client_, "web1"));
  // The hold set by the stop wins over the boot flag in web1's definition.
  ASSERT_TRUE(start_boot_set(*client_));
  EXPECT_FALSE((*inspect_container(*client_, "web1"))->running);
}

// Makes all members fail, so that the error text and the call log show who was tried, how often
// and in which order.
TEST_F(WslcSim, BootSetOrderAndCombinedFailures) {
  for (const char* name : {"redis", "postgres", "app-a"}) {
    auto spec = app_spec(name);
    // app-a keeps its readiness label because a definition for a slot is refused without one.
    if (std::string(name) != "app-a") spec.labels.pop_back();
    spec.checks = {{appliance::ContainerCheck::Kind::NonEmptyFile, "/nonexistent/tolvane"}};
    spec.enable_at_boot = std::string(name) == "app-a";
    ASSERT_TRUE(create_and_store_definition(*client_, spec));
  }
  // Neither the order nor the duplicate survives: the members from both sources are merged, and
  // each is tried once, sorted by name.
  ASSERT_TRUE(write_boot_set(*client_, {"redis", "postgres", "redis"}));
  clear_calls();
  auto pass = start_boot_set(*client_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().display(),
            "boot containers failed to start: app-a: container start precondition failed; postgres: "
            "container start "
            "precondition failed; redis: container start precondition failed");
  // One inspect for each member and nothing more: the failed precondition stops the start before a
  // create.
  EXPECT_EQ(calls(), (std::vector<Argv>{{"inspect", "--type", "container", "app-a"},
                                        {"inspect", "--type", "container", "postgres"},
                                        {"inspect", "--type", "container", "redis"}}));
  // A bad name in the definitions directory fails the whole pass.
  harness::write_stand_in_file(wslc_dir(), "definitions/.json", "{}");
  // The file ".json" has nothing before its suffix, which gives an empty container name.
  EXPECT_EQ(start_boot_set(*client_).error().display(), "invalid container name");
  fs::remove(wslc_dir() / "definitions" / ".json");
  harness::write_stand_in_file(wslc_dir(), "boot.json", R"({"postgres": true})");
  // The boot file has to be a list of names; an object is an error and not an empty set.
  EXPECT_FALSE(start_boot_set(*client_));
}

// Runs a real server behind the simulator to show that volume, secret and variables work together,
// and that data in the volume outlives a reboot.
TEST_F(WslcSim, RealPostgresThroughTheSimulator) {
  prepare("docker.io/library/postgres:15");
  ASSERT_TRUE(ensure_volume(*client_, "postgres"));
  ASSERT_TRUE(put_secret(wslc_dir(), "tolvane-pg", "pg-pass-1"));
  appliance::ContainerSpec spec;
  spec.name = "postgres";
  spec.image = "docker.io/library/postgres:15";
  spec.labels = {{"tolvane.release", "persistent"}, {"tolvane.readiness-port", "5432"}};
  spec.mounts = {
      {{appliance::VolumeSource::Kind::Unit, "postgres"}, "/var/lib/postgresql/data", false, false}};
  spec.environment = {{"POSTGRES_USER", "postgres"}, {"POSTGRES_DB", "postgres"}};
  spec.secrets = {{"POSTGRES_PASSWORD", "tolvane-pg"}};
  spec.memory = 536870912;
  spec.cpu_millicores = 1000;
  // The check takes the volume's full name with its prefix, whereas ensure_volume and the mount
  // take the unit's short one.
  spec.checks = {{appliance::ContainerCheck::Kind::Volume, "tolvane-postgres"}};
  ASSERT_TRUE(create_and_store_definition(*client_, spec));
  ASSERT_TRUE(start_unit(*client_, "postgres"));
  // The container counts as started long before the server takes connections, as it first has to
  // set up its data directory. A failed exec is treated as not ready yet.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        auto ready = exec_in_container(*client_, "postgres", {"pg_isready", "-q"});
        return ready && ready->success;
      },
      90s));
  auto answer = exec_in_container(*client_, "postgres", {"psql", "-U", "postgres", "-tAc", "select 1"});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success) << answer->stderr_bytes;
  // The options -tA drop headings and padding, which leaves the bare value and a line break.
  EXPECT_EQ(answer->stdout_bytes, "1\n");

  // A host restart kills the server; the boot set brings it back and the data is still there.
  ASSERT_TRUE(write_boot_set(*client_, {"postgres"}));
  ASSERT_TRUE(
      exec_in_container(*client_, "postgres", {"psql", "-U", "postgres", "-c", "create table kept (x int)"}));
  ASSERT_EQ(sim({"wslc-sim", "reboot"}).exit_code, 0);
  ASSERT_TRUE(start_boot_set(*client_));
  ASSERT_TRUE(harness::wait_until(
      [&] {
        auto kept = exec_in_container(*client_, "postgres",
                                      {"psql", "-U", "postgres", "-tAc", "select count(*) from kept"});
        // A count of 0 is the proof sought: without the table the query would fail. While the
        // server is still recovering, the query fails as well and is tried again.
        return kept && kept->success && kept->stdout_bytes == "0\n";
      },
      90s));

  // The interrupt asks for a fast shutdown.
  ASSERT_TRUE(interrupt_container(*client_, "postgres"));
  ASSERT_TRUE(harness::wait_until([&] { return !(*inspect_container(*client_, "postgres"))->running; }, 60s));
}

}  // namespace
}  // namespace tolvane::host
