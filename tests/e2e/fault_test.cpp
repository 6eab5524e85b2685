// Faults injected from outside the agent, as an appliance meets them: the state directory on a disk that
// fills up, and files of the agent's that were cut short or replaced by something else. Each command must
// fail with a message that names the fault, leave what it found as it was, and never read a half-written
// file back as valid.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/releases.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/store/appliance_lock.hpp>

#include "appliance_fixture.hpp"
#include "control_plane_test.hpp"
#include "fault_fixture.hpp"
#include "proxy_service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::e2e::bytes_of;
using tolvane::e2e::integrity_check;
using tolvane::e2e::unexpected_entries;
using tolvane::harness::BackgroundProgram;
using tolvane::harness::ProgramResult;
using tolvane::harness::read_file;
using tolvane::harness::run_program;
using tolvane::harness::wait_until;
using tolvane::harness::write_file;

const std::string kFirstRelease =
    tolvane::harness::release_text("r1", tolvane::harness::base_release_commands());
constexpr std::string_view kSecondRelease =
    R"(id: "r2" set_config { service_path: "shop/web" env { key: "MODE" value: "prod" } })";
constexpr std::string_view kSecrets = R"({"postgres_password":"pg-1","redis_password":"rd-1"})";

const std::string kNoSpace = "No space left on device (os error 28)";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The store's failure on a full disk, in either of SQLite's words: a write that found no room, or the
// shared-memory index that could not be made (where the operating system's error says why).
bool names_full_disk(std::string_view err) {
  return err.starts_with("Error: ") && (contains(err, "database: database or disk is full") ||
                                        contains(err, "database: disk I/O error: " + kNoSpace));
}

// The agent on a configuration of the test's own, with the control-plane simulator beside it; the files
// the commands read (release envelopes, the secrets file) live outside the agent's directories.
struct FaultTest : tolvane::e2e::ControlPlaneTest {
  fs::path agent_dir = root.path() / "agent";
  fs::path secrets = root.path() / "secrets.json";

  void adjust_config(tolvane::json::Value& v) override { v["appliance"] = "shop-1"; }

  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    point_sessions_at_simulator();
    write_file(secrets, kSecrets);
  }

  // The binary envelope of `text`, encoded by protoc.
  fs::path command_file(std::string_view name, std::string_view text) {
    tolvane::harness::RunOptions encode = options;
    encode.input = std::string(text);
    auto r = run_program({TOLVANE_PROTOC, "-I" + std::string(TOLVANE_PROTO_ROOT),
                          "--encode=tolvane.v1.CommandEnvelope", "tolvane/v1/commands.proto"},
                         encode);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const fs::path path = root.path() / name;
    write_file(path, r.out);
    return path;
  }
  ProgramResult admit(const fs::path& command, std::string_view correlation) {
    return agent({"admit", config.string(), command.string(), std::string(correlation)});
  }
  ProgramResult import_secrets() { return agent({"import-secrets", config.string(), secrets.string()}); }
  ProgramResult status() { return agent({"status", config.string()}); }

  // Everything of state.db in its main file, by the sqlite3 program, so that a cut takes real pages away.
  void fold_into_main_file() {
    auto folded = run_program({"sqlite3", database.string(), "PRAGMA wal_checkpoint(TRUNCATE);"});
    ASSERT_EQ(folded.exit_code, 0) << folded.err;
    fs::remove(database.string() + "-wal");
    fs::remove(database.string() + "-shm");
  }
};

// ---- the state directory on a disk that fills up ----

// The agent's directory (identity, state.db, state directory) on a tmpfs of 1 MiB in a mount namespace of
// the test's own. Only the copy of the test inside that namespace sets anything up.
struct FullDisk : FaultTest {
  std::optional<tolvane::e2e::SmallTmpfs> disk;

  void SetUp() override {
    if (std::getenv(tolvane::e2e::kInPrivateMounts) == nullptr) return;
    FaultTest::SetUp();
    if (HasFatalFailure()) return;
    disk.emplace(agent_dir, 1024 * 1024);
    ASSERT_TRUE(disk->mounted());
    fs::create_directories(agent_dir / "state");
  }
  void TearDown() override {
    disk.reset();
    FaultTest::TearDown();
  }
};

TEST_F(FullDisk, AdmitAndImportSecretsFailClearlyAndTheStoreReadsAsBefore) {
  if (!tolvane::e2e::in_private_mounts()) return;
  write_test_bundle();
  const fs::path first = command_file("first.pb", kFirstRelease);
  const fs::path second = command_file("second.pb", kSecondRelease);
  auto admitted = admit(first, "corr-1");
  ASSERT_EQ(admitted.exit_code, 0) << admitted.err;
  const std::string before = status().out;
  ASSERT_TRUE(contains(before, "\"operation_id\": 1")) << before;

  disk->fill();
  struct Case {
    const char* name;
    std::function<ProgramResult()> run;
  };
  const Case writers[] = {
      {"admit", [&] { return admit(second, "corr-2"); }},
      {"import-secrets", [&] { return import_secrets(); }},
  };
  for (const Case& c : writers) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(names_full_disk(r.err)) << r.err;
  }
  // A read while the disk is still full gives the store as it was, or refuses plainly.
  auto during = status();
  if (during.exit_code == 0)
    EXPECT_EQ(during.out, before);
  else
    EXPECT_TRUE(names_full_disk(during.err)) << during.err;

  disk->drain();
  EXPECT_EQ(integrity_check(database), "ok");
  EXPECT_EQ(status().out, before);
  // Nothing of the failed commands was kept half: both go through now, as on a disk that never filled.
  auto again = admit(second, "corr-2");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "accepted operation 2\n");
  auto imported = import_secrets();
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(integrity_check(database), "ok");
}

TEST_F(FullDisk, EnrollmentWritesNoHalfBundleAndSpendsNoTokenItCannotRecord) {
  if (!tolvane::e2e::in_private_mounts()) return;
  const fs::path pending = agent_dir / "identity.pending.json";
  const std::vector<std::string> kept = {".filler", "state", "state.agent.lock"};

  // No room for the pending record: the token is never sent, and nothing is left to refuse the next run.
  disk->fill();
  auto full = agent({"enroll", config.string(), enrollment.string()});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err, "Error: credential IO: " + kNoSpace + ": " + pending.string() + "\n");
  EXPECT_EQ(calls(), 0u);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(unexpected_entries(agent_dir, kept), std::vector<std::string>{});
  disk->drain();

  // Room for the pending record (written twice: the old copy stays until the new one replaces it) and
  // not for the bundle: the token went out, the answer cannot be kept, and the record says so.
  disk->fill(2);
  auto cut = agent({"enroll", config.string(), enrollment.string()});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_EQ(cut.err, "Error: credential IO: " + kNoSpace + ": " + bundle.string() + "\n");
  EXPECT_EQ(calls(), 1u);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(contains(read_file(pending), R"("attempted":true)"));
  EXPECT_EQ(unexpected_entries(agent_dir, kept), (std::vector<std::string>{"identity.pending.json"}));
  disk->drain();

  // The next run does not spend a fresh token blindly, and no command takes a half bundle.
  auto next = agent({"enroll", config.string(), enrollment.string()});
  EXPECT_EQ(next.err,
            "Error: \"pending enrollment exists; resolve its outcome with Control before using a fresh "
            "token\"\n");
  EXPECT_EQ(calls(), 1u);
  auto check = agent({"check", config.string()});
  EXPECT_EQ(check.err,
            "Error: credential IO: No such file or directory (os error 2): " + bundle.string() + "\n");

  // Resolved (the record removed as the operator does), the enrollment goes through on the same disk.
  fs::remove(pending);
  auto enrolled = agent({"enroll", config.string(), enrollment.string()});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  EXPECT_EQ(agent({"check", config.string()}).exit_code, 0);
  // What the middle row stands on: the record fits in one block, the bundle does not.
  EXPECT_LE(fs::file_size(pending), disk->block_size());
  EXPECT_GT(fs::file_size(bundle), disk->block_size());
}

// The whole appliance (the control-plane simulator, the wslc stand-in with real PostgreSQL, the proxy
// service) with the agent's directory on a tmpfs of 16 MiB, and `tolvane-agent run` carrying the releases
// out while that disk fills.
struct FullDiskAppliance : tolvane::e2e::ApplianceTest {
  std::optional<tolvane::e2e::SmallTmpfs> disk;
  std::optional<BackgroundProgram> run;
  bool inside = std::getenv(tolvane::e2e::kInPrivateMounts) != nullptr;

  void SetUp() override {
    if (!inside) return;
    disk.emplace(root.path() / "agent", 16 * 1024 * 1024);
    ASSERT_TRUE(disk->mounted());
    ApplianceTest::SetUp();
  }
  void TearDown() override {
    if (!inside) return;
    if (run) {
      run->signal(SIGINT);
      (void)run->wait();
    }
    ApplianceTest::TearDown();
    disk.reset();
  }
  std::string logs() override {
    std::string text = ApplianceTest::logs();
    const fs::path err = root.path() / "run.err";
    return fs::exists(err) ? text + read_file(err) : text;
  }
};

TEST_F(FullDiskAppliance, AStepThatCannotBeRecordedIsNotTakenAsDoneAndTheReleaseGoesOnOnceThereIsRoom) {
  if (!tolvane::e2e::in_private_mounts()) return;
  run.emplace(std::vector<std::string>{TOLVANE_AGENT_BIN, "run", config.string()}, root.path() / "run",
              options.env);
  ASSERT_TRUE(wait_until([&] { return calls("Resync") > 0; }, 120s)) << logs();
  send_command("r1", first_release());
  ASSERT_TRUE(reaches("r1", "completed"));
  ASSERT_EQ(through_ingress(), "200 app-a");

  // The next release held in its pull while the disk fills: what the pull found cannot be recorded.
  fault({"--verb", "pull", "--sleep-ms", "6000"});
  send_command("r2", image_release("registry.test/shop/web:2"));
  ASSERT_TRUE(reaches("r2", "pulling"));
  disk->fill();
  const std::string boot_set = read_file(state_dir / "wslc/boot.json");
  ASSERT_TRUE(wait_until([&] { return contains(logs(), "local operation blocked: "); }, 60s)) << logs();
  EXPECT_TRUE(contains(logs(), "local operation blocked: store: database: database or disk is full") ||
              contains(logs(), "local operation blocked: store: database: disk I/O error: " + kNoSpace))
      << logs();
  // Nothing of the step was taken as done: the phase, the boot set and the serving slot are as they were.
  EXPECT_EQ(phase_of("r2"), "pulling");
  EXPECT_EQ(read_file(state_dir / "wslc/boot.json"), boot_set);
  EXPECT_EQ(through_ingress(), "200 app-a");
  EXPECT_EQ(integrity_check(database), "ok");

  disk->drain();
  EXPECT_TRUE(reaches("r2", "completed"));
  EXPECT_EQ(through_ingress(), "200 app-b");
  // The session's own writes resume too: both operations' events reach the control plane.
  EXPECT_TRUE(wait_until([&] { return unacknowledged_events() == 0; }, 120s)) << logs();
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(), 0) << logs();
  run.reset();
  EXPECT_EQ(integrity_check(database), "ok");
}

// The proxy's state directory on a tmpfs of 4 MiB, with the proxy service running on it. The worker
// artifacts (copies of the agent's executable, far larger than the rest) stay on the real disk.
struct FullProxyDisk : tolvane::proxy_e2e::ProxyServiceTest {
  std::optional<tolvane::e2e::SmallTmpfs> disk;
  std::optional<tolvane::e2e::BindMount> artifacts;
  bool inside = std::getenv(tolvane::e2e::kInPrivateMounts) != nullptr;

  void SetUp() override {
    if (!inside) return;
    ProxyServiceTest::SetUp();
    disk.emplace(dir, 4 * 1024 * 1024);
    ASSERT_TRUE(disk->mounted());
    artifacts.emplace(root.path() / "artifacts", dir / "artifacts");
    ASSERT_TRUE(artifacts->mounted());
  }
  void TearDown() override {
    if (!inside) return;
    ProxyServiceTest::TearDown();
    artifacts.reset();
    disk.reset();
  }
};

// Which upstream answered on `port` for shop.example: its x-upstream header.
std::string upstream_at(std::uint16_t port) {
  tolvane::harness::RawClient client(port);
  if (!client.connected()) return "refused";
  client.send("GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
  auto response = client.response();
  if (!response) return "no response";
  return std::to_string(response->status()) + " " + response->header("x-upstream").value_or("");
}

TEST_F(FullProxyDisk, APublicationThatCannotBeRecordedFailsAndTheCommittedSnapshotServesOn) {
  if (!tolvane::e2e::in_private_mounts()) return;
  start_service();
  if (HasFatalFailure()) return;
  auto answering = [](std::string name) {
    return [name](const tolvane::harness::HttpMessage&, tolvane::harness::UpstreamConnection& c) {
      return c.send(tolvane::harness::ScriptedUpstream::answer(name, "x-upstream: " + name + "\r\n"));
    };
  };
  tolvane::harness::ScriptedUpstream a(answering("a"));
  tolvane::harness::ScriptedUpstream b(answering("b"));
  const std::uint16_t port = tolvane::harness::free_port();
  const auto client = tolvane::agent::new_proxy_client(dir);
  auto first =
      tolvane::agent::publish_proxy_snapshot(client, tolvane::proxy_e2e::shop_snapshot(port, a.address()));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(upstream_at(port), "200 a");
  const fs::path state_file = dir / "proxy-applied.json";
  const std::string committed = read_file(state_file);
  const std::vector<std::string> entries = unexpected_entries(dir, {});

  disk->fill();
  const std::string second = tolvane::proxy_e2e::shop_snapshot(port, b.address());
  auto refused = tolvane::agent::publish_proxy_snapshot(client, second);
  // The controller answers a failed write with its reason, which the publisher passes on.
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(contains(refused.error().message, "proxy service failed the operation: "))
      << refused.error().message;
  EXPECT_TRUE(contains(refused.error().message, "No space left on device")) << refused.error().message;
  // The file as it was, nothing half-written beside it, and the committed snapshot still serving.
  EXPECT_EQ(read_file(state_file), committed);
  EXPECT_EQ(unexpected_entries(dir, entries), std::vector<std::string>{".filler"});
  EXPECT_EQ(upstream_at(port), "200 a");

  disk->drain();
  auto published = tolvane::agent::publish_proxy_snapshot(client, second);
  ASSERT_TRUE(published.has_value()) << published.error().message;
  EXPECT_EQ(upstream_at(port), "200 b");
  // What the service recorded is whole: a restart serves it.
  ASSERT_EQ(scm({"stop", "TolvaneProxy"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return state() == "STOPPED"; }, 30s));
  ASSERT_EQ(scm({"start", "TolvaneProxy"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return upstream_at(port) == "200 b"; }, 60s));
}

// ---- files cut short or replaced from outside ----

using CorruptInput = FaultTest;

// The commands that read the bundle, and what they name.
TEST_F(CorruptInput, ADamagedIdentityIsRefusedByEveryCommandThatReadsItAndKeptAsItIs) {
  write_test_bundle();
  const std::string whole = read_file(bundle);
  const auto json = *tolvane::json::parse(whole);
  // The certificate's PEM text cut in half inside a bundle that is otherwise well formed.
  auto cert_cut = json;
  auto* cert = cert_cut.find("certificate")->as_array();
  ASSERT_NE(cert, nullptr);
  cert->resize(cert->size() / 2);

  struct Damage {
    const char* name;
    std::string bytes;
    std::string error;  // what every reader's message begins with
  };
  const Damage damages[] = {
      {"cut in the middle", whole.substr(0, whole.size() / 2),
       "Error: credential encoding: EOF while parsing"},
      {"empty", "", "Error: credential encoding: EOF while parsing a value at line 1 column 0"},
      {"certificate cut", tolvane::json::write_json_value(cert_cut), "Error: credential IO: "},
  };
  const std::vector<std::vector<std::string>> readers = {
      {"check", config.string()},
      {"admit", config.string(), command_file("first.pb", kFirstRelease).string(), "corr-1"},
      {"import-secrets", config.string(), secrets.string()},
      {"enroll", config.string(), enrollment.string()},
      {"backup", config.string()},
  };
  // Each damage through `check`, the cut through every command that reads the bundle (one loader serves
  // them all, so each names the fault alike).
  for (const Damage& d : damages) {
    write_file(bundle, d.bytes);
    std::string first_error;
    const std::size_t count = &d == &damages[0] ? readers.size() : 1;
    for (const auto& args : std::span(readers).first(count)) {
      SCOPED_TRACE(std::string(d.name) + ": " + args[0]);
      auto r = agent(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(d.error)) << r.err;
      if (first_error.empty()) first_error = r.err;
      EXPECT_EQ(r.err, first_error);
      EXPECT_EQ(read_file(bundle), d.bytes);
    }
  }
  // A damaged bundle is never a reason to enroll again: the join token stayed unspent.
  EXPECT_EQ(calls(), 0u);
  EXPECT_FALSE(fs::exists(database));
}

// A cut pending record still stands for a token that may have been spent.
TEST_F(CorruptInput, ACutPendingRecordStillStopsAFreshEnrollmentAndIsKept) {
  const fs::path pending = agent_dir / "identity.pending.json";
  script(R"({"register":{"mode":"refuse","message":"token already used"}})");
  ASSERT_EQ(agent({"enroll", config.string(), enrollment.string()}).exit_code, 1);
  const std::string whole = read_file(pending);
  for (const std::string& cut : {whole.substr(0, whole.size() / 2), std::string()}) {
    write_file(pending, cut);
    auto r = agent({"enroll", config.string(), enrollment.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: \"pending enrollment exists; resolve its outcome with Control before using a fresh "
              "token\"\n");
    EXPECT_EQ(read_file(pending), cut);
  }
  EXPECT_EQ(calls(), 1u);
}

// A real state.db of this appliance, cut, and a file that never was one.
TEST_F(CorruptInput, AStateDbThatIsNotADatabaseIsRefusedByEveryCommandThatOpensItAndKeptAsItIs) {
  write_test_bundle();
  ASSERT_EQ(admit(command_file("first.pb", kFirstRelease), "corr-1").exit_code, 0);
  ASSERT_EQ(import_secrets().exit_code, 0);
  fold_into_main_file();
  const std::string whole = read_file(database);
  ASSERT_GT(whole.size(), 4u * 4096);

  struct Damage {
    const char* name;
    std::string bytes;
    const char* fault;  // SQLite's word for it, in every command's message
  };
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "not a database\n";
  const Damage damages[] = {
      {"cut in the middle", whole.substr(0, whole.size() / 2), "database disk image is malformed"},
      {"text", text, "file is not a database"},
      {"header only", whole.substr(0, 100), "database disk image is malformed"},
  };
  const fs::path second = command_file("second.pb", kSecondRelease);
  struct Reader {
    const char* name;
    std::function<ProgramResult()> run;
  };
  const Reader readers[] = {
      {"status", [&] { return status(); }},
      {"admit", [&] { return admit(second, "corr-2"); }},
      {"import-secrets", [&] { return import_secrets(); }},
      {"backup",
       [&] {
         return agent({"backup", config.string()});
       }},
  };
  // The cut through every command that opens the store; the others through a reader and a writer.
  for (const Damage& d : damages) {
    write_file(database, d.bytes);
    const std::size_t count = &d == &damages[0] ? std::size(readers) : 2;
    for (const Reader& reader : std::span(readers).first(count)) {
      SCOPED_TRACE(std::string(d.name) + ": " + reader.name);
      auto r = reader.run();
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(contains(r.err, d.fault)) << r.err;
      EXPECT_EQ(read_file(database), d.bytes);
      // Nothing was written beside it for a later open to apply.
      EXPECT_EQ(bytes_of(database.string() + "-wal").value_or(""), "");
    }
    fs::remove(database.string() + "-wal");
    fs::remove(database.string() + "-shm");
  }
}

// `run` keeps serving, takes nothing of a damaged file, overwrites none, and goes on once the file is
// whole again.
struct RunOnDamage : FaultTest, ::testing::WithParamInterface<const char*> {};

TEST_P(RunOnDamage, RunTakesNothingOfTheDamagedFileAndResumesOnceItIsWhole) {
  const std::string what = GetParam();
  ASSERT_EQ(agent({"enroll", config.string(), enrollment.string()}).exit_code, 0);
  ASSERT_EQ(import_secrets().exit_code, 0);
  const fs::path damaged = what == "identity" ? bundle : database;
  if (what == "state.db") fold_into_main_file();
  const std::string whole = read_file(damaged);
  const std::string cut = whole.substr(0, whole.size() / 2);
  write_file(damaged, cut);
  // Each attempt of the run task takes the appliance lock first, creating its file.
  const fs::path lock_file = agent_dir / "state.agent.lock";
  fs::remove(lock_file);

  BackgroundProgram run({TOLVANE_AGENT_BIN, "run", config.string()}, root.path() / "run", options.env);
  ASSERT_TRUE(wait_until([&] { return fs::exists(lock_file); }, 30s)) << read_file(root.path() / "run.err");
  // The attempt has ended once the lock is free again.
  ASSERT_TRUE(wait_until([&] { return tolvane::store::acquire_appliance_lock(database).has_value(); }, 30s));
  EXPECT_EQ(read_file(damaged), cut);
  EXPECT_EQ(bytes_of(database.string() + "-wal").value_or(""), "");
  EXPECT_EQ(calls("Resync"), 0u);

  write_file(damaged, whole);
  EXPECT_TRUE(wait_until([&] { return calls("Resync") >= 1; }, 30s)) << read_file(root.path() / "run.err");
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << read_file(root.path() / "run.err");
}

INSTANTIATE_TEST_SUITE_P(Files, RunOnDamage, ::testing::Values("identity", "state.db"), [](const auto& info) {
  return std::string(info.param) == "identity" ? "Identity" : "StateDb";
});

// The proxy's committed state cut short: neither host form takes it for the fresh state it would start
// from with no file at all, and neither writes over it.
struct CutProxyState : tolvane::proxy_e2e::ProxyServiceTest {};

TEST_F(CutProxyState, EachProxyHostRefusesItAndLeavesItAsItIs) {
  write_config();
  const std::uint16_t port = tolvane::harness::free_port();
  tolvane::proxy_e2e::write_committed_state(dir, tolvane::proxy_e2e::shop_snapshot(port, "127.0.0.1:1"));
  const fs::path state_file = dir / "proxy-applied.json";
  const std::string whole = read_file(state_file);

  struct Cut {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Cut cuts[] = {
      {"cut in the middle", whole.substr(0, whole.size() / 2), "EOF while parsing"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  // Each cut through `proxy-daemon DIR`; the first also through `proxy CONFIG`, the same host.
  const std::vector<std::vector<std::string>> hosts = {{TOLVANE_AGENT_BIN, "proxy-daemon", dir.string()},
                                                       {TOLVANE_AGENT_BIN, "proxy", config.string()}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    write_file(state_file, c.bytes);
    const std::size_t count = &c == &cuts[0] ? hosts.size() : 1;
    for (const auto& args : std::span(hosts).first(count)) {
      SCOPED_TRACE(args[1]);
      auto r = tolvane::harness::run_program(args, options);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.starts_with("Error: ") && contains(r.err, c.error)) << r.err;
      EXPECT_EQ(read_file(state_file), c.bytes);
      EXPECT_TRUE(tolvane::proxy_e2e::workers_of(dir).empty());
      EXPECT_TRUE(tolvane::proxy_e2e::port_free(port));
    }
  }

  // The service: it stops with a failure the service manager sees, and its log names the fault.
  write_file(state_file, cuts[0].bytes);
  auto refused = services.create(
      "TolvaneProxy", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" proxy-service \"" + dir.string() + "\"");
  ASSERT_FALSE(refused) << *refused;
  (void)scm({"start", "TolvaneProxy"});
  ASSERT_TRUE(wait_until([&] { return state() == "STOPPED"; }, 60s)) << state();
  auto query = tolvane::json::parse(scm({"query", "TolvaneProxy"}).out);
  ASSERT_TRUE(query.has_value());
  EXPECT_NE(query->find("win32_exit_code")->as_u64().value_or(0), 0u);
  EXPECT_TRUE(contains(read_file(dir / "proxy.log"), cuts[0].error)) << read_file(dir / "proxy.log");
  EXPECT_EQ(read_file(state_file), cuts[0].bytes);
  EXPECT_TRUE(tolvane::proxy_e2e::workers_of(dir).empty());
}

}  // namespace
