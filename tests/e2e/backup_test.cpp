// `tolvane-agent backup CONFIG` as an operator runs it: the installed appliance's PostgreSQL in the wslc
// simulator, the dump uploaded to a local S3 stand-in, read back with boto3 and restored into a fresh
// PostgreSQL.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/store/store.hpp>

#include "../../agent/backups/tests/s3_fixture.hpp"
#include "agent_config_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::ProgramResult;
using tolvane::harness::read_file;
using tolvane::harness::run_program;
using tolvane::harness::write_file;

// The one image the simulator can pull. The reference must match, character for character, the one
// that install() puts in the intent and start_postgres() pulls.
constexpr const char* kCatalogue = R"({"registries": {}, "images": {
  "docker.io/library/postgres:15": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.14"}}})";

// Each test prepares the two sides a backup needs: install() writes the agent's store,
// start_postgres() starts the server. The agent then runs as a separate process, so the fixture
// and the agent meet only through files under root and the simulator. Programs started with
// options get options.env, while bare run_program() calls depend on this process's own
// environment, which is why SetUp() changes both.
struct BackupCommand : tolvane::e2e::AgentConfigTest {
  void adjust_config(tolvane::json::Value& v) override { v["appliance"] = "shop-1"; }

  void SetUp() override {
    AgentConfigTest::SetUp();
    if (HasFatalFailure()) return;
    // Taken before the setenv below overwrites PATH, so that TearDown() can put it back for the
    // tests that follow in this process.
    saved_path_ = std::getenv("PATH");
    for (const auto& [name, value] : s3.environment(options.env["PATH"]))
      options.env[name] = value;
    ::setenv("PATH", options.env["PATH"].c_str(), 1);
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
    fs::create_directories(root.path() / "wslc");
    write_file(root.path() / "wslc" / "catalogue.json", kCatalogue);
    // A failed ASSERT inside write_bundle() leaves only that function. SetUp() still goes on to
    // build the client, and GoogleTest then skips the test body because a fatal failure is
    // recorded.
    write_bundle();
    wslc = tolvane::host::new_wslc_client(state(), {19382, 19383}, 120s);
  }
  // GoogleTest calls this after a failed test too. The reboot comes before PATH is restored
  // because wslc-sim is named without a directory and is looked up with the PATH set in SetUp().
  void TearDown() override {
    (void)run_program({"wslc-sim", "reboot"});
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  fs::path state() const { return root.path() / "agent" / "state"; }
  fs::path backups() const { return state() / "backups"; }

  // An enrolled appliance's identity: a self-signed P-256 certificate that also stands as the CA chain, and
  // the cluster key 0x40 … 0x5f.
  void write_bundle() {
    const fs::path key = root.path() / "key.pem";
    const fs::path cert = root.path() / "cert.pem";
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase and the PEM text can go
    // into the identity as it is.
    auto made = run_program(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=node-1", "-days", "2"},
        options);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string cluster_key;
    // These 32 bytes must equal the ones install() seals with, since the agent has only
    // identity.json to open the intent with. All are below 0x80, so the cast to char keeps their
    // value even where char is signed.
    for (int i = 0; i < 32; ++i)
      cluster_key.push_back(static_cast<char>(0x40 + i));
    const std::string cert_pem = read_file(cert);
    // The byte_array() results are spliced in without quotes, so each must be a complete JSON
    // value by itself.
    write_file(root.path() / "agent/identity.json",
               R"({"node_id":"node-1","cluster_uuid":"cluster-1","private_key":)" +
                   byte_array(read_file(key)) + R"(,"certificate":)" + byte_array(cert_pem) +
                   R"(,"ca_chain":)" + byte_array(cert_pem) + R"(,"cluster_secret_key":)" +
                   byte_array(cluster_key) + "}");
  }

  // The installed state: a completed operation whose sealed intent has PostgreSQL with these backup keys.
  void install(const tolvane::agent::TextMap& backup_config) {
    // The name "shop-1" must agree here, in the seal, in the admission request and in
    // adjust_config(), because the agent looks up its installed state under the configured name.
    tolvane::agent::Intent intent = tolvane::agent::new_intent("shop-1");
    intent.revision = "r1";
    // The map carries the _backup_ settings. It may be empty: the memory test installs it that way
    // and still expects exit code 0, with the dumps left in backups().
    intent.databases["postgres"] =
        tolvane::agent::Database{"postgres", "docker.io/library/postgres:15", "15", backup_config};
    std::array<std::uint8_t, 32> bytes{};
    for (int i = 0; i < 32; ++i)
      bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x40 + i);
    auto key = tolvane::agent::get_cluster_key(bytes);
    ASSERT_TRUE(key);
    auto sealed = tolvane::agent::seal_intent(*key, "shop-1", intent);
    ASSERT_TRUE(sealed) << sealed.error().display();
    auto store = tolvane::store::open_store(database, 64);
    ASSERT_TRUE(store) << store.error().display();
    tolvane::store::AdmissionRequest request{"shop-1", "r1", "c1", tolvane::store::Bytes(32, 1), *sealed};
    auto admitted = tolvane::store::accept_operation(*store, request);
    ASSERT_TRUE(admitted) << admitted.error().display();
    // Accepting only records the operation. Finishing it as successful makes it a completed
    // deployment, without which the command refuses to run, as RefusedWithoutAnInstalledAppliance
    // shows.
    ASSERT_TRUE(
        tolvane::store::finish_operation(*store, admitted->operation, true, tolvane::store::bytes_of("{}")));
  }

  // A running PostgreSQL container `name` with a table of `rows` rows.
  void start_postgres(const std::string& name, int rows) {
    ASSERT_TRUE(tolvane::host::ensure_network(*wslc));
    ASSERT_TRUE(tolvane::host::pull_image(*wslc, "docker.io/library/postgres:15", std::nullopt));
    ASSERT_TRUE(tolvane::host::ensure_volume(*wslc, name));
    // One test calls this function twice, for "postgres" and for "restore". The second call finds
    // the secret in place, and both servers share it.
    if (!*tolvane::host::secret_exists(wslc->wslc_dir(), "tolvane-pg")) {
      ASSERT_TRUE(tolvane::host::put_secret(wslc->wslc_dir(), "tolvane-pg", "pg-pass-1"));
    }
    tolvane::appliance::ContainerSpec spec;
    spec.name = name;
    spec.image = "docker.io/library/postgres:15";
    spec.labels = {{"tolvane.release", "persistent"}, {"tolvane.readiness-port", "5432"}};
    // The volume is named after the container, so each server has its own data directory and
    // "restore" starts without the rows of "postgres".
    spec.mounts = {
        {{tolvane::appliance::VolumeSource::Kind::Unit, name}, "/var/lib/postgresql/data", false, false}};
    spec.environment = {{"POSTGRES_USER", "postgres"}, {"POSTGRES_DB", "postgres"}};
    spec.secrets = {{"POSTGRES_PASSWORD", "tolvane-pg"}};
    spec.memory = 536870912;
    spec.cpu_millicores = 1000;
    ASSERT_TRUE(tolvane::host::create_and_store_definition(*wslc, spec));
    ASSERT_TRUE(tolvane::host::start_unit(*wslc, name));
    // A started unit may not accept connections yet, and the first psql call would race with it. A
    // failed exec counts as not ready and is tried again until the time runs out.
    ASSERT_TRUE(tolvane::harness::wait_until(
        [&] {
          auto ready = tolvane::host::exec_in_container(*wslc, name, {"pg_isready", "-q"});
          return ready && ready->success;
        },
        120s));
    // With rows at 0 no items table is created at all. The restore needs that, because pg_restore
    // creates the table itself and would report an error if it existed.
    if (rows > 0) {
      // psql prints one command tag for each statement, so 2000 rows give "CREATE TABLE" and
      // "INSERT 0 2000" on two lines, with the names item-1 to item-2000.
      ASSERT_EQ(psql(name,
                     "create table items (id int primary key, name text); insert into items select g, "
                     "'item-' || g from generate_series(1, " +
                         std::to_string(rows) + ") g"),
                "CREATE TABLE\nINSERT 0 " + std::to_string(rows) + "\n");
    }
  }

  // -t and -A reduce a result to bare values, so callers can compare text such as "2000\n"; the
  // trailing newline stays and must be cut where a path is wanted. Failures use EXPECT because
  // ASSERT cannot be used in a function that returns a value. A failed exec returns an empty
  // string.
  std::string psql(const std::string& container, const std::string& sql) {
    auto out = tolvane::host::exec_in_container(*wslc, container, {"psql", "-U", "postgres", "-tAc", sql});
    EXPECT_TRUE(out && out->success) << (out ? out->stderr_bytes : out.error().message);
    return out ? out->stdout_bytes : "";
  }

  ProgramResult backup() { return run_program({TOLVANE_AGENT_BIN, "backup", config.string()}, options); }

  std::string record() const { return read_file(backups() / "last-success.json"); }

  // Partial files are listed as well, so a check for exactly one name also proves that no
  // unfinished dump was left behind. The early return matters because directory_iterator throws on
  // a missing directory, and the sort because its order is unspecified.
  std::vector<std::string> dumps() const {
    std::vector<std::string> names;
    if (!fs::exists(backups())) return names;
    for (const auto& entry : fs::directory_iterator(backups()))
      if (entry.path().extension() == ".dump" || entry.path().extension() == ".partial")
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  tolvane::agent::testing::S3StandIn s3{root.path() / "s3root"};
  std::unique_ptr<tolvane::host::WslcClient> wslc;
  std::string saved_path_;
};

TEST_F(BackupCommand, TakesUploadsAndRestoresToTheSameRows) {
  // The destination is a bucket followed by a key prefix: the object is looked up below as
  // "nightly/" plus the file name.
  install({{"_backup_destination", "s3://backups/nightly"},
           {"_backup_endpoint", s3.endpoint()},
           {"_backup_access_key", "S3RVER"},
           {"_backup_secret_key", "S3RVER"}});
  start_postgres("postgres", 2000);
  auto done = backup();
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "Postgres backup completed and validated\n");

  auto value = tolvane::json::parse(record());
  ASSERT_TRUE(value);
  // The name holds a number in the 20 characters from offset 9. The check below converts it to an
  // integer and back, which drops leading zeros: 00000001700000000000 compares equal to
  // 1700000000000.
  const std::string filename = *value->find("filename")->as_string();
  ASSERT_EQ(dumps(), std::vector<std::string>{filename});
  // The record's time is the time inside the name.
  EXPECT_EQ(std::to_string(*value->find("completed_unix_ms")->as_u64()),
            std::to_string(std::stoull(filename.substr(9, 20))));
  EXPECT_EQ(*value->find("uploaded")->as_bool(), true);
  EXPECT_EQ(*value->find("bytes")->as_u64(), fs::file_size(backups() / filename));

  // The object is the committed dump, and it restores into a fresh PostgreSQL with the same rows.
  auto object = s3.object("nightly/" + filename);
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, read_file(backups() / filename));
  const fs::path fetched = root.path() / "fetched.dump";
  write_file(fetched, *object);
  // --list reads only the archive's table of contents and needs no server, so an unreadable
  // archive shows up here, apart from any trouble with the restore itself.
  auto listed = run_program({"/usr/lib/postgresql/15/bin/pg_restore", "--list", fetched.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  start_postgres("restore", 0);
  // The archive goes in through the fresh server's volume, as a container sees its files.
  const std::string restore_data = psql("restore", "show data_directory");
  // substr cuts the newline psql adds. The reported directory is one this process can write to,
  // while pg_restore below names the same file by the volume's mount path in the container.
  write_file(fs::path(restore_data.substr(0, restore_data.size() - 1)) / "fetched.dump", *object);
  auto restored = tolvane::host::exec_in_container(*wslc, "restore",
                                                   {"pg_restore", "-U", "postgres", "-d", "postgres",
                                                    "--no-owner", "/var/lib/postgresql/data/fetched.dump"});
  ASSERT_TRUE(restored && restored->success)
      << (restored ? restored->stderr_bytes : restored.error().message);
  // The order by inside string_agg makes the hash independent of the physical row order, which a
  // restore need not preserve.
  const std::string digest =
      "select count(*), md5(string_agg(id || ':' || name, ',' order by id)) from items";
  EXPECT_EQ(psql("restore", digest), psql("postgres", digest));
  // Pins the actual count, since the comparison above would also hold for two equally empty
  // tables.
  EXPECT_EQ(psql("restore", "select count(*) from items"), "2000\n");
  EXPECT_TRUE(fs::is_empty(s3.temp_dir()));
}

TEST_F(BackupCommand, TwoAtOnceAndAStoppedStore) {
  install({{"_backup_destination", "s3://backups"},
           {"_backup_endpoint", s3.endpoint()},
           {"_backup_access_key", "S3RVER"},
           {"_backup_secret_key", "S3RVER"},
           {"_backup_retention", "3"}});
  start_postgres("postgres", 100);
  // The first dump is held for a while, so both processes meet at the lock.
  ASSERT_EQ(run_program(
                {"wslc-sim", "fault", "add", "--verb", "exec", "--program", "pg_dump", "--sleep-ms", "3000"})
                .exit_code,
            0);
  tolvane::harness::BackgroundProgram first({TOLVANE_AGENT_BIN, "backup", config.string()},
                                            root.path() / "first", options.env);
  tolvane::harness::BackgroundProgram second({TOLVANE_AGENT_BIN, "backup", config.string()},
                                             root.path() / "second", options.env);
  // Either process may get the lock first, so the checks use the smaller and larger exit code and
  // read the loser's error output. With a = 1 and b = 0, that is err_a.
  const int a = first.wait();
  const int b = second.wait();
  const std::string err_a = read_file(root.path() / "first.err");
  const std::string err_b = read_file(root.path() / "second.err");
  EXPECT_EQ(std::min(a, b), 0) << err_a << err_b;
  EXPECT_EQ(std::max(a, b), 1) << err_a << err_b;
  EXPECT_NE((a == 0 ? err_b : err_a).find("backup already running"), std::string::npos) << err_a << err_b;
  ASSERT_EQ(dumps().size(), 1u);
  const std::string kept = record();

  // With the store stopped the upload fails: no staging file, no new backup, the old record.
  s3.stop();
  auto failed = backup();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("backup command failed; process output withheld"), std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.out, "");
  // Still the one dump from the concurrent runs: a backup whose upload fails must not leave its
  // local file, finished or partial.
  EXPECT_EQ(dumps().size(), 1u);
  EXPECT_EQ(record(), kept);
  EXPECT_TRUE(fs::is_empty(s3.temp_dir()));
  // The access key and the secret key are the same word here, so one search covers both.
  EXPECT_EQ(failed.err.find("S3RVER"), std::string::npos);
}

TEST_F(BackupCommand, RefusedWithoutAnInstalledAppliance) {
  // Neither install() nor start_postgres() has run. The missing backups directory shows that the
  // refusal comes before anything is written there.
  auto none = backup();
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no completed appliance deployment to back up"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(backups()));
}

// The largest resident set a running process reached, in bytes; none once it has exited.
std::optional<std::uint64_t> peak_rss(int pid) {
  // The kernel gives the value in kB: for "VmHWM: 2048 kB", stoull skips the leading blanks, stops
  // at the unit and yields 2048, which becomes 2097152 bytes.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  // Reached when the process is gone or is a zombie, whose status has no Vm lines. measure()
  // relies on the zombie case, since it calls wait() only after its polling loop ends.
  return std::nullopt;
}

TEST_F(BackupCommand, PeakMemoryStaysFarBelowTheDump) {
  install({});
  start_postgres("postgres", 10);
  auto measure = [&](const std::string& name) {
    tolvane::harness::BackgroundProgram run({TOLVANE_AGENT_BIN, "backup", config.string()},
                                            root.path() / name, options.env);
    std::uint64_t peak = 0;
    // VmHWM is a high-water mark, so a short spike between two samples still shows in the next
    // one. Only growth after the last sample is missed.
    while (auto rss = peak_rss(run.pid())) {
      peak = std::max(peak, *rss);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(run.wait(), 0) << read_file(root.path() / (name + ".err"));
    return peak;
  };
  // The sanitized program's own footprint, with a dump of a few kilobytes.
  const std::uint64_t small = measure("small");
  // 256 rows of the same random MiB: zlib looks back 32 KiB only, so the archive cannot shrink them.
  const std::string data_dir = psql("postgres", "show data_directory");
  std::string chunk(1024 * 1024, '\0');
  std::ifstream("/dev/urandom", std::ios::binary)
      .read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  // Written into the data directory because pg_read_binary_file resolves a relative name against
  // it.
  write_file(fs::path(data_dir.substr(0, data_dir.size() - 1)) / "chunk.bin", chunk);
  ASSERT_EQ(psql("postgres",
                 "create table blobs (id int, data bytea); insert into blobs select g, "
                 "pg_read_binary_file('chunk.bin') from generate_series(1, 256) g"),
            "CREATE TABLE\nINSERT 0 256\n");
  const std::uint64_t big = measure("big");
  std::vector<std::uint64_t> sizes;
  for (const auto& name : dumps())
    sizes.push_back(fs::file_size(backups() / name));
  ASSERT_EQ(sizes.size(), 2u);
  // The two runs leave two dumps, and taking the larger avoids relying on how their names sort.
  const std::uint64_t dump_bytes = std::max(sizes[0], sizes[1]);
  // 256 rows of 1 MiB are 268435456 bytes, so the floor of 256000000 confirms that the archive
  // really stayed large; with a small one the memory bound would prove nothing.
  EXPECT_GT(dump_bytes, 256u * 1000 * 1000);
  // The peak stays 0 if the process ended before the first sample, which would make the baseline
  // meaningless.
  ASSERT_GT(small, 0u);
  // The dump never passes through the agent: its peak does not grow with the dump. The bound is on the
  // growth over the tiny dump's run, not on the peak itself: the sanitized program alone (its relocated
  // data, shadow memory and allocator quarantine) already holds well over a hundred MiB before it works.
  EXPECT_LT(big, small + 32u * 1024 * 1024)
      << "peak RSS " << big << " bytes, " << small << " with a tiny dump";
}

}  // namespace
