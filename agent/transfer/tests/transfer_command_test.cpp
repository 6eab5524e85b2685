// The three transfer verbs as the migration tool runs them: `tolvane-agent` on a configuration and a store
// of the test's own, the migration directory on a tmpfs over /var/lib in a private mount namespace.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/store.hpp>

#include "agent_config_test.hpp"

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using harness::ProgramResult;
using harness::run_program;

// Each pin ends in 64 hex digits, the length of a SHA-256 digest. completed_journal() records
// these three as the resolved images, and the byte-for-byte test expects them as the services'
// images instead of the intent's tags, such as registry.test/shop/web:1.
const std::string kAppPin = "registry.test/shop/web@sha256:" + std::string(64, 'a');
const std::string kPostgresPin = "postgres@sha256:" + std::string(64, 'b');
const std::string kValkeyPin = "valkey/valkey@sha256:" + std::string(64, 'd');

// "tolvane-" and SHA-256 of the cluster key 0x40 … 0x5f followed by the content, by python3's hashlib.
std::string python_secret_name(const std::string& content) {
  // The content travels as an argument and not inside the Python source, so quotes or line feeds
  // in it need no escaping. The 32 key bytes must stay equal to those install() seals with, and
  // end='' keeps a line feed out of the returned name.
  auto r = run_program({"python3", "-c",
                        "import hashlib,sys; k=bytes(range(0x40,0x60)); "
                        "print('tolvane-'+hashlib.sha256(k+sys.argv[1].encode()).hexdigest(), end='')",
                        content});
  // ASSERT_* returns without a value, so a helper that returns a string has to use EXPECT_*. If
  // python3 cannot run, its stderr shows here and the caller's comparison then works on whatever
  // was printed.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The digest of the content alone, without the cluster key: the description gives a file both this
// value and the keyed name.
std::string python_sha256(const std::string& content) {
  auto r = run_program({"python3", "-c",
                        "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest(), end='')",
                        content});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

Intent shop_intent() {
  Intent intent = new_intent("shop-1");
  intent.revision = "r1";
  intent.app_name = "web";
  App app;
  app.name = "web";
  app.image = "registry.test/shop/web:1";
  app.ports = {8080};
  app.readiness_port = 8080;
  // The target path comes first and the volume's name second; the description turns this pair into
  // source tolvane-uploads on target /srv/uploads.
  app.volumes = {{"/srv/uploads", "uploads"}};
  const std::string conf = "port=8080\n";
  // After the bytes come mode, uid and gid. Octal 0640 is 6*64 + 4*8 = 416, the decimal mode the
  // description prints beside uid 1000 and gid 1001.
  app.files["/etc/web/app.conf"] = InlineFile{Bytes(conf.begin(), conf.end()), 0640, 1000, 1001};
  intent.app = app;
  intent.databases["postgres"] = Database{"postgres", "docker.io/library/postgres:15", "15", {}};
  // The database is keyed valkey here and in the journal's images, but its service is described
  // under the name redis.
  intent.databases["valkey"] = Database{"valkey", "docker.io/valkey/valkey:8", "8", {}};
  return intent;
}

// The journal of a rollout that completed onto slot B (A is the slot it retired).
appliance::OperationJournal completed_journal() {
  appliance::OperationJournal journal;
  journal.revision = "r1";
  journal.operation_id = 1;
  // The target slot B is what makes the described app service app-b. The preflight tests change
  // the phase, or a field beside it, to get a journal that must be refused.
  journal.rollout = {appliance::Slot::A, appliance::Slot::B, appliance::Phase::Completed};
  journal.resolved_images = {{"app", kAppPin}, {"postgres", kPostgresPin}, {"valkey", kValkeyPin}};
  return journal;
}

// The arguments follow the order kind, source, target, read_only; mounts are writable unless a
// caller says otherwise.
appliance::ManifestMount mount(std::string kind, std::string source, std::string target,
                               bool read_only = false) {
  return {std::move(kind), std::move(source), std::move(target), read_only};
}

// An adopted installation: its PostgreSQL keeps the data one level below its mount, beside a mount whose
// path only shares a prefix with the data directory's.
Intent adopted_intent() {
  Intent intent = shop_intent();
  appliance::Container app;
  app.role = "app";
  app.name = "shop-web";
  app.image = "registry.test/shop/web:1";
  app.mounts = {mount("bind", "/srv/shop/uploads", "/app/uploads")};
  appliance::Container postgres;
  postgres.role = "postgres";
  postgres.name = "shop-db";
  postgres.image = "postgres:15";
  // /var/lib/postgres is a textual prefix of /var/lib/postgresql/data/pgdata but not one of its
  // parent directories, so a plain string comparison would pick the wrong volume. The data mount
  // stays second because the refusal cases remove it with pop_back() or reach it as mounts[1].
  postgres.mounts = {mount("volume", "shop_pgold", "/var/lib/postgres"),
                     mount("volume", "shop_pgdata", "/var/lib/postgresql/data")};
  postgres.env = {{"PGDATA", "/var/lib/postgresql/data/pgdata"}};
  appliance::Container valkey;
  valkey.role = "valkey";
  valkey.name = "shop-cache";
  valkey.image = "valkey/valkey:8";
  valkey.mounts = {mount("bind", "/srv/shop/cache", "/data")};
  // The order app, postgres, valkey matters to the refusal cases, which change the containers by
  // index 0, 1 and 2.
  intent.adoption = std::vector<appliance::Container>{app, postgres, valkey};
  return intent;
}

// As a struct it keeps its helpers public: the arrange functions of PreflightRefusals call them
// through a TransferCommand reference, which protected members would not allow from a derived test
// class.
struct TransferCommand : e2e::AgentConfigTest {
  // The name has to match the shop-1 that new_intent(), seal_intent() and the admission request
  // are given.
  void adjust_config(json::Value& v) override { v["appliance"] = "shop-1"; }

  void SetUp() override {
    AgentConfigTest::SetUp();
    // A fatal failure in the base SetUp() returns from that function alone, so it is checked here
    // before anything builds on the half-made fixture.
    if (HasFatalFailure()) return;
    write_test_bundle();
  }

  // A fresh, empty state database.
  void reset_store() {
    // The suffixes are those of SQLite's write-ahead log and its shared-memory file. They go with
    // the database, or a log left from the previous case could meet a new file. Removing a file
    // that is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(database.string() + suffix);
  }

  store::Store open() {
    auto store = store::open_store(database, 64);
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }

  // One operation of `intent`; finished with `journal` unless `finish` is false.
  void install(const Intent& intent, const appliance::OperationJournal& journal, bool finish = true,
               const std::string& command = "r1") {
    std::array<std::uint8_t, 32> bytes{};
    // Fills the key with 0x40, 0x41 and so on up to 0x5f, the same bytes python_secret_name()
    // hashes; changing one side alone breaks the expected secret names.
    for (int i = 0; i < 32; ++i)
      bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x40 + i);
    auto key = get_cluster_key(bytes);
    ASSERT_TRUE(key);
    auto sealed = seal_intent(*key, "shop-1", intent);
    ASSERT_TRUE(sealed) << sealed.error().display();
    auto store = open();
    // The command word is used twice, plain and with c- before it: r2 gives r2 and c-r2. Callers
    // that install again into the same store pass a new word, so that the second request differs
    // from the first.
    store::AdmissionRequest request{"shop-1", command, "c-" + command, store::Bytes(32, 1), *sealed};
    auto admitted = store::accept_operation(store, request);
    ASSERT_TRUE(admitted) << admitted.error().display();
    // Leaving here keeps the operation admitted but without a journal, which is the state the
    // unfinished operation case needs.
    if (!finish) return;
    // The same true is passed for each journal, even one whose phase is Failed, so the rollout
    // refusals are told apart by the journal's content and not by this flag.
    ASSERT_TRUE(store::finish_operation(store, admitted->operation, true,
                                        store::bytes_of(appliance::serialize_operation_journal(journal))));
  }

  ProgramResult agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TOLVANE_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
  }

  // The agent inside a private mount namespace whose /var/lib is an empty tmpfs; `setup` is shell run there
  // first (it makes the migration directory's files).
  ProgramResult agent_in_migration_namespace(const std::string& setup, const std::vector<std::string>& args) {
    // The links are joined with &&, so the agent does not start when the mount or the setup fails.
    // The tmpfs hides all that the host has under /var/lib, hence the test's configuration and
    // store must lie elsewhere.
    std::string script =
        "mount -t tmpfs none /var/lib && mkdir -p /var/lib/tolvane-migration && " + setup + " && exec \"$0\"";
    // The arguments are passed as quoted positions and not pasted into the script, so spaces in a
    // path survive. Two arguments end the script with exec "$0" "$1" "$2".
    for (std::size_t i = 0; i < args.size(); ++i)
      script += " \"$" + std::to_string(i + 1) + "\"";
    // Private propagation keeps the tmpfs from appearing in the host's own mount table. With sh
    // -c, the first word after the script becomes $0, which is why the agent's path stands there
    // and its arguments follow as $1 onwards.
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private",
                                     "/bin/sh", "-c", script,          TOLVANE_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
  }

  // The configuration as the loader reads it (the host's memory only sizes the budget, which the file
  // and its JSON form do not hold).
  std::string config_json() {
    auto loaded = load_config(config, [](const fs::path&) { return std::int64_t{8} << 30; });
    if (!loaded) {
      ADD_FAILURE() << loaded.error().display();
      return "";
    }
    auto value = config_to_json_value(*loaded);
    if (!value) {
      ADD_FAILURE() << value.error().display();
      return "";
    }
    return json::write_compact(*value);
  }

  // The edit is written back to the configuration file and lasts beyond the call, so a test with
  // several cases has to restore the file itself.
  void edit_config(const std::function<void(json::Object&)>& edit) {
    auto v = *json::parse(harness::read_file(config));
    edit(*v.as_object());
    harness::write_file(config, json::write_json_value(v));
  }
};

// Being root is not enough, since a container may still forbid new mount namespaces; a trial
// unshare settles it. The user check comes first, so an ordinary user does not start the program
// at all.
bool namespaces_available() {
  return ::geteuid() == 0 &&
         run_program({"unshare", "-m", "--propagation", "private", "true"}).exit_code == 0;
}

TEST_F(TransferCommand, DescribesANonAdoptedApplianceByteForByte) {
  install(shop_intent(), completed_journal());
  auto r = agent({"transfer-describe", config.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The keys stand in alphabetical order, because the whole line is compared as bytes and any
  // other order would fail.
  const std::string app_file = "{\"gid\":1001,\"mode\":416,\"name\":\"" + python_secret_name("port=8080\n") +
                               "\",\"sha256\":\"" + python_sha256("port=8080\n") +
                               "\",\"target\":\"/etc/web/app.conf\",\"uid\":1000}";
  // The intent declares no such file: the description adds a redis.conf with the content dir /data
  // for a valkey that was not adopted. Its mode 292 is octal 0444, that is 4*64 + 4*8 + 4.
  const std::string redis_file = "{\"gid\":0,\"mode\":292,\"name\":\"" + python_secret_name("dir /data\n") +
                                 "\",\"sha256\":\"" + python_sha256("dir /data\n") +
                                 "\",\"target\":\"/run/secrets/redis.conf\",\"uid\":0}";
  const std::string uploads =
      R"({"kind":"volume","read_only":false,"source":"tolvane-uploads","target":"/srv/uploads"})";
  const std::string pgdata =
      R"({"kind":"volume","read_only":false,"source":"tolvane-postgres","target":"/var/lib/postgresql/data"})";
  const std::string redis_data =
      R"({"kind":"volume","read_only":false,"source":"tolvane-redis","target":"/data"})";
  // The top-level mounts are those of the services joined in service order. postgres_data has an
  // empty relative path because PGDATA is the mount's target itself.
  const std::string expected =
      "{\"appliance\":\"shop-1\",\"config\":" + config_json() + ",\"mounts\":[" + uploads + "," + pgdata +
      "," + redis_data +
      "],\"postgres_data\":{\"kind\":\"volume\",\"relative\":\"\",\"source\":\"tolvane-postgres\"},"
      "\"revision\":\"r1\",\"services\":["
      "{\"files\":[" +
      app_file + "],\"image\":\"" + kAppPin + "\",\"mounts\":[" + uploads +
      "],\"name\":\"app-b\",\"pgdata\":null},"
      "{\"files\":[],\"image\":\"" +
      kPostgresPin + "\",\"mounts\":[" + pgdata +
      "],\"name\":\"postgres\",\"pgdata\":\"/var/lib/postgresql/data\"},"
      "{\"files\":[" +
      redis_file + "],\"image\":\"" + kValkeyPin + "\",\"mounts\":[" + redis_data +
      "],\"name\":\"redis\",\"pgdata\":null}],\"version\":2}\n";
  EXPECT_EQ(r.out, expected);
  // Describing reads only: a second run prints the same bytes.
  EXPECT_EQ(agent({"transfer-describe", config.string()}).out, expected);
}

TEST_F(TransferCommand, DescribesAnAdoptedApplianceFromItsContainers) {
  install(adopted_intent(), completed_journal());
  auto r = agent({"transfer-describe", config.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  // PGDATA /var/lib/postgresql/data/pgdata less the mount target /var/lib/postgresql/data leaves
  // pgdata. The source shows that shop_pgdata was chosen and not shop_pgold.
  EXPECT_EQ(json::write_compact(*v->find("postgres_data")),
            R"({"kind":"volume","relative":"pgdata","source":"shop_pgdata"})");
  const auto& services = *v->find("services")->as_array();
  // Fatal, because the checks below index up to services[2].
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(json::write_compact(*services[0].find("mounts")),
            R"([{"kind":"bind","read_only":false,"source":"/srv/shop/uploads","target":"/app/uploads"}])");
  // The app's inline files stay the intent's, adopted or not.
  EXPECT_EQ(services[0].find("files")->as_array()->size(), 1u);
  EXPECT_EQ(*services[1].find("pgdata")->as_string(), "/var/lib/postgresql/data/pgdata");
  EXPECT_EQ(json::write_compact(*services[2].find("mounts")),
            R"([{"kind":"bind","read_only":false,"source":"/srv/shop/cache","target":"/data"}])");
  // An adopted valkey keeps its own configuration, so no redis.conf is added as it is for one that
  // was not adopted.
  EXPECT_EQ(services[2].find("files")->as_array()->size(), 0u);
  // One mount of the app, two of PostgreSQL and one of valkey: shop_pgold is listed too, although
  // it does not hold the data.
  EXPECT_EQ(v->find("mounts")->as_array()->size(), 4u);
}

TEST_F(TransferCommand, RefusesAdoptedInstallationsThatDoNotDescribe) {
  struct Case {
    const char* what;
    std::function<void(std::vector<appliance::Container>&)> change;
    std::string err;
  };
  // Each change starts from a fresh adopted_intent(). Dropping the last PostgreSQL mount leaves
  // shop_pgold alone, and the doubled role still leaves three containers, so counting them would
  // not be enough to refuse it.
  const std::vector<Case> cases = {
      {"no PGDATA", [](auto& c) { c[1].env.clear(); }, "adopted PGDATA missing"},
      {"only a prefix mount", [](auto& c) { c[1].mounts.pop_back(); }, "PGDATA mount missing"},
      {"read-only data", [](auto& c) { c[1].mounts[1].read_only = true; }, "PGDATA mount must be writable"},
      {"a role missing", [](auto& c) { c.pop_back(); },
       "adopted service roles differ from the committed appliance"},
      {"a role twice", [](auto& c) { c[2].role = "app"; },
       "adopted service roles differ from the committed appliance"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Intent intent = adopted_intent();
    c.change(*intent.adoption);
    reset_store();
    install(intent, completed_journal(), true, "r" + std::to_string(++n));
    auto r = agent({"transfer-describe", config.string()});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, "Error: \"" + c.err + "\"\n") << c.what;
    // Standard output stays empty on a refusal, so a caller cannot take part of a description for
    // a whole one.
    EXPECT_EQ(r.out, "") << c.what;
  }
}

TEST_F(TransferCommand, PreflightRefusals) {
  struct Case {
    const char* what;
    std::function<void(TransferCommand&)> arrange;
    // Holds its own quotation marks where the agent prints them: most refusals appear quoted, the
    // unpinned image one does not.
    std::string err;
  };
  const fs::path proxy = root.path() / "proxy";
  const std::vector<Case> cases = {
      {"no independent proxy",
       [](TransferCommand& t) {
         t.install(shop_intent(), completed_journal());
         t.edit_config([](json::Object& o) { o.erase("proxy_state_dir"); });
       },
       "\"transfer requires the installed independent proxy\""},
      {"upgrade pending",
       [&](TransferCommand& t) {
         t.install(shop_intent(), completed_journal());
         fs::create_directories(proxy);
         harness::write_file(proxy / "upgrade-pending", "");
       },
       "\"finish the proxy upgrade before transferring\""},
      {"upgrade marker that loops",
       [&](TransferCommand& t) {
         t.install(shop_intent(), completed_journal());
         fs::create_directories(proxy);
         // The link points to itself, so following it fails with a loop error and not with "no
         // such file". The marker must then count as present: only one that is truly absent lets
         // the transfer go on.
         fs::create_symlink(proxy / "upgrade-pending", proxy / "upgrade-pending");
       },
       "\"finish the proxy upgrade before transferring\""},
      {"nothing deployed", [](TransferCommand&) {}, "\"completed deployment required\""},
      {"an unfinished operation",
       [](TransferCommand& t) {
         // The first operation completes and the second stays open, so the refusal comes from the
         // open one and not from the lack of a deployment.
         t.install(shop_intent(), completed_journal());
         t.install(shop_intent(), completed_journal(), false, "r2");
       },
       "\"finish pending appliance operations before transferring\""},
      {"a failed rollout",
       [](TransferCommand& t) {
         auto journal = completed_journal();
         journal.rollout.phase = appliance::Phase::Failed;
         t.install(shop_intent(), journal);
       },
       "\"healthy completed deployment required\""},
      {"a failure stage",
       [](TransferCommand& t) {
         auto journal = completed_journal();
         // The phase remains Completed here, so the failure stage alone has to cause the refusal.
         journal.failure_stage = "switching";
         t.install(shop_intent(), journal);
       },
       "\"healthy completed deployment required\""},
      {"unpinned images",
       [](TransferCommand& t) {
         auto journal = completed_journal();
         journal.resolved_images["app"] = "registry.test/shop/web:1";
         t.install(shop_intent(), journal);
       },
       "unsupported or invalid appliance command: host returned unpinned image"},
  };
  const std::string pristine = harness::read_file(config);
  for (const auto& c : cases) {
    // Store, proxy directory and configuration are all put back before each case, since arrange
    // may change any of them. remove_all deletes the looping link itself without following it.
    reset_store();
    fs::remove_all(proxy);
    harness::write_file(config, pristine);
    c.arrange(*this);
    auto r = agent({"transfer-describe", config.string()});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n") << c.what;
  }
}

TEST_F(TransferCommand, DestinationVerbsNeedTheHoldAndAJournalInTheirPhase) {
  if (!namespaces_available()) GTEST_SKIP() << "the migration directory needs root and unshare -m";
  install(shop_intent(), completed_journal());
  const std::string hold = ": > /var/lib/tolvane-migration/hold";
  auto journal = [](const std::string& text) {
    // printf '%s' writes the text as it is, and the single quotes keep the shell away from the
    // JSON's double quotes; the text itself must therefore hold no single quote.
    return "printf '%s' '" + text + "' > /var/lib/tolvane-migration/journal.json";
  };
  const std::string refused =
      "\"operation requires a format-2 destination migration journal in an allowed phase\"";
  struct Case {
    const char* what;
    // The text is joined into the script between two &&, so a case with nothing to prepare gives
    // the command true; an empty text would be a syntax error.
    std::string setup;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string c = config.string();
  // The version has to be the number 2 exactly: the text "2" is refused, and so is 2.5, which a
  // conversion to an integer would cut down to 2. The two cases that proceed also exit with 1, so
  // it is their different message that shows the journal was accepted.
  const std::vector<Case> cases = {
      {"prepare without hold",
       "true",
       {"transfer-prepare-images", c},
       "\"image preparation requires a migration hold\""},
      {"activate without hold",
       "true",
       {"transfer-activate-step", c, "boot"},
       "\"activation requires a migration hold\""},
      {"activation in the import phase",
       hold + " && " + journal(R"({"version":2,"role":"destination","phase":"importing"})"),
       {"transfer-activate-step", c, "boot"},
       refused},
      {"preparation in an activation phase",
       hold + " && " + journal(R"({"version":2,"role":"destination","phase":"activating"})"),
       {"transfer-prepare-images", c},
       refused},
      {"version as text",
       hold + " && " + journal(R"({"version":"2","role":"destination","phase":"activating"})"),
       {"transfer-activate-step", c, "boot"},
       refused},
      {"version 2.5",
       hold + " && " + journal(R"({"version":2.5,"role":"destination","phase":"activating"})"),
       {"transfer-activate-step", c, "boot"},
       refused},
      {"the source's journal",
       hold + " && " + journal(R"({"version":2,"role":"source","phase":"activating"})"),
       {"transfer-activate-step", c, "boot"},
       refused},
      {"a step word in another case",
       hold + " && " + journal(R"({"version":2,"role":"destination","phase":"routed","tool":"x"})"),
       {"transfer-activate-step", c, "Boot"},
       "\"unknown transfer activation step\""},
      // Past the journal and the preflight, the stored PostgreSQL credential is the next question.
      {"activation proceeds",
       hold + " && " + journal(R"({"version":2,"role":"destination","phase":"activating"})"),
       {"transfer-activate-step", c, "boot"},
       "\"Postgres service missing\""},
      {"preparation proceeds",
       hold + " && " + journal(R"({"version":2,"role":"destination","phase":"importing"})"),
       {"transfer-prepare-images", c},
       "\"Postgres service missing\""},
  };
  for (const auto& k : cases) {
    auto r = agent_in_migration_namespace(k.setup, k.args);
    EXPECT_EQ(r.exit_code, 1) << k.what;
    EXPECT_EQ(r.err, "Error: " + k.err + "\n") << k.what;
  }
  // Another holder of the appliance lock (the agent's run task) keeps both verbs out.
  {
    // The lock is taken in the test's own process and has to stay held while both agent runs try
    // for it.
    auto held = store::acquire_appliance_lock(database);
    ASSERT_TRUE(held) << held.error().display();
    for (const auto& args : {std::vector<std::string>{"transfer-activate-step", c, "boot"},
                             std::vector<std::string>{"transfer-prepare-images", c}}) {
      // Each verb gets a phase it accepts, importing for the preparation and activating for the
      // activation; otherwise the journal's refusal could hide the lock's.
      const std::string phase = args[0] == "transfer-prepare-images" ? "importing" : "activating";
      auto r = agent_in_migration_namespace(
          hold + " && " + journal(R"({"version":2,"role":"destination","phase":")" + phase + R"("})"), args);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_EQ(r.err, "Error: \"another agent or admission command owns this appliance\"\n") << args[0];
    }
  }
  // A journal that is not JSON is reported as such.
  auto r = agent_in_migration_namespace(hold + " && " + journal("{"), {"transfer-prepare-images", c});
  EXPECT_EQ(r.exit_code, 1);
  // Only the start is compared, since the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(r.err.starts_with("Error: migration journal is not JSON: ")) << r.err;
}

}  // namespace
}  // namespace tolvane::agent
