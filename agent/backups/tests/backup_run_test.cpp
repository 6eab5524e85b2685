// The backup run against the wslc simulator's real PostgreSQL 15, on a real state directory.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/file_lock.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::mode_of;

constexpr const char* kCatalogue = R"({"registries": {}, "images": {
  "docker.io/library/postgres:15": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.14"}}})";
const fs::path kPgRestore = "/usr/lib/postgresql/15/bin/pg_restore";

// Sorted, because directory_iterator gives entries in no fixed order and the tests compare whole
// lists.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BackupNames, StampsRecordsAndCommittedNames) {
  // Twenty digits of milliseconds, a dash and two hex digits for each of the eight bytes: 20 + 1 +
  // 16 = 37 characters. 1700000000123 has 13 digits, so seven zeros go in front.
  const std::string stamp = backup_stamp(1'700'000'000'123, {0x00, 0x01, 0xab, 0xff, 0x10, 0x20, 0x30, 0x40});
  EXPECT_EQ(stamp, "00000001700000000123-0001abff10203040");
  EXPECT_EQ(stamp.size(), 37u);
  EXPECT_LT(backup_stamp(999, {}), backup_stamp(1000, {}));  // zero padding keeps byte order in time order
  EXPECT_TRUE(is_committed_backup_name("postgres-" + stamp + ".dump"));
  EXPECT_TRUE(is_committed_backup_name("postgres-00000001700000000123-0001ABFF10203040.dump"));
  // Each name misses the pattern in its own way: too few digits, the leading dot and .partial of
  // an unfinished run, an extra suffix, a capital P, a letter among the time digits, a g among the
  // hex digits, an underscore for the dash, and another file of the directory.
  for (const std::string& name : std::vector<std::string>{
           "postgres-1.dump", "." + ("postgres-" + stamp + ".dump") + ".partial",
           "postgres-" + stamp + ".dump.tmp", "Postgres-" + stamp + ".dump",
           "postgres-0000000170000000012x-0001abff10203040.dump",
           "postgres-00000001700000000123-0001abff1020304g.dump",
           "postgres-00000001700000000123_0001abff10203040.dump", std::string("backup.lock")})
    EXPECT_FALSE(is_committed_backup_name(name)) << name;

  const BackupRecord record{"postgres-" + stamp + ".dump", 4096, 1'700'000'000'123, true};
  // The exact text is pinned, key order and lack of spaces included, since these bytes are what
  // last-success.json holds. The round trip then shows that no field is lost.
  EXPECT_EQ(serialize_backup_record(record),
            R"({"filename":"postgres-00000001700000000123-0001abff10203040.dump","bytes":4096,)"
            R"("completed_unix_ms":1700000000123,"uploaded":true})");
  EXPECT_EQ(parse_backup_record(serialize_backup_record(record)).value(), record);
}

TEST(BackupPruning, KeepsTheNewestCommittedBackups) {
  harness::TempDir dir;
  const fs::path d = dir.path();
  // Pads the time to 20 digits, so dump(100) has 17 zeros before the 100 and name order equals
  // number order.
  auto dump = [](int n, std::string_view hex = "0123456789abcdef") {
    std::string time = std::to_string(n);
    return "postgres-" + std::string(20 - time.size(), '0') + time + "-" + std::string(hex) + ".dump";
  };
  for (int n = 1; n <= 8; ++n)
    harness::write_file(d / dump(n * 100), "x");
  // With the eight above this makes nine committed files, this one the oldest at 50, so keeping 7
  // must delete exactly 50 and 100.
  harness::write_file(d / dump(50, "0123456789ABCDEF"), "upper-case hex, oldest of all");
  harness::write_file(d / "postgres-1.dump", "not a committed name");
  harness::write_file(d / ("." + dump(10) + ".partial"), "a run in progress");
  harness::write_file(d / "backup.lock", "");
  harness::write_file(d / "last-success.json", "{}");
  // The directory and the link carry lower numbers than the regular dumps. They must neither be
  // deleted nor take one of the seven places.
  fs::create_directory(d / dump(20));               // a directory named like a backup
  fs::create_symlink(d / dump(800), d / dump(30));  // so is a link

  ASSERT_TRUE(prune_backups(d, 7));
  std::vector<std::string> expected = {"." + dump(10) + ".partial",
                                       "backup.lock",
                                       "last-success.json",
                                       "postgres-1.dump",
                                       dump(20),
                                       dump(200),
                                       dump(30),
                                       dump(300),
                                       dump(400),
                                       dump(500),
                                       dump(600),
                                       dump(700),
                                       dump(800)};
  // The list above is not in byte order: dump(20) belongs before postgres-1.dump, so it has to be
  // sorted to match names_in.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(d), expected);
  ASSERT_TRUE(prune_backups(d, 7));  // nothing more to delete
  EXPECT_EQ(names_in(d), expected);
  ASSERT_TRUE(prune_backups(d, 1));
  EXPECT_TRUE(fs::exists(d / dump(800)));
  EXPECT_FALSE(fs::exists(d / dump(700)));
  EXPECT_TRUE(fs::is_directory(d / dump(20)));
  EXPECT_EQ(prune_backups(d / "missing", 7).error().message(), "cannot list backups");
}

// Runs each test against a fresh simulated host under its own temporary root, with the agent's
// state in root/state and the simulator's files in root/wslc. Tests that need a database call
// start_postgres first; the lock test does without one.
class BackupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(root_.path());
    harness::write_stand_in_file(root_.path(), "wslc/catalogue.json", kCatalogue);
    client_ = host::new_wslc_client(state(), {19282, 19283}, 120s);
  }
  // Runs while host_ still exists, since gtest destroys the fixture's members after TearDown. The
  // result is dropped, so a failed reboot does not fail the test.
  void TearDown() override { (void)harness::run_program({"wslc-sim", "reboot"}); }

  fs::path state() const { return root_.path() / "state"; }
  fs::path backups() const { return state() / "backups"; }

  // The appliance's PostgreSQL with a table of rows.
  void start_postgres(int rows) {
    // The image, volume and secret are made before the definition that names them. An ASSERT that
    // fails in here leaves only this helper, and the test body goes on.
    ASSERT_TRUE(host::ensure_network(*client_));
    ASSERT_TRUE(host::pull_image(*client_, "docker.io/library/postgres:15", std::nullopt));
    ASSERT_TRUE(host::ensure_volume(*client_, "postgres"));
    ASSERT_TRUE(host::put_secret(client_->wslc_dir(), "tolvane-pg", "pg-pass-1"));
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
    ASSERT_TRUE(host::create_and_store_definition(*client_, spec));
    ASSERT_TRUE(host::start_unit(*client_, "postgres"));
    // A started unit is not yet a server that takes connections, so pg_isready is polled for up to
    // 120 seconds; psql run too early would fail.
    ASSERT_TRUE(harness::wait_until(
        [&] {
          auto ready = host::exec_in_container(*client_, "postgres", {"pg_isready", "-q"});
          return ready && ready->success;
        },
        120s));
    // With rows = 3 the table holds (1, item-1), (2, item-2) and (3, item-3).
    auto made = host::exec_in_container(
        *client_, "postgres",
        {"psql", "-U", "postgres", "-v", "ON_ERROR_STOP=1", "-c",
         "create table items (id int primary key, name text); insert into items select g, 'item-' || g from "
         "generate_series(1, " +
             std::to_string(rows) + ") g"});
    ASSERT_TRUE(made && made->success) << (made ? made->stderr_bytes : made.error().message);
  }

  static harness::ProgramResult sim(const std::vector<std::string>& argv) {
    return harness::run_program(argv);
  }

  // Where the container's /tmp lies on this host.
  fs::path container_tmp() const {
    return root_.path() / "wslc" / "containers" / "postgres" / "rootfs" / "tmp";
  }

  // Members are destroyed in reverse order: the client, then the host, and last the directory that
  // both use.
  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
  std::unique_ptr<host::WslcClient> client_;
};

TEST_F(BackupRun, TakesValidatesCommitsAndPrunes) {
  start_postgres(500);
  // A fixed clock makes the name predictable: 1765000000456 is padded to 00000001765000000456. The
  // hex part stays open, so the name is checked by its prefix.
  platform::FakeClock clock(1'765'000'000'456);
  BackupSettings settings;
  settings.retention = 2;
  auto first = run_backup(*client_, settings, state(), clock);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->completed_unix_ms, 1'765'000'000'456u);
  EXPECT_TRUE(first->filename.starts_with("postgres-00000001765000000456-")) << first->filename;
  EXPECT_TRUE(is_committed_backup_name(first->filename));
  EXPECT_FALSE(first->uploaded);
  const fs::path dump = backups() / first->filename;
  EXPECT_EQ(fs::file_size(dump), first->bytes);
  EXPECT_GT(first->bytes, 0u);
  EXPECT_EQ(mode_of(backups()), 0700u);
  EXPECT_EQ(mode_of(dump), 0600u);
  EXPECT_EQ(mode_of(backups() / "last-success.json"), 0600u);
  EXPECT_EQ(harness::read_file(backups() / "last-success.json"), serialize_backup_record(*first));
  // An independent reader of the archive.
  auto listed = harness::run_program({kPgRestore.string(), "--list", dump.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // pg_restore --list reads the archive's contents without a database; finding the items table
  // shows that the dump holds more than a valid header.
  EXPECT_NE(listed.out.find("TABLE public items"), std::string::npos) << listed.out;
  // Nothing of the run is left behind in the container or beside the backup.
  EXPECT_EQ(names_in(backups()),
            (std::vector<std::string>{"backup.lock", "last-success.json", first->filename}));
  EXPECT_TRUE(!fs::exists(container_tmp()) || fs::is_empty(container_tmp()));

  // The runs are a second apart, so name order is run order. Within the same millisecond the hex
  // part would decide which dump counts as the oldest.
  clock.advance(1s);
  auto second = run_backup(*client_, settings, state(), clock);
  ASSERT_TRUE(second) << second.error().display();
  clock.advance(1s);
  auto third = run_backup(*client_, settings, state(), clock);
  ASSERT_TRUE(third) << third.error().display();
  // Retention 2: the oldest went.
  EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"backup.lock", "last-success.json",
                                                           second->filename, third->filename}));
}

TEST_F(BackupRun, FailuresLeaveNothingBehind) {
  start_postgres(10);
  BackupSettings settings;
  auto good = run_backup(*client_, settings, state());
  ASSERT_TRUE(good) << good.error().display();
  // What the good run left is the baseline: a failed run must change neither the record nor the
  // list of files.
  const std::string record = harness::read_file(backups() / "last-success.json");
  const std::vector<std::string> after_good = names_in(backups());

  struct Case {
    std::string name;
    std::vector<std::string> fault;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"pg_restore rejects the dump",
       {"--verb", "exec", "--program", "pg_restore", "--exit-code", "1"},
       "backup command failed; process output withheld"},
      {"the dump fails",
       {"--verb", "exec", "--program", "pg_dump", "--exit-code", "1", "--stderr", "secret"},
       "backup command failed; process output withheld"},
      {"the copy fails",
       {"--verb", "exec", "--program", "cp", "--exit-code", "1"},
       "backup command failed; process output withheld"},
      {"the copy is empty", {"--verb", "exec", "--program", "cp", "--empty-copy"}, "backup file is empty"},
  };
  // Each fault hits the run at a chosen program, and the state must come out as it was. The faked
  // stderr of pg_dump, "secret", would show up if process output reached the message, since the
  // message is compared whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"wslc-sim", "fault", "add"};
    argv.insert(argv.end(), c.fault.begin(), c.fault.end());
    ASSERT_EQ(sim(argv).exit_code, 0);
    auto failed = run_backup(*client_, settings, state());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(names_in(backups()), after_good);
    EXPECT_EQ(harness::read_file(backups() / "last-success.json"), record);
    EXPECT_TRUE(!fs::exists(container_tmp()) || fs::is_empty(container_tmp()));
    // Cleared each time, or this fault would still be set for the next case and for the stopped
    // database below.
    ASSERT_EQ(sim({"wslc-sim", "fault", "clear"}).exit_code, 0);
  }
  // A stopped database: the dump cannot run.
  ASSERT_TRUE(host::stop_container(*client_, "postgres"));
  EXPECT_EQ(run_backup(*client_, settings, state()).error().message(),
            "backup command failed; process output withheld");
  EXPECT_EQ(names_in(backups()), after_good);
}

TEST_F(BackupRun, OneRunAtATime) {
  // The lock is held by another handle: the run fails at once and touches nothing.
  fs::create_directories(backups());
  auto held = platform::FileLock::try_acquire(backups() / "backup.lock");
  ASSERT_TRUE(held);
  // No database was started, so the refusal has to come before the run needs one.
  auto refused = run_backup(*client_, BackupSettings{}, state());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "backup already running");
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"backup.lock"});
  EXPECT_FALSE(fs::exists(root_.path() / "wslc" / "calls.jsonl"));
}

TEST(BackupClock, BeforeTheEpoch) {
  harness::TempDir dir;
  auto client = host::new_wslc_client(dir.path(), {1, 2}, 1s);
  // -1 is the last millisecond before 1970, the edge of the refusal. The clock must be checked
  // before the backup directory is made, as the next line confirms.
  EXPECT_EQ(run_backup(*client, BackupSettings{}, dir.path(), platform::FakeClock(-1)).error().message(),
            "backup clock invalid");
  EXPECT_FALSE(fs::exists(dir.path() / "backups"));
}

}  // namespace
}  // namespace tolvane::agent
