// The operation executor end to end: the test worker program (the run task's part: lock, bundle,
// provisioning, the Windows runtime context, the worker thread) on a simulated host with the wslc stand-in
// (real PostgreSQL and redis-server), the test app, and the real proxy service under the simulated service
// manager; releases admitted with `tolvane-agent admit` from files protoc encodes, curl through the
// ingress reading `x-tolvane-slot`, phase words read from state.db, and the worker SIGKILLed in a phase.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <tolvane/agent/executor/operation_step.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/store/queue.hpp>

#include "agent_config_test.hpp"
#include "rollout_step.hpp"
#include "service_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::ProgramResult;
using tolvane::harness::run_program;

const std::string kWslcSim = std::string(TOLVANE_SIM_BIN_DIR) + "/wslc-sim";

std::string digest(char c) {
  return std::string(64, c);
}

// The images of the releases: two app builds (one that exits at once), PostgreSQL 15 and Valkey.
std::string catalogue() {
  return R"({"images": {
    "registry.test/shop/web:1": {"kind": "app", "behaviour": "ready", "digest": "sha256:)" +
         digest('a') + R"(", "repo_digests": ["registry.test/shop/web@sha256:)" + digest('a') + R"("]},
    "registry.test/shop/web:2": {"kind": "app", "behaviour": "ready-after:1500", "digest": "sha256:)" +
         digest('e') + R"(", "repo_digests": ["registry.test/shop/web@sha256:)" + digest('e') + R"("]},
    "registry.test/shop/web:slow": {"kind": "app", "behaviour": "ready-after:8000", "digest": "sha256:)" +
         digest('7') + R"(", "repo_digests": ["registry.test/shop/web@sha256:)" + digest('7') + R"("]},
    "registry.test/shop/web:broken": {"kind": "app", "behaviour": "exit", "digest": "sha256:)" +
         digest('f') + R"(", "repo_digests": ["registry.test/shop/web@sha256:)" + digest('f') + R"("]},
    "docker.io/library/postgres:15": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.14",
      "digest": "sha256:)" +
         digest('b') + R"(", "repo_digests": ["postgres@sha256:)" + digest('b') + R"("]},
    "docker.io/library/postgres:15.1": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.15",
      "digest": "sha256:)" +
         digest('c') + R"(", "repo_digests": ["postgres@sha256:)" + digest('c') + R"("]},
    "docker.io/valkey/valkey:8": {"kind": "valkey", "digest": "sha256:)" +
         digest('d') + R"(", "repo_digests": ["valkey/valkey@sha256:)" + digest('d') + R"("]}
  }})";
}

// The opens of one file as the kernel reports them: a process that polls for the file's lock opens it on
// every try, so opens while the test holds the lock show that someone waits for it.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ && ::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN) < 0) fd_.reset();
  }
  [[nodiscard]] bool watching() const { return fd_.valid(); }
  // Whether the file was opened since the last call.
  bool opened() {
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (::read(fd_.get(), events, sizeof events) > 0)
      any = true;
    return any;
  }

 private:
  tolvane::platform::UniqueFd fd_;
};

// A write transaction on a SQLite database, held by a connection of the test's own as a second writer
// would hold it: every other writer waits for it, and gives up after its busy timeout. Closing the
// connection rolls the transaction back.
class HeldDatabase {
 public:
  explicit HeldDatabase(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldDatabase() { sqlite3_close_v2(db_); }
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

struct ExecutorEndToEnd : tolvane::e2e::AgentConfigTest {
  std::uint16_t public_port = static_cast<std::uint16_t>(tolvane::harness::free_port());
  std::uint16_t probe_port = static_cast<std::uint16_t>(tolvane::harness::free_port());
  std::uint16_t tunnel_port = static_cast<std::uint16_t>(tolvane::harness::free_port());
  std::uint16_t slot_a = static_cast<std::uint16_t>(tolvane::harness::free_port());
  std::uint16_t slot_b = static_cast<std::uint16_t>(tolvane::harness::free_port());
  fs::path proxy_dir = root.path() / "proxy";
  fs::path clock_file = root.path() / "clock-offset-ms";
  std::optional<tolvane::harness::BackgroundProgram> worker;
  tolvane::e2e::ServiceManager services{root.path(), options};
  int releases = 0;

  void adjust_config(tolvane::json::Value& v) override {
    v["appliance"] = "shop-1";
    v["route_probe_url"] = "http://127.0.0.1:" + std::to_string(probe_port) + "/readyz";
    tolvane::json::Array slots{tolvane::json::Value(slot_a), tolvane::json::Value(slot_b)};
    v["slot_probe_ports"] = tolvane::json::Value(slots);
    tolvane::json::Object ingress;
    // The public listener of the release's route; the agent's allowed ports must be the proxy's.
    ingress["ports"] = tolvane::json::Value(tolvane::json::Array{tolvane::json::Value(public_port)});
    v["allowed_ingress_ports"] = ingress["ports"];
    ingress["probe_port"] = tolvane::json::Value(probe_port);
    ingress["tunnel_port"] = tolvane::json::Value(tunnel_port);
    ingress["bind_addresses"] = tolvane::json::Value(tolvane::json::Array{tolvane::json::Value("127.0.0.1")});
    ingress["mdns_interfaces"] = tolvane::json::Value(tolvane::json::Array{});
    v["ingress"] = tolvane::json::Value(ingress);
  }

  void SetUp() override {
    AgentConfigTest::SetUp();
    if (HasFatalFailure()) return;
    write_test_bundle();
    tolvane::harness::write_stand_in_file(root.path(), "wslc/catalogue.json", catalogue());
    tolvane::harness::write_file(clock_file, "0");
    options.env["TOLVANE_TEST_CLOCK_FILE"] = clock_file.string();
    fs::create_directories(proxy_dir);
    (void)tolvane::harness::seed_proxy_worker_artifact(proxy_dir, TOLVANE_AGENT_BIN);
    auto refused = services.create("TolvaneProxy", "\"" + std::string(TOLVANE_AGENT_BIN) +
                                                       "\" proxy-service \"" + proxy_dir.string() + "\"");
    ASSERT_FALSE(refused) << *refused;
    ASSERT_EQ(services.scm({"start", "TolvaneProxy"}).exit_code, 0);
    ASSERT_TRUE(
        tolvane::harness::wait_until([&] { return fs::exists(proxy_dir / "proxy-applied.json"); }, 60s));
  }

  void TearDown() override {
    stop_worker();
    services.remove_all();
    (void)run_program({kWslcSim, "reboot"}, options);
  }

  void start_worker() {
    worker.emplace(std::vector<std::string>{TOLVANE_TEST_OPERATION_WORKER_BIN, config.string()},
                   root.path() / ("worker-" + std::to_string(++starts)), options.env);
  }
  void stop_worker() {
    if (!worker) return;
    worker->signal(SIGTERM);
    (void)worker->wait();
    worker.reset();
  }
  // The worker dies with the command it was running (a wslc call held by a fault, and what that call
  // runs), so that no call of the dead worker lands after its successor took over. It is stopped first, so
  // that it starts nothing new while its processes are listed.
  void kill_worker() {
    ::kill(worker->pid(), SIGSTOP);
    for (const pid_t child : descendants(worker->pid()))
      ::kill(child, SIGKILL);
    (void)worker->kill_and_wait();
    worker.reset();
  }
  static std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> all;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child = 0; children >> child;) {
        all.push_back(child);
        const std::vector<pid_t> below = descendants(child);
        all.insert(all.end(), below.begin(), below.end());
      }
    }
    return all;
  }
  int starts = 0;

  // Admits the envelope written in protoc's text form; the command id is its `id`.
  void admit(std::string_view text) {
    tolvane::harness::RunOptions encode = options;
    encode.input = std::string(text);
    auto encoded = run_program({TOLVANE_PROTOC, "-I" + std::string(TOLVANE_PROTO_ROOT),
                                "--encode=tolvane.v1.CommandEnvelope", "tolvane/v1/commands.proto"},
                               encode);
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    const fs::path file = root.path() / ("release-" + std::to_string(++releases) + ".pb");
    tolvane::harness::write_file(file, encoded.out);
    auto admitted = run_program(
        {TOLVANE_AGENT_BIN, "admit", config.string(), file.string(), "corr-" + std::to_string(releases)},
        options);
    ASSERT_EQ(admitted.exit_code, 0) << admitted.err;
  }

  // The admission command takes the appliance lock, which the running worker holds (as the agent does):
  // the worker stops for it and starts again.
  void deliver(std::string_view text) {
    stop_worker();
    admit(text);
    start_worker();
  }

  std::string first_release(bool valkey = false, std::string_view schedule = "") const {
    std::string text =
        tolvane::harness::base_release_commands(
            "registry.test/shop/web:1", "",
            schedule.empty()
                ? std::string()
                : "config { key: \"_backup_schedule\" value: \"" + std::string(schedule) + "\" } ") +
        R"(  commands { add_domain { appliance_name: "shop-1" hostname: "shop.example" tls { mode: 3 } } }
  commands { add_domain_route { appliance_name: "shop-1" hostname: "shop.example"
                                http { path_prefix: "/" service_path: "shop/web" target_port: 8080
                                       listen_port: )" +
        std::to_string(public_port) + R"( tls_mode: 1 } } }
)";
    if (valkey)
      text +=
          R"(  commands { create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey" version: "8"
                               image: "valkey/valkey:8" } }
)";
    return tolvane::harness::release_text("r1", text);
  }

  // The phase word of the operation admitted as `command`, empty before it exists.
  std::string phase_of(std::string_view command) {
    auto store = tolvane::store::open_store(database, tolvane::store::kDefaultCapacity);
    if (!store) return "";
    auto record = tolvane::store::operation_by_command(*store, "shop-1", command);
    return record && *record ? (*record)->phase : "";
  }
  bool reaches(std::string_view command, std::string_view phase, std::chrono::seconds within = 120s) {
    std::string last;
    const bool reached = tolvane::harness::wait_until(
        [&] {
          last = phase_of(command);
          return last == phase;
        },
        within);
    if (!reached)
      ADD_FAILURE() << command << " stands in \"" << last << "\", not \"" << phase << "\"\n" << log_text();
    return reached;
  }
  fs::path state_dir() const { return root.path() / "agent" / "state"; }
  std::string log_text() const {
    std::string text;
    for (const fs::path& file :
         {state_dir() / "agent.log", root.path() / ("worker-" + std::to_string(starts) + ".err")})
      if (fs::exists(file)) text += tolvane::harness::read_file(file);
    return text;
  }

  // What curl gets through the ingress: "200 app-a".
  std::string through_ingress(std::string_view path = "/") {
    auto answer = run_program({"curl", "-sS", "--max-time", "10", "-H", "Host: shop.example", "-o",
                               "/dev/null", "-w", "%{http_code} %header{x-tolvane-slot}",
                               "http://127.0.0.1:" + std::to_string(public_port) + std::string(path)},
                              options);
    return answer.exit_code == 0 ? answer.out : "failed";
  }
  // Twenty requests all name the same slot: that slot, else "mixed".
  std::string serving_slot() {
    std::string first = through_ingress();
    for (int i = 1; i < 20; ++i)
      if (through_ingress() != first) return "mixed";
    return first;
  }

  // A release of the app at `image`, the rest as installed.
  static std::string image_release(std::string_view id, std::string_view image) {
    return "id: \"" + std::string(id) +
           "\" update_service { app_path: \"shop\" service_name: \"web\" image: \"" + std::string(image) +
           "\" replicas: 1 ports { container_port: 8080 protocol: 1 } health_check { http { port: 8080 } } }";
  }

  void fault(std::vector<std::string> args) {
    args.insert(args.begin(), {kWslcSim, "fault", "add"});
    auto added = run_program(args, options);
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }

  // The first release, then r2 adding Valkey: app-b serves, redis runs.
  void install_with_valkey() {
    install_first();
    if (HasFatalFailure()) return;
    deliver(
        R"(id: "r2" create_database { name: "valkey" appliance_name: "shop-1" engine: "valkey" version: "8"
                                          image: "valkey/valkey:8" })");
    ASSERT_TRUE(reaches("r2", "completed"));
    EXPECT_EQ(serving_slot(), "200 app-b");
    EXPECT_TRUE(running("redis"));
  }

  // Waits until `command` stands in `phase` and the worker's step in that phase is seen at work.
  bool held_in(std::string_view command, std::string_view phase) {
    if (!reaches(command, phase, 120s)) return false;
    const tolvane::e2e::RolloutStepWatch step({root.path(), state_dir(), proxy_dir}, phase, worker->pid());
    bool held = false;
    std::string now;
    (void)tolvane::harness::wait_until(
        [&] {
          held = step.under_way();
          now = phase_of(command);
          return now != phase || held;
        },
        120s);
    EXPECT_TRUE(held && now == phase) << command << " stands in \"" << now << "\"; its step in " << phase
                                      << (held ? " was seen under way" : " was never seen under way") << "\n"
                                      << log_text();
    return held && now == phase;
  }

  std::string boot_set() { return tolvane::harness::read_file(state_dir() / "wslc" / "boot.json"); }
  std::vector<std::string> definitions() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_dir() / "wslc" / "definitions"))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  // The outbox: one event per finished operation.
  std::size_t events() {
    auto store = tolvane::store::open_store(database, tolvane::store::kDefaultCapacity);
    if (!store) return 0;
    auto rows = tolvane::store::events_after_cursor(*store, "shop-1");
    return rows ? rows->size() : 0;
  }

  // The names of one kind of record in the simulator's state ("volumes", "containers").
  std::set<std::string> simulated(std::string_view kind) {
    std::set<std::string> names;
    auto state = tolvane::json::parse(tolvane::harness::read_stand_in_file(root.path(), "wslc/state.json"));
    const tolvane::json::Value* all = state ? state->find(kind) : nullptr;
    if (all && all->as_object())
      for (const auto& [name, record] : *all->as_object())
        names.insert(name);
    return names;
  }
  std::set<std::string> volumes() { return simulated("volumes"); }
  std::set<std::string> containers() { return simulated("containers"); }
  // The content secrets the definitions are given, by name.
  std::set<std::string> secrets() {
    std::set<std::string> names;
    const fs::path dir = state_dir() / "wslc" / "secrets";
    if (fs::exists(dir))
      for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
  }
  // The secrets the stored definitions name.
  std::set<std::string> named_secrets() {
    static const std::regex kSecret("tolvane-[0-9a-f]{64}");
    std::set<std::string> names;
    for (const std::string& file : definitions()) {
      const std::string text = tolvane::harness::read_file(state_dir() / "wslc" / "definitions" / file);
      for (std::sregex_iterator it(text.begin(), text.end(), kSecret), end; it != end; ++it)
        names.insert(it->str());
    }
    return names;
  }
  // The outbox events that report the operation admitted as `command`.
  std::size_t events_of(std::string_view command) {
    auto store = tolvane::store::open_store(database, tolvane::store::kDefaultCapacity);
    if (!store) return 0;
    auto record = tolvane::store::operation_by_command(*store, "shop-1", command);
    auto rows = tolvane::store::events_after_cursor(*store, "shop-1");
    if (!record || !*record || !rows) return 0;
    std::size_t count = 0;
    for (const auto& event : *rows) {
      auto journal = tolvane::json::parse(std::string(event.payload.begin(), event.payload.end()));
      const tolvane::json::Value* id = journal ? journal->find("operation_id") : nullptr;
      if (id && id->as_u64() && *id->as_u64() == static_cast<std::uint64_t>((*record)->id)) ++count;
    }
    return count;
  }

  // The first release installed and serving from app-a, the worker running; what the host then holds is
  // what an interrupted operation after it may not add to.
  void install_first(bool valkey = false) {
    deliver(first_release(valkey));
    ASSERT_TRUE(reaches("r1", "completed"));
    ASSERT_EQ(serving_slot(), "200 app-a");
    installed_volumes = volumes();
    installed_secrets = secrets();
  }
  std::set<std::string> installed_volumes;
  std::set<std::string> installed_secrets;

  // What an interrupted operation leaves once the worker, started again, carried it to its end.
  struct Converged {
    std::string_view command;
    std::string_view phase;    // the phase word it ends in
    std::string_view serving;  // the slot that alone serves
    std::vector<std::string> definitions;
  };
  // The operation ended in its phase with one event (none for an operator command); `serving` alone serves
  // (twenty requests name it) and runs, the other slot is stopped; the boot set is that of the ending; and
  // the run that was cut short made no second definition, volume or secret: the volumes and secrets are those
  // of the first release, and each secret a definition names exists.
  void expect_converged(const Converged& want) {
    ASSERT_TRUE(reaches(want.command, want.phase));
    // The operator's own commands are not reported.
    EXPECT_EQ(events_of(want.command), want.command.starts_with("operator/") ? 0u : 1u);
    const std::string serving(want.serving);
    const std::string other = serving == "app-a" ? "app-b" : "app-a";
    EXPECT_EQ(serving_slot(), "200 " + serving);
    EXPECT_TRUE(running(serving));
    EXPECT_FALSE(running(other));
    EXPECT_EQ(boot_set(), "[\"" + serving + "\",\"postgres\"]");
    EXPECT_EQ(definitions(), want.definitions);
    EXPECT_EQ(volumes(), installed_volumes);
    const std::set<std::string> present = secrets();
    EXPECT_EQ(present, installed_secrets);
    for (const std::string& name : named_secrets())
      EXPECT_TRUE(present.contains(name)) << "secret " << name << " is named but missing";
  }
  // After an interrupted second release: it ended as `ending` with `serving` alone serving, and one event
  // per finished operation.
  void expect_converged(std::string_view ending, std::string_view serving) {
    expect_converged({"r2", ending, serving, {"app-a.json", "app-b.json", "postgres.json"}});
    EXPECT_EQ(events(), 2u);
  }
  // After an operation on the installed first release: app-a serves as before, and the outbox holds
  // `reported` events.
  void expect_installed_kept(std::string_view command, std::size_t reported) {
    expect_converged({command, "completed", "app-a", {"app-a.json", "postgres.json"}});
    EXPECT_EQ(events(), reported);
  }

  // Whether every fault rule was used: a one-shot rule with a sleep holds the call that took it.
  bool faults_taken() {
    auto rules = tolvane::json::parse(tolvane::harness::read_stand_in_file(root.path(), "wslc/faults.json"));
    return rules && rules->as_array() && rules->as_array()->empty();
  }
  // Waits until the fault rules are taken, then checks that `command` stood in `phase` while the call was
  // held there.
  bool held_by_fault_in(std::string_view command, std::string_view phase) {
    if (!tolvane::harness::wait_until([&] { return faults_taken(); }, 120s)) {
      ADD_FAILURE() << "the fault was never taken\n" << log_text();
      return false;
    }
    const std::string now = phase_of(command);
    EXPECT_EQ(now, phase) << log_text();
    return now == phase;
  }

  // An operator request as the local API admits it, on the store the worker runs.
  void operate(std::string_view request, std::string_view action, std::string_view target) {
    auto store = tolvane::store::open_store(database, tolvane::store::kDefaultCapacity);
    ASSERT_TRUE(store);
    auto admitted =
        tolvane::agent::admit_operator_request(*store, cluster_key(), "shop-1", request, action, target);
    ASSERT_TRUE(admitted) << admitted.error().display();
  }
  // The key of the test bundle.
  static tolvane::agent::ClusterKey cluster_key() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(0x40 + i);
    return tolvane::agent::ClusterKey(bytes);
  }

  // Admits as `command` the desired state that the release `base` was admitted with, as a new revision.
  // Admission folds every release into the latest one and no command takes a database out, so a release
  // without Valkey after one with it is sealed here from an earlier release's intent, the way admission
  // seals what it validated.
  void admit_intent_of(std::string_view base, std::string_view command) {
    auto store = tolvane::store::open_store(database, tolvane::store::kDefaultCapacity);
    ASSERT_TRUE(store);
    auto record = tolvane::store::operation_by_command(*store, "shop-1", base);
    ASSERT_TRUE(record && *record);
    auto intent = tolvane::agent::open_sealed_intent(cluster_key(), "shop-1", (*record)->descriptor);
    ASSERT_TRUE(intent) << intent.error().display();
    intent->revision = std::string(command);
    auto sealed = tolvane::agent::seal_intent(cluster_key(), "shop-1", *intent);
    ASSERT_TRUE(sealed) << sealed.error().display();
    const tolvane::store::AdmissionRequest request{"shop-1", std::string(command),
                                                   "corr-" + std::string(command),
                                                   tolvane::store::Bytes(32, 0x5a), std::move(*sealed)};
    auto admitted = tolvane::store::accept_operation(*store, request);
    ASSERT_TRUE(admitted) << admitted.error().display();
  }
  static std::string local(std::string_view request) { return "operator/" + std::string(request); }

  // Moves the worker's clocks (wall and monotonic) forward.
  void advance_clock(std::chrono::milliseconds by) {
    clock_offset += by;
    tolvane::harness::write_file(clock_file, std::to_string(clock_offset.count()));
  }
  std::chrono::milliseconds clock_offset{0};

  std::size_t calls_of(std::string_view program) {
    const std::string log = tolvane::harness::read_stand_in_file(root.path(), "wslc/calls.jsonl");
    const std::string needle = "\"" + std::string(program) + "\"";
    std::size_t count = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++count;
    return count;
  }

  bool running(std::string_view container) {
    auto inspected =
        run_program({std::string(TOLVANE_SIM_BIN_DIR) + "/wslc", "inspect", std::string(container)}, options);
    std::string compact;
    for (char c : inspected.out)
      if (c != ' ' && c != '\n') compact += c;
    return inspected.exit_code == 0 && compact.find("\"Running\":true") != std::string::npos;
  }

  std::string sql(std::string_view query) {
    auto answer = run_program({std::string(TOLVANE_SIM_BIN_DIR) + "/wslc", "exec", "postgres", "psql", "-U",
                               "postgres", "-d", "postgres", "-XAt", "-c", std::string(query)},
                              options);
    return answer.exit_code == 0 ? answer.out : "failed: " + answer.err;
  }

  // An operator restart of PostgreSQL that was cut short: it completed, PostgreSQL runs and answers, and
  // the installed release serves as before.
  void expect_restarted(std::string_view command) {
    ASSERT_TRUE(reaches(command, "completed"));
    EXPECT_TRUE(running("postgres"));
    EXPECT_EQ(sql("SELECT 1"), "1\n");
    expect_installed_kept(command, 1);
  }

  // The refresh "r2" to postgres:15.1 that was cut short: it completed, PostgreSQL runs the new image and
  // answers, and the application keeps its slot.
  void expect_refreshed() {
    ASSERT_TRUE(reaches("r2", "completed"));
    EXPECT_TRUE(running("postgres"));
    auto inspected =
        run_program({std::string(TOLVANE_SIM_BIN_DIR) + "/wslc", "inspect", "postgres"}, options);
    EXPECT_NE(inspected.out.find("postgres@sha256:" + digest('c')), std::string::npos) << inspected.out;
    EXPECT_EQ(sql("SELECT 1"), "1\n");
    EXPECT_TRUE(tolvane::harness::wait_until([&] { return serving_slot() == "200 app-a"; }, 30s));
    expect_installed_kept("r2", 2);
  }
  static constexpr std::string_view kRefresh =
      R"(id: "r2" update_database { name: "postgres" appliance_name: "shop-1" image: "postgres:15.1" })";
};

TEST_F(ExecutorEndToEnd, AFirstReleaseServesFromSlotAAndASecondMovesToSlotB) {
  deliver(first_release());
  ASSERT_TRUE(reaches("r1", "completed"));
  EXPECT_EQ(serving_slot(), "200 app-a");

  deliver(R"(id: "r2" set_config { service_path: "shop/web" env { key: "MODE" value: "prod" } })");
  ASSERT_TRUE(reaches("r2", "completed"));
  EXPECT_EQ(serving_slot(), "200 app-b");
  EXPECT_FALSE(running("app-a"));
  EXPECT_TRUE(running("app-b"));
  EXPECT_TRUE(running("postgres"));
}

// A release that added Valkey, then one without it: the Valkey container goes, its data stays.
TEST_F(ExecutorEndToEnd, AReleaseWithoutValkeyAfterOneThatAddedIt) {
  install_with_valkey();
  if (HasFatalFailure()) return;
  EXPECT_EQ(boot_set(), "[\"app-b\",\"postgres\",\"redis\"]");

  admit_intent_of("r1", "r3");
  ASSERT_TRUE(reaches("r3", "completed"));
  EXPECT_EQ(serving_slot(), "200 app-a");
  EXPECT_FALSE(running("app-b"));
  EXPECT_FALSE(containers().contains("redis"));
  EXPECT_TRUE(volumes().contains("tolvane-redis"));
  EXPECT_EQ(definitions(), (std::vector<std::string>{"app-a.json", "app-b.json", "postgres.json"}));
  EXPECT_EQ(boot_set(), "[\"app-a\",\"postgres\"]");
  const std::string infrastructure = tolvane::harness::read_file(state_dir() / "infrastructure.json");
  EXPECT_EQ(infrastructure.find("valkey"), std::string::npos) << infrastructure;
  EXPECT_NE(log_text().find("retired Valkey container; its data volume was kept"), std::string::npos);
  EXPECT_EQ(events(), 3u);
}

// The worker SIGKILLed while the second release stands in a phase, then started again: the release ends
// as it must and the host converges.
TEST_F(ExecutorEndToEnd, InterruptedWhilePulling) {
  install_first();
  fault({"--verb", "pull", "--sleep-ms", "8000"});
  deliver(image_release("r2", "registry.test/shop/web:2"));
  ASSERT_TRUE(held_by_fault_in("r2", "pulling"));
  kill_worker();
  start_worker();
  expect_converged("completed", "app-b");
}

TEST_F(ExecutorEndToEnd, InterruptedWhileStarting) {
  install_first();
  fault({"--verb", "start", "--name", "app-b", "--sleep-ms", "8000"});
  deliver(image_release("r2", "registry.test/shop/web:2"));
  ASSERT_TRUE(held_by_fault_in("r2", "starting"));
  kill_worker();
  start_worker();
  expect_converged("completed", "app-b");
}

TEST_F(ExecutorEndToEnd, InterruptedWhileWaitingReady) {
  install_first();
  deliver(image_release("r2", "registry.test/shop/web:slow"));
  ASSERT_TRUE(held_in("r2", "waiting-ready"));
  kill_worker();
  EXPECT_EQ(serving_slot(), "200 app-a");
  start_worker();
  expect_converged("completed", "app-b");
}

TEST_F(ExecutorEndToEnd, InterruptedWhileSwitching) {
  install_first();
  deliver(image_release("r2", "registry.test/shop/web:2"));
  // The proxy service stopped in its tracks: the switch's publication waits on the controller.
  ASSERT_TRUE(reaches("r2", "waiting-ready"));
  const int pid = services.pid("TolvaneProxy");
  ASSERT_NE(pid, 0);
  ::kill(pid, SIGSTOP);
  const bool held = held_in("r2", "switching");
  kill_worker();
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(held);
  start_worker();
  expect_converged("completed", "app-b");
}

TEST_F(ExecutorEndToEnd, InterruptedWhileRetiringTheOldSlot) {
  install_first();
  deliver(image_release("r2", "registry.test/shop/web:2"));
  ASSERT_TRUE(reaches("r2", "starting"));
  // A slow request to app-a keeps its drain from ending.
  tolvane::harness::BackgroundProgram held(
      {"curl", "-sS", "--max-time", "120", "-H", "Host: shop.example", "-w",
       "\n%{http_code} %header{x-tolvane-slot}",
       "http://127.0.0.1:" + std::to_string(public_port) + "/hold/20000"},
      root.path() / "held", options.env);
  ASSERT_TRUE(held_in("r2", "retiring-old"));
  kill_worker();
  start_worker();
  // The request outlived the worker that was draining it; it is let go now rather than after its 20 s.
  EXPECT_EQ(run_program({"curl", "-sS", "--max-time", "10",
                         "http://127.0.0.1:" + std::to_string(slot_a) + "/release"},
                        options)
                .exit_code,
            0);
  EXPECT_EQ(held.wait(), 0);
  const std::string answer = tolvane::harness::read_file(root.path() / "held.out");
  EXPECT_NE(answer.find("\n200 app-a"), std::string::npos) << answer;
  expect_converged("completed", "app-b");
}

// The candidate exits at once, so its cleanup has no container to stop, only the inspect that finds it
// gone: every inspect of app-b is held (the earlier phases' too), and let go once the worker is killed.
TEST_F(ExecutorEndToEnd, InterruptedWhileCleaningAFailedCandidate) {
  install_first();
  fault({"--verb", "inspect", "--name", "app-b", "--sleep-ms", "3000", "--persistent"});
  deliver(image_release("r2", "registry.test/shop/web:broken"));
  ASSERT_TRUE(held_in("r2", "cleaning-candidate"));
  kill_worker();
  auto cleared = run_program({kWslcSim, "fault", "clear"}, options);
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  start_worker();
  expect_converged("failed", "app-a");
}

TEST_F(ExecutorEndToEnd, AnAddedValkeyAndOperatorActionsOnTheInstalledRelease) {
  install_with_valkey();
  if (HasFatalFailure()) return;
  auto ping = run_program({std::string(TOLVANE_SIM_BIN_DIR) + "/wslc", "exec", "redis", "valkey-cli", "ping"},
                          options);
  EXPECT_EQ(ping.out, "PONG\n") << ping.err;

  operate("restart-postgres-1", "restart", "postgres");
  ASSERT_TRUE(reaches(local("restart-postgres-1"), "completed"));
  EXPECT_TRUE(running("postgres"));
  operate("restart-redis-1", "restart", "redis");
  ASSERT_TRUE(reaches(local("restart-redis-1"), "completed"));
  EXPECT_TRUE(running("redis"));
  operate("replace-app-1", "replace-app", "app");
  ASSERT_TRUE(reaches(local("replace-app-1"), "completed"));
  EXPECT_EQ(serving_slot(), "200 app-a");
  EXPECT_FALSE(running("app-b"));
}

TEST_F(ExecutorEndToEnd, AfterAHostRebootTheBootSetBringsTheContainersBack) {
  install_first();
  ASSERT_EQ(run_program({kWslcSim, "reboot"}, options).exit_code, 0);
  EXPECT_FALSE(running("app-a"));
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return running("app-a") && running("postgres"); }, 60s));
  EXPECT_FALSE(running("app-b"));
  EXPECT_TRUE(tolvane::harness::wait_until([&] { return through_ingress() == "200 app-a"; }, 30s));
}

TEST_F(ExecutorEndToEnd, ADueScheduledBackupStartsOneChildAndNoSecondWhileItRuns) {
  deliver(first_release(false, "* * * * *"));
  ASSERT_TRUE(reaches("r1", "completed"));
  // The first 30 s pass with the schedule installed writes its checkpoint; a minute later one is due.
  advance_clock(31s);
  ASSERT_TRUE(tolvane::harness::wait_until(
      [&] { return fs::exists(state_dir() / "backups" / "schedule-checked.json"); }, 30s));
  fault({"--verb", "exec", "--program", "pg_dump", "--sleep-ms", "10000"});
  advance_clock(61s);
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return calls_of("pg_dump") == 1; }, 30s)) << log_text();
  // Due again while the first still runs: no second child. The worker's turn runs its 5 s pass (which
  // opens the boot set once) and then its 30 s pass (the due check): a pass opening the boot set after the
  // clock moved is followed by a due check, and the next pass's opening (the clock moved 5 s more, so that
  // it comes at the next turn and leaves the 30 s pass not due) shows that check done.
  OpenWatch passes(state_dir() / "wslc" / "boot.json");
  ASSERT_TRUE(passes.watching());
  advance_clock(61s);
  (void)passes.opened();
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return passes.opened(); }, 30s)) << log_text();
  advance_clock(5s);
  ASSERT_TRUE(tolvane::harness::wait_until([&] { return passes.opened(); }, 30s)) << log_text();
  EXPECT_EQ(calls_of("pg_dump"), 1u);
  EXPECT_TRUE(tolvane::harness::wait_until(
      [&] { return fs::exists(state_dir() / "backups" / "last-success.json"); }, 60s))
      << log_text();
}

TEST_F(ExecutorEndToEnd, InterruptedWhileAccepted) {
  install_first();
  // The release's first step runs no wslc verb: it only records that the rollout begins. A second writer
  // holds the state database, so that record waits for it and gives up, turn after turn, and the release
  // stays accepted.
  stop_worker();
  admit(image_release("r2", "registry.test/shop/web:2"));
  std::optional<HeldDatabase> writer(std::in_place, database);
  ASSERT_TRUE(writer->held());
  start_worker();
  ASSERT_TRUE(tolvane::harness::wait_until(
      [&] { return log_text().find("database is locked") != std::string::npos; }, 120s))
      << log_text();
  EXPECT_EQ(phase_of("r2"), "accepted");
  kill_worker();
  writer.reset();
  start_worker();
  expect_converged("completed", "app-b");
}

TEST_F(ExecutorEndToEnd, AFailedRetirementIsRetriedOnceAcrossARestart) {
  install_first();
  fault({"--verb", "stop", "--name", "app-a", "--exit-code", "1", "--stderr", "Error: stop refused"});
  deliver(image_release("r2", "registry.test/shop/web:2"));
  ASSERT_TRUE(reaches("r2", "recovery-required"));
  kill_worker();
  start_worker();
  expect_converged("completed", "app-b");
  const std::string log = log_text();
  EXPECT_NE(log.find("verified candidate route and readiness; retrying retirement"), std::string::npos)
      << log;
}

// An operator restart of PostgreSQL held in each of its phases by a slow wslc verb, the worker SIGKILLed
// there and started again: the restart completes and PostgreSQL answers.
struct HeldRestart {
  std::string_view phase;
  std::vector<std::string> fault;
};

void PrintTo(const HeldRestart& row, std::ostream* out) {
  *out << row.phase;
}

class InterruptedRestart : public ExecutorEndToEnd, public ::testing::WithParamInterface<HeldRestart> {};

TEST_P(InterruptedRestart, CompletesAfterTheWorkerIsKilled) {
  install_first();
  fault(GetParam().fault);
  operate("restart-postgres-1", "restart", "postgres");
  ASSERT_TRUE(held_by_fault_in(local("restart-postgres-1"), GetParam().phase));
  kill_worker();
  start_worker();
  expect_restarted(local("restart-postgres-1"));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, InterruptedRestart,
    ::testing::Values(
        // The stop is PostgreSQL's fast shutdown, a SIGINT to its main process through `exec … sh`; the
        // `wslc stop` after it runs only when the database has not ended yet.
        HeldRestart{"local-stop", {"--verb", "exec", "--program", "sh", "--sleep-ms", "8000"}},
        HeldRestart{"local-start", {"--verb", "start", "--name", "postgres", "--sleep-ms", "8000"}},
        HeldRestart{"local-ready", {"--verb", "exec", "--program", "psql", "--sleep-ms", "8000"}}),
    [](const ::testing::TestParamInfo<HeldRestart>& info) {
      std::string name(info.param.phase);
      std::erase(name, '-');
      return name;
    });

// A PostgreSQL image refresh held in each of its phases, the worker SIGKILLed there and started again: the
// refresh completes, PostgreSQL runs the new image and answers, and the application keeps its slot.
class InterruptedRefresh : public ExecutorEndToEnd, public ::testing::WithParamInterface<HeldRestart> {};

TEST_P(InterruptedRefresh, CompletesAfterTheWorkerIsKilled) {
  install_first();
  fault(GetParam().fault);
  deliver(kRefresh);
  ASSERT_TRUE(held_by_fault_in("r2", GetParam().phase));
  kill_worker();
  start_worker();
  expect_refreshed();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, InterruptedRefresh,
    ::testing::Values(
        HeldRestart{"postgres-prepare", {"--verb", "run", "--sleep-ms", "8000"}},
        HeldRestart{"postgres-backup", {"--verb", "exec", "--program", "pg_dump", "--sleep-ms", "8000"}},
        HeldRestart{"postgres-stop", {"--verb", "exec", "--program", "sh", "--sleep-ms", "8000"}},
        HeldRestart{"postgres-start", {"--verb", "start", "--name", "postgres", "--sleep-ms", "8000"}},
        HeldRestart{"postgres-ready", {"--verb", "start", "--name", "app-a", "--sleep-ms", "8000"}}),
    [](const ::testing::TestParamInfo<HeldRestart>& info) {
      std::string name(info.param.phase);
      std::erase(name, '-');
      return name;
    });

// The operator actions' first phase cut short, both on one appliance. A restart's local-prepare runs no
// wslc verb (it reads the unit's definition), so the restart is admitted while the worker is stopped: the
// worker's first turn moves it into local-prepare and then runs the boot-set pass of its 5 s work, whose
// look at app-a is held. A backup's only phase runs the dump, which is held.
TEST_F(ExecutorEndToEnd, InterruptedInTheOperatorPreparation) {
  install_first();
  stop_worker();
  operate("restart-postgres-1", "restart", "postgres");
  fault({"--verb", "inspect", "--name", "app-a", "--sleep-ms", "8000"});
  start_worker();
  ASSERT_TRUE(held_by_fault_in(local("restart-postgres-1"), "local-prepare"));
  kill_worker();
  start_worker();
  expect_restarted(local("restart-postgres-1"));

  fault({"--verb", "exec", "--program", "pg_dump", "--sleep-ms", "8000"});
  operate("backup-1", "backup", "postgres");
  ASSERT_TRUE(held_by_fault_in(local("backup-1"), "local-prepare"));
  kill_worker();
  start_worker();
  expect_installed_kept(local("backup-1"), 1);
  // The dump that was cut short left nothing in the backup directory: one backup, the one recorded.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(state_dir() / "backups"))
    if (entry.path().filename() != "backup.lock") files.push_back(entry.path().filename().string());
  std::ranges::sort(files);
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  EXPECT_EQ(files[0], "last-success.json");
  EXPECT_TRUE(files[1].starts_with("postgres-") && files[1].ends_with(".dump")) << files[1];
  EXPECT_NE(tolvane::harness::read_file(state_dir() / "backups" / "last-success.json").find(files[1]),
            std::string::npos);
}

// A refresh cut short in its commit, whose checks (PostgreSQL running the new image and answering) the
// ready phase makes first on every turn too. The ready phase's last act publishes the routes, under the
// proxy controller's lock, which the test holds as another controller client would: while the worker
// waits for it, PostgreSQL's check is made slow and the lock let go, so the check held is the commit's.
TEST_F(ExecutorEndToEnd, InterruptedWhileCommittingARefresh) {
  install_first();
  stop_worker();
  admit(kRefresh);
  const fs::path lock_file = proxy_dir / "controller-client.lock";
  auto acquired = tolvane::platform::FileLock::try_acquire(lock_file);
  ASSERT_TRUE(acquired) << acquired.error().display();
  std::optional<tolvane::platform::FileLock> controller(std::move(*acquired));
  OpenWatch attempts(lock_file);
  ASSERT_TRUE(attempts.watching());
  start_worker();
  ASSERT_TRUE(tolvane::harness::wait_until(
      [&] { return attempts.opened() && phase_of("r2") == "postgres-ready"; }, 120s))
      << phase_of("r2") << "\n"
      << log_text();
  fault({"--verb", "exec", "--program", "psql", "--sleep-ms", "8000"});
  controller.reset();
  ASSERT_TRUE(held_by_fault_in("r2", "postgres-commit"));
  kill_worker();
  start_worker();
  expect_refreshed();
}

}  // namespace
