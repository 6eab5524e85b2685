// The release's units and the pulling step against the wslc simulator, on real state directories.

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/host/definition.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>

#include "runtime_fixture.hpp"

namespace tolvane::agent {
namespace {

using appliance::ContainerCheck;
using appliance::Phase;
using appliance::Slot;
using testing::digest_of;
namespace fs = std::filesystem;

// SHA-256 of the key followed by each value, computed by python3's hashlib as an independent oracle (one
// run for all values: the values go hex-encoded, one a line, after the hex-encoded key).
std::map<std::string, std::string> oracle_secret_names(const SecretNamingKey& key,
                                                       const std::vector<std::string>& values) {
  harness::RunOptions options;
  std::string input =
      platform::hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  for (const auto& value : values)
    input += "\n" + platform::hex_encode(value);
  options.input = input + "\n";
  auto result = harness::run_program(
      {"python3", "-c",
       "import hashlib,sys\n"
       "lines = sys.stdin.read().split('\\n')[:-1]\n"
       "key = bytes.fromhex(lines[0])\n"
       "for v in lines[1:]: print('tolvane-' + hashlib.sha256(key + bytes.fromhex(v)).hexdigest())"},
      options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::string> names;
  std::size_t at = 0;
  for (const auto& value : values) {
    const std::size_t end = result.out.find('\n', at);
    names[value] = result.out.substr(at, end - at);
    at = end + 1;
  }
  return names;
}

std::string oracle_secret_name(const SecretNamingKey& key, const std::string& value) {
  return oracle_secret_names(key, {value})[value];
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class ReleaseUnits : public testing::SimulatedHost {
 protected:
  // The release with its images pinned, as the steps after the pulling step see it.
  Intent pinned_release() {
    Intent intent = testing::release_intent();
    intent.app->image = "registry.test/acme/app@sha256:" + digest_of('a');
    intent.databases["postgres"].image = "docker.io/library/postgres@sha256:" + digest_of('b');
    intent.databases["valkey"].image = "docker.io/valkey/valkey@sha256:" + digest_of('d');
    return intent;
  }
};

TEST(ApplicationEnvironment, ConnectionVariables) {
  App app{.env = {{"GREETING", "hello"}}};
  const std::string url = "postgres://postgres:p%2Fa%40s%3As~w._-1@postgres:5432/postgres";
  EXPECT_EQ(application_environment(app, "p/a@s:s~w._-1", false), (TextMap{{"DATABASE_URL", url},
                                                                           {"GREETING", "hello"},
                                                                           {"POSTGRESQL_URL", url},
                                                                           {"POSTGRES_POSTGRES_URL", url}}));
  const TextMap with_valkey = application_environment(app, "p/a@s:s~w._-1", true);
  EXPECT_EQ(with_valkey.size(), 7u);
  for (const char* name : {"REDIS_URL", "VALKEY_URL", "VALKEY_VALKEY_URL"})
    EXPECT_EQ(with_valkey.at(name), "redis://redis:6379") << name;
  // A variable the app sets keeps the app's value; the others are still added.
  app.env = {{"DATABASE_URL", "postgres://elsewhere/db"}, {"REDIS_URL", "redis://other:1"}};
  const TextMap own = application_environment(app, "pw", true);
  EXPECT_EQ(own.at("DATABASE_URL"), "postgres://elsewhere/db");
  EXPECT_EQ(own.at("POSTGRESQL_URL"), "postgres://postgres:pw@postgres:5432/postgres");
  EXPECT_EQ(own.at("REDIS_URL"), "redis://other:1");
  EXPECT_EQ(own.at("VALKEY_URL"), "redis://redis:6379");
  EXPECT_EQ(own.size(), 6u);
}

TEST_F(ReleaseUnits, ContentSecretsAreNamedByKeyAndValue) {
  const std::vector<std::string> values = {"", "hello", testing::kPostgresPassword,
                                           std::string("\x00\xff\n", 3)};
  const auto names = oracle_secret_names(context_.secret_naming_key, values);
  for (const auto& value : values)
    EXPECT_EQ(content_secret_name(context_.secret_naming_key, value), names.at(value));
  SecretNamingKey other = context_.secret_naming_key;
  other[31] ^= 1;
  EXPECT_NE(content_secret_name(other, "hello"), content_secret_name(context_.secret_naming_key, "hello"));

  auto first = ensure_content_secret(context_, "hello");
  ASSERT_TRUE(first) << first.error().display();
  const fs::path file = host::secret_path(wslc_dir(), *first);
  EXPECT_EQ(harness::read_file(file), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing secret is never rewritten.
  harness::write_file(file, "kept");
  EXPECT_EQ(ensure_content_secret(context_, "hello").value(), *first);
  EXPECT_EQ(harness::read_file(file), "kept");
}

TEST_F(ReleaseUnits, AppSlotUnit) {
  const Intent intent = pinned_release();
  auto spec = build_app_slot_unit(context_, intent, Slot::B);
  ASSERT_TRUE(spec) << spec.error().display();
  EXPECT_EQ(spec->name, "app-b");
  EXPECT_EQ(spec->description, "application app-b");
  EXPECT_EQ(spec->image, intent.app->image);
  EXPECT_EQ(spec->labels,
            (std::vector<std::pair<std::string, std::string>>{{"tolvane.release", "rel-1"},
                                                              {"tolvane.incarnation", "app-b-rel-1"},
                                                              {"tolvane.readiness-port", "8080"},
                                                              {"tolvane.ingress-ports", "8080,9000"}}));
  EXPECT_TRUE(spec->environment.empty());
  // Every value, the app's own included, is a content secret; equal values share one.
  const TextMap environment = application_environment(*intent.app, testing::kPostgresPassword, true);
  ASSERT_EQ(spec->secrets.size(), environment.size());
  std::vector<std::string> values = {testing::kFileSecret};
  for (const auto& [name, value] : environment)
    values.push_back(value);
  const auto names = oracle_secret_names(context_.secret_naming_key, values);
  for (const auto& [name, value] : environment)
    EXPECT_EQ(spec->secrets.at(name), names.at(value)) << name;
  EXPECT_EQ(spec->secrets.at("DATABASE_URL"), spec->secrets.at("POSTGRESQL_URL"));
  ASSERT_EQ(spec->file_secrets.size(), 1u);
  EXPECT_EQ(spec->file_secrets[0],
            (appliance::SecretFile{.secret = names.at(testing::kFileSecret),
                                   .target = "/etc/shop/key.pem",
                                   .owner = std::pair<std::uint32_t, std::uint32_t>{1000, 1001},
                                   .mode = 0400}));
  EXPECT_EQ(harness::read_file(host::secret_path(wslc_dir(), spec->file_secrets[0].secret)),
            testing::kFileSecret);
  EXPECT_EQ(spec->memory, 256 * kMib);
  EXPECT_EQ(spec->cpu_millicores, 2000u);
  ASSERT_EQ(spec->mounts.size(), 1u);
  EXPECT_EQ(spec->mounts[0].source.value, "shopdata");
  EXPECT_EQ(spec->mounts[0].target, "/var/lib/shop");

  Intent unpinned = intent;
  unpinned.app->image = "registry.test/acme/app:1";
  EXPECT_EQ(build_app_slot_unit(context_, unpinned, Slot::A).error().message(),
            "image must be a qualified repository pinned by sha256 digest");
  Intent no_app = intent;
  no_app.app.reset();
  EXPECT_EQ(build_app_slot_unit(context_, no_app, Slot::A).error().message(), "app missing");
}

TEST_F(ReleaseUnits, StoredAppDefinitionMatchesTheGoldenFile) {
  auto spec = build_app_slot_unit(context_, pinned_release(), Slot::A);
  ASSERT_TRUE(spec) << spec.error().display();
  ASSERT_TRUE(host::create_and_store_definition(*context_.wslc, *spec));
  std::string golden =
      harness::read_file(TOLVANE_SOURCE_DIR "/agent/runtime/tests/golden/app-a.definition.json");
  while (!golden.empty() && golden.back() == '\n')
    golden.pop_back();
  const auto& key = context_.secret_naming_key;
  const std::string url = "postgres://postgres:pg%2FPass%40word~1@postgres:5432/postgres";
  golden = replace_all(golden, "@WSLC@", wslc_dir().string());
  const auto names = oracle_secret_names(
      key, {testing::kEnvSecret, "hello", url, "redis://redis:6379", testing::kFileSecret});
  golden = replace_all(golden, "@SECRET_API_TOKEN@", names.at(testing::kEnvSecret));
  golden = replace_all(golden, "@SECRET_GREETING@", names.at("hello"));
  golden = replace_all(golden, "@SECRET_POSTGRES_URL@", names.at(url));
  golden = replace_all(golden, "@SECRET_VALKEY_URL@", names.at("redis://redis:6379"));
  golden = replace_all(golden, "@SECRET_FILE@", names.at(testing::kFileSecret));
  EXPECT_EQ(harness::read_file(wslc_dir() / "definitions" / "app-a.json"), golden);
}

TEST_F(ReleaseUnits, PersistentUnitsAreNeverChangedByARollout) {
  const Intent intent = pinned_release();
  ASSERT_TRUE(install_persistent_unit(context_, intent, "postgres"));
  auto postgres = host::read_definition(*context_.wslc, "postgres");
  ASSERT_TRUE(postgres && *postgres);
  EXPECT_EQ((*postgres)->image, intent.databases.at("postgres").image);
  EXPECT_EQ((*postgres)->env,
            (std::map<std::string, std::string>{{"POSTGRES_DB", "postgres"}, {"POSTGRES_USER", "postgres"}}));
  EXPECT_EQ((*postgres)->env_secrets.at("POSTGRES_PASSWORD"),
            oracle_secret_name(context_.secret_naming_key, testing::kPostgresPassword));
  EXPECT_TRUE((*postgres)->command.empty());
  const auto& options = (*postgres)->options;
  EXPECT_NE(std::find(options.begin(), options.end(), "tolvane-postgres:/var/lib/postgresql/data:rw"),
            options.end());
  EXPECT_NE(std::find(options.begin(), options.end(), "tolvane.readiness-port=5432"), options.end());
  EXPECT_NE(std::find(options.begin(), options.end(), std::to_string(512 * kMib)), options.end());

  clear_calls();
  ASSERT_TRUE(install_persistent_unit(context_, intent, "valkey"));
  EXPECT_EQ(verbs(), (std::vector<std::string>{"inspect", "volume create"}));
  auto redis = host::read_definition(*context_.wslc, "redis");
  ASSERT_TRUE(redis && *redis);
  EXPECT_EQ((*redis)->command, (std::vector<std::string>{"valkey-server", "/run/secrets/redis.conf"}));
  const std::string config = oracle_secret_name(context_.secret_naming_key, "dir /data\n");
  EXPECT_EQ(harness::read_file(host::secret_path(wslc_dir(), config)), "dir /data\n");
  const auto& redis_options = (*redis)->options;
  EXPECT_NE(std::find(redis_options.begin(), redis_options.end(),
                      host::secret_path(wslc_dir(), config).string() + ":/run/secrets/redis.conf:ro"),
            redis_options.end());

  // The same release again stores nothing; another image is refused and leaves the stored one.
  const std::string stored = harness::read_file(wslc_dir() / "definitions" / "redis.json");
  const auto written = fs::last_write_time(wslc_dir() / "definitions" / "redis.json");
  clear_calls();
  ASSERT_TRUE(install_persistent_unit(context_, intent, "valkey"));
  EXPECT_EQ(fs::last_write_time(wslc_dir() / "definitions" / "redis.json"), written);
  EXPECT_EQ(verbs(), (std::vector<std::string>{"inspect"}));
  Intent other = intent;
  other.databases["valkey"].image = "docker.io/valkey/valkey@sha256:" + digest_of('7');
  EXPECT_EQ(install_persistent_unit(context_, other, "valkey").error().message(),
            "persistent unit differs; maintenance required");
  EXPECT_EQ(harness::read_file(wslc_dir() / "definitions" / "redis.json"), stored);

  other = intent;
  other.databases.erase("valkey");
  EXPECT_EQ(install_persistent_unit(context_, other, "valkey").error().message(), "database missing");
  context_.settings.memory_budget.valkey_bytes = 0;
  EXPECT_EQ(install_persistent_unit(context_, intent, "valkey").error().message(),
            "Valkey memory budget is zero");
}

TEST(RolloutBootSet, EveryPhaseWithAndWithoutValkey) {
  constexpr std::array<Phase, 10> kPhases = {Phase::Accepted,          Phase::Pulling,   Phase::Starting,
                                             Phase::WaitingReady,      Phase::Switching, Phase::RetiringOld,
                                             Phase::CleaningCandidate, Phase::Completed, Phase::Failed,
                                             Phase::RecoveryRequired};
  // The app containers of each phase with active A and candidate B.
  const std::array<std::vector<std::string>, 10> slots = {{
      {"app-a"},
      {"app-a"},
      {"app-a", "app-b"},
      {"app-a", "app-b"},
      {"app-a", "app-b"},
      {"app-b"},
      {"app-a", "app-b"},
      {"app-b"},
      {"app-a"},
      {"app-a", "app-b"},
  }};
  const Databases postgres_only = {{"postgres", Database{"postgres", "p", "15", {}}}};
  Databases with_valkey = postgres_only;
  with_valkey["valkey"] = Database{"valkey", "v", "8", {}};
  for (std::size_t p = 0; p < kPhases.size(); ++p) {
    for (bool valkey : {false, true}) {
      for (bool defined : {false, true}) {
        for (bool forced : {false, true}) {
          std::vector<std::string> expected = slots[p];
          expected.emplace_back("postgres");
          if (valkey || (defined && !forced)) expected.emplace_back("redis");
          const appliance::Rollout rollout{Slot::A, Slot::B, kPhases[p]};
          // What write_rollout_boot_set asks of the host: a definition matters only without the forced view.
          EXPECT_EQ(rollout_boot_set(rollout, valkey ? with_valkey : postgres_only, defined && !forced),
                    expected)
              << appliance::phase_name(kPhases[p]) << " valkey=" << valkey << " defined=" << defined
              << " forced=" << forced;
        }
      }
    }
  }
}

TEST_F(ReleaseUnits, BootSetFileFollowsTheRedisDefinition) {
  const Databases postgres_only = {{"postgres", Database{"postgres", "p", "15", {}}}};
  const appliance::Rollout switching{Slot::A, Slot::B, Phase::Switching};
  ASSERT_TRUE(write_rollout_boot_set(context_, switching, postgres_only, false));
  EXPECT_EQ(harness::read_file(wslc_dir() / "boot.json"), R"(["app-a","app-b","postgres"])");
  ASSERT_TRUE(install_persistent_unit(context_, pinned_release(), "valkey"));
  ASSERT_TRUE(write_rollout_boot_set(context_, switching, postgres_only, false));
  EXPECT_EQ(harness::read_file(wslc_dir() / "boot.json"), R"(["app-a","app-b","postgres","redis"])");
  ASSERT_TRUE(write_rollout_boot_set(context_, {Slot::A, Slot::B, Phase::Completed}, postgres_only, true));
  EXPECT_EQ(harness::read_file(wslc_dir() / "boot.json"), R"(["app-b","postgres"])");
}

TEST_F(ReleaseUnits, AdoptedMappingOnHostDirectories) {
  const fs::path data = root_.path() / "legacy" / "data";
  const fs::path config = root_.path() / "legacy" / "config";
  fs::create_directories(data / "pg");
  fs::create_directories(config);
  harness::write_file(data / "pg" / "PG_VERSION", "15\n");
  harness::write_file(root_.path() / "legacy" / "plain-file", "x");
  const fs::path data2 = root_.path() / "legacy" / "data2";
  fs::create_directories(data2 / "pg");
  harness::write_file(data2 / "pg" / "PG_VERSION", "15\n");

  using appliance::Container;
  using appliance::ManifestMount;
  auto legacy_postgres = [&] {
    return Container{.role = "postgres",
                     .name = "legacy-db",
                     .image = "postgres:15",
                     .mounts = {ManifestMount{"bind", data.string(), "/data", false},
                                ManifestMount{"bind", config.string(), "/etc/pg", true}},
                     .env = {{"PGDATA", "/data/pg"}, {"POSTGRES_PASSWORD", "legacy-Secret-4"}},
                     .command = {"postgres", "-c", "fsync=on"},
                     .user = "999:999"};
  };
  Intent intent = pinned_release();
  auto base = build_persistent_unit(context_, intent, "postgres");
  ASSERT_TRUE(base) << base.error().display();
  base->checks = {ContainerCheck{ContainerCheck::Kind::Volume, "kept"}};

  // Without an adoption record the unit stays as built.
  EXPECT_EQ(apply_adopted_mapping(context_, intent, "postgres", *base).value(), *base);

  intent.adoption = std::vector<Container>{legacy_postgres()};
  auto mapped = apply_adopted_mapping(context_, intent, "postgres", *base);
  ASSERT_TRUE(mapped) << mapped.error().display();
  EXPECT_EQ(mapped->mounts,
            (std::vector<appliance::VolumeMount>{
                {.source = {appliance::VolumeSource::Kind::HostPath, data.string()}, .target = "/data"},
                {.source = {appliance::VolumeSource::Kind::HostPath, config.string()},
                 .target = "/etc/pg",
                 .read_only = true}}));
  // The data file is checked first, then the directories in mount order, after the unit's own checks.
  EXPECT_EQ(mapped->checks, (std::vector<ContainerCheck>{
                                {ContainerCheck::Kind::Volume, "kept"},
                                {ContainerCheck::Kind::NonEmptyFile, (data / "pg" / "PG_VERSION").string()},
                                {ContainerCheck::Kind::Directory, data.string()},
                                {ContainerCheck::Kind::Directory, config.string()}}));
  EXPECT_EQ(mapped->command, (std::vector<std::string>{"postgres", "-c", "fsync=on"}));
  EXPECT_EQ(mapped->user, "999:999");
  // The legacy environment replaces the unit's, every value a content secret.
  EXPECT_TRUE(mapped->environment.empty());
  EXPECT_TRUE(mapped->file_secrets.empty());
  const auto names = oracle_secret_names(context_.secret_naming_key, {"/data/pg", "legacy-Secret-4"});
  EXPECT_EQ(mapped->secrets,
            (std::map<std::string, std::string>{{"PGDATA", names.at("/data/pg")},
                                                {"POSTGRES_PASSWORD", names.at("legacy-Secret-4")}}));

  struct Case {
    std::string name;
    std::function<void(Container&)> change;
    std::string_view refusal;  // empty: mapped
  };
  const std::vector<Case> cases = {
      {"PGDATA is the mount target",
       [&](Container& c) {
         c.mounts = {ManifestMount{"bind", (data / "pg").string(), "/var/lib/postgresql/data", false}};
         c.env["PGDATA"] = "/var/lib/postgresql/data";
       },
       ""},
      {"the innermost mount holds PGDATA",
       [&](Container& c) {
         c.mounts.push_back(ManifestMount{"bind", (data2 / "pg").string(), "/data/pg", false});
       },
       ""},
      {"a role without a legacy container", [](Container& c) { c.role = "valkey"; },
       "adopted runtime mapping missing"},
      {"a named volume", [](Container& c) { c.mounts[1].kind = "volume"; }, "adopted volume missing"},
      {"a missing directory",
       [&](Container& c) { c.mounts[1].source = (root_.path() / "legacy" / "gone").string(); },
       "adopted source directory missing"},
      {"a file, not a directory",
       [&](Container& c) { c.mounts[1].source = (root_.path() / "legacy" / "plain-file").string(); },
       "adopted source directory missing"},
      {"an unsafe path to a real directory",
       [&](Container& c) {
         c.mounts[1].source = (root_.path() / "legacy" / "data" / ".." / "data").string();
       },
       "adopted source directory missing"},
      {"a relative path", [](Container& c) { c.mounts[1].source = "legacy/config"; },
       "adopted source directory missing"},
      {"no PGDATA", [](Container& c) { c.env.erase("PGDATA"); }, "adopted PGDATA missing"},
      // "/data" is no parent of "/data2/pg": mounts cover PGDATA by whole path components.
      {"a mount that only shares a prefix", [](Container& c) { c.env["PGDATA"] = "/data2/pg"; },
       "adopted PGDATA mount missing"},
      {"no PG_VERSION", [](Container& c) { c.env["PGDATA"] = "/data/other"; },
       "adopted PostgreSQL data missing"},
      {"an environment key with a dash", [](Container& c) { c.env["BAD-KEY"] = "1"; },
       "invalid adopted environment key"},
      {"an empty environment key", [](Container& c) { c.env[""] = "1"; }, "invalid adopted environment key"},
      {"a dotted environment key", [](Container& c) { c.env["a.b"] = "1"; },
       "invalid adopted environment key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Container container = legacy_postgres();
    c.change(container);
    intent.adoption = std::vector<Container>{container};
    auto result = apply_adopted_mapping(context_, intent, "postgres", *base);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      ASSERT_GE(result->checks.size(), 2u);
      EXPECT_EQ(result->checks[1].kind, ContainerCheck::Kind::NonEmptyFile);
      EXPECT_TRUE(fs::is_regular_file(result->checks[1].value)) << result->checks[1].value;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.refusal);
    }
  }

  // The app keeps the environment built for it; an empty command and user leave the unit's.
  Container app{.role = "app",
                .name = "legacy-app",
                .mounts = {ManifestMount{"bind", config.string(), "/cfg", true}},
                .env = {{"LEGACY", "1"}}};
  intent.adoption = std::vector<Container>{app};
  auto app_spec = build_app_slot_unit(context_, intent, Slot::A);
  ASSERT_TRUE(app_spec) << app_spec.error().display();
  EXPECT_EQ(app_spec->secrets.size(), 8u);
  EXPECT_FALSE(app_spec->secrets.contains("LEGACY"));
  EXPECT_EQ(app_spec->file_secrets.size(), 1u);
  EXPECT_TRUE(app_spec->command.empty());
  EXPECT_FALSE(app_spec->user.has_value());
  EXPECT_EQ(app_spec->checks,
            (std::vector<ContainerCheck>{{ContainerCheck::Kind::Directory, config.string()}}));
}

}  // namespace
}  // namespace tolvane::agent
