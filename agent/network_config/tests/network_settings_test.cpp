// The network settings view and edit against a host whose interfaces the test made: a network namespace
// with a veth pair (IPv4 and IPv6 addresses) and a second pair standing in for a dummy interface whose IPv6
// address is deprecated (preferred lifetime 0), so it must not count as a host address.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include <tolvane/agent/network_config/network_settings.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/netns.hpp>

namespace tolvane::agent {
namespace {

using Code = SettingsStatus::Code;

// Each `@` becomes the test's temporary directory, so the character must not appear elsewhere in
// the text. The repeated, unsorted `ports` and the unsorted keys of `ingress` make it visible
// whether an edit keeps values as written while sorting keys, and the `é` shows whether text
// outside ASCII survives unescaped.
constexpr std::string_view kConfigTemplate = R"({
  "allowed_ingress_ports": [80, 443],
  "appliance": "shop-é",
  "cluster_id": "unconfigured",
  "credentials": "@/identity.json",
  "database": "@/state.db",
  "endpoint": "https://zor.example.test",
  "ingress": {
    "ports": [443, 80, 443],
    "probe_port": 9080,
    "tunnel_port": 9081,
    "bind_addresses": ["0.0.0.0"],
    "listen_enabled": true,
    "mdns_interfaces": ["*"]
  },
  "route_hostname": "localhost",
  "route_path": "@/route.yaml",
  "route_probe_url": "http://127.0.0.1:9080/readyz",
  "state_dir": "@/state",
  "tls_domain": "zor.example.test"
})";

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string matches at every position and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Neither argument is escaped. `rest` is raw JSON members without the outer braces, which lets a
// test write duplicate keys, wrong types or escape sequences exactly as they are to be read.
std::string body(std::string_view revision, std::string_view rest) {
  return "{\"revision\":\"" + std::string(revision) + "\"," + std::string(rest) + "}";
}

// Every test starts inside its own network namespace with a valid agent.json on disk and
// `running_` parsed from it. Edits change the file but not `running_`, and that difference is what
// the restart checks rely on.
class NetworkSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The code below dereferences `ns_`, so it relies on the macro leaving SetUp when there is no
    // namespace.
    ns_ = harness::NetworkNamespace::create("tvset", why);
    if (!ns_) TOLVANE_NAMESPACE_UNAVAILABLE(why);
    // A braced list is evaluated left to right, so both pairs exist before addresses are put on
    // them. All six commands run before the loop looks at the first result. `nodad` skips
    // duplicate address detection, which would otherwise leave the IPv6 addresses tentative for a
    // while; `preferred_lft 0` makes the last one deprecated from the start.
    for (auto failed :
         {harness::add_veth(*ns_, "tv0", *ns_, "tv0p"), harness::add_veth(*ns_, "dm0", *ns_, "dm0p"),
          ns_->ip({"addr", "add", "10.77.0.1/24", "dev", "tv0"}),
          ns_->ip({"addr", "add", "fd77::1/64", "dev", "tv0", "nodad"}),
          ns_->ip({"addr", "add", "192.168.1.10/24", "dev", "dm0"}),
          ns_->ip({"addr", "add", "2001:db8::10/64", "dev", "dm0", "nodad", "preferred_lft", "0"})}) {
      if (failed) TOLVANE_NAMESPACE_UNAVAILABLE(*failed);
    }
    // Entering a network namespace affects the calling thread alone, so a test that starts threads
    // has to enter again in each of them.
    enter_ = std::make_unique<harness::EnterNamespace>(*ns_);
    if (!enter_->entered()) TOLVANE_NAMESPACE_UNAVAILABLE("setns into " + ns_->name() + " failed");
    // The order matters: `write_config` needs `path_`, and `saved_config` reads back the file just
    // written.
    path_ = dir_.path() / "agent.json";
    write_config(config_text());
    running_ = saved_config();
  }
  // The namespace is left before `ns_` is destroyed. GoogleTest runs TearDown even after SetUp
  // returned early, and then resetting the empty pointer does nothing.
  void TearDown() override { enter_.reset(); }

  std::string config_text() const {
    return replace_all(std::string(kConfigTemplate), "@", dir_.path().native());
  }
  void write_config(std::string_view text) const { harness::write_file(path_, text); }
  std::string file() const { return harness::read_file(path_); }
  // Computed from the bytes on disk at the moment of the call. Take it after the last write and
  // before the edit, or the edit is refused as stale.
  std::string revision() const { return config_revision(file()); }

  // A file that does not parse marks the test as failed and yields an empty Config, so the caller
  // goes on without dereferencing an error. The streamed message is evaluated only on failure,
  // when `error()` exists.
  Config saved_config() const {
    auto parsed = parse_config(file());
    EXPECT_TRUE(parsed) << parsed.error().display();
    Config config = parsed ? *parsed : Config{};
    // The parser is given text alone, so the path that edits and views go back to is filled in
    // here.
    config.config_path = path_;
    return config;
  }

  // Uses the default interface list, so the calling thread must already be in the test's
  // namespace.
  std::expected<json::Value, SettingsStatus> apply(std::string_view change) const {
    return apply_network_settings(running_, change);
  }

  // python3's json module as the oracle of the rewritten file: the original document with the three keys
  // of `ingress` replaced, dumped sorted with two spaces.
  std::string python_rewrite(const std::string& original, const std::string& settings_json) const {
    // Both inputs go to files of their own, which leaves agent.json untouched while its new
    // content is compared.
    harness::write_file(dir_.path() / "original.json", original);
    harness::write_file(dir_.path() / "settings.json", settings_json);
    // `update` overwrites the keys of the settings and leaves the others in `ingress` alone.
    // `ensure_ascii=False` keeps `é` as it is, and `write` adds no newline, unlike `print`, so the
    // output can be compared byte for byte with a file that ends in its closing brace.
    const std::string script =
        "import json,sys\n"
        "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "v['ingress'].update(json.load(open(sys.argv[2],encoding='utf-8')))\n"
        "sys.stdout.write(json.dumps(v,indent=2,sort_keys=True,ensure_ascii=False))\n";
    auto result =
        harness::run_program({"/usr/bin/python3", "-c", script, (dir_.path() / "original.json").native(),
                              (dir_.path() / "settings.json").native()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  // Members are destroyed in reverse order: `enter_` goes before `ns_`, and the directory goes
  // last, after everything that has a path in it.
  harness::TempDir dir_;
  std::unique_ptr<harness::NetworkNamespace> ns_;
  std::unique_ptr<harness::EnterNamespace> enter_;
  std::filesystem::path path_;
  Config running_;
};

TEST_F(NetworkSettings, HostInterfacesListOnlyPreferredAddresses) {
  auto list = platform::host_interfaces();
  ASSERT_TRUE(list) << list.error().message;
  // A set makes the checks independent of the order in which the host lists its addresses.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& entry : *list)
    seen.emplace(entry.name, entry.address.address_text());
  EXPECT_TRUE(seen.contains({"lo", "127.0.0.1"}));
  EXPECT_TRUE(seen.contains({"lo", "::1"}));
  EXPECT_TRUE(seen.contains({"tv0", "10.77.0.1"}));
  EXPECT_TRUE(seen.contains({"tv0", "fd77::1"}));
  // This address proves that dm0 itself is listed, so the absence checked next comes from the
  // deprecated lifetime and not from a skipped interface.
  EXPECT_TRUE(seen.contains({"dm0", "192.168.1.10"}));
  EXPECT_FALSE(seen.contains({"dm0", "2001:db8::10"})) << "a deprecated address is not preferred";
}

TEST_F(NetworkSettings, ViewReportsRunningSavedInterfacesAndRevision) {
  const json::Value view = network_settings_view(running_);
  // Interfaces are looked for as whole objects in the compact text. This works because keys are
  // written in ascending order, giving each entry one possible spelling.
  const std::string compact = json::write_compact(view);
  EXPECT_EQ(view.find("revision")->as_string()->size(), 64u);
  // sha256sum as the oracle of the revision.
  auto sum = harness::run_program({"sha256sum", path_.native()});
  // sha256sum prints the 64 hex digits first and the file name after them, so the output is cut at
  // 64.
  EXPECT_EQ(*view.find("revision")->as_string(), sum.out.substr(0, 64));
  EXPECT_EQ(*view.find("restart_required"), json::Value(false));
  EXPECT_EQ(write_compact(*view.find("running")),
            R"({"bind_addresses":["0.0.0.0"],"listen_enabled":true,"mdns_interfaces":["*"]})");
  // The pointers are dereferenced so that the values are compared; the two members are different
  // objects.
  EXPECT_EQ(*view.find("saved"), *view.find("running"));
  EXPECT_EQ(view.find("interface_error"), nullptr);
  EXPECT_NE(compact.find(R"({"address":"10.77.0.1","loopback":false,"name":"tv0"})"), std::string::npos);
  EXPECT_NE(compact.find(R"({"address":"127.0.0.1","loopback":true,"name":"lo"})"), std::string::npos);
  EXPECT_NE(compact.find(R"({"address":"::1","loopback":true,"name":"lo"})"), std::string::npos);
  EXPECT_EQ(compact.find("2001:db8::10"), std::string::npos);
  // Keys of the view itself, ascending.
  EXPECT_EQ(compact.rfind(R"({"interfaces":)", 0), 0u);

  // A saved file that differs from what runs asks for a restart.
  auto edited = apply(body(revision(), R"("bind_addresses":["10.77.0.1"],"mdns_interfaces":["tv0"])"));
  ASSERT_TRUE(edited);
  EXPECT_EQ(json::write_compact(*edited), R"({"restart_required":true,"saved":true})");
  EXPECT_EQ(*network_settings_view(running_).find("restart_required"), json::Value(true));
}

TEST_F(NetworkSettings, ViewOfBrokenFileOrInterfaceFailure) {
  // The JSON ends in the middle of a member. The view must still show what runs and the host's
  // interfaces, but without `saved` and `revision` a client has nothing to base an edit on.
  write_config("{\"appliance\": ");
  json::Value view = network_settings_view(running_);
  EXPECT_EQ(*view.find("error")->as_string(), "Saved configuration is unavailable; editing is disabled");
  EXPECT_NE(view.find("running"), nullptr);
  EXPECT_NE(view.find("interfaces"), nullptr);
  // With no saved settings to compare, no restart is asked for.
  EXPECT_EQ(*view.find("restart_required"), json::Value(false));
  EXPECT_EQ(view.find("saved"), nullptr);
  EXPECT_EQ(view.find("revision"), nullptr);

  // The valid file is restored first, so that the failing list is the one thing wrong in the
  // second half.
  write_config(config_text());
  // Replaces the host's interface list with a failure. Its message must not show up in the
  // answers: both the view and the edit give fixed texts instead.
  const InterfaceLister failing = [] {
    return std::expected<std::vector<platform::InterfaceAddress>, platform::InterfaceError>(
        std::unexpected(platform::InterfaceError{EPERM, "netlink socket: denied"}));
  };
  view = network_settings_view(running_, failing);
  EXPECT_EQ(*view.find("interface_error")->as_string(), "Host interfaces could not be enumerated");
  EXPECT_EQ(json::write_compact(*view.find("interfaces")), "[]");
  EXPECT_NE(view.find("saved"), nullptr);
  // The edit needs the list: its failure is internal.
  auto edited = apply_network_settings(
      running_, body(revision(), R"("bind_addresses":["::"],"mdns_interfaces":["*"])"), failing);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(),
            (SettingsStatus{Code::Internal, "local operation failed; inspect agent diagnostics"}));
}

// `change` goes to `apply` as it stands; rows built through `with` already contain the file's
// revision.
struct RefusedCase {
  const char* label;
  std::string change;  // without the revision; "REV" rows take the file's revision
  SettingsStatus status;
};

TEST_F(NetworkSettings, RefusedEditsLeaveTheFileAsItWas) {
  // Taken once for all rows. It stays current because no refused edit may alter the file, which
  // the loop checks after every row.
  const std::string rev = revision();
  const auto with = [&](std::string_view rest) { return body(rev, rest); };
  const SettingsStatus bad_bind{Code::InvalidArgument,
                                "bind addresses must be host IP addresses or wildcard addresses"};
  const SettingsStatus bad_names{
      Code::InvalidArgument, "select mDNS interface names from the host interface list, or * for automatic"};
  const SettingsStatus not_distinct{Code::InvalidArgument,
                                    "use automatic (*) alone or distinct interface names"};
  const SettingsStatus mixed{Code::InvalidArgument,
                             "do not mix wildcard and specific bind addresses of the same family"};
  const SettingsStatus invalid{Code::InvalidArgument, "invalid network settings"};
  // Builds 65 copies of a name that does exist on the host. The row expects the text about names
  // and not the one about duplicates, so the count is checked before distinctness.
  std::string names65 = "\"mdns_interfaces\":[";
  for (int i = 0; i < 65; ++i)
    names65 += std::string(i ? "," : "") + "\"tv0\"";
  names65 += "]";

  const std::vector<RefusedCase> cases = {
      {"too large",
       with(R"("bind_addresses":["::"],"mdns_interfaces":["*"])") + std::string(16385, ' '),
       {Code::InvalidArgument, "network settings are too large"}},
      {"not JSON", "{", invalid},
      {"trailing text", with(R"("bind_addresses":["::"],"mdns_interfaces":["*"])") + "x", invalid},
      {"extra key", with(R"("bind_addresses":["::"],"mdns_interfaces":["*"],"ports":[80])"), invalid},
      {"key twice", with(R"("bind_addresses":["::"],"bind_addresses":["::"],"mdns_interfaces":["*"])"),
       invalid},
      {"wrong type", with(R"("bind_addresses":"::","mdns_interfaces":["*"])"), invalid},
      {"not an address", with(R"("bind_addresses":["tv0"],"mdns_interfaces":["*"])"), invalid},
      {"no revision", R"({"bind_addresses":["::"],"mdns_interfaces":["*"]})", invalid},
      {"stale revision",
       body(std::string(64, '0'), R"("bind_addresses":["::"],"mdns_interfaces":["*"])"),
       {Code::FailedPrecondition, "configuration changed; refresh and review your changes"}},
      {"not on the host", with(R"("bind_addresses":["192.168.9.9"],"mdns_interfaces":["*"])"), bad_bind},
      {"host address before mixing",
       with(R"("bind_addresses":["0.0.0.0","192.168.9.9"],"mdns_interfaces":["*"])"), bad_bind},
      {"deprecated address", with(R"("bind_addresses":["2001:db8::10"],"mdns_interfaces":["*"])"), bad_bind},
      {"IPv4 multicast", with(R"("bind_addresses":["224.0.0.251"],"mdns_interfaces":["*"])"), bad_bind},
      {"IPv6 multicast", with(R"("bind_addresses":["ff02::fb"],"mdns_interfaces":["*"])"), bad_bind},
      {"unknown interface", with(R"("bind_addresses":["::"],"mdns_interfaces":["eth9"])"), bad_names},
      {"case differs", with(R"("bind_addresses":["::"],"mdns_interfaces":["TV0"])"), bad_names},
      {"empty name", with(R"("bind_addresses":["::"],"mdns_interfaces":[""])"), bad_names},
      {"control character", with(R"("bind_addresses":["::"],"mdns_interfaces":["tv0\u0085"])"), bad_names},
      {"65 names", with(R"("bind_addresses":["::"],)" + names65), bad_names},
      {"automatic with a name", with(R"("bind_addresses":["::"],"mdns_interfaces":["*","tv0"])"),
       not_distinct},
      {"name twice", with(R"("bind_addresses":["::"],"mdns_interfaces":["tv0","tv0"])"), not_distinct},
      {"bind address twice",
       with(R"("bind_addresses":["10.77.0.1","10.77.0.1"],"mdns_interfaces":["*"])"),
       {Code::InvalidArgument, "unsupported or invalid appliance command: duplicate proxy bind address"}},
      {"IPv4 wildcard mixed", with(R"("bind_addresses":["0.0.0.0","192.168.1.10"],"mdns_interfaces":["*"])"),
       mixed},
      {"IPv6 wildcard mixed", with(R"("bind_addresses":["fd77::1","::"],"mdns_interfaces":["*"])"), mixed},
  };
  const std::string before = file();
  for (const RefusedCase& row : cases) {
    auto result = apply(row.change);
    // Stops here on an unexpected success, because `error()` must not be read from a result that
    // holds a value.
    ASSERT_FALSE(result) << row.label;
    EXPECT_EQ(result.error(), row.status) << row.label;
    EXPECT_EQ(file(), before) << row.label;
  }
}

// The same valid change is tried under each marker in turn and once more without any. The final
// success shows that the markers caused the refusals.
TEST_F(NetworkSettings, PendingSetupOrMigrationRefusesTheEdit) {
  const std::string change = body(revision(), R"("bind_addresses":["::"],"mdns_interfaces":["*"])");
  const SettingsStatus pending{Code::FailedPrecondition,
                               "finish setup or ingress migration before editing network settings"};
  const std::filesystem::path marker_file = dir_.path() / "marker";
  for (const std::filesystem::path& marker :
       {dir_.path() / "proxy-upgrade" / "pending", dir_.path() / "state" / "proxy-upgrade" / "pending",
        dir_.path() / "state" / "setup-in-progress", marker_file}) {
    // A copy, so that `running_` keeps its own setting for the last check. The configured marker
    // path is set in every round but exists only in the fourth; the first three depend on the
    // fixed places beside the configuration and in the state directory.
    Config running = running_;
    running.proxy_upgrade_pending = marker_file;
    std::filesystem::create_directories(marker);  // a directory counts as well as a file
    auto result = apply_network_settings(running, change);
    ASSERT_FALSE(result) << marker;
    EXPECT_EQ(result.error(), pending) << marker;
    // Removes the marker but not the parent directories made with it, so the final edit also shows
    // that an empty `proxy-upgrade` directory does not count as pending.
    std::filesystem::remove_all(marker);
  }
  EXPECT_TRUE(apply(change));
}

TEST_F(NetworkSettings, SavedFileWithoutIngressOrUnreadable) {
  std::string text = config_text();
  // The leading spaces and quotes keep the search from stopping at `allowed_ingress_ports`. The
  // object holds arrays but no nested objects, so the first `},` after it is its own end; the 3
  // covers brace, comma and newline, and the remaining text is still valid JSON.
  const auto start = text.find("  \"ingress\"");
  const auto end = text.find("},\n", start) + 3;
  write_config(text.substr(0, start) + text.substr(end));
  // `running_` still has its ingress, so the refusal comes from the saved file. The revision is
  // taken after the write, or the stale answer would hide this one.
  auto result = apply(body(revision(), R"("bind_addresses":["::"],"mdns_interfaces":["*"])"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (SettingsStatus{Code::FailedPrecondition, "host ingress is not configured"}));

  // Valid JSON that is no configuration: this counts as an internal failure, not as a precondition
  // the operator can meet.
  write_config("[]");
  result = apply(body(revision(), R"("bind_addresses":["::"],"mdns_interfaces":["*"])"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (SettingsStatus{Code::Internal, "local operation failed; inspect agent diagnostics"}));
  EXPECT_EQ(file(), "[]");
}

TEST_F(NetworkSettings, UnchangedSettingsAnswerWithoutRevisionOrWrite) {
  const std::string before = file();
  // The saved values again, with a revision the file never had: nothing to write, so it is not compared.
  auto result = apply(body(std::string(64, 'a'), R"("bind_addresses":["0.0.0.0"],"mdns_interfaces":["*"])"));
  ASSERT_TRUE(result);
  // Success is reported although nothing was written. No restart is needed because the saved
  // values equal the running ones.
  EXPECT_EQ(json::write_compact(*result), R"({"restart_required":false,"saved":true})");
  EXPECT_EQ(file(), before);
  // Changing one value with that revision is refused.
  result = apply(body(std::string(64, 'a'), R"("bind_addresses":["0.0.0.0"],"mdns_interfaces":["tv0"])"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "configuration changed; refresh and review your changes");
}

struct AcceptedCase {
  const char* label;
  std::string change;    // without the revision
  std::string settings;  // the three keys as saved
};

// The rows build on one another, each editing the file the previous one left. That makes the third
// row meaningful: the second saved `listen_enabled` as false, and leaving the key out then gives
// true, so absence means the default and not the saved value.
TEST_F(NetworkSettings, AcceptedEditsRewriteTheFileAsPythonWould) {
  const std::string padded = R"("bind_addresses":["::"],"mdns_interfaces":["*"])";
  const std::vector<AcceptedCase> cases = {
      {"both wildcards", R"("bind_addresses":["0.0.0.0","::"],"mdns_interfaces":["*"])",
       R"({"bind_addresses":["0.0.0.0","::"],"listen_enabled":true,"mdns_interfaces":["*"]})"},
      {"listening disabled",
       R"("listen_enabled":false,"bind_addresses":["10.77.0.1"],"mdns_interfaces":["tv0"])",
       R"({"bind_addresses":["10.77.0.1"],"listen_enabled":false,"mdns_interfaces":["tv0"]})"},
      {"listening absent", R"("bind_addresses":["10.77.0.1"],"mdns_interfaces":["tv0"])",
       R"({"bind_addresses":["10.77.0.1"],"listen_enabled":true,"mdns_interfaces":["tv0"]})"},
      {"IPv6 host address in its standard text, names in order",
       R"("bind_addresses":["FD77:0:0::1","192.168.1.10"],"mdns_interfaces":["tv0","lo"])",
       R"({"bind_addresses":["fd77::1","192.168.1.10"],"listen_enabled":true,"mdns_interfaces":["tv0","lo"]})"},
      {"IPv4 wildcard with IPv6 addresses",
       R"("bind_addresses":["0.0.0.0","fd77::1"],"mdns_interfaces":["dm0"])",
       R"({"bind_addresses":["0.0.0.0","fd77::1"],"listen_enabled":true,"mdns_interfaces":["dm0"]})"},
  };
  for (const AcceptedCase& row : cases) {
    // Must be read before the edit, which overwrites the file; python starts from this text.
    const std::string original = file();
    auto result = apply(body(revision(), row.change));
    ASSERT_TRUE(result) << row.label << ": " << result.error().message;
    EXPECT_EQ(file(), python_rewrite(original, row.settings)) << row.label;
    // Every other value stays as the file wrote it (the typed writer would merge and sort the ports), and
    // keys the file leaves to their defaults stay absent.
    EXPECT_NE(file().find("\"ports\": [\n      443,\n      80,\n      443\n    ]"), std::string::npos);
    EXPECT_EQ(file().find("\"windows_firewall\""), std::string::npos);
    EXPECT_EQ(file().find("\"tuning\""), std::string::npos);
    EXPECT_NE(file().back(), '\n');
  }

  // A body of exactly the limit is read: white space around the value is allowed.
  const std::string change = body(revision(), padded);
  // The change is 127 characters long with its 64-digit revision, so 16257 spaces bring it to
  // 16384. The limit is inclusive.
  const std::string exact = change + std::string(kMaxSettingsChangeBytes - change.size(), ' ');
  ASSERT_EQ(exact.size(), 16384u);
  auto result = apply(exact);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(file().find("\"::\""), std::string::npos);
}

// Two editors with the same revision: exactly one is saved, the other is told the file changed, and the file
// is the winner's. Repeated, so that the two really overlap on some rounds.
TEST_F(NetworkSettings, ConcurrentEditsNeverLoseOne) {
  // The two changes differ from the template and from each other. If they were equal, the later
  // one would find its values already saved and succeed as unchanged.
  const std::array<std::string, 2> changes = {R"("bind_addresses":["10.77.0.1"],"mdns_interfaces":["tv0"])",
                                              R"("bind_addresses":["fd77::1"],"mdns_interfaces":["lo"])"};
  for (int round = 0; round < 20; ++round) {
    // Every round starts from the template again, otherwise the previous winner's change would
    // already be in the file.
    write_config(config_text());
    const std::string rev = revision();
    // Each thread writes its own element, and both are read after the joins, so no lock is needed.
    std::array<std::expected<json::Value, SettingsStatus>, 2> results;
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // `i` is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, i] {
        // A new thread starts in the process's namespace; the edit needs the test's interfaces.
        harness::EnterNamespace inside(*ns_);
        // Waits after entering the namespace, so the time that takes does not separate the two
        // edits.
        start.arrive_and_wait();
        results[i] = apply(body(rev, changes[i]));
      });
    }
    // The joins come before the assertions: an ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    for (auto& thread : threads)
      thread.join();
    // Exactly one may succeed. This also makes the `error()` of the other one valid to read below.
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    const int winner = results[0] ? 0 : 1;
    EXPECT_EQ(results[1 - winner].error().message, "configuration changed; refresh and review your changes");
    const Config saved = saved_config();
    ASSERT_TRUE(saved.ingress);
    // The interface name tells the edits apart: tv0 belongs to the first and lo to the second, so
    // the file must match the thread that was told it succeeded.
    EXPECT_EQ(saved.ingress->mdns_interfaces, std::vector<std::string>{winner == 0 ? "tv0" : "lo"});
  }
}

}  // namespace
}  // namespace tolvane::agent
