// The service table's records, failure actions, and the "running service pid" check.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/platform/service.hpp>

namespace tolvane::platform {
namespace {

// Gives each test a scratch host root of its own, named through the environment, so that the
// records written by put() and the lookups under test meet in the same temporary table.
class ServiceTableTest : public ::testing::Test {
 protected:
  // root_ is a member, so its directory exists before SetUp runs. setenv copies the value, which
  // is why the pointer into the path need not outlive this call.
  void SetUp() override { ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1); }
  // Runs before root_ is destroyed, so the variable does not go on naming a temporary directory
  // that later tests of this process must not use.
  void TearDown() override { ::unsetenv("TOLVANE_HOST_ROOT"); }

  // Stores the record through the library's own path and format functions. create_directories
  // accepts an existing directory, so a test may call this repeatedly, each time with a new state
  // for the same name.
  void put(const ServiceRecord& record) {
    std::filesystem::create_directories(service_table_directory());
    harness::write_file(service_record_path(record.name), format_service_record(record));
  }

  harness::TempDir root_;
};

TEST(ServiceRecord, FormatAndParseRoundTrip) {
  ServiceRecord r;
  r.name = "TolvaneAgent";
  // Quotes, spaces and backslashes have to come through the line-based key=value format unchanged.
  r.command = R"("C:\Program Files\Tolvane\tolvane-agent.exe" service C:\ProgramData\agent.json)";
  r.start_type = "auto";
  r.account = R"(NT SERVICE\TolvaneProxy)";
  r.failure_reset_seconds = 86400;
  r.failure_actions = {{FailureAction::Type::Restart, 5000}, {FailureAction::Type::None, 0}};
  r.failure_flag = true;
  r.status = ServiceStatus{0x10, service_state::kStopPending, 0, 0, 0, 3, 30000};
  r.pid = 4242;
  r.start_time = 987654321;
  r.failure_count = 2;
  // Larger than 32 bits can hold, so a narrowing anywhere on the way out or back would change the
  // text compared below.
  r.last_failure_ms = 1700000000000;
  r.delete_pending = true;
  auto back = parse_service_record(format_service_record(r));
  ASSERT_TRUE(back) << back.error().display();
  // Comparing the two texts covers the written fields at once, but a field the formatter dropped
  // would be absent from both; the direct checks of command and checkpoint guard against that for
  // those two.
  EXPECT_EQ(format_service_record(*back), format_service_record(r));
  EXPECT_EQ(back->command, r.command);
  EXPECT_EQ(back->status.checkpoint, 3u);

  // Unknown keys of a newer writer are skipped; broken numbers and nameless records are refused.
  EXPECT_TRUE(parse_service_record("name=X\nfuture_key=1\n"));
  EXPECT_FALSE(parse_service_record("name=X\npid=twelve\n"));
  // A well-formed line on its own is not enough: without a name the record is refused.
  EXPECT_FALSE(parse_service_record("state=4\n"));
  EXPECT_FALSE(parse_service_record("name=X\nno equals sign\n"));
}

// The text is a flat list of type/delay pairs joined by slashes, so
// "restart/5000/restart/5000/restart/30000" has six pieces and yields three actions.
TEST(ServiceRecord, FailureActions) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
  };
  // Empty text is a valid list of no actions. Among the refused rows, "restart" lacks its delay,
  // "restart/5000/" ends in an empty piece, "restart/-1" has a negative delay and "explode" is no
  // known type.
  const Case cases[] = {
      {"restart/5000/restart/5000/restart/30000", true, 3},
      {"", true, 0},
      {"none/0", true, 1},
      {"reboot/60000/run/1000", true, 2},
      {"restart", false, 0},
      {"restart/5000/", false, 0},
      {"restart/-1", false, 0},
      {"explode/1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto actions = parse_failure_actions(c.text);
    ASSERT_EQ(actions.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(actions.error().code, service_error_code::kInvalidParameter);
      continue;
    }
    EXPECT_EQ(actions->size(), c.count);
    // Only non-empty lists are held to writing back exactly the text they were read from.
    if (!std::string_view(c.text).empty()) {
      EXPECT_EQ(format_failure_actions(*actions), c.text);
    }
  }
}

TEST(ServiceRecord, NamesAndErrors) {
  // The name goes into the path of the record, so separators and dot names must be refused before
  // they can lead to another place; a space is refused as well.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b"}) {
    SCOPED_TRACE(bad);
    auto refused = validate_service_name(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, service_error_code::kInvalidName);
  }
  EXPECT_TRUE(validate_service_name("TolvaneIngressUpgrade"));
  EXPECT_EQ(service_error(1060).display(),
            "The specified service does not exist as an installed service. (os error 1060)");
  EXPECT_EQ(service_state_name(service_state::kStopPending), "STOP_PENDING");
  // A state number outside the known ones still gets a printable name instead of an error.
  EXPECT_EQ(service_state_name(99), "UNKNOWN");
}

TEST_F(ServiceTableTest, RunningServicePidNeedsTheRecordedProcessAlive) {
  EXPECT_FALSE(running_service_pid("TolvaneAgent"));  // not installed
  auto missing = query_service_status("TolvaneAgent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, service_error_code::kDoesNotExist);

  // A real process is needed because its start time is compared with the recorded one. The Child
  // handle kills and reaps it if an assertion leaves the test early.
  SpawnOptions options;
  options.program = "sleep";
  options.args = {"30"};
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().display();
  // Pid and start time together identify a process; the pid alone may later belong to another one.
  const auto started = process_start_time(child->pid());
  ASSERT_TRUE(started);

  struct Case {
    const char* what;
    std::uint32_t state;
    pid_t pid;
    std::uint64_t start_time;
    bool running;
  };
  // Only the first row meets all the conditions: running state, a pid, and a live process with the
  // recorded start time. Adding 1 to the start time imitates a reused pid without having to
  // provoke one.
  const Case cases[] = {
      {"running, same process", service_state::kRunning, child->pid(), *started, true},
      {"running, pid reused by another process", service_state::kRunning, child->pid(), *started + 1, false},
      {"start pending", service_state::kStartPending, child->pid(), *started, false},
      {"stop pending", service_state::kStopPending, child->pid(), *started, false},
      {"running without a pid", service_state::kRunning, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceRecord r;
    r.name = "TolvaneAgent";
    r.status.current_state = c.state;
    r.pid = c.pid;
    r.start_time = c.start_time;
    put(r);
    EXPECT_EQ(running_service_pid("TolvaneAgent").has_value(), c.running);
    // Service names are matched without regard to ASCII case, here in upper case and below in
    // lower case.
    EXPECT_EQ(running_service_pid("TOLVANEAGENT").has_value(), c.running);
    auto status = query_service_status("tolvaneagent");
    ASSERT_TRUE(status);
    // The status query reports the pid as recorded, even in the rows where running_service_pid
    // refuses it.
    EXPECT_EQ(status->pid, c.pid);
  }

  // Once the process has exited (even before it is reaped) the service no longer owns anything.
  ServiceRecord r;
  // The last row of the loop left a record without a pid, which would make the final check pass
  // for the wrong reason, so a valid running record is written again.
  r.name = "TolvaneAgent";
  r.status.current_state = service_state::kRunning;
  r.pid = child->pid();
  r.start_time = *started;
  put(r);
  ASSERT_TRUE(child->kill(SIGKILL));
  // kill() only sends the signal, so the exit is polled for. The child is deliberately not waited
  // for until the end, which keeps it an unreaped zombie while the service check runs.
  ASSERT_TRUE(harness::wait_until([&] { return !process_start_time(child->pid()); }));
  EXPECT_FALSE(running_service_pid("TolvaneAgent"));
  (void)child->wait();
}

TEST(ServiceDispatcher, OutsideTheManagerThereIsNothingToRegisterOrReport) {
  ::unsetenv("TOLVANE_SCM_CONTROL");
  // Shows that a failed dispatch returns without having called the service's main function.
  bool ran = false;
  auto dispatched =
      start_service_ctrl_dispatcher("TolvaneAgent", [&](std::vector<std::string>) { ran = true; });
  ASSERT_FALSE(dispatched);
  EXPECT_EQ(dispatched.error().code, service_error_code::kFailedControllerConnect);
  EXPECT_FALSE(ran);
  auto handle = register_service_ctrl_handler("TolvaneAgent", [](std::uint32_t) { return 0u; });
  ASSERT_FALSE(handle);
  // A default-constructed handle comes from no registration, so reporting a status through it must
  // fail.
  EXPECT_FALSE(set_service_status(ServiceStatusHandle{}, ServiceStatus{}));
}

}  // namespace
}  // namespace tolvane::platform
