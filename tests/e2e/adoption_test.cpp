// The adoption of a legacy Linux installation as an operator runs it: `adoption-config`, then `adopt`, on a
// legacy host of the podman and systemctl stand-ins with a real PostgreSQL 15 cluster made by initdb. The
// agent's fixed Linux paths exist only in a mount namespace of the test's own, and its ingress ports in a
// network namespace of its own. `adopt` is killed inside each phase that runs an outside program, with that
// program held by its stand-in, and run again until it commits.
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <tolvane/agent/runtime/adoption_records.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/harness/netns.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/secrets.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>
#include <tolvane/zor-proto/command.hpp>

#include "namespace_rerun.hpp"
#include "service_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::ProgramResult;
using tolvane::harness::read_file;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;
using tolvane::json::Array;
using tolvane::json::Object;
using tolvane::json::Value;

constexpr const char* kInAdoptionHost = "TOLVANE_E2E_ADOPTION_HOST";
const fs::path kPostgresBin = "/usr/lib/postgresql/15/bin";
const fs::path kStateDir = "/var/lib/tolvane-agent";
const std::string kFingerprint = std::string(32, 'c') + std::string(32, 'D');
const std::string kRevision = "adopt-" + kFingerprint.substr(0, 16);
const std::string kPassword = "legacy-Pw-7";

std::string pinned(const std::string& repository, char digit) {
  return repository + "@sha256:" + std::string(64, digit);
}

// Whether the running test is the copy inside its own mount and network namespaces; otherwise the test is
// run again there and the caller returns.
bool in_adoption_host() {
  if (std::getenv(kInAdoptionHost) != nullptr) return true;
  if (::geteuid() != 0 ||
      run_program({"unshare", "-m", "-n", "--propagation", "private", "true"}).exit_code != 0) {
    if (tolvane::harness::namespaces_required())
      ADD_FAILURE() << "private mount and network namespaces are refused here";
    else
      [] { GTEST_SKIP() << "the fixed Linux paths need root and unshare -m -n"; }();
    return false;
  }
  tolvane::e2e::rerun_current_test_inside(kInAdoptionHost,
                                          {"unshare", "-m", "-n", "--propagation", "private", "/bin/sh", "-c",
                                           "ip link set lo up && exec \"$@\"", "sh"});
  return false;
}

// The agent's fixed paths, in this mount namespace only: /etc seen through an overlay (the machine's files
// below, nothing written to them), /var/lib an empty tmpfs, and the two unit directories those of the
// stand-ins under the host root.
class FixedPaths {
 public:
  explicit FixedPaths(const fs::path& root) {
    const fs::path scratch = root / "overlay";
    fs::create_directories(scratch);
    mount("tmpfs", scratch, "tmpfs", 0, "mode=0755");
    fs::create_directories(scratch / "upper");
    fs::create_directories(scratch / "work");
    mount(
        "overlay", "/etc", "overlay", 0,
        "lowerdir=/etc,upperdir=" + (scratch / "upper").string() + ",workdir=" + (scratch / "work").string());
    mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755");
    for (const char* dir : {"etc/containers/systemd", "etc/systemd/system"}) {
      fs::create_directories(root / dir);
      fs::create_directories(fs::path("/") / dir);
      mount((root / dir).string(), fs::path("/") / dir, "", MS_BIND, "");
    }
  }
  ~FixedPaths() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
  }
  FixedPaths(const FixedPaths&) = delete;
  FixedPaths& operator=(const FixedPaths&) = delete;

 private:
  void mount(const std::string& source, const fs::path& target, const char* type, unsigned long flags,
             const std::string& data) {
    if (::mount(source.c_str(), target.c_str(), *type ? type : nullptr, flags, data.c_str()) == 0)
      mounted_.push_back(target);
    else
      ADD_FAILURE() << "mount " << source << " on " << target << ": " << std::strerror(errno);
  }
  std::vector<fs::path> mounted_;
};

struct LegacyAdoption : ::testing::Test {
  tolvane::harness::TempDir dir;
  fs::path root = dir.path();
  tolvane::harness::StandInHost host{root};
  tolvane::harness::RunOptions options;
  std::optional<FixedPaths> fixed;
  std::optional<tolvane::e2e::ServiceManager> services;
  tolvane::harness::TestCa ca;
  tolvane::agent::Manifest manifest;
  fs::path source = root / "legacy" / "manifest.json";
  fs::path rollback = root / "rollback";
  fs::path config = root / "agent.json";
  std::map<std::string, std::string> mountpoints;  // legacy volume to its directory

  void SetUp() override {
    options.env["PATH"] = host.path();
    options.env["TOLVANE_HOST_ROOT"] = root.string();
    options.timeout = 120s;
  }
  // Inside the test's own namespaces only: the mounts would cover the machine's own directories.
  void enter_fixed_paths() {
    fixed.emplace(root);
    services.emplace(root, options);
  }
  void TearDown() override {
    if (!services) return;
    services->remove_all();
    (void)run_program({"quadlet-sim", "reboot"}, options);
    (void)run_program({"wslc-sim", "reboot"}, options);
  }

  ProgramResult agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TOLVANE_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
  }
  ProgramResult podman(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"podman"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
  }

  // The legacy cluster as the legacy image made it: password authentication over TCP, the local socket
  // trusted, and rows of the application's own.
  void make_cluster(const fs::path& pgdata) {
    for (fs::path p = pgdata.parent_path(); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(pgdata);
    const fs::path pwfile = root / "pw";
    write_file(pwfile, kPassword + "\n");
    const fs::path socket = root / "legacy-socket";
    fs::create_directories(socket);
    ASSERT_EQ(
        run_program({"chown", "-R", "postgres:postgres", pgdata.string(), pwfile.string(), socket.string()})
            .exit_code,
        0);
    auto as_postgres = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
      return run_program(argv);
    };
    auto init = as_postgres({(kPostgresBin / "initdb").string(), "-D", pgdata.string(), "-U", "postgres",
                             "--auth-local=trust", "--auth-host=scram-sha-256", "--pwfile=" + pwfile.string(),
                             "--no-sync"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
    const std::string server_options = "-k " + socket.string() + " -c listen_addresses=";
    auto started = as_postgres({(kPostgresBin / "pg_ctl").string(), "-D", pgdata.string(), "-o",
                                server_options, "-w", "-l", (socket / "server.log").string(), "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto rows = as_postgres(
        {(kPostgresBin / "psql").string(), "-h", socket.string(), "-U", "postgres", "-d", "postgres", "-v",
         "ON_ERROR_STOP=1", "-c",
         "CREATE TABLE orders(id int PRIMARY KEY); INSERT INTO orders SELECT generate_series(1, 42);"});
    EXPECT_EQ(rows.exit_code, 0) << rows.err;
    auto stopped =
        as_postgres({(kPostgresBin / "pg_ctl").string(), "-D", pgdata.string(), "-m", "fast", "-w", "stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  }

  tolvane::appliance::Container legacy(const std::string& role, const std::string& name, std::string image,
                                       const std::string& volume, const std::string& target) {
    tolvane::appliance::Container c;
    c.role = role;
    c.name = name;
    c.image = std::move(image);
    c.mounts = {{"volume", volume, target, false}};
    return c;
  }

  // The legacy host: its three stopped containers in podman's records, their volumes, the PostgreSQL
  // cluster, the cold backup in the rollback directory, and the source manifest the legacy side wrote.
  void make_legacy_host() {
    tolvane::harness::write_stand_in_file(root, "wslc/catalogue.json",
                                          R"({"images": {
      "registry.example/legacy/app:1": {"kind": "app", "behaviour": "ready", "digest": "sha256:)" +
                                              std::string(64, 'a') + R"("},
      "registry.example/legacy/postgres:15": {"kind": "postgres", "digest": "sha256:)" +
                                              std::string(64, 'b') + R"("},
      "registry.example/legacy/valkey:8": {"kind": "valkey", "digest": "sha256:)" +
                                              std::string(64, 'd') + R"("}}})");
    for (const std::string volume : {"uploads", "pgdata", "cache"}) {
      ASSERT_EQ(podman({"volume", "create", volume}).exit_code, 0);
      auto inspected = tolvane::json::parse(podman({"volume", "inspect", volume}).out);
      ASSERT_TRUE(inspected && inspected->as_array() && !inspected->as_array()->empty());
      mountpoints[volume] = *inspected->as_array()->front().find("Mountpoint")->as_string();
    }
    make_cluster(fs::path(mountpoints["pgdata"]) / "pgdata");
    if (HasFatalFailure()) return;

    manifest.version = 1;
    manifest.appliance = "shop-1";
    manifest.cluster_id = "cluster-1";
    manifest.node_id = "node-1";
    manifest.endpoint = "https://control.example.test";
    manifest.source_fingerprint = kFingerprint;
    const auto leaf = ca.issue({"node-1"});
    const std::string key_pem = leaf.key.pkcs8_pem();
    const std::string ca_pem = ca.cert_pem();
    manifest.identity = {.node_id = "node-1",
                         .cluster_uuid = "4f1c2d3e-0000-4000-8000-000000000001",
                         .private_key = {key_pem.begin(), key_pem.end()},
                         .certificate = {leaf.chain_pem.begin(), leaf.chain_pem.end()},
                         .ca_chain = {ca_pem.begin(), ca_pem.end()},
                         .cluster_secret_key = std::vector<uint8_t>(32, 7)};
    tolvane::v1::CommandEnvelope envelope;
    const std::string release = tolvane::harness::release_text(
        "legacy-release",
        tolvane::harness::base_release_commands() +
            R"(  commands { create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey" version: "8" image: "valkey:8" } })"
            "\n");
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(release, &envelope));
    const std::string bytes = tolvane::zor_proto::encode_command_envelope(envelope);
    manifest.command.assign(bytes.begin(), bytes.end());
    auto app =
        legacy("app", "legacy-app", pinned("registry.example/legacy/app", 'a'), "uploads", "/srv/uploads");
    app.env = {{"DATABASE_URL", "postgres://db:5432/shop"}};
    auto pg = legacy("postgres", "legacy-db", pinned("registry.example/legacy/postgres", 'b'), "pgdata",
                     "/var/lib/postgresql/data");
    pg.env = {{"POSTGRES_PASSWORD", kPassword}};
    auto cache =
        legacy("valkey", "legacy-cache", pinned("registry.example/legacy/valkey", 'd'), "cache", "/data");
    cache.command = {"valkey-server", "--appendonly", "yes"};
    manifest.containers = {app, pg, cache};
    manifest.postgres = {.password = kPassword, .pgdata = "/var/lib/postgresql/data/pgdata"};
    manifest.connection_rewrites = {{"db", "postgres"}};
    fs::create_directories(source.parent_path());
    write_file(source, *tolvane::json::to_json(manifest));

    // What podman says of the legacy containers: stopped, their images, their storage.
    Object containers, images, volumes;
    for (const auto& c : manifest.containers) {
      Array mounts;
      for (const auto& m : c.mounts)
        mounts.push_back(Value(Object{{"Type", Value(m.kind)},
                                      {"Name", Value(m.source)},
                                      {"Source", Value(mountpoints[m.source])},
                                      {"Destination", Value(m.target)},
                                      {"RW", Value(!m.read_only)}}));
      const std::string id = "sha256:" + c.image.substr(c.image.size() - 64);
      containers[c.name] = Value(Object{{"Name", Value(c.name)},
                                        {"Image", Value(id)},
                                        {"State", Value(Object{{"Running", Value(false)}})},
                                        {"Mounts", Value(std::move(mounts))}});
      images[c.image] = Value(Object{{"Id", Value(id)}});
    }
    for (const auto& [name, point] : mountpoints)
      volumes[name] = Value(point);
    tolvane::harness::write_stand_in_file(
        root, "podman/legacy.json",
        tolvane::json::write_compact(Value(Object{
            {"containers", Value(containers)}, {"images", Value(images)}, {"volumes", Value(volumes)}})));

    // The cold backup: every writable storage archived while the containers were stopped.
    fs::create_directories(rollback);
    Array archives;
    for (const auto& [name, point] : mountpoints) {
      const fs::path archive = rollback / (name + ".tar");
      ASSERT_EQ(run_program({"tar", "-cf", archive.string(), "-C", point, "."}).exit_code, 0);
      archives.push_back(Value(Object{{"source", Value(name)},
                                      {"path", Value(archive.string())},
                                      {"sha256", Value(tolvane::platform::sha256_hex(read_file(archive)))}}));
    }
    write_file(rollback / "protection.json",
               tolvane::json::write_compact(Value(
                   Object{{"source_fingerprint", Value(kFingerprint)},
                          {"containers_stopped",
                           Value(Array{Value(std::string("legacy-app")), Value(std::string("legacy-db")),
                                       Value(std::string("legacy-cache"))})},
                          {"archives", Value(std::move(archives))}})));
  }

  // The ingress as the appliance runs it: TolvaneProxy on the configuration's proxy state directory.
  void start_proxy_service() {
    auto refused =
        services->create("TolvaneProxy", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" proxy-service \"" +
                                             (kStateDir / "proxy").string() + "\"");
    ASSERT_FALSE(refused) << *refused;
    ASSERT_EQ(services->scm({"start", "TolvaneProxy"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return services->state("TolvaneProxy") == "RUNNING"; }, 60s));
  }

  std::vector<std::string> calls() const {
    return tolvane::harness::stand_in_call_lines(root, "quadlet/calls.jsonl");
  }
  std::string phase() const {
    std::error_code ec;
    if (!fs::exists(kStateDir / "adoption.json", ec)) return "";
    auto record = tolvane::json::parse(read_file(kStateDir / "adoption.json"));
    if (!record || !record->find("journal")) return "unreadable";
    return *record->find("journal")->find("phase")->as_string();
  }

  // The children `adopt` has running, found through each of its threads.
  static std::set<pid_t> children_of(pid_t pid) {
    std::set<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end;
         !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path() / "children");
      for (pid_t child = 0; in >> child;)
        out.insert(child);
    }
    return out;
  }
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  }

  // `adopt` started with `held` (a stand-in's program and verb, and an argument it must carry) made to
  // wait inside that call; killed with SIGKILL once the call has begun. Returns the phase it was in. The
  // held call is let run to its end before the next run, as a real host's podman would.
  std::string kill_inside(const std::vector<std::string>& held) {
    // Long enough that a loaded machine reads the phase and kills the run while the call is still held:
    // once the call ends the run moves on, and the phase read would be the next one.
    std::vector<std::string> rule = {"quadlet-sim", "fault", "add", "--sleep-ms", "4000"};
    rule.insert(rule.end(), held.begin(), held.end());
    EXPECT_EQ(run_program(rule, options).exit_code, 0);
    const std::size_t before = calls().size();
    tolvane::harness::BackgroundProgram adopt(
        {TOLVANE_AGENT_BIN, "adopt", config.string(), source.string(), rollback.string()},
        root / "adopt-killed", options.env);
    const std::string word = held[3];
    const bool reached = wait_until(
        [&] {
          const auto lines = calls();
          for (std::size_t i = before; i < lines.size(); ++i)
            if (lines[i].find("\"" + word + "\"") != std::string::npos &&
                lines[i].find(held[5]) != std::string::npos)
              return true;
          return false;
        },
        120s);
    EXPECT_TRUE(reached) << "the held call never came: " << held[3] << " " << held[5] << "\n"
                         << read_file(root / "adopt-killed.err");
    const std::set<pid_t> in_flight = children_of(adopt.pid());
    const std::string at = phase();
    adopt.kill_and_wait();
    for (pid_t child : in_flight)
      EXPECT_TRUE(wait_until([&] { return gone(child); }, 60s));
    (void)run_program({"quadlet-sim", "fault", "clear"}, options);
    return at;
  }

  std::string query(const std::string& sql) {
    auto out = podman({"exec", "postgres", "psql", "-U", "postgres", "-d", "postgres", "-tAc", sql});
    return out.exit_code == 0 ? out.out : "failed: " + out.err;
  }
};

TEST_F(LegacyAdoption, KilledInEveryPhaseAndRunAgainItCommitsOnce) {
  if (!in_adoption_host()) return;
  enter_fixed_paths();
  if (HasFailure()) return;
  make_legacy_host();
  if (HasFatalFailure()) return;
  auto configured = agent({"adoption-config", source.string(), config.string()});
  ASSERT_EQ(configured.exit_code, 0) << configured.err;
  start_proxy_service();
  if (HasFatalFailure()) return;

  // Each phase's own outside call held, and the run killed inside it.
  EXPECT_EQ(kill_inside({"--program", "podman", "--verb", "inspect", "--name", "legacy-app"}), "Discovered");
  EXPECT_EQ(kill_inside({"--program", "podman", "--verb", "run", "--name", "-d"}), "Protected");
  EXPECT_EQ(kill_inside({"--program", "podman", "--verb", "exec", "--name", "postgres"}), "Staged");
  EXPECT_EQ(kill_inside({"--program", "systemctl", "--verb", "start", "--name", "app-a.service"}),
            "DatabasesReady");
  {
    SCOPED_TRACE("the ingress switch held at the proxy controller");
    const int proxy = services->pid("TolvaneProxy");
    ASSERT_GT(proxy, 0);
    ASSERT_EQ(::kill(proxy, SIGSTOP), 0);
    tolvane::harness::BackgroundProgram adopt(
        {TOLVANE_AGENT_BIN, "adopt", config.string(), source.string(), rollback.string()},
        root / "adopt-held", options.env);
    EXPECT_TRUE(wait_until([&] { return phase() == "AppReady"; }, 120s))
        << read_file(root / "adopt-held.err");
    std::this_thread::sleep_for(1s);
    adopt.kill_and_wait();
    ::kill(proxy, SIGCONT);
    EXPECT_EQ(phase(), "AppReady");
  }
  EXPECT_EQ(kill_inside({"--program", "systemctl", "--verb", "enable", "--name", "tolvane-apps.target"}),
            "IngressReady");

  auto adopted = agent({"adopt", config.string(), source.string(), rollback.string()});
  ASSERT_EQ(adopted.exit_code, 0) << adopted.err;
  EXPECT_EQ(adopted.out, "legacy appliance adoption committed\n");
  EXPECT_EQ(phase(), "Committed");

  // One operation, admitted once and completed.
  auto config_value = *tolvane::json::parse(read_file(config));
  const fs::path database = *config_value.find("database")->as_string();
  auto db = tolvane::store::open_store(database, 64);
  ASSERT_TRUE(db) << db.error().display();
  auto operation = tolvane::store::operation_by_command(*db, "shop-1", kRevision);
  ASSERT_TRUE(operation && *operation);
  EXPECT_EQ((*operation)->phase, "completed");
  auto latest = tolvane::store::latest_operation(*db, "shop-1");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, (*operation)->id) << "an operation was admitted twice";
  EXPECT_EQ(tolvane::store::count_unfinished_operations(*db).value_or(99), 0u);
  // The identity and the password are the legacy ones.
  auto bundle = tolvane::zor_client::load_credential_bundle(*config_value.find("credentials")->as_string());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->node_id, manifest.identity.node_id);
  EXPECT_EQ(bundle->cluster_uuid, manifest.identity.cluster_uuid);
  EXPECT_EQ(bundle->private_key, manifest.identity.private_key);
  EXPECT_EQ(bundle->certificate, manifest.identity.certificate);
  EXPECT_EQ(bundle->ca_chain, manifest.identity.ca_chain);
  EXPECT_EQ(bundle->cluster_secret_key, manifest.identity.cluster_secret_key);
  tolvane::store::ClusterKey key{};
  std::ranges::copy(manifest.identity.cluster_secret_key, key.begin());
  auto secret = tolvane::store::get_secret(*db, "postgres", manifest.identity.cluster_uuid, key);
  ASSERT_TRUE(secret);
  EXPECT_EQ(std::string(secret->begin(), secret->end()), kPassword);
  // The legacy rows, served by the adopted unit; the app behind the ingress.
  EXPECT_EQ(query("SELECT count(*) FROM orders"), "42\n");
  EXPECT_EQ(podman({"exec", "redis", "valkey-cli", "ping"}).out, "PONG\n");
  tolvane::harness::RawClient probe(9080);
  ASSERT_TRUE(probe.connected());
  probe.send("GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto answer = probe.response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->header("x-tolvane-slot").value_or(""), "app-a");
  // No password in any argument list of the host's programs.
  for (const auto& line : calls())
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;

  // Once committed, a run checks and rewrites the record and takes no step.
  const std::size_t made = calls().size();
  auto again = agent({"adopt", config.string(), source.string(), rollback.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "legacy appliance adoption committed\n");
  EXPECT_EQ(calls().size(), made);
  // Enrollment never starts over an adopted installation.
  write_file(root / "enrollment.json", "{}");
  auto enrolled = agent({"enroll", config.string(), (root / "enrollment.json").string()});
  EXPECT_NE(enrolled.exit_code, 0);
  EXPECT_NE(enrolled.err.find("legacy adoption must resume instead of bootstrap"), std::string::npos)
      << enrolled.err;
}

}  // namespace
