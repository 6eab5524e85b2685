// The Snapshot document built against a simulated appliance: its members by setup state, the installed
// and the latest intents, the records it copies, and the failures that end it.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/control/snapshot.hpp>
#include <tolvane/agent/lib/endpoint_defaults.hpp>
#include <tolvane/platform/log.hpp>

#include "snapshot_fixture.hpp"

namespace tolvane::snapshot_test {
namespace {

// Builds the Snapshot document in-process through build_local_snapshot from what the fixture
// leaves on disk, and compares its compact JSON text, so a member that appears, vanishes or
// changes its form fails a test. The fixture makes the control state from config_ at the first
// state() call and keeps it for later builds. Files may therefore change between two builds, but a
// change of config_ must come before that first call or be followed by a reset of state_. The
// fixture tests take the container program off PATH first, which gives the same container rows on
// any host. The last test calls certificate_rows directly, without an appliance.
class SnapshotDocument : public SnapshotFixture {};

// The setup words and what each shows: the fresh and pending appliance nothing but the defaults, an
// enrolled one its operations, containers, units and proxy too.
TEST_F(SnapshotDocument, BySetupState) {
  runtime_off_path();
  // Members are expected in sorted order, as the writer puts them out, so a new member belongs at
  // its alphabetical place. masked() replaces only members that exist: the "<dns>" here also shows
  // that dns_ip is offered before enrollment, while the enrolled text below has none.
  const std::string fresh =
      R"({"backups":{},"containers":[],"network":"<network>","operations":{},"routes":{},)"
      R"("setup":{"defaults":{"appliance":"shop-1","bootstrap_endpoint":"<bootstrap>","cluster_id":"cluster-1",)"
      R"("dns_ip":"<dns>","endpoint":"https://zor.example"},"state":"unconfigured"},"version":"<version>",)"
      R"("zor":{"command":"closed","proxy":"closed","proxy_metrics":"<counters>","state":"unconfigured",)"
      R"("telemetry":"closed"}})";
  auto document = build();
  EXPECT_EQ(masked(document), fresh);
  // masked() works on a copy, so the document still holds the real endpoint, which the masked
  // comparison cannot check.
  EXPECT_EQ(*document["setup"]["defaults"].find("bootstrap_endpoint")->as_string(),
            agent::kDefaultBootstrapEndpoint);
  const json::Value* counters = document["zor"].find("proxy_metrics");
  ASSERT_NE(counters, nullptr);
  // The mask hides the whole counter object, so its size is pinned here; adding or removing a
  // counter means changing this number.
  EXPECT_EQ(counters->as_object()->size(), 30u);
  EXPECT_TRUE(counters->find("tunnel_recovery_pending_microseconds")->is_null());

  // The existence of this file, whose path derives from the credentials path, is enough for the
  // pending state; an empty object will do. The control state is the one of the first build, so
  // the setup state is read anew on each build.
  harness::write_file(zor_client::pending_enrollment_path(config_.credentials.string()), "{}");
  std::string pending = fresh;
  // The word stands twice in the text, as the setup state and as the zor state. find() gives the
  // first, which is the setup state, and 12 is the length of "unconfigured"; the zor state has to
  // stay as it was.
  pending.replace(pending.find("unconfigured"), 12, "pending");
  EXPECT_EQ(masked(build()), pending);

  // Enrolled before any completion: no routes, certificates or desired state yet.
  enroll();
  auto enrolled = build();
  // Against the fresh text, operations now has its five members, empty or null, and proxy and
  // units appear. The certificates and desired members are absent, not empty, because no intent
  // has been admitted.
  EXPECT_EQ(
      masked(enrolled),
      R"({"backups":{},"containers":[)"
      R"({"error":"runtime inspection unavailable","name":"app-a","state":"unknown"},)"
      R"({"error":"runtime inspection unavailable","name":"app-b","state":"unknown"},)"
      R"({"error":"runtime inspection unavailable","name":"postgres","state":"unknown"}],)"
      R"("network":"<network>","operations":{"last_completed":null,"last_finished":null,"latest":null,)"
      R"("local":[],"pending":null},"proxy":{"state":"unavailable"},"routes":{},)"
      R"("setup":{"defaults":{"appliance":"shop-1","bootstrap_endpoint":"<bootstrap>","cluster_id":"cluster-1",)"
      R"("endpoint":"https://zor.example"},"state":"enrolled"},"units":["app-a","app-b","postgres"],)"
      R"("version":"<version>","zor":{"command":"closed","proxy":"closed","proxy_metrics":"<counters>",)"
      R"("state":"unconfigured","telemetry":"closed"}})");
  // The clock has not moved since the fixture was made, so the sample, the history point, the
  // event and sampled_ms all carry kStartMs. Without a runtime, running and ready are null for
  // unknown, while serving is a plain false.
  EXPECT_EQ(
      json::write_compact(enrolled["units"]["postgres"]),
      R"({"current":{"time_ms":1800000000000},"events":[{"description":"First observation","state":)"
      R"({"exit_code":null,"oom_killed":null,"operation_phase":null,"ready":null,"restart_count":null,)"
      R"("role":"Infrastructure","running":null,"serving":false,"started_at":null},"time_ms":1800000000000}],)"
      R"("events_durable":true,"history":[{"time_ms":1800000000000}],"observed":{"exit_code":null,)"
      R"("oom_killed":null,"operation_phase":null,"ready":null,"restart_count":null,"role":"Infrastructure",)"
      R"("running":null,"serving":false,"started_at":null},"sampled_ms":1800000000000})");
}

TEST_F(SnapshotDocument, DeployedThenANewerLatestIntent) {
  runtime_off_path();
  enroll();
  // The intent is sealed under a key derived from the same 32 bytes that enroll() stores in the
  // bundle, so the two must change together. This is the first operation of a new database, hence
  // the operation_id of 1 in the expected text.
  admit("c1", release("r1"), true);
  // Never an environment value or a file's content, only their names.
  const std::string completed =
      R"({"journal":{"error_code":"","failure_stage":"","initial":false,"operation_id":1,)"
      R"("phase_started_unix_ms":0,"postgres":null,"resolved_images":{},"revision":"r1",)"
      R"("rollout":{"active":"B","candidate":"A","phase":"Accepted"}},"operation_id":1,"phase":"completed"})";
  // One finished operation is last_completed, last_finished and latest at once, so its text is
  // spliced in three times. The rollout words are the defaults of the journal, of which admit()
  // sets only the revision and the operation id. The configured ports {443, 80} come out sorted as
  // [80,443].
  EXPECT_EQ(
      masked(build()),
      R"({"backups":{},"certificates":[],"containers":[)"
      R"({"error":"runtime inspection unavailable","name":"app-a","state":"unknown"},)"
      R"({"error":"runtime inspection unavailable","name":"app-b","state":"unknown"},)"
      R"({"error":"runtime inspection unavailable","name":"postgres","state":"unknown"}],)"
      R"("desired":{"app":{"environment_names":["MODE","SECRET_TOKEN"],"file_targets":["/etc/shop/app.conf"],)"
      R"("image":"registry.test/shop/web:1","mounts":{"/srv/data":"data"},"ports":[8080]},)"
      R"("databases":[{"engine":"postgres","image":"postgres:15","name":"postgres"}],"revision":"r1"},)"
      R"("network":"<network>","operations":{"last_completed":)" +
          completed + R"(,"last_finished":)" + completed + R"(,"latest":)" + completed +
          R"(,"local":[],"pending":null},)"
          R"("proxy":{"state":"unavailable"},"routes":{"domains":["shop.example"],"listeners":[80,443],)"
          R"("listeners_complete":true,"probe_url":""},)"
          R"("setup":{"defaults":{"appliance":"shop-1","bootstrap_endpoint":"<bootstrap>","cluster_id":"cluster-1",)"
          R"("endpoint":"https://zor.example"},"state":"enrolled"},"units":["app-a","app-b","postgres"],)"
          R"("version":"<version>","zor":{"command":"closed","proxy":"closed","proxy_metrics":"<counters>",)"
          R"("state":"unconfigured","telemetry":"closed"}})");

  // A release that cannot roll out (its image is not in any catalogue) is the latest intent: `/desired`
  // shows it, the routes and certificates stay those installed.
  agent::Intent next = release("r2", "registry.test/shop/web:missing");
  // Both added names exist only in r2. If the routes followed the latest intent, the list below
  // would have three names instead of one, and the manual certificate would add a row.
  next.domains["new.example"] = next.domains["shop.example"];
  next.domains["secure.example"] = manual_domain("secure.example", harness::unix_now() + 86400);
  // Without the finish the operation stays at "accepted", which makes it the pending one and
  // leaves r1 as the installed release.
  admit("c2", next, false);
  // The unit entries are cached for 5000 ms. Without this step app-a would still show the null
  // operation_phase of the first build.
  clock_.advance(std::chrono::seconds(5));
  auto document = build();
  EXPECT_EQ(
      json::write_compact(document["desired"]),
      R"({"app":{"environment_names":["MODE","SECRET_TOKEN"],"file_targets":["/etc/shop/app.conf"],)"
      R"("image":"registry.test/shop/web:missing","mounts":{"/srv/data":"data"},"ports":[8080]},)"
      R"("databases":[{"engine":"postgres","image":"postgres:15","name":"postgres"}],"revision":"r2"})");
  EXPECT_EQ(json::write_compact(document["routes"]["domains"]), R"(["shop.example"])");
  EXPECT_EQ(json::write_compact(document["certificates"]), "[]");
  EXPECT_EQ(json::write_compact(*document["operations"].find("pending")->find("phase")), R"("accepted")");
  EXPECT_EQ(json::write_compact(*document["units"]["app-a"]["observed"].find("operation_phase")),
            R"("accepted")");
}

TEST_F(SnapshotDocument, CopiesTheBackupRecord) {
  runtime_off_path();
  enroll();
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string backups;
  };
  // Any JSON is copied whatever its shape, only rewritten compactly. Text that does not parse
  // gives the unknown state, but bytes that are not UTF-8 give the same empty object as a missing
  // record.
  const std::vector<Case> cases = {
      {"an array", "[1,2]", "[1,2]"},
      {"a record", R"({"completed_unix_ms": 5, "uploaded": false})",
       R"({"completed_unix_ms":5,"uploaded":false})"},
      {"text that is not JSON", "backup went fine", R"({"state":"unknown"})"},
      {"bytes that are not UTF-8", "\xff\xfe", "{}"},
      {"no record", std::nullopt, "{}"},
  };
  const fs::path record = state_dir_ / "backups" / "last-success.json";
  fs::create_directories(record.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a path that does not exist is no error, so the first case passes here too. Without
    // the removal the last case would find the file of the case before it.
    fs::remove(record);
    if (c.file) harness::write_file(record, *c.file);
    EXPECT_EQ(json::write_compact(build()["backups"]), c.backups);
  }
}

TEST_F(SnapshotDocument, ListenersFromTheIngressPortsRecord) {
  runtime_off_path();
  enroll();
  // The release has to be finished: with no installed intent the routes member is an empty object
  // and has no listeners.
  admit("c1", release("r1"), true);
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string listeners;
    bool complete;
  };
  // The list is a sorted union without duplicates: [443, 8443] joined with the configured 443 and
  // 80 gives [80,443,8443]. A missing record still counts as complete; one that does not parse
  // leaves the configured ports and clears listeners_complete.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "[80,443]", true},
      {"recorded ports join the configured ones", "[443, 8443]", "[80,443,8443]", true},
      {"a record that does not read", "[443,", "[80,443]", false},
  };
  const fs::path record = state_dir_ / "ingress-ports.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    if (c.file) harness::write_file(record, *c.file);
    json::Value routes = build()["routes"];
    EXPECT_EQ(json::write_compact(routes["listeners"]), c.listeners);
    EXPECT_EQ(routes["listeners_complete"].as_bool(), c.complete);
  }
}

// A manual certificate that has expired since its rollout is shown with its past not-after; the rest of
// the document is there as before.
TEST_F(SnapshotDocument, ShowsAnExpiredManualCertificate) {
  runtime_off_path();
  enroll();
  agent::Intent installed = release("r1");
  // manual_domain() starts the validity a day before its end, so this certificate was valid from
  // 25 hours ago until one hour ago.
  const std::int64_t expired = harness::unix_now() - 3600;
  installed.domains["secure.example"] = manual_domain("secure.example", expired);
  admit("c1", installed, true);
  auto document = build();
  const json::Array& rows = *document["certificates"].as_array();
  // Only the manual certificate gives a row; shop.example has a plain HTTP route and adds none.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("expires_unix_seconds")->as_i64(), expired);
  EXPECT_TRUE(rows[0].find("file")->as_string()->ends_with(".crt"));
  // secure.example has TLS settings but no HTTP route, and is listed all the same.
  EXPECT_EQ(json::write_compact(document["routes"]["domains"]), R"(["secure.example","shop.example"])");
}

TEST_F(SnapshotDocument, FailuresAreInternal) {
  runtime_off_path();
  enroll();
  // A regular file, so no database can be opened or created at a path below it.
  harness::write_file(root_.path() / "dummy", "");
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"a credential bundle that does not read",
       [&] {
         admit("c1", release("r1"), true);
         harness::write_file(config_.credentials, "{");
       }},
      {"a database that cannot be opened", [&] { config_.database = root_.path() / "dummy" / "state.db"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage is done here and not when the table is built, since the callables hold the
    // fixture by reference and act on it when called.
    c.damage();
    // The control state was made from the earlier config_; dropping it lets the next state() call
    // take up the damaged one.
    state_.reset();
    // Called directly because the fixture's build() reports a failed build as a test failure. The
    // error must carry only the general text, with no path or cause in it.
    auto built = agent::build_local_snapshot(state());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), (local_api::Status{local_api::StatusCode::Internal,
                                                "local operation failed; inspect agent diagnostics"}));
  }
}

// The refresher meets a lasting fault every 5 s: it logs it once, again only when it changes or after the
// fault went away.
TEST_F(SnapshotDocument, RefresherLogsALastingFaultOnce) {
  runtime_off_path();
  enroll();
  const fs::path log = root_.path() / "agent.log";
  platform::set_log_file(log);
  // The directory is never created, so opening the database fails on each build. The path must be
  // set before the state() call on the next line.
  config_.database = root_.path() / "missing" / "state.db";
  // The callable remembers the fault it logged last, so one and the same callable has to serve all
  // the calls below.
  auto refresh = agent::refresher_build(state());
  // Reads the log from its start each time, so the result is the total since the log file was set,
  // not the number of new lines.
  auto count = [&] {
    std::ifstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      n += line.find("local operation failed: ") != std::string::npos ? 1 : 0;
    return n;
  };
  refresh();
  refresh();
  refresh();
  EXPECT_EQ(count(), 1);
  // An appliance that is not enrolled is built without the database, so the bad path does no harm
  // here, and the success makes the refresher forget the fault.
  fs::remove(config_.credentials);  // not enrolled: the build succeeds
  refresh();
  enroll();
  refresh();
  // Of five calls four failed with the same fault: the first three gave one line, and the one
  // after the success gave the second.
  EXPECT_EQ(count(), 2);
}

TEST(SnapshotCertificateRows, FirstCertificateBlockOfEachCrtFile) {
  harness::TestCa ca;
  harness::LeafSpec spec;
  spec.dns_names = {"a.example"};
  // Fixed times one day apart, so that the expiry can stand as a literal in the expected text.
  spec.not_before = 1'700'000'000;
  spec.not_after = 1'700'086'400;
  harness::Issued issued = ca.issue(spec);
  const std::string key = issued.key.pkcs8_pem();
  // A complete PEM block whose content is not a certificate.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Six of the eight names end in .crt and give a row; a.key and b.pem give none, whatever they
  // hold. In d.crt the first certificate block is broken, so the expiry is null although a good
  // block follows. In e.crt the key in front is passed over and the certificate after it counts. A
  // file without a readable certificate keeps its row with a null expiry.
  const std::map<std::string, Bytes> files = {
      {"a.crt", bytes_of(issued.chain_pem)},
      {"a.key", bytes_of(key)},
      {"b.pem", bytes_of(issued.chain_pem)},
      {"c.crt", bytes_of(key)},
      {"d.crt", bytes_of(broken + issued.chain_pem)},
      {"e.crt", bytes_of(key + issued.leaf_pem)},
      {"f.crt", bytes_of("-----BEGIN CERTIFICATE-----\n!!!!\n")},
      {"g.crt", {}},
  };
  EXPECT_EQ(
      json::write_compact(agent::certificate_rows(files)),
      R"([{"expires_unix_seconds":1700086400,"file":"a.crt"},{"expires_unix_seconds":null,"file":"c.crt"},)"
      R"({"expires_unix_seconds":null,"file":"d.crt"},{"expires_unix_seconds":1700086400,"file":"e.crt"},)"
      R"({"expires_unix_seconds":null,"file":"f.crt"},{"expires_unix_seconds":null,"file":"g.crt"}])");
}

}  // namespace
}  // namespace tolvane::snapshot_test
