// tolvane-console as the operator runs it: the command line's edge cases, the hand-off of transfer verbs
// to the agent beside it, the licence notice, and the one-shot modes against the real agent on its pipe:
// served as the TolvaneAgent service (the owner check passes), by a foreground serve (refused), and on a
// deployed appliance.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/tmux.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/messages.hpp>
#include <tolvane/platform/sha256.hpp>

#include "agent_config_test.hpp"
#include "appliance_fixture.hpp"
#include "control_plane_test.hpp"
#include "local_api_calls.hpp"
#include "private_network.hpp"
#include "service_manager.hpp"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kConsole = TOLVANE_CONSOLE_BIN;
const std::string kTransport = "Error: local management transport: transport error\n";

harness::ProgramResult console(std::vector<std::string> args, harness::RunOptions options = {}) {
  args.insert(args.begin(), kConsole);
  return harness::run_program(args, options);
}

struct ConsoleCommandLine : ::testing::Test {
  harness::TempDir root;
  harness::RunOptions options;
  void SetUp() override { options.env["TOLVANE_HOST_ROOT"] = root.path().string(); }
};

TEST_F(ConsoleCommandLine, DispatchEdgeCases) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out_start;
    std::string err;
  };
  const std::string usage_start = "tolvane [console|status|logs|licences] [--endpoint PATH]";
  const std::string version_start = "tolvane 1.2.5 (";
  const Row rows[] = {
      {{"--help"}, 0, usage_start, ""},
      {{"status", "--help"}, 0, usage_start, ""},
      // The endpoint would be "--help", and the help scan still finds it.
      {{"--endpoint", "--help"}, 0, usage_start, ""},
      {{"version", "--help"}, 0, version_start, ""},
      {{"--version"}, 0, version_start, ""},
      {{}, 1, "", "Error: cannot enter raw mode"},
      {{"console"}, 1, "", "Error: cannot enter raw mode"},
      {{"console", "--theme"}, 1, "", "Error: --theme requires a file path\n"},
      {{"console", "--theme", "--json"}, 1, "", "Error: --theme requires a file path\n"},
      {{"console", "--theme", "/nonexistent/theme.json"},
       1,
       "",
       "Error: Cannot load theme /nonexistent/theme.json: "},
      // status looks at no --theme, and without an agent fails within one open.
      {{"status", "--theme"}, 1, "", kTransport},
      {{"status", "--json"}, 1, "", kTransport},
      {{"logs", "--container", "postgres"}, 1, "", kTransport},
      {{"status", "--endpoint", R"(\\.\PIPE\other)"},
       1,
       "",
       "Error: local management I/O: expected an absolute local socket path\n"},
      // The first --endpoint wins; a trailing one is ignored.
      {{"status", "--endpoint", "C:/x", "--endpoint", R"(\\.\pipe\tv-none)"},
       1,
       "",
       "Error: local management I/O: expected an absolute local socket path\n"},
      {{"status", "--endpoint"}, 1, "", kTransport},
  };
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.args)
      line += a + " ";
    SCOPED_TRACE(line);
    const auto start = std::chrono::steady_clock::now();
    auto run = console(row.args, options);
    EXPECT_EQ(run.exit_code, row.code) << run.err;
    EXPECT_TRUE(run.out.starts_with(row.out_start)) << run.out;
    if (row.out_start.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(run.err.starts_with(row.err)) << run.err;
    if (row.err == kTransport) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
  }
  EXPECT_EQ(console({"--help"}).out.size(), 495u);
  EXPECT_EQ(console({"version"}).out.size(), std::string("tolvane 1.2.5 ()\n").size() + 40);

  // A one-character theme value is a path: the file "-" in the working directory.
  harness::write_file(root.path() / "-", "not json");
  options.cwd = root.path();
  auto dash = console({"console", "--theme", "-"}, options);
  EXPECT_EQ(dash.exit_code, 1);
  EXPECT_TRUE(dash.err.starts_with("Error: Cannot load theme -: ")) << dash.err;
}

TEST_F(ConsoleCommandLine, TransferVerbsAreHandedToTheAgentBesideTheConsole) {
  // A copy of the console (a link would resolve to the build's folder) beside a stand-in agent.
  const auto dir = root.path() / "bin";
  fs::create_directories(dir);
  fs::copy_file(kConsole, dir / "tolvane-console");
  harness::write_file(dir / "tolvane-agent",
                      "#!/bin/sh\nprintf '%s|' \"$@\"\nread line\necho \"in=$line\"\necho err >&2\nexit 3\n");
  fs::permissions(dir / "tolvane-agent", fs::perms::owner_all);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"migration", "status"},
                                             {"export", "--help"},
                                             {"import", "b", "--identity-file", "p", "--check"},
                                             {"activate", "--ack-source-fenced"}}) {
    std::vector<std::string> argv{(dir / "tolvane-console").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    options.input = "hello\n";
    auto run = harness::run_program(argv, options);
    std::string joined;
    for (const auto& a : args)
      joined += a + "|";
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out, joined + "in=hello\n");
    EXPECT_EQ(run.err, "err\n");
  }
  fs::remove(dir / "tolvane-agent");
  auto missing = harness::run_program({(dir / "tolvane-console").string(), "export", "x"}, options);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: ")) << missing.err;
}

TEST_F(ConsoleCommandLine, LicenceNoticeAsAnIndependentRenderingOfTheInventory) {
  auto notice = console({"licences"});
  ASSERT_EQ(notice.exit_code, 0);
  auto rendered = harness::run_program({"python3", TOLVANE_LICENCE_RENDER, TOLVANE_LICENCE_INVENTORY});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  EXPECT_TRUE(notice.out == rendered.out + "\n") << notice.out.size() << " vs " << rendered.out.size();
  EXPECT_EQ(console({"licenses"}).out, notice.out);
}

TEST_F(ConsoleCommandLine, EveryLibraryTheProgramsLoadIsInTheInventory) {
  auto inventory = json::parse(harness::read_file(TOLVANE_LICENCE_INVENTORY));
  ASSERT_TRUE(inventory);
  std::set<std::string> listed;
  for (const auto& c : *inventory->find("components")->as_array())
    listed.insert(*c.find("name")->as_string());
  for (const std::string& program : std::vector<std::string>{kConsole, TOLVANE_AGENT_BIN}) {
    auto ldd = harness::run_program({"ldd", program});
    ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
    std::istringstream lines(ldd.out);
    std::string line;
    int libraries = 0;
    std::vector<std::string> paths;
    while (std::getline(lines, line)) {
      const auto arrow = line.find("=> /");
      std::string path;
      if (arrow != std::string::npos) {
        path = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
      } else if (const auto slash = line.find_first_not_of(" \t");
                 slash != std::string::npos && line[slash] == '/') {
        path = line.substr(slash, line.find(' ', slash) - slash);
      }
      if (path.empty()) continue;
      paths.push_back(fs::canonical(path).string());
      ++libraries;
    }
    // One query for all: dpkg answers "package[:arch]: path" a line, and names /lib files by their
    // merged /usr path or the other way round.
    std::vector<std::string> query{"dpkg", "-S"};
    for (const auto& p : paths) {
      query.push_back(p);
      if (p.starts_with("/usr/")) query.push_back(p.substr(4));
    }
    auto owners = harness::run_program(query);
    std::map<std::string, std::string> package_of;
    std::istringstream answered(owners.out);
    while (std::getline(answered, line)) {
      const auto split = line.find(": /");
      if (split == std::string::npos) continue;
      package_of[line.substr(split + 2)] = line.substr(0, line.find(':'));
    }
    for (const auto& p : paths) {
      std::string package = package_of.contains(p) ? package_of[p] : package_of[p.substr(4)];
      EXPECT_FALSE(package.empty()) << p << " belongs to no package: " << owners.err;
      EXPECT_TRUE(listed.contains(package)) << program << " loads " << p << " of " << package;
    }
    EXPECT_GT(libraries, 5) << ldd.out;
  }
}

// The agent as the TolvaneAgent service under the service manager, on the default pipe.
struct ConsoleOwner : AgentConfigTest {
  ServiceManager services{root.path(), options};
  std::string state() const { return services.state("TolvaneAgent"); }
};

TEST_F(ConsoleOwner, OnlyTheRunningServicesPipeIsAsked) {
  const auto control_socket = root.path() / "pipe" / "tolvane-control";
  ASSERT_FALSE(services.create(
      "TolvaneAgent", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" service \"" + config.string() + "\""));
  ASSERT_EQ(services.scm({"start", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return harness::unix_socket_listening(control_socket); }, 30s));
  ASSERT_TRUE(harness::wait_until([&] { return state() == "RUNNING"; }, 10s));
  auto status = console({"status"}, options);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto document = json::parse(status.out.substr(0, status.out.size() - 1));
  ASSERT_TRUE(document) << status.out;
  EXPECT_EQ(*document->find("version")->as_string(), "1.2.5");
  EXPECT_EQ(*document->find("setup")->find("state")->as_string(), "unconfigured");
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos);

  // The service stopped and a foreground serve on its pipe: refused before any request.
  EXPECT_EQ(services.scm({"stop", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until([&] { return state() == "STOPPED"; }, 30s));
  ASSERT_TRUE(harness::wait_until([&] { return !fs::exists(control_socket); }, 10s));
  harness::BackgroundProgram foreground(
      {TOLVANE_AGENT_BIN, "serve", config.string(), R"(\\.\pipe\tolvane-control)"},
      root.path() / "foreground", options.env);
  ASSERT_TRUE(harness::wait_until([&] { return harness::unix_socket_listening(control_socket); }, 30s));
  auto refused = console({"status"}, options);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, kTransport);
  // The default's text given with --endpoint is still the default: the owner check applies.
  auto same = console({"status", "--endpoint", R"(\\.\pipe\tolvane-control)"}, options);
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_EQ(same.err, kTransport);
  foreground.signal(SIGINT);
  EXPECT_EQ(foreground.wait(), 0);

  // Another pipe named with --endpoint is the operator's choice, asked without the owner check.
  harness::BackgroundProgram other({TOLVANE_AGENT_BIN, "serve", config.string(), R"(\\.\pipe\tv-other)"},
                                   root.path() / "other", options.env);
  ASSERT_TRUE(harness::wait_until(
      [&] { return harness::unix_socket_listening(root.path() / "pipe" / "tv-other"); }, 30s));
  auto named = console({"status", "--endpoint", R"(\\.\pipe\tv-other)"}, options);
  EXPECT_EQ(named.exit_code, 0) << named.err;
  auto logs_run = console({"logs", "--endpoint", R"(\\.\pipe\tv-other)"}, options);
  EXPECT_EQ(logs_run.exit_code, 1) << logs_run.out;
  EXPECT_NE(logs_run.err.find("application is not deployed"), std::string::npos) << logs_run.err;
  other.signal(SIGINT);
  EXPECT_EQ(other.wait(), 0);
}

// A deployed appliance whose agent runs as its service: the one-shot views an operator prints.
struct ConsoleAppliance : ApplianceTest {
  void TearDown() override {
    (void)services.scm({"stop", "TolvaneAgent"});
    ApplianceTest::TearDown();
  }
};

TEST_F(ConsoleAppliance, StatusAndPostgresLogsOfTheDeployedAppliance) {
  ASSERT_NO_FATAL_FAILURE(deploy_as_service(first_release()));

  json::Value plain;
  json::Value kept;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        auto a = console({"status"}, options);
        auto b = console({"status", "--history", "--json"}, options);
        if (a.exit_code != 0 || b.exit_code != 0) return false;
        auto pa = json::parse(a.out);
        auto pb = json::parse(b.out);
        if (!pa || !pb) return false;
        plain = *pa;
        kept = *pb;
        const auto* units = kept.find("units");
        return units && units->find("postgres") && units->find("postgres")->find("history");
      },
      60s))
      << logs();
  EXPECT_EQ(plain.find("units")->find("postgres")->find("history"), nullptr);
  EXPECT_EQ(*plain.find("version")->as_string(), "1.2.5");

  auto logs_run = console({"logs", "--container", "postgres"}, options);
  ASSERT_EQ(logs_run.exit_code, 0) << logs_run.err;
  EXPECT_TRUE(logs_run.out.starts_with("Logs: postgres | 1 app  2 postgres  3 redis  4 proxy  5 agent\n{\n"))
      << logs_run.out;
  EXPECT_NE(logs_run.out.find("\"name\": \"postgres\""), std::string::npos) << logs_run.out;
  EXPECT_NE(logs_run.out.find("\"lines\": ["), std::string::npos);
  EXPECT_EQ(logs_run.out.find('\x1b'), std::string::npos);

  // In a real terminal: the view is plain text and the terminal's modes are as they were.
  harness::Tmux tmux;
  const auto before = tmux.dir() / "before";
  const auto after = tmux.dir() / "after";
  tmux.start(120, 40,
             "stty -g > '" + before.string() + "'; TOLVANE_HOST_ROOT='" + root.path().string() + "' '" +
                 kConsole + "' logs --container postgres; stty -g > '" + after.string() +
                 "'; echo VIEW-DONE; sleep 30");
  ASSERT_TRUE(tmux.wait_for_text("VIEW-DONE", 30s)) << tmux.capture();
  // From the start of the history: the header has scrolled out of the 40 rows.
  const auto pane = tmux.run({"capture-pane", "-p", "-e", "-S", "-"});
  EXPECT_NE(pane.find("Logs: postgres | 1 app  2 postgres  3 redis  4 proxy  5 agent"), std::string::npos)
      << pane;
  EXPECT_EQ(pane.find('\x1b'), std::string::npos) << pane;
  EXPECT_EQ(harness::read_file(before), harness::read_file(after));
}

// The dashboard on the service's pipe, as an operator sees it: the Overview of the deployed appliance, a
// Maintenance restart answered by the agent, the service stopped and started again, and the terminal as it
// was after quitting.
TEST_F(ConsoleAppliance, DashboardOfTheDeployedAppliance) {
  ASSERT_NO_FATAL_FAILURE(deploy_as_service(first_release()));

  const auto state = root.path() / "console-state";
  const auto journal = state / "tolvane" / "console-request.json";
  fs::create_directories(state);
  std::string env;
  for (const auto& [name, value] : options.env)
    env += name + "='" + value + "' ";
  harness::Tmux tmux;
  const auto before = tmux.dir() / "before";
  const auto after = tmux.dir() / "after";
  tmux.start(100, 40,
             "stty -g > '" + before.string() + "'; env " + env + "HOME='" + root.path().string() +
                 "' XDG_STATE_HOME='" + state.string() + "' '" + kConsole + "'; echo EXIT=$?; stty -g > '" +
                 after.string() + ".tmp' && mv '" + after.string() + ".tmp' '" + after.string() +
                 "'; sleep 60");
  ASSERT_TRUE(tmux.wait_for_text("● Connected", 30s)) << tmux.capture();
  ASSERT_TRUE(tmux.wait_for_text("Installed services", 10s)) << tmux.capture();
  ASSERT_TRUE(tmux.wait_for_text("postgres", 10s)) << tmux.capture();

  tmux.send_keys({"Left", "Left", "Left", "p"});
  ASSERT_TRUE(tmux.wait_for_text("Confirm restart postgres?")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("Database connections will be interrupted. The data volume is preserved."));
  tmux.send_keys({"y"});
  ASSERT_TRUE(tmux.wait_for_text(R"({"duplicate":false,"operation_id":)", 30s)) << tmux.capture() << logs();
  EXPECT_FALSE(fs::exists(journal)) << "answered: the journal is gone";

  ASSERT_EQ(services.scm({"stop", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(tmux.wait_for_text("Agent unavailable: ", 30s)) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("○ Attention"));
  // A start is refused while the stop is still pending, which on a busy machine outlasts the console's view.
  ASSERT_TRUE(harness::wait_until([&] { return services.state("TolvaneAgent") == "STOPPED"; }, 30s));
  ASSERT_EQ(services.scm({"start", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until(
      [&] { return harness::unix_socket_listening(root.path() / "pipe" / "tolvane-control"); }, 30s));
  // The console keeps refreshing every 2 s with no back-off, so it is connected again within a few
  // refreshes; one refresh of an asan build on a loaded machine can itself take most of 2 s.
  ASSERT_TRUE(tmux.wait_for_text("● Connected", 8s)) << tmux.capture();
  // Nothing but the dashboard reached the terminal: its last line is the mode line.
  const auto pane = tmux.capture();
  EXPECT_NE(pane.find("Live · refresh 2s"), std::string::npos) << pane;

  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0", 10s)) << tmux.capture();
  EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
  ASSERT_TRUE(harness::wait_until([&] { return fs::exists(after); }, 5s));
  EXPECT_EQ(harness::read_file(before), harness::read_file(after));
}

// An operator request whose outcome a console never learnt: the agent stopped while the console sends it,
// the console killed; the journal stays, and the next console retries the same request once asked.
TEST_F(ConsoleAppliance, AJournaledRequestOutlivesAKilledConsole) {
  ASSERT_NO_FATAL_FAILURE(deploy_as_service(first_release()));

  const auto state = root.path() / "console-state";
  const auto journal = state / "tolvane" / "console-request.json";
  fs::create_directories(state);
  std::string env;
  for (const auto& [name, value] : options.env)
    env += name + "='" + value + "' ";
  const std::string command = "env " + env + "HOME='" + root.path().string() + "' XDG_STATE_HOME='" +
                              state.string() + "' '" + kConsole + "'; echo EXIT=$?; sleep 60";
  const int agent_pid = services.pid("TolvaneAgent");
  ASSERT_GT(agent_pid, 0);
  {
    harness::Tmux tmux;
    tmux.start(100, 40, command);
    ASSERT_TRUE(tmux.wait_for_text("● Connected", 30s)) << tmux.capture();
    tmux.send_keys({"Left", "Left", "Left", "b"});
    ASSERT_TRUE(tmux.wait_for_text("Confirm database backup?")) << tmux.capture();
    ASSERT_EQ(::kill(agent_pid, SIGSTOP), 0);
    tmux.send_keys({"y"});
    ASSERT_TRUE(harness::wait_until([&] { return fs::exists(journal); }, 10s));
    auto children = harness::run_program({"pgrep", "-P", tmux.display("#{pane_pid}")});
    ASSERT_EQ(children.exit_code, 0);
    ASSERT_EQ(::kill(std::stoi(children.out), SIGKILL), 0);
    ASSERT_TRUE(tmux.wait_for_text("EXIT=137")) << tmux.capture();
  }
  ASSERT_TRUE(fs::exists(journal)) << "the outcome is unknown: the journal stays";
  auto written = json::parse(harness::read_file(journal));
  ASSERT_TRUE(written);
  const std::string request_id = *written->find("request_id")->as_string();
  EXPECT_EQ(*written->find("action")->as_string(), "backup");
  ASSERT_EQ(::kill(agent_pid, SIGCONT), 0);

  harness::Tmux tmux;
  tmux.start(100, 40, command);
  ASSERT_TRUE(tmux.wait_for_text("Pending request " + request_id, 30s)) << tmux.capture();
  tmux.send_keys({"r"});
  ASSERT_TRUE(tmux.wait_for_text(R"("request_id":")" + request_id + "\"", 30s)) << tmux.capture() << logs();
  ASSERT_TRUE(harness::wait_until([&] { return !fs::exists(journal); }, 10s)) << "answered: removed";
  EXPECT_EQ(tmux.capture().find("Pending request"), std::string::npos);
  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0", 10s)) << tmux.capture();

  // A journal naming a request that another client had admitted meanwhile: the retry is its duplicate.
  const std::string admitted =
      request_id.substr(0, request_id.size() - 1) + (request_id.back() == '0' ? '1' : '0');
  const auto socket = root.path() / "pipe" / "tolvane-control";
  const std::string request = local_api::encode(local_api::OperationRequest{admitted, "backup", "postgres"});
  std::string answer;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        // The backup retried above may still run; a second is refused until it has ended.
        auto lines = local_calls(options, socket, local_api::kOperatePath, request);
        answer = lines.empty() ? "" : lines[0];
        return answer.starts_with("OK ");
      },
      60s))
      << answer;
  (*written)["request_id"] = json::Value(admitted);
  harness::write_file(journal, json::write_compact(*written));
  fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  harness::Tmux again;
  again.start(100, 40, command);
  ASSERT_TRUE(again.wait_for_text("Pending request " + admitted, 30s)) << again.capture();
  again.send_keys({"r"});
  ASSERT_TRUE(again.wait_for_text(R"("duplicate":true)", 30s)) << again.capture() << logs();
  ASSERT_TRUE(harness::wait_until([&] { return !fs::exists(journal); }, 10s));
  again.send_keys({"q"});
  ASSERT_TRUE(again.wait_for_text("EXIT=0", 10s)) << again.capture();
}

// A fresh appliance enrolled from the dashboard's form: the agent as its service on the default pipe, the
// simulator as the control plane (its CA as the host's trust roots).
struct ConsoleEnrol : ControlPlaneTest {
  ServiceManager services{root.path(), options};
  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    point_sessions_at_simulator();
    fs::create_directories(root.path() / "proxy");
    fs::permissions(root.path() / "proxy", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root.path() / "trust");
    harness::write_file(root.path() / "trust" / "roots.pem", harness::read_file(sim_dir / "ca.pem"));
  }
  void TearDown() override { services.remove_all(); }
};

TEST_F(ConsoleEnrol, TheFormEnrolsAndGivesWayToTheOverview) {
  ASSERT_FALSE(services.create(
      "TolvaneAgent", "\"" + std::string(TOLVANE_AGENT_BIN) + "\" service \"" + config.string() + "\""));
  ASSERT_EQ(services.scm({"start", "TolvaneAgent"}).exit_code, 0);
  ASSERT_TRUE(harness::wait_until(
      [&] { return harness::unix_socket_listening(root.path() / "pipe" / "tolvane-control"); }, 30s));

  std::string env;
  for (const auto& [name, value] : options.env)
    env += name + "='" + value + "' ";
  harness::Tmux tmux;
  tmux.start(100, 30,
             "env " + env + "HOME='" + root.path().string() + "' XDG_STATE_HOME='" +
                 (root.path() / "console-state").string() + "' '" + kConsole + "'; echo EXIT=$?; sleep 60");
  ASSERT_TRUE(tmux.wait_for_text("Enrol this appliance", 30s)) << tmux.capture();
  const std::string host = endpoint.substr(std::string("https://").size());
  EXPECT_TRUE(tmux.wait_for_text(host + " (custom)")) << "the agent's endpoint is proposed\n"
                                                      << tmux.capture();

  // The test build's own bootstrap endpoint does not resolve: the simulator takes its place.
  tmux.send_keys({"C-e"});
  ASSERT_TRUE(tmux.wait_for_text("Bootstrap (RUDUR)")) << tmux.capture();
  tmux.send_keys({"Down", "C-u"});
  tmux.send_keys({"-l", endpoint});
  tmux.send_keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for_text("ZOR endpoints  " + host + " (custom) · " + host + " (custom)"))
      << tmux.capture();

  tmux.run({"set-buffer", "--", "join-to ken-1\n"});
  tmux.run({"paste-buffer", "-p"});
  ASSERT_TRUE(tmux.wait_for_text("12 characters")) << tmux.capture();
  EXPECT_EQ(tmux.capture().find("join-token"), std::string::npos) << "the token is never drawn";
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Review the DNS IP")) << tmux.capture();
  tmux.send_keys({"C-u"});
  tmux.send_keys({"-l", "10.0.0.2"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(harness::wait_until([&] { return calls("Register") > 0; }, 60s)) << tmux.capture();
  EXPECT_NE(harness::read_file(sim_dir / "received.jsonl").find("10.0.0.2"), std::string::npos);
  // The form gives way once the agent reports the appliance enrolled.
  ASSERT_TRUE(tmux.wait_for_text("Installed services", 60s)) << tmux.capture();
  EXPECT_EQ(tmux.capture().find("Enrol this appliance"), std::string::npos);
  EXPECT_FALSE(fs::exists(root.path() / "console-state" / "tolvane" / "console-request.json"));
  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0", 10s)) << tmux.capture();
}

// The dashboard's command line in tmux: the test's environment, its own home and state folder.
std::string dashboard_command(const harness::RunOptions& options, const fs::path& root) {
  const auto state = root / "console-state";
  fs::create_directories(state);
  std::string env;
  for (const auto& [name, value] : options.env)
    env += name + "='" + value + "' ";
  return "env " + env + "HOME='" + root.string() + "' XDG_STATE_HOME='" + state.string() + "' '" + kConsole +
         "'; echo EXIT=$?; sleep 60";
}

// The Network page against the agent in a network of its own, whose two interfaces the test makes: the
// copy of the test inside that namespace sets the appliance up.
struct ConsoleNetwork : ConsoleAppliance {
  void SetUp() override {
    if (std::getenv(kInPrivateNetwork) != nullptr) ConsoleAppliance::SetUp();
  }
  void TearDown() override {
    if (std::getenv(kInPrivateNetwork) != nullptr) ConsoleAppliance::TearDown();
  }
  // A network change sent as another local client would, with the revision of the file as it is now.
  std::string save_meanwhile(std::string_view settings) {
    const std::string change = R"({"revision":")" + platform::sha256_hex(harness::read_file(config)) + "\"," +
                               std::string(settings) + "}";
    auto lines = local_calls(options, root.path() / "pipe" / "tolvane-control", local_api::kOperatePath,
                             local_api::encode(local_api::OperationRequest{"", "network-config", change}));
    return lines.empty() ? "" : document_or_status(lines[0]);
  }
};

TEST_F(ConsoleNetwork, EditReviewSaveRefusalAndFirewallGuide) {
  if (!in_private_network()) return;
  // The two ends of one veth pair, each with an address of its own.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "tv0", "type", "veth", "peer", "name", "tv1"},
           {"ip", "addr", "add", "10.71.0.1/24", "dev", "tv0"},
           {"ip", "addr", "add", "10.72.0.1/24", "dev", "tv1"},
           {"ip", "link", "set", "tv0", "up"},
           {"ip", "link", "set", "tv1", "up"}}) {
    auto r = harness::run_program(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Deployed, so the snapshot names the ingress's routes and ports.
  ASSERT_NO_FATAL_FAILURE(deploy_as_service(first_release()));

  harness::Tmux tmux;
  tmux.start(120, 40, dashboard_command(options, root.path()));
  ASSERT_TRUE(tmux.wait_for_text("● Connected", 30s)) << tmux.capture();
  tmux.send_keys({"Left"});
  ASSERT_TRUE(tmux.wait_for_text("Connections & local discovery")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("│ 127.0.0.1 ")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("Local name announcements are disabled.")) << tmux.capture();

  // The editor lists this host's addresses; None for listening, reviewed, then saved.
  tmux.send_keys({"e"});
  ASSERT_TRUE(tmux.wait_for_text("Choose where to listen and announce")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("10.72.0.1  ·  tv1")) << tmux.capture();
  // The list keeps its cursor in view: the last address shows once the cursor is on it.
  tmux.send_keys({"End"});
  EXPECT_TRUE(tmux.wait_for_text("10.71.0.1  ·  tv0")) << tmux.capture();
  tmux.send_keys({"Home", "Down", "Space", "Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Review your network changes")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("y  Save settings    Esc  Back to editing")) << tmux.capture();
  tmux.send_keys({"y"});
  ASSERT_TRUE(tmux.wait_for_text("◌ Saved · restart the agent to apply", 30s)) << tmux.capture() << logs();
  EXPECT_TRUE(tmux.wait_for_text("Currently listening on 127.0.0.1")) << tmux.capture();
  auto saved = json::parse(harness::read_file(config));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("ingress")->find("listen_enabled")->as_bool(), false);

  // A change saved meanwhile by another client: the console's save, made against the settings it read,
  // comes back as the agent's refusal in the editor, which can be used again at once.
  tmux.send_keys({"e"});
  ASSERT_TRUE(tmux.wait_for_text("Choose where to listen and announce")) << tmux.capture();
  const std::string other =
      save_meanwhile(R"("listen_enabled":true,"bind_addresses":[],"mdns_interfaces":["tv0"])");
  EXPECT_NE(other.find("\"saved\":true"), std::string::npos) << other;
  tmux.send_keys({"Space", "Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Review your network changes")) << tmux.capture();
  tmux.send_keys({"y"});
  ASSERT_TRUE(tmux.wait_for_text("configuration changed; refresh and review your changes", 30s))
      << tmux.capture() << logs();
  EXPECT_EQ(tmux.capture().find("Saving…"), std::string::npos) << tmux.capture();
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Review your network changes")) << "saving was cleared" << tmux.capture();
  tmux.send_keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for_text("Choose where to listen and announce")) << tmux.capture();
  tmux.send_keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for_text("Connections & local discovery")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text("│ tv0 ")) << "the other client's settings" << tmux.capture();

  // The firewall guide lists the agent's ingress ports.
  tmux.send_keys({"f"});
  ASSERT_TRUE(tmux.wait_for_text("Firewall access")) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for_text(std::to_string(public_port) + "/tcp")) << tmux.capture();
  tmux.send_keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for_text("Connections & local discovery")) << tmux.capture();
  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0", 10s)) << tmux.capture();
}

// Logs of the proxy with its error lines in the theme's error colour, a backup's row on Activity, and a
// licence's full text.
TEST_F(ConsoleAppliance, LogsActivityAndLicencesOfTheDeployedAppliance) {
  ASSERT_NO_FATAL_FAILURE(deploy_as_service(first_release()));
  {
    std::ofstream log(proxy_dir / "proxy.log", std::ios::app);
    log << "tv-check ERROR upstream refused\n\ttv-check indented\n";
  }

  harness::Tmux tmux;
  tmux.start(120, 40, dashboard_command(options, root.path()));
  ASSERT_TRUE(tmux.wait_for_text("● Connected", 30s)) << tmux.capture();
  tmux.send_keys({"Right", "Right", "4"});
  ASSERT_TRUE(tmux.wait_for_text("Selected: proxy")) << tmux.capture();
  ASSERT_TRUE(tmux.wait_for_text("proxy · polling · bounded tail")) << tmux.capture();
  ASSERT_TRUE(tmux.wait_for_text("tv-check indented")) << tmux.capture();
  tmux.send_keys({"/"});
  tmux.send_keys({"-l", "error"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(
      harness::wait_until([&] { return tmux.capture().find("tv-check indented") == std::string::npos; }, 10s))
      << tmux.capture();
  const std::string coloured = tmux.run({"capture-pane", "-p", "-e"});
  const auto at = coloured.find("tv-check ERROR upstream refused");
  ASSERT_NE(at, std::string::npos) << coloured;
  const auto colour = coloured.rfind("\x1b[", at);
  ASSERT_NE(colour, std::string::npos);
  EXPECT_NE(coloured.substr(colour, at - colour).find("38;2;255;149;141"), std::string::npos)
      << coloured.substr(colour, at - colour);
  tmux.send_keys({"5"});
  ASSERT_TRUE(tmux.wait_for_text("Selected: agent")) << tmux.capture();

  // Logs → Maintenance: a backup, then its row on Activity.
  tmux.send_keys({"Right", "Right", "Right", "Right", "b"});
  ASSERT_TRUE(tmux.wait_for_text("Confirm database backup?")) << tmux.capture();
  tmux.send_keys({"y"});
  ASSERT_TRUE(tmux.wait_for_text(R"({"duplicate":false,"operation_id":)", 30s)) << tmux.capture() << logs();
  tmux.send_keys({"Left"});
  ASSERT_TRUE(tmux.wait_for_text("Operator history · newest first")) << tmux.capture();
  ASSERT_TRUE(harness::wait_until(
      [&] {
        const std::string pane = tmux.capture();
        const auto row = pane.find("backup ");
        return row != std::string::npos && pane.find("console-", row) != std::string::npos;
      },
      30s))
      << tmux.capture();

  // Activity → Licences: the MIT components, one's full text, a page further, back to the list.
  // The filter is the one the Logs page left: Esc empties it first.
  tmux.send_keys({"Right", "Right", "/"});
  ASSERT_TRUE(tmux.wait_for_text("Filter: error")) << tmux.capture();
  // Alone, so that the terminal does not read it as the Alt of the next key.
  tmux.send_keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for_text("matches · filter:  ─")) << tmux.capture();
  tmux.send_keys({"/"});
  tmux.send_keys({"-l", "mit"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("filter: mit")) << tmux.capture();
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Full licence texts")) << tmux.capture();
  const std::string first = tmux.capture();
  tmux.send_keys({"PageDown"});
  ASSERT_TRUE(harness::wait_until([&] { return tmux.capture() != first; }, 10s)) << tmux.capture();
  tmux.send_keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for_text("Components · ")) << tmux.capture();
  tmux.send_keys({"q"});
  ASSERT_TRUE(tmux.wait_for_text("EXIT=0", 10s)) << tmux.capture();
}

}  // namespace
}  // namespace tolvane::e2e
