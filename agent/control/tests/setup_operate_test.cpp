// Setup and the network change of Operate inside the agent: the refusals before anything is written, what
// a Setup writes and leaves on each path, and `setup_lock` between a Setup and a network change whose call
// ends early. The enrolment and the provisioning are handed in here (the program's own run against the
// control-plane simulator in the end-to-end tests).
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/operate.hpp>
#include <tolvane/agent/control/setup.hpp>
#include <tolvane/agent/lib/async_runtime.hpp>
#include <tolvane/agent/lib/config_lock.hpp>
#include <tolvane/agent/network_config/network_settings.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/defaults.hpp>
#include <tolvane/local-api/messages.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace {

namespace agent = tolvane::agent;
namespace fs = std::filesystem;
namespace la = tolvane::local_api;
namespace harness = tolvane::harness;
namespace json = tolvane::json;
using namespace std::chrono_literals;

// Gives each test its own directory tree, configuration file, control state and thread pool.
// `setup_call` waits for the reply and `network_call` hands back a future, so a test can set one
// against the other. The handed-in services record what they are given in the members below; those
// are read once a reply has arrived.
class SetupOperate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several blocking jobs can run side by side, so a network change that waits for a lock does
    // not hold up another job posted meanwhile.
    auto built = agent::AsyncRuntime::build({.worker_threads = 1, .max_blocking_threads = 8});
    ASSERT_TRUE(built);
    runtime_ = std::move(*built);
    // The poster keeps a bare pointer to the runtime, so it must not be called once `runtime_` is
    // gone.
    post_ = [rt = runtime_.get()](std::function<void()> job) { rt->post_blocking(std::move(job)); };

    auto parsed = agent::parse_config(agent::default_config_text());
    ASSERT_TRUE(parsed);
    config_ = std::move(*parsed);
    // The name starts empty, so a name found in the file after a Setup is one that the Setup put
    // there.
    config_.appliance = "";
    config_.credentials = root_.path() / "agent" / "identity.json";
    config_.database = root_.path() / "agent" / "state.db";
    config_.state_dir = root_.path() / "agent" / "state";
    config_.proxy_state_dir = root_.path() / "proxy";
    config_.config_path = root_.path() / "agent.json";
    // This makes the `agent` directory but not `state` below it. Code that wants the state
    // directory has to create it.
    fs::create_directories(config_.database.parent_path());
    // The file and the control state start from the same configuration. Tests then tell a saved
    // change from a running one by comparing the two.
    harness::write_file(config_.config_path, *agent::serialize_config(config_));
    state_ = agent::new_control_state(config_);
  }

  std::string file() const { return harness::read_file(config_.config_path); }
  // Present after a Setup that failed during enrolment or provisioning, gone after one that
  // succeeded.
  fs::path marker() const { return config_.state_dir / "setup-in-progress"; }
  // Looks only at direct entries of the state directory. The existence check comes first because
  // iterating over a missing directory throws, and a refused Setup may leave none.
  std::vector<fs::path> temporaries() const {
    std::vector<fs::path> found;
    if (!fs::exists(config_.state_dir)) return found;
    for (const auto& entry : fs::directory_iterator(config_.state_dir))
      if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path());
    return found;
  }

  // A request that passes every check.
  static la::SetupRequest request() {
    la::SetupRequest r;
    r.token = "join-token-1";
    r.bootstrap_endpoint = "https://boot.tolvane.test";
    r.endpoint = "https://cp.tolvane.test:8443";
    // The blanks belong to the test: the saved file must hold `cluster-1` without them.
    r.cluster_id = " cluster-1 ";
    r.appliance = "edge-1";
    r.dns_ip = "10.0.0.2";
    return r;
  }

  // Records what the enrolment was given: the document's text and the token file's content.
  agent::SetupServices services(bool enroll_ok = true, bool provision_ok = true) {
    return agent::SetupServices{
        .enroll = [this, enroll_ok](const agent::Config& c,
                                    const fs::path& document) -> std::expected<void, std::string> {
          // Counted before the outcome is chosen, so a refused enrolment counts too, and zero
          // means that the Setup never got this far.
          ++enrolments_;
          enrolled_config_ = c;
          // The document and the files it names have to be read here, during the call: by the time
          // the Setup answers, its temporary files are removed.
          document_ = harness::read_file(document);
          auto doc = json::parse(document_);
          token_ = harness::read_file(*(*doc)["token_file"].as_string());
          if (const auto* ca = (*doc)["ca_file"].as_string()) ca_ = harness::read_file(*ca);
          if (!enroll_ok) return std::unexpected("registration refused");
          // The credential bundle is what makes the appliance count as enrolled. It is written
          // only on success, so a Setup after a refused enrolment can still go ahead, while one
          // after a success is refused.
          harness::write_file(c.credentials, "{}");
          return {};
        },
        .provision = [this, provision_ok](const agent::Config&) -> std::expected<void, std::string> {
          ++provisionings_;
          if (!provision_ok) return std::unexpected("proxy state directory missing");
          return {};
        },
    };
  }

  // Runs the Setup method as the server would, with a watch of the call.
  la::Reply setup_call(const la::SetupRequest& r, agent::SetupServices s) {
    // Blocks the test thread until the reply comes. The sink can therefore refer to the local
    // promise, and the recorded members are complete when this returns.
    auto method = agent::setup_method(state_, post_, std::move(s));
    std::promise<la::Reply> answer;
    method.handler(la::encode(r), [&](la::Reply reply) { answer.set_value(std::move(reply)); });
    return answer.get_future().get();
  }

  // Starts a network-config call; its answer arrives through the future.
  std::future<la::Reply> network_call(const std::string& change, const la::CallWatch& watch) {
    auto method = agent::operate_method(state_, post_);
    // The promise is shared because this function returns before the reply. Afterwards only the
    // sink owns it, so a sink dropped without an answer breaks the promise, and the future then
    // throws instead of waiting forever.
    auto promise = std::make_shared<std::promise<la::Reply>>();
    la::OperationRequest r{"", "network-config", change};
    // Goes through `watched` rather than `handler`, so that a test can end the call through
    // `watch` while the change is still waiting or running.
    method.watched(
        la::encode(r), [promise](la::Reply reply) { promise->set_value(std::move(reply)); }, watch);
    return promise->get_future();
  }

  // Listening switched off, on the file as it is now.
  std::string listen_off() const {
    // The revision is taken from the file at the moment of this call. If the file changes before
    // the request is judged, the request is stale, so build it after any earlier change has been
    // saved.
    return R"({"revision":")" + agent::config_revision(file()) +
           R"(","listen_enabled":false,"bind_addresses":[],"mdns_interfaces":["*"]})";
  }

  // Dereferences the reply, so check that it holds a value first. A reply that does not decode
  // gives an empty string, which then fails the caller's comparison.
  static std::string document_json(const la::Reply& reply) {
    auto doc = la::decode<la::Document>(*reply);
    return doc ? doc->json : "";
  }

  // Order matters here: `host_` is built from the path of `root_`. Destruction runs backwards, so
  // `runtime_` goes before the state and the directory that its jobs use.
  harness::TempDir root_;
  harness::StandInHost host_{root_.path()};
  agent::Config config_;
  // Holds an empty configuration only until `SetUp` puts the real state in its place.
  agent::ControlState state_ = agent::new_control_state(agent::Config{});
  std::unique_ptr<agent::AsyncRuntime> runtime_;
  agent::BlockingPoster post_;
  int enrolments_ = 0;
  int provisionings_ = 0;
  std::optional<agent::Config> enrolled_config_;
  std::string document_, token_, ca_;
};

TEST_F(SetupOperate, RefusalsBeforeAnythingIsWrittenChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(la::SetupRequest&)> change;
    la::StatusCode code;
    // Left empty where only the code is fixed; the loop then asks just for some text.
    std::string message;
  };
  // A blank token and one that is too long share this message. The limit lies between 16385 bytes,
  // refused here, and 16384, accepted in a later test.
  const std::string kToken = "join token is required";
  const std::vector<Case> cases = {
      {"token of one space", [](auto& r) { r.token = " "; }, la::StatusCode::InvalidArgument, kToken},
      {"token of 16385 bytes", [](auto& r) { r.token = std::string(16385, 't'); },
       la::StatusCode::InvalidArgument, kToken},
      {"empty dns", [](auto& r) { r.dns_ip = ""; }, la::StatusCode::InvalidArgument, ""},
      {"link-local dns", [](auto& r) { r.dns_ip = "fe80::1"; }, la::StatusCode::InvalidArgument, ""},
      {"name with a space", [](auto& r) { r.appliance = "edge 1"; }, la::StatusCode::InvalidArgument,
       "invalid appliance or command identity"},
      {"http endpoint", [](auto& r) { r.endpoint = "http://cp.tolvane.test"; },
       la::StatusCode::InvalidArgument, "expected an HTTPS origin"},
      {"blank bootstrap", [](auto& r) { r.bootstrap_endpoint = " "; }, la::StatusCode::InvalidArgument, ""},
      {"endpoint with a path", [](auto& r) { r.endpoint = "https://cp.tolvane.test/x"; },
       la::StatusCode::InvalidArgument, ""},
  };
  const std::string before = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    c.change(r);
    auto reply = setup_call(r, services());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(reply.error().message, c.message);
    } else {
      EXPECT_FALSE(reply.error().message.empty());
    }
  }
  EXPECT_EQ(enrolments_, 0);
  EXPECT_EQ(file(), before);
  // `SetUp` did not create this directory, so its absence shows that no marker and no temporary
  // file was written in any of the cases.
  EXPECT_FALSE(fs::exists(config_.state_dir));
  EXPECT_FALSE(state_.setup_lock->held());
}

TEST_F(SetupOperate, StatesOfTheApplianceThatRefuseASetup) {
  const std::string before = file();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    la::StatusCode code;
    std::string message;
  };
  // Both live outside the loop, because what a case arranges must still be held when `setup_call`
  // runs after `arrange` has returned.
  std::optional<agent::SetupLock::Guard> held;
  std::unique_ptr<harness::BackgroundProgram> other_agent;
  const std::vector<Case> cases = {
      {"another holder of setup_lock", [&] { held = state_.setup_lock->try_lock(); },
       la::StatusCode::FailedPrecondition, "setup already running"},
      {"a credential bundle", [&] { harness::write_file(config_.credentials, "{}"); },
       la::StatusCode::FailedPrecondition, "appliance already enrolled; configuration cannot be replaced"},
      {"a pending enrolment",
       [&] {
         harness::write_file(tolvane::zor_client::pending_enrollment_path(config_.credentials.string()),
                             "{}");
       },
       la::StatusCode::FailedPrecondition,
       "pending enrollment must be resolved with Control before using another token"},
      {"an adoption journal",
       [&] {
         fs::create_directories(config_.state_dir);
         harness::write_file(config_.state_dir / "adoption.json", "{}");
       },
       la::StatusCode::FailedPrecondition, "legacy installation detected; use adoption"},
      {"the appliance lock held by another process",
       [&] {
         auto lock = tolvane::store::appliance_lock_path(config_.database);
         ASSERT_TRUE(lock);
         // `flock` runs its command only once it has the lock, so the file `locked` proves that
         // the lock is taken. The 30 s sleep outlasts the 10 s wait for that file. Nothing in the
         // loop stops this program, so the case has to stay last.
         other_agent = std::make_unique<harness::BackgroundProgram>(
             std::vector<std::string>{"/usr/bin/flock", lock->string(), "-c",
                                      "touch " + (root_.path() / "locked").string() + "; sleep 30"},
             root_.path() / "flock");
         ASSERT_TRUE(harness::wait_until([&] { return fs::exists(root_.path() / "locked"); }, 10s));
       },
       la::StatusCode::FailedPrecondition, "agent owns the appliance; setup cannot proceed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto reply = setup_call(request(), services());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (la::Status{c.code, c.message}));
    // Undone for the next case.
    held.reset();
    // Removing a path that does not exist is no error, so the same lines undo every case whichever
    // file it wrote.
    fs::remove(config_.credentials);
    fs::remove(tolvane::zor_client::pending_enrollment_path(config_.credentials.string()));
    fs::remove(config_.state_dir / "adoption.json");
  }
  EXPECT_EQ(enrolments_, 0);
  EXPECT_EQ(file(), before);
  // The adoption case created the state directory, so its absence cannot be the test here; the
  // marker and the temporary files are looked for by name.
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(state_.setup_lock->held());
}

TEST_F(SetupOperate, ASetupWritesTheSavedFileWithItsFourMembersAndLeavesNoTemporaryFile) {
  // A network change saved since the agent started is not in the running copy; the Setup keeps it.
  auto saved = agent::apply_network_change(state_, listen_off());
  ASSERT_TRUE(saved) << saved.error().message;
  auto r = request();
  // The longest token that is accepted; one byte more is refused.
  r.token = std::string(16384, 't');
  r.dns_ip = " 192.168.1.10 ";
  r.ca_pem = "-----BEGIN CERTIFICATE-----\n";
  auto reply = setup_call(r, services());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(document_json(reply), R"({"state":"enrolled"})");

  // Built from the default text, not from the running copy, and compared as serialized text. A
  // member that the Setup changed beyond its four, or the saved `listen_enabled` lost on the way,
  // would show.
  auto expected = agent::parse_config(agent::default_config_text());
  ASSERT_TRUE(expected);
  expected->credentials = config_.credentials;
  expected->database = config_.database;
  expected->state_dir = config_.state_dir;
  expected->proxy_state_dir = config_.proxy_state_dir;
  expected->ingress->listen_enabled = false;
  expected->endpoint = "https://cp.tolvane.test:8443";
  expected->tls_domain = "cp.tolvane.test";
  expected->cluster_id = "cluster-1";
  expected->appliance = "edge-1";
  EXPECT_EQ(file(), *agent::serialize_config(*expected));

  EXPECT_EQ(token_, r.token);
  EXPECT_EQ(ca_, r.ca_pem);
  auto doc = json::parse(document_);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*(*doc)["dns_ip"].as_string(), "192.168.1.10");
  // The enrolment document carries the bootstrap address and its domain, while the saved file
  // carries the control-plane endpoint. Swapping the two would fail here and in the file
  // comparison above.
  EXPECT_EQ(*(*doc)["endpoint"].as_string(), "https://boot.tolvane.test");
  EXPECT_EQ(*(*doc)["tls_domain"].as_string(), "boot.tolvane.test");
  // Writing the parsed document again gives the same bytes, so it was written in compact form.
  EXPECT_EQ(document_, json::write_compact(*doc));
  // The temporary files sit in the private state directory.
  EXPECT_EQ(fs::path(*(*doc)["token_file"].as_string()).parent_path(), config_.state_dir);
  EXPECT_TRUE(fs::path(*(*doc)["token_file"].as_string()).filename().string().starts_with(".tmp"));
  // Ten characters: the four of `.tmp` and six more.
  EXPECT_EQ(fs::path(*(*doc)["token_file"].as_string()).filename().string().size(), 10u);

  EXPECT_EQ(provisionings_, 1);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(state_.setup_lock->held());
  // The running copy: the configuration it started with, the four members changed.
  auto running = state_.shared_config->copy();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->appliance, "edge-1");
  EXPECT_EQ(running->tls_domain, "cp.tolvane.test");
  // The file says false by now; the running copy keeps the value it started with, because a saved
  // network change needs a restart.
  EXPECT_TRUE(running->ingress->listen_enabled);
  // Enrolled now: a further Setup is refused.
  auto again = setup_call(request(), services());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "appliance already enrolled; configuration cannot be replaced");
}

TEST_F(SetupOperate, EmptyFieldsTakeTheDefaults) {
  auto r = request();
  r.endpoint.clear();
  r.bootstrap_endpoint.clear();
  // Once trimmed, the word `unconfigured` counts as no cluster at all and is saved as an empty
  // string.
  r.cluster_id = " unconfigured ";
  r.appliance = " ";
  auto reply = setup_call(r, services());
  ASSERT_TRUE(reply) << reply.error().message;
  auto saved = agent::parse_config(file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->endpoint, la::kDefaultControlPlaneEndpoint);
  EXPECT_EQ(saved->tls_domain, la::kDefaultControlPlaneEndpoint.substr(8));
  EXPECT_EQ(saved->cluster_id, "");
  EXPECT_EQ(saved->appliance, "platform");
  auto doc = json::parse(document_);
  EXPECT_EQ(*(*doc)["endpoint"].as_string(), la::kDefaultBootstrapEndpoint);
  // With no `ca_pem` in the request the member is null rather than a path, and the recording
  // service reads no file for it.
  EXPECT_TRUE((*doc)["ca_file"].is_null());
}

TEST_F(SetupOperate, FailedEnrolmentOrProvisioningKeepsTheMarker) {
  auto failed = setup_call(request(), services(false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (la::Status{la::StatusCode::FailedPrecondition,
                                        "enrollment failed; inspect setup state before retrying token"}));
  // The marker reads `provision` although provisioning was never reached, and reads the same after
  // the provisioning failure below, so its text does not tell which step failed.
  EXPECT_EQ(harness::read_file(marker()), "provision");
  EXPECT_TRUE(temporaries().empty());
  auto status = state_.connection_status->snapshot();
  EXPECT_EQ(*status["state"].as_string(), "setup-blocked");
  EXPECT_NE(json::write_compact(status).find("enrollment failed; check pending enrollment before retrying"),
            std::string::npos);
  EXPECT_FALSE(state_.setup_lock->held());

  // The marker left by the first failure does not block this attempt, and the refused enrolment
  // left no credentials, so the Setup runs on to provisioning.
  auto incomplete = setup_call(request(), services(true, false));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().code, la::StatusCode::Internal);
  // A provisioning failure does not take the enrolment back: the bundle stays.
  EXPECT_TRUE(fs::exists(config_.credentials));
  EXPECT_EQ(harness::read_file(marker()), "provision");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(SetupOperate, ANetworkChangeKeepsSetupLockUntilItsBodyEndsThoughItsCallHasEnded) {
  la::CallWatch watch;
  std::future<la::Reply> answer;
  {
    // The body waits for the file's lock, as a slow change would.
    const auto file_lock = agent::lock_config_file();
    // Built while the file lock is held, which works because `file()` reads without taking that
    // lock.
    const std::string change = listen_off();
    answer = network_call(change, watch);
    // Once `setup_lock` is held, the change has got past its wait for it, so ending the call now
    // tests a body already under way.
    ASSERT_TRUE(harness::wait_until([&] { return state_.setup_lock->held(); }, 5s));
    watch.mark_ended();
    // Leaves time for a wrong early release to show before the two checks below.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(state_.setup_lock->held());
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
    // A Setup meanwhile is refused rather than run beside the change.
    auto refused = setup_call(request(), services());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "setup already running");
  }
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  // Checked without waiting, so the body has to let go of `setup_lock` before it sends its answer.
  EXPECT_FALSE(state_.setup_lock->held());
}

TEST_F(SetupOperate, AWaitingNetworkChangeWhoseCallEndedAppliesNothing) {
  const std::string before = file();
  // Holding the lock here keeps both network changes waiting, so the first call can be ended
  // before either is judged.
  auto holder = state_.setup_lock->try_lock();
  ASSERT_TRUE(holder);
  la::CallWatch ended;
  auto abandoned = network_call(listen_off(), ended);
  // On the same revision: had the first change been saved, this one would be refused as stale.
  la::CallWatch waiting;
  auto judged =
      network_call(R"({"revision":")" + agent::config_revision(before) +
                       R"(","listen_enabled":true,"bind_addresses":["0.0.0.0"],"mdns_interfaces":["*"]})",
                   waiting);
  // Must come before the release of the lock; the other way round, the first change could be
  // applied before its call is seen to have ended.
  ended.mark_ended();
  holder.reset();
  ASSERT_EQ(judged.wait_for(10s), std::future_status::ready);
  auto reply = judged.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(document_json(reply), R"({"restart_required":true,"saved":true})");
  auto saved = agent::parse_config(file());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->ingress->listen_enabled);
  EXPECT_EQ(saved->ingress->bind_addresses.size(), 1u);
  // Never answered: its sink was let go with the lock.
  EXPECT_THROW(abandoned.get(), std::future_error);
  EXPECT_TRUE(harness::wait_until([&] { return !state_.setup_lock->held(); }, 5s));
}

TEST_F(SetupOperate, ANetworkChangeAfterASetupIsJudgedOnTheFileItWrote) {
  auto holder = state_.setup_lock->try_lock();
  la::CallWatch watch;
  auto waiting = network_call(listen_off(), watch);
  holder.reset();
  auto first = waiting.get();
  ASSERT_TRUE(first) << first.error().message;
  // Read after the first change was saved and before the Setup rewrites the file, so only the
  // Setup can make it stale.
  const std::string read_before_setup = agent::config_revision(file());
  ASSERT_TRUE(setup_call(request(), services()));
  // The revision the client read before the Setup no longer names the file.
  auto again = network_call(R"({"revision":")" + read_before_setup +
                                R"(","listen_enabled":true,"bind_addresses":[],"mdns_interfaces":["*"]})",
                            watch);
  auto refused = again.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, la::StatusCode::FailedPrecondition);
  auto saved = agent::parse_config(file());
  ASSERT_TRUE(saved);
  // False comes from the first change: the Setup carried it over, and the refused change did not
  // turn it back to true.
  EXPECT_FALSE(saved->ingress->listen_enabled);
  EXPECT_EQ(saved->appliance, "edge-1");
}

TEST_F(SetupOperate, LocalActionsNeedAnEnrolledAndInstalledAppliance) {
  auto method = agent::operate_method(state_, post_);
  auto call = [&](la::OperationRequest r) {
    std::promise<la::Reply> p;
    method.handler(la::encode(r), [&](la::Reply reply) { p.set_value(std::move(reply)); });
    return p.get_future().get();
  };
  // Unlike the network changes above, which run on an unenrolled appliance and with an empty
  // request id, a restart is refused until the appliance is enrolled.
  auto unenrolled = call({"request-0001", "restart", "postgres"});
  ASSERT_FALSE(unenrolled);
  EXPECT_EQ(unenrolled.error(),
            (la::Status{la::StatusCode::FailedPrecondition, "appliance is not enrolled"}));
}

}  // namespace
