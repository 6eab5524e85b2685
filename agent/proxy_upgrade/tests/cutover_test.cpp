// The cut-over gate against the PowerShell stand-in, whose boot time follows the simulated host's.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/cutover.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

// Added to Unix milliseconds times 10,000 to form the tick counts below; the sums stay far under
// the unsigned 64-bit limit, so the arithmetic cannot wrap.
constexpr unsigned long long kEpochTicks = 621355968000000000ull;

class CutoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(root_.path());
    // PowerShell is found at its system path, which the host root holds as a link to the stand-in.
    const fs::path ps_dir = root_.path() / "windows/System32/WindowsPowerShell/v1.0";
    fs::create_directories(ps_dir);
    fs::create_symlink(std::string(TOLVANE_SIM_BIN_DIR) + "/powershell", ps_dir / "powershell.exe");
    ::setenv("SystemRoot", (root_.path() / "windows").c_str(), 1);
    fs::create_directories(root_.path() / "scm");
    fs::create_directories(root_.path() / "powershell");
    // Must agree with the literal in ticks(): the permissions that are to pass hold the tick count
    // of exactly this boot time.
    harness::write_file(root_.path() / "scm/last-boot-ms", "1700000000123\n");
  }

  void TearDown() override { ::unsetenv("SystemRoot"); }

  // The boot time in ticks, of which 10,000 make a millisecond: 1700000000123 gives
  // 17000000001230000, and with the offset 638355968001230000.
  std::string ticks() const { return std::to_string(kEpochTicks + 1700000000123ull * 10000); }

  harness::TempDir root_;
  std::optional<harness::StandInHost> host_;
};

TEST_F(CutoverTest, GateRows) {
  struct Row {
    std::string name;
    std::string marker;  // "file", "none", "loop", "dangling"
    std::optional<std::string> permission;
    std::optional<std::string> control;  // the stand-in's answer, when steered
    std::string error;                   // empty: passes; "*" prefix: the error starts with the rest
  };
  const std::string ok = "{\"boot_id\":\"" + ticks() + "\"}";
  const std::string refused(kCutoverRefusal);
  // A dangling marker with no permission file must fail on the permission file, which shows that
  // the gate went past the marker check. A boot_id holding the right digits as a number, or the
  // right text inside an array, is still refused, so only a string member counts. Empty output
  // against an empty boot_id is refused although the two are equal.
  const std::vector<Row> rows = {
      {"no marker, no permission file", "none", std::nullopt, std::nullopt, ""},
      // The name is what counts: a link at it, even to nowhere, is a marker.
      {"marker is a dangling link", "dangling", std::nullopt, std::nullopt,
       "No such file or directory (os error 2): " + (root_.path() / "state/upgrade-allow.json").string()},
      {"marker is a dangling link, permission granted", "dangling", ok, std::nullopt, ""},
      {"matching ticks", "file", ok, std::nullopt, ""},
      {"matching ticks with other members", "file", "{\"written_unix_ms\":1,\"boot_id\":\"" + ticks() + "\"}",
       std::nullopt, ""},
      {"stale ticks", "file", "{\"boot_id\":\"637000000000000000\"}", std::nullopt, refused},
      {"no permission file", "file", std::nullopt, std::nullopt,
       "No such file or directory (os error 2): " + (root_.path() / "state/upgrade-allow.json").string()},
      {"permission not JSON", "file", "{\"boot_id\":", std::nullopt, "*EOF while parsing"},
      {"boot_id a number", "file", "{\"boot_id\":" + ticks() + "}", std::nullopt, refused},
      {"boot_id missing", "file", "{}", std::nullopt, refused},
      {"permission an array", "file", "[\"" + ticks() + "\"]", std::nullopt, refused},
      {"self-looping marker", "loop", ok, std::nullopt, ""},
      {"ticks with white space around", "file", ok, "output  \r\n" + ticks() + " \r\n", ""},
      {"empty output and empty boot_id", "file", "{\"boot_id\":\"\"}", "output \n", refused},
      {"powershell fails", "file", ok, "exit 1", refused},
      {"output not UTF-8", "file", ok, "output \xff\xfe", "boot time output is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = root_.path() / "state";
    // Each row starts from an empty directory, or a marker left by the row before would make the
    // next one demand permission.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path marker = dir / "upgrade-pending";
    const fs::path permission = dir / "upgrade-allow.json";
    if (row.marker == "file") harness::write_file(marker, "");
    if (row.marker == "loop") fs::create_symlink(marker, marker);
    if (row.marker == "dangling") fs::create_symlink(dir / "elsewhere", marker);
    if (row.permission) harness::write_file(permission, *row.permission);
    const fs::path control = root_.path() / "powershell/boot-ticks.control";
    // Steering is kept in a file, so an answer such as "exit 1" would carry over into later rows
    // if it stayed.
    fs::remove(control);
    if (row.control) harness::write_file(control, *row.control);

    auto result = check_boot_cutover(host::SystemCommandRunner(), marker, permission);
    if (row.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else if (row.error.starts_with("*")) {
      // Has to be an assertion that returns, since error() may not be called on a result that
      // holds a value; a row that passes unexpectedly therefore ends the whole table.
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().display().starts_with(row.error.substr(1))) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), row.error);
    }
  }
}

TEST_F(CutoverTest, MarkerThatCannotBeExaminedRefuses) {
  // A regular file used as a directory makes the lookup fail with something other than "not
  // found". The permission matches the boot time, so the refusal can come only from the marker.
  harness::write_file(root_.path() / "file", "x");
  harness::write_file(root_.path() / "allow.json", "{\"boot_id\":\"" + ticks() + "\"}");
  auto result = check_boot_cutover(host::SystemCommandRunner(), root_.path() / "file/pending",
                                   root_.path() / "allow.json");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), kCutoverRefusal);
}

TEST_F(CutoverTest, StandInFollowsTheSimulatedReboot) {
  const fs::path marker = root_.path() / "pending";
  const fs::path permission = root_.path() / "allow.json";
  harness::write_file(marker, "");
  harness::write_file(permission, "{\"boot_id\":\"" + ticks() + "\"}");
  EXPECT_TRUE(check_boot_cutover(host::SystemCommandRunner(), marker, permission).has_value());
  // The later boot time moves the ticks to 638355977990000000 while the permission still holds the
  // earlier count, so a permission does not outlive the boot it was given for.
  harness::write_file(root_.path() / "scm/last-boot-ms", "1700000999000\n");
  auto after = check_boot_cutover(host::SystemCommandRunner(), marker, permission);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), kCutoverRefusal);
  // Without a recorded reboot the machine's own boot time answers.
  fs::remove(root_.path() / "scm/last-boot-ms");
  auto machine = host::SystemCommandRunner().run_command(
      powershell_program()->native(),
      {"-NoProfile", "-NonInteractive", "-Command", std::string(kBootTicksScript)}, kBootTicksDeadline);
  ASSERT_TRUE(machine.has_value());
  ASSERT_TRUE(machine->success);
  const auto value = std::stoull(machine->stdout_bytes);
  EXPECT_GT(value, kEpochTicks + 1000000000000ull * 10000);
  // Ten million ticks make a second. The simulated 1700000000123 ms would leave 1230000 here.
  EXPECT_EQ((value - kEpochTicks) % 10000000, 0u);  // whole seconds
}

}  // namespace
}  // namespace tolvane::agent
