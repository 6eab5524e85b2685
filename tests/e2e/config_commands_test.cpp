// init-config and check as an operator runs them.
#include <filesystem>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>

namespace {

namespace fs = std::filesystem;
using tolvane::harness::run_program;

// The steps share one directory and build on each other: the file written by the first
// `init-config` is what the later checks read, so their order matters.
TEST(ConfigCommands, InitConfigThenCheck) {
  tolvane::harness::TempDir dir;
  tolvane::harness::RunOptions options;
  options.env["TOLVANE_HOST_ROOT"] = dir.path().string();
  options.env["PATH"] = std::string(TOLVANE_SIM_BIN_DIR) + ":" + std::getenv("PATH");
  const std::string config = (dir.path() / "agent.json").string();

  auto init = run_program({TOLVANE_AGENT_BIN, "init-config", config}, options);
  EXPECT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, "");
  const std::string written = tolvane::harness::read_file(config);
  // The start and the end are pinned, not the settings between them. The file ends at the closing
  // brace, without a newline.
  EXPECT_TRUE(written.starts_with("{\n  \"allowed_ingress_ports\": [\n    80,\n    443\n  ],\n")) << written;
  EXPECT_TRUE(written.ends_with("\n}"));

  auto again = run_program({TOLVANE_AGENT_BIN, "init-config", config}, options);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: \"configuration already exists\"\n");
  // A refused second run must leave the first file as it was, byte for byte.
  EXPECT_EQ(tolvane::harness::read_file(config), written);

  // The configuration is valid; the credential bundle it names is not there before enrollment (the
  // enrollment tests check a valid one).
  auto check = run_program({TOLVANE_AGENT_BIN, "check", config}, options);
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err,
            "Error: credential IO: No such file or directory (os error 2): "
            R"(C:\ProgramData\TolvaneAgent\identity.json)"
            "\n");

  // A missing configuration is reported without the "credential IO" prefix, which tells it apart
  // from the missing bundle above.
  auto missing = run_program({TOLVANE_AGENT_BIN, "check", (dir.path() / "none.json").string()}, options);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "Error: No such file or directory (os error 2): " + (dir.path() / "none.json").string() + "\n");

  // The command still names only agent.json; limits.json is picked up from the same directory. The
  // credential bundle is still missing, yet the swap error is the one reported, so limits are
  // judged before credentials are read.
  tolvane::harness::write_file(dir.path() / "limits.json", R"({"app_swap_mib": 512})");
  auto swap = run_program({TOLVANE_AGENT_BIN, "check", config}, options);
  EXPECT_EQ(swap.exit_code, 1);
  EXPECT_EQ(swap.err, "Error: \"explicit swap limits are supported on Linux Podman hosts only\"\n");

  // Host memory that cannot be learned.
  fs::remove(dir.path() / "limits.json");
  // limits.json is removed first so that the swap refusal cannot hide the memory error. This error
  // too comes ahead of the missing bundle.
  fs::create_directories(dir.path() / "powershell");
  tolvane::harness::write_file(dir.path() / "powershell/host-resources.control", "output garbage\n");
  auto no_ram = run_program({TOLVANE_AGENT_BIN, "check", config}, options);
  EXPECT_EQ(no_ram.exit_code, 1);
  EXPECT_EQ(no_ram.err,
            "Error: unsupported or invalid appliance command: cannot detect host RAM for memory budget\n");
}

}  // namespace
