#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/host_resources.hpp>

namespace tolvane::host {
namespace {

namespace fs = std::filesystem;

TEST(HostResources, DriveLetterAndCommandText) {
  struct Case {
    std::string_view path;
    char drive;
  };
  const Case cases[] = {
      {R"(D:\data)", 'D'}, {R"(d:\data)", 'D'},       {R"(\\?\E:\state)", 'E'},
      {R"(\\?\e:)", 'E'},  {"relative\\state", 'C'},  {R"(\\server\share\x)", 'C'},
      {"", 'C'},           {"/var/lib/tolvane", 'C'}, {"1:\\x", 'C'},
      {"\xff:\\x", 'C'},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resource_drive_letter(c.path), c.drive) << c.path;
  // When the disk is absent the join still prints its separators, so two memory figures and
  // trailing spaces come out.
  EXPECT_EQ(
      host_resources_command('D'),
      "$o=Get-CimInstance Win32_OperatingSystem; $d=Get-CimInstance Win32_LogicalDisk | Where-Object "
      "DeviceID -eq 'D:'; ($o.TotalVisibleMemorySize,$o.FreePhysicalMemory,$d.Size,$d.FreeSpace) -join ' '");
}

TEST(HostResources, ParsesOutput) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view output;
    HostResources expected;
  };
  // Memory arrives in KiB and is multiplied by 1024, while disk figures are already bytes. 2^53
  // KiB would be 2^63 bytes, one above the largest int64, so it is clamped; -2^53 KiB is exactly
  // the smallest int64 and fits.
  const Case cases[] = {
      {"16 8 1000 500", {16 * 1024, 8 * 1024, 1000, 500}},
      {" \t16\r\n8  1000\t500\r\n", {16 * 1024, 8 * 1024, 1000, 500}},
      {"+16 -8 1000 500\n", {16 * 1024, -8 * 1024, 1000, 500}},
      {"16 8  \n", {}},         // the logical disk was not found: memory is dropped too
      {"16 8 1000 500 7", {}},  // five figures
      {"", {}},
      {"16 8 1000 x", {}},
      {"16 8 1000 9223372036854775808", {}},  // out of range
      {"16 8 1000 -", {}},
      {"16\u00a08 1000 500", {16 * 1024, 8 * 1024, 1000, 500}},  // Unicode white space separates
      {"9007199254740992 1 2 3", {kMax, 1024, 2, 3}},            // 2^53 KiB saturates
      {"-9223372036854775808 0 0 0", {std::numeric_limits<std::int64_t>::min(), 0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_host_resources_output(c.output), c.expected) << c.output;
}

// The real runner against the PowerShell stand-in, first on PATH, in a host root of the test's own.
struct HostResourcesProbeTest : ::testing::Test {
  harness::TempDir root;
  platform::FakeClock clock{1'765'000'000'000};
  SystemCommandRunner runner;

  void SetUp() override {
    const std::string path = std::string(TOLVANE_BINARY_DIR) + "/sim/bin:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("TOLVANE_HOST_ROOT", root.path().c_str(), 1);
    fs::create_directories(root.path() / "powershell");
  }
  void control(std::string_view text) {
    harness::write_file(root.path() / "powershell/host-resources.control", text);
  }
  // Removing a file that does not exist is no error, so this may be called twice in a row.
  void no_control() { fs::remove(root.path() / "powershell/host-resources.control"); }
  int calls() {
    return static_cast<int>(harness::stand_in_call_lines(root.path(), "powershell/calls.jsonl").size());
  }
};

TEST_F(HostResourcesProbeTest, AnswersFromTheHostAndCachesForTheWindow) {
  HostResourcesProbe probe(runner, clock);
  const HostResources first = probe.query(R"(C:\ProgramData\TolvaneAgent\state)");
  EXPECT_GT(first.total_memory_bytes, 0);
  EXPECT_GT(first.free_memory_bytes, 0);
  EXPECT_GT(first.disk_size_bytes, 0);
  EXPECT_EQ(first.total_memory_bytes % 1024, 0);
  EXPECT_EQ(calls(), 1);

  control("output 16 8 1000 500\n");
  // 299 s later, and for another drive, the first answer still stands.
  clock.advance(std::chrono::milliseconds(299'999));
  EXPECT_EQ(probe.query(R"(D:\elsewhere)"), first);
  EXPECT_EQ(calls(), 1);
  // From 300 s on the query runs again.
  clock.advance(std::chrono::milliseconds(1));
  // 299,999 ms plus 1 ms is exactly 300,000 ms, so the window has expired at its very end, not
  // just after it.
  EXPECT_EQ(probe.query("C:\\"), (HostResources{16 * 1024, 8 * 1024, 1000, 500}));
  EXPECT_EQ(calls(), 2);
}

TEST_F(HostResourcesProbeTest, FailuresGiveZerosAndAreCached) {
  struct Case {
    std::string_view control;  // empty: no control file, drive D absent
    std::string_view path;
  };
  const Case cases[] = {
      {"exit 1", "C:\\"},
      {"output garbage\n", "C:\\"},
      {"output 0 0 0 0\n", "C:\\"},
      {"", "D:\\data"},  // no such drive: only the memory figures are printed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    c.control.empty() ? no_control() : control(c.control);
    // Each case needs its own probe, because the cache lives in the probe and the fake clock
    // stands still between cases.
    HostResourcesProbe probe(runner, clock);
    EXPECT_EQ(probe.query(c.path), HostResources{});
    no_control();
    EXPECT_EQ(probe.query(c.path), HostResources{});  // the zeros are kept like an answer
  }
  // A drive the simulated host has.
  fs::create_directories(root.path() / "drives/D");
  HostResourcesProbe probe(runner, clock);
  EXPECT_GT(probe.query("d:\\data").disk_size_bytes, 0);
}

TEST_F(HostResourcesProbeTest, DeadlineAndMissingProgramGiveZeros) {
  control("hang\n");
  HostResourcesProbe probe(runner, clock, std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe.query("C:\\"), HostResources{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  ::setenv("PATH", "/nonexistent", 1);
  // A new probe is needed, since the first one would return its cached zeros without looking for
  // the program.
  HostResourcesProbe missing(runner, clock);
  EXPECT_EQ(missing.query("C:\\"), HostResources{});
}

TEST_F(HostResourcesProbeTest, ConcurrentCallersShareOneQuery) {
  HostResourcesProbe probe(runner, clock);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and nothing
  // reallocates under them.
  std::vector<HostResources> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = probe.query("C:\\"); });
  for (auto& t : threads)
    t.join();
  for (const auto& r : results)
    EXPECT_EQ(r, results[0]);
  EXPECT_EQ(calls(), 1);
}

}  // namespace
}  // namespace tolvane::host
