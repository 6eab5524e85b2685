// The agent's command line as a user meets it: argv in, standard output, standard error and exit status out.
#include <regex>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>

namespace {

using tolvane::harness::run_program;

// Compared whole with standard output. Adjacent literals join without a separator, so every space
// at a break counts, and the usage is one line with a newline only at its end.
const std::string kUsage =
    "tolvane-agent bootstrap CONFIG ENROLLMENT.json | enroll CONFIG ENROLLMENT.json | check CONFIG | status "
    "CONFIG | backup CONFIG | admit CONFIG COMMAND.pb CORRELATION | import-secrets CONFIG SECRETS.json | run "
    "CONFIG | proxy CONFIG | proxy-activate CONFIG ARTIFACT_ID | service CONFIG | proxy-service CONFIG "
    "(Windows "
    "service hosts)\n";
const std::string kInvalid = "Error: \"invalid arguments; run without arguments for usage\"\n";
// Expected whatever the operands: the table gets it for a bare `import` and for `export a b c`
// alike, so these words are refused before their operands are counted.
const std::string kTransfer = "Error: \"appliance transfer requires Linux\"\n";
const std::string kHold = "Error: \"appliance migration hold is present; use tolvane migration status\"\n";

// `args` leaves out the program path, which the loop puts in front. Empty `args` therefore means a
// run without arguments, the one row that prints usage and exits with 0.
struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

TEST(AgentCli, ArgumentTable) {
  // The `proxy-worker` rows pin how its third operand is read, as an unsigned 32-bit number:
  // 4294967296 is 2^32, one past the largest value, and gives PosOverflow. A lone sign or "-1" is
  // an invalid digit, while an empty operand has its own error. The last row passes the byte 0xFF,
  // which cannot occur in UTF-8.
  const Case cases[] = {
      {{}, 0, kUsage, ""},
      {{"version", "x"}, 1, "", kInvalid},
      {{"--version", "x"}, 1, "", kInvalid},
      {{"check"}, 1, "", kInvalid},
      {{"check", "a", "b"}, 1, "", kInvalid},
      {{"Run", "x"}, 1, "", kInvalid},
      {{"Service"}, 1, "", kInvalid},
      {{"proxyz"}, 1, "", kInvalid},
      {{"prox"}, 1, "", kInvalid},
      {{"serve", "x"}, 1, "", kInvalid},
      {{"import"}, 1, "", kTransfer},
      {{"export", "a", "b", "c"}, 1, "", kTransfer},
      {{"migration", "status"}, 1, "", kTransfer},
      {{"activate"}, 1, "", kTransfer},
      {{"transfer-describe"}, 1, "", kInvalid},
      {{"proxy-worker", "/s", "p", "-1"}, 1, "", "Error: ParseIntError { kind: InvalidDigit }\n"},
      {{"proxy-worker", "/s", "p", ""}, 1, "", "Error: ParseIntError { kind: Empty }\n"},
      {{"proxy-worker", "/s", "p", "4294967296"}, 1, "", "Error: ParseIntError { kind: PosOverflow }\n"},
      {{"proxy-worker", "/s", "p", "+"}, 1, "", "Error: ParseIntError { kind: InvalidDigit }\n"},
      {{"\xff"}, 1, "", "Error: \"command-line arguments must be valid Unicode text\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TOLVANE_AGENT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(AgentCli, ServiceWordsGoToTheServiceDispatcher) {
  // Outside the service manager the dispatcher cannot connect, whatever the operands.
  for (const char* word : {"service", "proxy-service", "proxy-upgrade-service", "proxy-maintenance-service",
                           "proxy-upgrade-fallback-service"}) {
    auto r = run_program({TOLVANE_AGENT_BIN, word});
    EXPECT_EQ(r.exit_code, 1) << word;
    // Error 1063 comes from the attempt to reach the service controller, so getting it shows that
    // the word went to the dispatcher and was not refused as an invalid argument.
    EXPECT_EQ(
        r.err,
        "Error: IO error in winapi call: The service process could not connect to the service controller. "
        "(os error 1063)\n");
    EXPECT_EQ(r.out, "");
  }
}

// `serve x` is refused as invalid in ArgumentTable, where no marker is set up. Here the same words
// must report the hold, which shows that the marker is looked at before the arguments are judged.
TEST(AgentCli, MigrationHoldGatesItsWordsBeforeTheOperandCount) {
  tolvane::harness::TempDir dir;
  const std::string config = (dir.path() / "agent.json").string();
  // `args` is pasted unquoted into a shell script, so spaces separate the operands and characters
  // special to the shell would be interpreted.
  struct HoldCase {
    std::string args;
    std::string err;
  };
  const HoldCase cases[] = {
      {"init-config " + config, kHold},
      {"run", kHold},
      {"serve x", kHold},
      {"backup a b c", kHold},
      {"check", kInvalid},  // not gated
      {"import", kTransfer},
  };
  for (const auto& c : cases) {
    // A private mount namespace with a tmpfs over /var/lib holds the marker without touching the host.
    std::string script =
        "mount -t tmpfs none /var/lib && mkdir -p /var/lib/tolvane-migration && "
        ": > /var/lib/tolvane-migration/hold && exec " +
        std::string(TOLVANE_AGENT_BIN) + " " + c.args;
    // `unshare -m` and the mount need the privilege to create a mount namespace. The script's
    // `exec` replaces the shell with the agent, so the exit status is the agent's own. If a step
    // before it fails, the agent does not run, and the comparison of standard error shows it.
    auto r = run_program({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  // Only the first row names this path. Its absence proves that `init-config` was stopped before
  // it wrote anything.
  EXPECT_FALSE(std::filesystem::exists(config));
}

}  // namespace

namespace {

TEST(AgentCli, BackendOptionsReportsThroughThePowerShellStandIn) {
  tolvane::harness::TempDir root;
  tolvane::harness::RunOptions options;
  // The simulated programs come first in PATH, so they are found ahead of real ones with the same
  // name.
  options.env["PATH"] = std::string(TOLVANE_SIM_BIN_DIR) + ":" + std::getenv("PATH");
  options.env["TOLVANE_HOST_ROOT"] = root.path().string();
  auto r = run_program({TOLVANE_AGENT_BIN, "backend-options"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the opening, the end and the recommendation are compared, so the facts between them may
  // change without breaking this test.
  EXPECT_TRUE(r.out.starts_with("{\n  \"version\": 1,\n  \"facts\": {\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n}\n")) << r.out;
  EXPECT_NE(r.out.find("\"recommended\": \"wsl_containers\""), std::string::npos) << r.out;
  // A failing discovery prints nothing on standard output.
  std::filesystem::create_directories(root.path() / "powershell");
  // The second run has the same arguments and environment as the first. This control file is the
  // only difference, so it must be written after the successful run.
  tolvane::harness::write_file(root.path() / "powershell" / "backend-facts.control", "exit 3");
  r = run_program({TOLVANE_AGENT_BIN, "backend-options"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: \"Windows capability discovery failed; no backend selected\"\n");
}

}  // namespace

namespace {

// The probe's three unit files, as one compact JSON object on one line, byte for byte as written by hand.
TEST(AgentCli, QuadletProbePrintsTheProbeUnitsOnOneLine) {
  auto r = run_program({TOLVANE_AGENT_BIN, "quadlet-probe"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, tolvane::harness::read_file(std::string(TOLVANE_SOURCE_DIR) +
                                               "/host/tests/golden/quadlet-probe.json"));
  // `find` returns the first newline. When that is also the last character, the output holds
  // exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  r = run_program({TOLVANE_AGENT_BIN, "quadlet-probe", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
