// The dashboard loop in a real terminal (tmux) against a scripted agent on a pipe: the first refresh
// before the first frame, the journal around an operation, a held submission and quitting through it,
// the recovered request and its retry, a lost agent, the enrol form's round trip; and the submission plan.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/console/main/dashboard.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/harness/tmux.hpp>
#include <tolvane/local-api/messages.hpp>
#include <tolvane/local-api/testing/scripted_server.hpp>

namespace tolvane::console::dashboard_tests {
namespace {

namespace fs = std::filesystem;
namespace la = local_api;
using namespace std::chrono_literals;
using Kind = ConsoleAction::Kind;

// Checks how an action, an optional pending request and a number become RefreshNow, Submit or
// Refused, or no plan at all. No agent or terminal is involved.
TEST(SubmissionPlan, Table) {
  const PendingRequest pending{ConsoleAction::of(Kind::Backup), "console-1-2"};
  auto plan = prepare_submission(ConsoleAction::of(Kind::Refresh), std::nullopt, 5);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(std::holds_alternative<RefreshNow>(*plan));

  // The new id is made of "console-", the process id and the number passed in. The function runs
  // inside the test process, so getpid here gives the same value.
  plan =
      prepare_submission(ConsoleAction::of(Kind::Restart, "redis"), std::nullopt, 1'734'480'000'123'456'789);
  ASSERT_TRUE(plan);
  const auto& submit = std::get<Submit>(*plan);
  EXPECT_EQ(submit.request_id, "console-" + std::to_string(::getpid()) + "-1734480000123456789");
  EXPECT_TRUE(action_equals(submit.action, ConsoleAction::of(Kind::Restart, "redis")));

  // With a request pending, a refresh becomes a Submit that carries the stored id and action; the
  // 5 passed in plays no part in the id.
  plan = prepare_submission(ConsoleAction::of(Kind::Refresh), pending, 5);
  ASSERT_TRUE(plan);
  EXPECT_EQ(std::get<Submit>(*plan).request_id, "console-1-2") << "a refresh retries the pending request";
  EXPECT_EQ(std::get<Submit>(*plan).action.kind, Kind::Backup);

  plan = prepare_submission(ConsoleAction::of(Kind::Backup), pending, 5);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(std::holds_alternative<Refused>(*plan)) << "even the same action is refused; r retries";

  // A negative number cannot make an id, so a new backup gets no plan. A refresh with nothing
  // pending needs no id and still succeeds.
  EXPECT_FALSE(prepare_submission(ConsoleAction::of(Kind::Backup), std::nullopt, -1));
  EXPECT_TRUE(prepare_submission(ConsoleAction::of(Kind::Refresh), std::nullopt, -1)) << "no id needed";
  EXPECT_EQ(pending_banner("console-1-2"),
            "Pending request console-1-2: review Activity; r retries the same request.");
}

// A file that cannot be opened reads as an empty string, so the caller asserts that it exists
// first.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

la::Reply document(std::string json) {
  return la::encode(la::Document{std::move(json)});
}

// The console in tmux against a scripted agent under the test's own host root and state folders.
class DashboardLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1);
    // This is the folder start_console passes as XDG_STATE_HOME. The folder below it, which holds
    // the journal, is left for the console to make.
    fs::create_directories(root_.path() / "state");
  }
  // The server goes first, while the variable is still set and the temporary folder still exists;
  // root_ is destroyed with the fixture, after TearDown.
  void TearDown() override {
    server_.reset();
    ::unsetenv("TOLVANE_HOST_ROOT");
  }

  // Starts a scripted agent with all its answers registered beforehand. Setup calls are held in
  // each case, so an enrolment stays in flight until the test releases it; operation calls are
  // held on request only. The function returns void because ASSERT_EQ requires that.
  void serve(std::string snapshot, bool hold_operate) {
    server_ = std::make_unique<la::testing::ScriptedServer>(endpoint_);
    server_->answer(la::kHelloPath, la::encode(la::HelloReply{"1", {}}));
    server_->answer(la::kSnapshotPath, document(std::move(snapshot)));
    if (hold_operate) {
      server_->hold(la::kOperatePath);
    } else {
      server_->answer(la::kOperatePath, document(R"({"operation_id":12,"phase":"queued"})"));
    }
    server_->hold(la::kSetupPath);
    ASSERT_EQ(server_->start(), "");
  }

  // The variables are set through env in the command itself, so the console gets them whatever
  // environment tmux gives the pane. The echo puts the exit code on the screen for the tests to
  // wait for, and the sleep keeps the pane open so it can still be read after the console has
  // ended.
  void start_console(harness::Tmux& tmux) {
    const std::string command = "env TOLVANE_HOST_ROOT='" + root_.path().string() + "' HOME='" +
                                root_.path().string() + "' XDG_STATE_HOME='" +
                                (root_.path() / "state").string() + "' " + TOLVANE_CONSOLE_BIN +
                                " --endpoint '" + endpoint_ + "'; echo EXIT=$?; sleep 60";
    tmux.start(100, 30, command);
  }

  [[nodiscard]] fs::path journal() const {
    return root_.path() / "state" / "tolvane" / "console-request.json";
  }

  // Picks the operation calls out of the server's record, in the order calls() gives them. The
  // decode result is dereferenced unchecked, so each recorded operation call has to be a valid
  // request.
  [[nodiscard]] std::vector<la::OperationRequest> operations() {
    std::vector<la::OperationRequest> out;
    for (const auto& call : server_->calls())
      if (call.path == la::kOperatePath) out.push_back(*la::decode<la::OperationRequest>(call.request));
    return out;
  }

  // Declared before server_, so the folder is destroyed after it.
  harness::TempDir root_;
  // The pipe name is fixed, so a second serve in one test needs the first server gone.
  // LostAgentShowsAndRetries relies on this to bring the agent back at the endpoint the console
  // already has.
  std::string endpoint_ = R"(\\.\pipe\tv-dashboard)";
  std::unique_ptr<la::testing::ScriptedServer> server_;
};

// The enrolled state leads to the ordinary screens; the unconfigured snapshot in
// EnrolFormRoundTrip brings up the form instead.
const char* kEnrolled = R"({"version":"1.2.5","setup":{"state":"enrolled"},"zor":{"state":"operational"},
  "containers":[{"name":"app","running":true,"image":"app:1"}]})";

TEST_F(DashboardLoop, OperationIsJournaledUntilAnsweredAndRepliesShow) {
  serve(kEnrolled, false);
  harness::Tmux tmux;
  start_console(tmux);
  ASSERT_TRUE(tmux.wait_for_text("● Connected")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("Includes app and infrastructure"));
  // The arrow keys move away from the starting screen first. The b key opens a confirmation, which
  // the y below answers.
  tmux.send_keys({"Left", "Left", "Left", "b"});
  ASSERT_TRUE(tmux.wait_for_text("Confirm database backup?")) << tmux.capture();
  tmux.send_keys({"y"});
  ASSERT_TRUE(tmux.wait_for_text(R"({"operation_id":12,"phase":"queued"})")) << tmux.capture();
  // The reply is already on the screen, so the call must be on record by now. A count of exactly
  // one also shows that the request was not sent twice.
  auto ops = operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].action, "backup");
  EXPECT_TRUE(ops[0].request_id.starts_with("console-"));
  EXPECT_FALSE(fs::exists(journal())) << "removed after the agent answered";
  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0"));
  // alternate_on is tmux's flag for the alternate screen; 0 means the console has left it and the
  // pane shows its normal screen again.
  EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
}

// Two consoles run in turn against one server and one state folder. The first leaves a journaled
// request unanswered, and the second has to find it and send it again under the same id.
TEST_F(DashboardLoop, HeldSubmissionQuitsAtOnceAndTheNextConsoleRetriesIt) {
  serve(kEnrolled, true);
  std::string request_id;
  {
    // The inner scope ends the first terminal session before the second one starts; only the
    // request id is carried out of it.
    harness::Tmux tmux;
    start_console(tmux);
    ASSERT_TRUE(tmux.wait_for_text("● Connected")) << tmux.capture();
    tmux.send_keys({"Left", "Left", "Left", "v"});
    ASSERT_TRUE(tmux.wait_for_text("Confirm restart redis?"));
    tmux.send_keys({"y"});
    // Waits up to 200 × 20 ms, about 4 s, for the call to reach the server. The journal is then
    // read while the call is known to be unanswered.
    for (int i = 0; i < 200 && server_->held.started() < 1; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server_->held.started(), 1);
    ASSERT_TRUE(fs::exists(journal()));
    const auto written = read_text(journal());
    EXPECT_NE(written.find(R"("action":"restart")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("target":"redis")"), std::string::npos) << written;
    // A second action while the first is in flight.
    tmux.send_keys({"b", "y"});
    ASSERT_TRUE(tmux.wait_for_text("An operation request is already in progress.")) << tmux.capture();
    const auto start = std::chrono::steady_clock::now();
    // The server still holds the reply at this point, so a console that waited for it before
    // quitting would not show its exit code in time.
    tmux.send_keys({"q"});
    ASSERT_TRUE(tmux.wait_for_text("EXIT=0")) << tmux.capture();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "quitting does not wait for the held call";
    request_id = operations().at(0).request_id;
  }
  ASSERT_TRUE(fs::exists(journal())) << "the journal outlives the console";

  // The next console shows the banner from its first frame; r sends the same request again.
  harness::Tmux tmux;
  start_console(tmux);
  ASSERT_TRUE(tmux.wait_for_text("Pending request " + request_id)) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("○ Attention"));
  tmux.send_keys({"r"});
  // The server counts held calls over both consoles, so the retry is the second one.
  for (int i = 0; i < 200 && server_->held.started() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_->held.started(), 2);
  // The first console's abandoned call may still be held beside the retry. Releasing just one
  // could answer the abandoned call, so the loop goes on until nothing is left to release.
  while (server_->held.release_one(document(R"({"duplicate":true})"))) {
  }
  ASSERT_TRUE(tmux.wait_for_text(R"({"duplicate":true})")) << tmux.capture();
  auto ops = operations();
  // One call from each console: the backup tried while the restart was in flight never reached the
  // server.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1], ops[0]) << "the retry is the same request";
  // Gives the console up to 100 × 20 ms, about 2 s, to remove the journal, since that may happen
  // after the reply is drawn.
  for (int i = 0; i < 100 && fs::exists(journal()); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(journal()));
  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0"));
}

TEST_F(DashboardLoop, LostAgentShowsAndRetries) {
  serve(kEnrolled, false);
  harness::Tmux tmux;
  start_console(tmux);
  ASSERT_TRUE(tmux.wait_for_text("● Connected")) << tmux.capture();
  // Destroying the server stands for the agent going away. No key is pressed before the connection
  // returns, so the recovery has to come from the console's own retries.
  server_.reset();
  ASSERT_TRUE(tmux.wait_for_text("Agent unavailable: ")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("○ Attention"));
  serve(kEnrolled, false);
  const auto back = std::chrono::steady_clock::now();
  // The wait allows longer than the 4 s bound below, so a reconnect after 4.5 s fails the timing
  // check without cutting the test short.
  ASSERT_TRUE(tmux.wait_for_text("● Connected", 5s)) << tmux.capture();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 4s);
  tmux.send_keys({"C-c"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0"));
  EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
}

TEST_F(DashboardLoop, EnrolFormRoundTrip) {
  // The defaults fill the form: the endpoint is never typed, yet it must appear in the setup
  // request checked below.
  serve(
      R"({"setup":{"state":"unconfigured","defaults":{"endpoint":"https://zor.test","dns_ip":"10.0.0.9"}}})",
      false);
  harness::Tmux tmux;
  start_console(tmux);
  ASSERT_TRUE(tmux.wait_for_text("Enrol this appliance")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("zor.test (custom)")) << tmux.capture();
  // The nine pasted characters include a space and two newlines; dropping those leaves "abcdef",
  // the six the form reports. With -p tmux can use bracketed paste, which lets the console tell a
  // pasted newline from the Enter key.
  tmux.run({"set-buffer", "--", "ab cd\nef\n"});
  tmux.run({"paste-buffer", "-p"});
  ASSERT_TRUE(tmux.wait_for_text("6 characters")) << tmux.capture();
  // The screen may show the length of the join token but not its text.
  EXPECT_EQ(tmux.capture().find("abcdef"), std::string::npos);
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Review the DNS IP")) << tmux.capture();
  tmux.send_keys({"C-u"});
  tmux.send_keys({"-l", "10.0.0.2"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Enrolling with ZOR and starting services…")) << tmux.capture();
  for (int i = 0; i < 200 && server_->held.started() < 1; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_->held.started(), 1);
  // Setup is the one path held in this test, so the count of 1 above ensures that the loop finds a
  // call to check.
  for (const auto& call : server_->calls()) {
    if (call.path != la::kSetupPath) continue;
    auto setup = la::decode<la::SetupRequest>(call.request);
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->token, "abcdef");
    EXPECT_EQ(setup->dns_ip, "10.0.0.2");
    EXPECT_EQ(setup->endpoint, "https://zor.test");
  }
  // Checked while the setup call is still held, the stage at which an operation would have its
  // journal file on disk.
  EXPECT_FALSE(fs::exists(journal())) << "an enrolment is never journaled";
  while (server_->held.release_one(document(R"({"state":"enrolled"})"))) {
  }
  ASSERT_TRUE(tmux.wait_for_text("Enrolled. Starting services…")) << tmux.capture();
  tmux.send_keys({"C-c"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0"));
}

TEST_F(DashboardLoop, UpdateLineFromTheUpdateServer) {
  harness::TestCa ca;
  fs::create_directories(root_.path() / "trust");
  // The test CA's certificate is placed under the host root the console is started with, and
  // before the start, so the update check can verify the server's chain.
  harness::write_file(root_.path() / "trust" / "roots.pem", ca.cert_pem());
  const auto dir = root_.path() / "update";
  fs::create_directories(dir);
  const auto issued = ca.issue({"localhost"});
  harness::write_file(dir / "chain.pem", issued.chain_pem);
  harness::write_file(dir / "key.pem", issued.key.pkcs8_pem());
  // The leading v and the line ending are there on purpose: the console has to show plain 1.3.0.
  harness::write_file(dir / "body", "v1.3.0\r\n");
  // The URL is fixed at build time and the server must listen on its port. The port is whatever
  // follows the last colon, so the URL has to end with it: one ending in ":8443" gives "8443".
  const std::string url = TOLVANE_UPDATE_URL;
  harness::BackgroundProgram update(
      {"python3", TOLVANE_UPDATE_SERVER, "--port", url.substr(url.rfind(':') + 1), "--ready",
       (dir / "ready").string(), "--cert", (dir / "chain.pem").string(), "--key", (dir / "key.pem").string(),
       "--body-file", (dir / "body").string()},
      dir / "log");
  // The ready file shows that the server is up, so the console cannot make its check too early.
  ASSERT_TRUE(harness::wait_until([&] { return fs::exists(dir / "ready"); }))
      << harness::read_file(dir / "log.err");
  serve(kEnrolled, false);
  harness::Tmux tmux;
  start_console(tmux);
  ASSERT_TRUE(tmux.wait_for_text("  Update available: 1.3.0")) << tmux.capture();
  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0"));
}

TEST_F(DashboardLoop, TerminatedFromOutsideTheTerminalIsRestored) {
  serve(kEnrolled, false);
  harness::Tmux tmux;
  start_console(tmux);
  ASSERT_TRUE(tmux.wait_for_text("● Connected")) << tmux.capture();
  // Confirms that the alternate screen is in use, without which the 0 expected at the end would
  // prove nothing.
  EXPECT_EQ(tmux.display("#{alternate_on}"), "1");
  // The pane's shell runs the console as its child.
  const std::string shell = tmux.display("#{pane_pid}");
  auto children = harness::run_program({"pgrep", "-P", shell});
  ASSERT_EQ(children.exit_code, 0);
  // env replaces itself with the console, so the shell's child is the console process. stoi stops
  // at the newline after the number.
  const int console_pid = std::stoi(children.out);
  ASSERT_EQ(::kill(console_pid, SIGTERM), 0);
  // Shells report a process ended by a signal as 128 plus its number, and SIGTERM is 15, hence
  // 143.
  ASSERT_TRUE(tmux.wait_for_text("EXIT=143")) << tmux.capture();
  EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
}

}  // namespace
}  // namespace tolvane::console::dashboard_tests
