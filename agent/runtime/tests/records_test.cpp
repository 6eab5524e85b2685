// The runtime's records in a real state directory and the image rules against the wslc simulator.

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>

#include "runtime_fixture.hpp"

namespace tolvane::agent {
namespace {

using testing::digest_of;
namespace fs = std::filesystem;

class RuntimeRecords : public testing::SimulatedHost {};

// One record file is carried through the whole test: absent, grown, refused, then overwritten by
// hand with good and bad content.
TEST_F(RuntimeRecords, IngressPortsOnlyGrow) {
  RuntimeSettings& settings = context_.settings;
  // A record that does not exist yet reads as an empty set, not as an error.
  EXPECT_EQ(load_ingress_ports(state_dir_).value(), (std::set<std::uint16_t>{}));
  ASSERT_TRUE(record_ingress_ports(settings, {443, 80}));
  // The comparison is of exact bytes: ports go to disk in ascending order without spaces, whatever
  // order the caller named them in.
  EXPECT_EQ(harness::read_file(state_dir_ / "ingress-ports.json"), "[80,443]");
  // Recording a subset drops nothing: {443} joined with the stored {80, 443} is still [80,443].
  ASSERT_TRUE(record_ingress_ports(settings, {443}));
  EXPECT_EQ(harness::read_file(state_dir_ / "ingress-ports.json"), "[80,443]");
  // The call also updates the settings passed in, so the allowed set in memory matches the file
  // without a reload.
  EXPECT_EQ(settings.allowed_ingress_ports, (PortSet{80, 443}));

  // A port of the private listeners is refused before anything is written.
  auto collides = record_ingress_ports(settings, {8443, 9080});
  ASSERT_FALSE(collides);
  EXPECT_EQ(collides.error().message(), "public route collides with private proxy listener");
  EXPECT_EQ(record_ingress_ports(settings, {9081}).error().message(),
            "public route collides with private proxy listener");
  // A refusal covers the whole call: 8443 came together with 9080, and neither the file nor the
  // allowed set took it up.
  EXPECT_EQ(harness::read_file(state_dir_ / "ingress-ports.json"), "[80,443]");
  EXPECT_FALSE(settings.allowed_ingress_ports.contains(8443));

  // Without an ingress section only the configured ports may be used.
  settings.ingress.reset();
  // With no ingress section this set is the limit, so it is set outright here: 8080 lies outside
  // it and is refused, 80 lies inside and passes.
  settings.allowed_ingress_ports = {80, 443};
  EXPECT_EQ(record_ingress_ports(settings, {80, 8080}).error().message(),
            "proxy listener configuration required");
  ASSERT_TRUE(record_ingress_ports(settings, {80}));

  // Duplicates in the file merge when read; anything but an array of ports is a JSON error.
  harness::write_file(state_dir_ / "ingress-ports.json", "[443,80,443]");
  EXPECT_EQ(load_ingress_ports(state_dir_).value(), (std::set<std::uint16_t>{80, 443}));
  // 65536 is one above the largest 16-bit port and -1 is below the range; both must fail instead
  // of wrapping round to a valid port. A quoted number is not converted either.
  for (std::string_view bad : {"[65536]", "{}", "[\"80\"]", "[-1]", ""}) {
    harness::write_file(state_dir_ / "ingress-ports.json", bad);
    auto read = load_ingress_ports(state_dir_);
    // Asserted, not expected, because calling `error()` on a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().kind(), ApplianceError::Kind::Json) << bad;
  }
  // A directory under the record's name exists but cannot be read as a file. That must surface as
  // a host error, distinct from both the absent record (empty set) and malformed content (JSON
  // error).
  fs::remove(state_dir_ / "ingress-ports.json");
  fs::create_directory(state_dir_ / "ingress-ports.json");
  EXPECT_EQ(load_ingress_ports(state_dir_).error().kind(), ApplianceError::Kind::Host);
}

// Each recording brings the firewall in line with the whole grown set of ports, the policy and the ingress
// bind addresses; a refused recording runs nothing, and a firewall failure never fails it.
TEST_F(RuntimeRecords, IngressPortsSyncTheFirewall) {
  RuntimeSettings& settings = context_.settings;
  opt_in_to_firewall_rules();
  settings.ingress->bind_addresses = {*IpAddress::parse("192.168.1.10"), *IpAddress::parse("10.0.0.5")};
  settings.windows_firewall = host::FirewallPolicy{{"Private"}, {"LocalSubnet"}};
  ASSERT_TRUE(record_ingress_ports(settings, {443}));
  ASSERT_TRUE(record_ingress_ports(settings, {80}));
  // One run for each successful recording; the counter is cumulative and later steps compare
  // against it.
  EXPECT_EQ(firewall_runs(), 2u);
  // Still two rules after two runs, the ingress and the mDNS one: a second run does not pile up
  // duplicates.
  EXPECT_EQ(firewall_rules().size(), 2u);
  json::Value ingress = firewall_rule("Tolvane Agent ingress");
  // The last call named only 80, so finding 443 here shows that the rule is built from the
  // accumulated set and not from the argument.
  EXPECT_EQ(*ingress.find("LocalPort"), json::Value(json::Array{80, 443}));
  // Addresses keep their configured order; they are not sorted as the ports are.
  EXPECT_EQ(*ingress.find("LocalAddress"), json::Value(json::Array{"192.168.1.10", "10.0.0.5"}));
  EXPECT_EQ(*ingress.find("RemoteAddress"), json::Value(json::Array{"LocalSubnet"}));
  EXPECT_EQ(*ingress.find("Profile"), json::Value(json::Array{"Private"}));
  EXPECT_EQ(*firewall_rule("Tolvane Agent mDNS").find("Profile"), json::Value(json::Array{"Private"}));

  // A refused port changes neither the record nor the rules.
  ASSERT_FALSE(record_ingress_ports(settings, {9080}));
  EXPECT_EQ(firewall_runs(), 2u);

  // Without an ingress section the rule admits every local address, on every allowed port.
  settings.ingress.reset();
  // 8443 is put only into the allowed set in memory, and the recording below names just 80; the
  // rule must still open all three ports.
  settings.allowed_ingress_ports.insert(8443);
  ASSERT_TRUE(record_ingress_ports(settings, {80}));
  // `ingress` holds a copy of the rule as it was read before, so it has to be fetched again after
  // a run.
  ingress = firewall_rule("Tolvane Agent ingress");
  EXPECT_EQ(*ingress.find("LocalPort"), json::Value(json::Array{80, 443, 8443}));
  EXPECT_EQ(*ingress.find("LocalAddress"), json::Value(json::Array{"Any"}));

  // An invalid policy is logged and runs no PowerShell; the ports are recorded all the same.
  settings.windows_firewall = host::FirewallPolicy{{"private"}, {"Any"}};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(record_ingress_ports(settings, {8443}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "invalid Windows firewall policy; no rules changed\n");
  // The count went from 2 to 3 with the recording made without an ingress section and stays there,
  // since the invalid policy is rejected before PowerShell starts.
  EXPECT_EQ(firewall_runs(), 3u);
  EXPECT_EQ(harness::read_file(state_dir_ / "ingress-ports.json"), "[80,443,8443]");

  // A PowerShell that fails is logged; the recording succeeds.
  settings.windows_firewall = host::default_firewall_policy();
  harness::write_stand_in_file(root_.path(), "powershell/firewall.control", "exit 1");
  ::testing::internal::CaptureStderr();
  // 8443 is already on record, yet the firewall is reconciled again: a recording that adds nothing
  // still runs it.
  ASSERT_TRUE(record_ingress_ports(settings, {8443}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "could not reconcile the Tolvane Agent firewall rules\n");
  // A failed run counts too, so this number is of attempts, not of successes.
  EXPECT_EQ(firewall_runs(), 4u);
}

// First the record is derived from a release, then releases are checked against a record on disk.
TEST_F(RuntimeRecords, InfrastructureRecordAndItsCheck) {
  Intent intent = testing::release_intent();
  auto desired = desired_infrastructure(intent);
  ASSERT_TRUE(desired) << desired.error().display();
  // The backup settings are left out; the record's keys are in their fixed order, names ascending.
  EXPECT_EQ(serialize_infrastructure(*desired),
            R"({"postgres":{"engine":"postgres","image":"postgres:15","version":"15","config":{}},)"
            R"("valkey":{"engine":"valkey","image":"valkey/valkey:8","version":"8","config":{}}})");
  EXPECT_EQ(desired_infrastructure(new_intent("x")).value(), Databases{});

  // The changes are made on copies, because `intent` must stay valid as the baseline of the cases
  // further down. Unsupported keys are refused while the record is being derived, before anything
  // could be written.
  Intent valkey_config = intent;
  valkey_config.databases["valkey"].config["maxmemory"] = "1";
  EXPECT_EQ(desired_infrastructure(valkey_config).error().message(), "unsupported Valkey configuration");
  Intent bad_backup = intent;
  bad_backup.databases["postgres"].config["max_connections"] = "5";
  EXPECT_EQ(desired_infrastructure(bad_backup).error().message(), "unsupported PostgreSQL config key");

  EXPECT_TRUE(check_infrastructure_unchanged(state_dir_, intent));  // nothing recorded yet

  Intent postgres_only = intent;
  postgres_only.databases.erase("valkey");
  Intent other_schedule = intent;
  other_schedule.databases["postgres"].config["_backup_schedule"] = "*/5 * * * *";
  Intent other_valkey = intent;
  other_valkey.databases["valkey"].image = "valkey/valkey:9";
  Intent other_postgres = intent;
  other_postgres.databases["postgres"].version = "16";
  // Holds pointers to the intents above, which must outlive the loop.
  struct Case {
    std::string name;
    const Intent* recorded;
    const Intent* release;
    bool passes;
  };
  // Valkey may be present on one side only, and a new backup schedule passes because schedules
  // never enter the record. A database present on both sides has to match: Valkey's image going
  // from 8 to 9 or PostgreSQL's version from 15 to 16 is refused.
  const Case cases[] = {
      {"same", &intent, &intent, true},
      {"Valkey added", &postgres_only, &intent, true},
      {"Valkey left out", &intent, &postgres_only, true},
      {"another backup schedule", &intent, &other_schedule, true},
      {"Valkey changed", &intent, &other_valkey, false},
      {"PostgreSQL changed", &intent, &other_postgres, false},
      {"PostgreSQL changed, no Valkey either side", &postgres_only, &other_postgres, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the record on each turn, so no case depends on the one before it.
    ASSERT_TRUE(write_infrastructure(state_dir_, *desired_infrastructure(*c.recorded)));
    auto checked = check_infrastructure_unchanged(state_dir_, *c.release);
    if (c.passes) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), "database changes require maintenance operation");
    }
  }
  // JSON cut off in the middle must not pass for "nothing recorded yet", which would let any
  // database change through.
  harness::write_file(state_dir_ / "infrastructure.json", "{\"postgres\":");
  EXPECT_EQ(check_infrastructure_unchanged(state_dir_, intent).error().kind(), ApplianceError::Kind::Json);
}

// Entries are added one at a time, so each lookup shows which of those present wins. A null
// pointer means that no credential applies, which is a success; only an unreadable image reference
// is an error.
TEST(RegistryCredential, ExactAndDefaultRegistryAliases) {
  Intent intent = new_intent("x");
  const Credential own{"registry.test", "a", "1"};
  const Credential legacy{"https://index.docker.io/v1/", "b", "2"};
  const Credential index{"index.docker.io", "c", "3"};
  intent.registries["registry.test"] = own;
  EXPECT_EQ(*registry_credential_for_image(intent, "registry.test/acme/app:1").value(), own);
  EXPECT_EQ(registry_credential_for_image(intent, "Registry.test/acme/app:1").value(),
            nullptr);  // case-sensitive
  // An image without a registry part belongs to the default registry, which has no entry yet.
  EXPECT_EQ(registry_credential_for_image(intent, "postgres:15").value(), nullptr);
  intent.registries["index.docker.io"] = index;
  EXPECT_EQ(*registry_credential_for_image(intent, "postgres:15").value(), index);
  intent.registries["https://index.docker.io/v1/"] = legacy;
  // The `index.docker.io` entry is still there, so this shows that the full URL form takes
  // precedence over it.
  EXPECT_EQ(*registry_credential_for_image(intent, "acme/web:2").value(), legacy);
  // The aliases stand for the default registry only.
  EXPECT_EQ(registry_credential_for_image(intent, "ghcr.io/acme/web:2").value(), nullptr);
  auto invalid = registry_credential_for_image(intent, "bad image");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "host effect failed: invalid image reference");
}

// The simulator's call log shows which commands each pull needed, and in what order.
TEST_F(RuntimeRecords, PullAndPin) {
  const host::WslcClient& wslc = *context_.wslc;
  const Credential login{"registry.test", "robot", testing::kRegistryPassword};

  // A tag of a single image name is normalised, pulled and pinned to its normalised repository digest.
  auto postgres = pull_and_pin_image(wslc, "postgres:15", nullptr);
  ASSERT_TRUE(postgres) << postgres.error().display();
  // The tag 15 is gone from the result: `postgres` becomes `docker.io/library/postgres`, followed
  // by the digest.
  EXPECT_EQ(*postgres, "docker.io/library/postgres@sha256:" + digest_of('b'));
  // A registry port stays in the repository; another repository's digest is passed over.
  EXPECT_EQ(pull_and_pin_image(wslc, "localhost:5000/acme/tool:2", nullptr).value(),
            "localhost:5000/acme/tool@sha256:" + digest_of('e'));
  auto unmatched = pull_and_pin_image(wslc, "acme/nodigest:1", nullptr);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().display(), "host effect failed: image has no matching repository digest");

  // A registry that needs a login gets the password on standard input only.
  clear_calls();
  auto app = pull_and_pin_image(wslc, "registry.test/acme/app:1", &login);
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_EQ(*app, "registry.test/acme/app@sha256:" + digest_of('a'));
  // The logout follows the pull directly, before the image is inspected, so the login lasts no
  // longer than the pull.
  EXPECT_EQ(verbs(), (std::vector<std::string>{"login", "pull", "logout", "image inspect"}));
  const std::string log = harness::read_file(calls_path());
  EXPECT_EQ(log.find(testing::kRegistryPassword), std::string::npos);
  EXPECT_EQ(calls()[0], (testing::Argv{"login", "--username", "robot", "--password-stdin", "registry.test"}));

  // A pinned reference that is present causes no pull and no login.
  clear_calls();
  // A credential is passed here as well; the single inspection shows that it goes unused when the
  // image is present.
  EXPECT_EQ(pull_and_pin_image(wslc, *app, &login).value(), *app);
  EXPECT_EQ(verbs(), (std::vector<std::string>{"image inspect"}));
  // One that is missing is pulled.
  clear_calls();
  const std::string missing = "docker.io/library/postgres@sha256:" + digest_of('c');
  EXPECT_EQ(pull_and_pin_image(wslc, "postgres@sha256:" + digest_of('c'), nullptr).value(), missing);
  // No inspection follows the pull, because the digest is already part of the reference.
  EXPECT_EQ(verbs(), (std::vector<std::string>{"image inspect", "pull"}));

  // Emptied so that the check after the loop proves that no refused reference reached a wslc
  // command.
  clear_calls();
  struct Refusal {
    std::string image;
    std::string_view text;
  };
  // 63 and 65 digits bracket the required 64; the third digest has the right length but ends in a
  // character that is not hexadecimal.
  const Refusal refusals[] = {
      {"postgres@sha256:" + std::string(63, 'a'), "invalid image digest"},
      {"postgres@sha256:" + std::string(65, 'a'), "invalid image digest"},
      {"postgres@sha256:" + std::string(63, 'a') + "g", "invalid image digest"},
      {"postgres@md5:" + std::string(32, 'a'), "unsupported image digest"},
      {"postgres:15 x", "invalid image reference"},
      {"-postgres", "invalid image reference"},
      {"", "invalid image reference"},
  };
  for (const auto& r : refusals) {
    auto refused = pull_and_pin_image(wslc, r.image, nullptr);
    ASSERT_FALSE(refused) << r.image;
    EXPECT_EQ(refused.error().kind(), ApplianceError::Kind::Host);
    EXPECT_EQ(refused.error().message(), r.text) << r.image;
  }
  EXPECT_TRUE(calls().empty());
  // Upper-case hexadecimal digests are read as such.
  auto upper = pull_and_pin_image(wslc, "postgres@sha256:" + std::string(64, 'B'), nullptr);
  ASSERT_FALSE(upper);
  // Failing at the pull, not with "invalid image digest", is the proof that the digest was
  // accepted.
  EXPECT_NE(upper.error().message().find("wslc pull failed"), std::string::npos) << upper.error().display();

  // A failing pull is the simulator's last error line.
  ASSERT_EQ(
      sim({"wslc-sim", "fault", "add", "--verb", "pull", "--exit-code", "1", "--stderr", "Error: denied"})
          .exit_code,
      0);
  auto denied = pull_and_pin_image(wslc, "valkey/valkey:8", nullptr);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "host effect failed: wslc pull failed: Error: denied");
}

TEST_F(RuntimeRecords, TransferredImagesMustBePinned) {
  Intent intent = testing::release_intent();
  intent.app->image = "registry.test/acme/app@sha256:" + digest_of('a');
  intent.databases["postgres"].image = "docker.io/library/postgres@sha256:" + digest_of('b');
  intent.databases["valkey"].image = "docker.io/valkey/valkey@sha256:" + digest_of('d');
  EXPECT_TRUE(check_intent_image_pins(*context_.wslc, intent));
  Intent tagged = intent;
  tagged.app->image = "registry.test/acme/app:1";
  EXPECT_EQ(check_intent_image_pins(*context_.wslc, tagged).error().message(),
            "application image digest changed");
  // Starts again from the pinned intent, so that the application passes and the database is what
  // gets reported.
  tagged = intent;
  tagged.databases["valkey"].image = "valkey/valkey:8";
  EXPECT_EQ(check_intent_image_pins(*context_.wslc, tagged).error().message(),
            "database image digest changed");
  // The Valkey image is still tagged here, so the missing app is reported ahead of the database.
  tagged.app.reset();
  EXPECT_EQ(check_intent_image_pins(*context_.wslc, tagged).error().message(), "app missing");
}

// The result is built from standard output, standard error and the success flag, in that order.
TEST(RuntimeCommand, SuccessIsRequired) {
  EXPECT_EQ(require_command_success({"out", "err", true}).value().stdout_bytes, "out");
  auto failed = require_command_success({"secret output", "secret error", false});
  ASSERT_FALSE(failed);
  // Comparing the full text shows that neither output stream leaks into the error, where it could
  // end up in logs.
  EXPECT_EQ(failed.error().display(), "host effect failed: runtime command failed (output withheld)");
}

}  // namespace
}  // namespace tolvane::agent
