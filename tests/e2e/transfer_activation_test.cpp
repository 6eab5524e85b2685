// A transfer's destination as the migration tool drives it: an appliance deployed by the agent, its
// containers all down as on a fresh host (`wslc-sim reboot`), then under the migration hold the four
// activation steps bring the app back behind the proxy. The hold and the journal live on a tmpfs over
// /var/lib in a private mount namespace, so the host's own /var/lib is never touched.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <tolvane/agent/transfer/transfer.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/clock.hpp>

#include "appliance_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::harness::BackgroundProgram;
using tolvane::harness::ProgramResult;
using tolvane::harness::wait_until;

constexpr std::string_view kActivating = R"({"version":2,"role":"destination","phase":"activating"})";

struct TransferDestination : tolvane::e2e::ApplianceTest {
  std::optional<BackgroundProgram> run;

  void TearDown() override {
    stop_agent();
    ApplianceTest::TearDown();
  }
  void stop_agent() {
    if (!run) return;
    run->signal(SIGINT);
    (void)run->wait();
    run.reset();
  }
  std::string logs() override {
    std::string text = ApplianceTest::logs();
    if (fs::exists(root.path() / "run.err"))
      text += "--- run ---\n" + tolvane::harness::read_file(root.path() / "run.err");
    return text;
  }

  // The first release deployed and served from app-a; then the agent stops, as it does before a transfer.
  // With `login` the app's registry asks for the release's credential.
  void deploy(bool login = false) {
    std::string release = first_release();
    if (login) {
      std::string catalogue = tolvane::e2e::appliance_catalogue();
      catalogue.replace(0, 1,
                        R"({"registries": {"registry.test": {"username": "robot", "password": "pw-1"}}, )");
      tolvane::harness::write_stand_in_file(root.path(), "wslc/catalogue.json", catalogue);
      const std::string head = "appliance_name: \"shop-1\"\n";
      release.insert(
          release.find(head) + head.size(),
          R"(  commands { set_registry_credential { appliance_name: "shop-1" server: "registry.test")"
          R"( username: "robot" password: "pw-1" } })"
          "\n");
    }
    run.emplace(std::vector<std::string>{TOLVANE_AGENT_BIN, "run", config.string()}, root.path() / "run",
                options.env);
    ASSERT_TRUE(wait_until([&] { return calls("Resync") > 0; }, 120s)) << logs();
    send_command("r1", release);
    ASSERT_TRUE(reaches("r1", "completed"));
    ASSERT_EQ(serving_slot(), "200 app-a");
    stop_agent();
  }

  // The script that runs `argv` in a private mount namespace with the migration hold and `journal`.
  std::vector<std::string> under_hold(const std::vector<std::string>& args,
                                      std::string_view journal = kActivating) {
    std::string script =
        "mount -t tmpfs none /var/lib && mkdir -p /var/lib/tolvane-migration && "
        ": > /var/lib/tolvane-migration/hold && printf '%s' '" +
        std::string(journal) + "' > /var/lib/tolvane-migration/journal.json && exec \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i)
      script += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private",
                                     "/bin/sh", "-c", script,          TOLVANE_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  ProgramResult prepare() {
    return tolvane::harness::run_program(
        under_hold({"transfer-prepare-images", config.string()},
                   R"({"version":2,"role":"destination","phase":"importing"})"),
        options);
  }
  // The simulated host forgets every image and registry login it holds, as a new host has none.
  void forget_images() {
    auto edited = tolvane::harness::run_program({"python3", "-c",
                                                 "import json,sys; p=sys.argv[1]; s=json.load(open(p)); "
                                                 "s['images']={}; s['logins']={}; json.dump(s,open(p,'w'))",
                                                 (root.path() / "wslc" / "state.json").string()});
    ASSERT_EQ(edited.exit_code, 0) << edited.err;
  }
  std::size_t pulled_images() {
    auto state = tolvane::json::parse(tolvane::harness::read_file(root.path() / "wslc" / "state.json"));
    if (!state || !state->find("images") || !state->find("images")->as_object()) return 0;
    return state->find("images")->as_object()->size();
  }
  // The `wslc login` calls the simulated host has seen.
  std::size_t login_calls() {
    const std::string calls = tolvane::harness::read_file(root.path() / "wslc" / "calls.jsonl");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = calls.find(R"("argv":["login")", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }
  ProgramResult step(const std::string& word) {
    tolvane::harness::RunOptions o = options;
    o.timeout = 240s;
    return tolvane::harness::run_program(under_hold({"transfer-activate-step", config.string(), word}), o);
  }
};

bool namespaces_available() {
  return ::geteuid() == 0 &&
         tolvane::harness::run_program({"unshare", "-m", "--propagation", "private", "true"}).exit_code == 0;
}

TEST_F(TransferDestination, FourStepsBringTheAppBackBehindTheProxyAndAKilledStepIsRunAgain) {
  if (!namespaces_available()) GTEST_SKIP() << "the migration directory needs root and unshare -m";
  deploy(true);
  if (HasFatalFailure()) return;
  // The source side of the same appliance: the serving slot, its PostgreSQL on the agent's own volume.
  auto described = agent({"transfer-describe", config.string()});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  auto description = tolvane::json::parse(described.out);
  ASSERT_TRUE(description) << described.out;
  std::vector<std::string> names;
  for (const auto& service : *description->find("services")->as_array())
    names.push_back(*service.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"app-a", "postgres"}));
  EXPECT_EQ(tolvane::json::write_compact(*description->find("postgres_data")),
            R"({"kind":"volume","relative":"","source":"tolvane-postgres"})");

  auto rebooted = tolvane::harness::run_program({tolvane::e2e::kWslcSimBin, "reboot"}, options);
  ASSERT_EQ(rebooted.exit_code, 0) << rebooted.err;
  ASSERT_FALSE(running("postgres"));
  ASSERT_FALSE(running("app-a"));

  // A destination that holds none of the images: preparation pulls each by its pin, logging in to the
  // app's registry with the release's credential. PostgreSQL cannot
  // run there yet, so its credential is opened but not asked.
  forget_images();
  ASSERT_EQ(pulled_images(), 0u);
  const std::size_t logins = login_calls();
  auto prepared = prepare();
  EXPECT_EQ(prepared.exit_code, 0) << prepared.err;
  EXPECT_EQ(pulled_images(), 2u);
  EXPECT_GT(login_calls(), logins);
  EXPECT_FALSE(running("postgres"));

  // A boot step killed part way leaves nothing that stops the next one.
  {
    BackgroundProgram killed(under_hold({"transfer-activate-step", config.string(), "boot"}),
                             root.path() / "killed-boot", options.env);
    ASSERT_TRUE(wait_until([&] { return running("postgres"); }, 60s)) << logs();
    (void)killed.kill_and_wait();
  }
  for (const char* word : {"boot", "start", "ready", "route"}) {
    auto r = step(word);
    ASSERT_EQ(r.exit_code, 0) << word << ": " << r.err;
    EXPECT_EQ(r.out, "") << word;
  }
  EXPECT_TRUE(running("postgres"));
  EXPECT_TRUE(running("app-a"));
  EXPECT_FALSE(running("app-b"));
  EXPECT_EQ(serving_slot(), "200 app-a");

  // Every step is done already: a second round changes nothing and succeeds at once.
  for (const char* word : {"boot", "start", "ready", "route"}) {
    auto r = step(word);
    EXPECT_EQ(r.exit_code, 0) << word << ": " << r.err;
  }
  EXPECT_EQ(prepare().exit_code, 0);

  // A registry whose image under the pinned name is now another: the pin is not met.
  forget_images();
  std::string catalogue = tolvane::harness::read_file(root.path() / "wslc" / "catalogue.json");
  const std::string old_digest(64, 'a');
  for (std::size_t at; (at = catalogue.find(old_digest)) != std::string::npos;)
    catalogue.replace(at, old_digest.size(), std::string(64, 'c'));
  tolvane::harness::write_stand_in_file(root.path(), "wslc/catalogue.json", catalogue);
  auto refused = prepare();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err, "") << refused.out;
}

// A slot that never gets ready: the ready step gives up after 180 s of the injected clock, asking once a
// second.
TEST_F(TransferDestination, ReadyTimesOutOnTheInjectedClock) {
  deploy();
  if (HasFatalFailure()) return;
  auto stopped = tolvane::harness::run_program({tolvane::e2e::kWslcBin, "stop", "app-a"}, options);
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;

  // The step runs in this process, against a migration directory of the test's own.
  const fs::path migration = root.path() / "migration";
  fs::create_directories(migration);
  tolvane::harness::write_file(migration / "hold", "");
  tolvane::harness::write_file(migration / "journal.json", std::string(kActivating));
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", options.env["PATH"].c_str(), 1);
  ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
  tolvane::platform::FakeClock clock(1'800'000'000'000);
  int pauses = 0;
  tolvane::agent::TransferSettings settings;
  settings.migration_dir = migration;
  settings.clock = &clock;
  settings.pause = [&](std::chrono::milliseconds interval) {
    EXPECT_EQ(interval, 1000ms);
    ++pauses;
    clock.advance(interval);
  };
  ::testing::internal::CaptureStderr();
  auto done = tolvane::agent::activate_transfer_step(config, "ready", settings);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::setenv("PATH", saved_path.c_str(), 1);
  // The operator sees the wait every 10 s, with the seconds waited.
  std::vector<std::string> waits;
  for (std::size_t at = 0;
       (at = log.find("transfer step ready not finished after ", at)) != std::string::npos;) {
    at += std::string_view("transfer step ready not finished after ").size();
    waits.push_back(log.substr(at, log.find(' ', at) - at));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"10", "20", "30", "40", "50", "60", "70", "80", "90", "100",
                                             "110", "120", "130", "140", "150", "160", "170"}))
      << log;
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text, "transfer activation readiness timed out");
  EXPECT_EQ(pauses, 180);
  EXPECT_FALSE(running("app-a"));
}

}  // namespace
