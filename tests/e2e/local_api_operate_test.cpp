// Operate through the agent's pipe on a deployed appliance under `serve`: every refusal of the admission
// with its status, a repeated request answered as a duplicate before and after its operation finished, a
// restart of PostgreSQL carried out by the operation worker, and the console permits that a fifth call
// finds taken.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/messages.hpp>
#include <tolvane/store/queue.hpp>

#include "local_api_calls.hpp"
#include "served_appliance.hpp"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LocalApiOperate : ServedAppliance {
  LocalApiOperate() : ServedAppliance("tv-operate") {}

  // The appliance with release r1 installed, served on the pipe.
  void deploy() {
    serve();
    if (HasFatalFailure()) return;
    send_command("r1", first_release());
    ASSERT_TRUE(reaches("r1", "completed"));
  }

  std::string operate(std::string_view id, std::string_view action, std::string_view target) {
    auto lines = local_calls(options, socket, local_api::kOperatePath,
                             local_api::encode(local_api::OperationRequest{
                                 std::string(id), std::string(action), std::string(target)}));
    return lines.empty() ? "" : document_or_status(lines[0]);
  }
  json::Value snapshot() {
    auto lines = local_calls(options, socket, local_api::kSnapshotPath, "");
    if (lines.empty() || !lines[0].starts_with("OK ")) return nullptr;
    return *json::parse(document_or_status(lines[0]));
  }
  // State.Pid of the running PostgreSQL container; 0 when it does not run.
  long postgres_pid() {
    auto inspected =
        harness::run_program({std::string(TOLVANE_SIM_BIN_DIR) + "/wslc", "inspect", "postgres"}, options);
    auto value = json::parse(inspected.out);
    if (inspected.exit_code != 0 || !value) return 0;
    json::Value record = value->as_array() && !value->as_array()->empty() ? (*value->as_array())[0] : *value;
    auto pid = record["State"]["Pid"].as_i64();
    return pid ? static_cast<long>(*pid) : 0;
  }
  std::string local_phase(std::string_view id) {
    return phase_of(std::string(store::kLocalCommandPrefix) + std::string(id));
  }
};

TEST_F(LocalApiOperate, AdmissionsOfTheDeployedApplianceAndTheirRefusals) {
  deploy();
  if (HasFatalFailure()) return;
  const std::string kInvalidId = "INVALID_ARGUMENT invalid operator request id";
  const std::string kUnsupported = "INVALID_ARGUMENT unsupported operator action";
  struct Case {
    std::string id, action, target, answer;
  };
  const std::vector<Case> refusals = {
      {"request", "restart", "postgres", kInvalidId},
      {std::string(129, 'a'), "restart", "postgres", kInvalidId},
      {"request.1", "restart", "postgres", kInvalidId},
      {"request-\xc3\xa9", "restart", "postgres", kInvalidId},
      {"request-1", "restart", "valkey", kUnsupported},
      {"request-1", "Restart", "postgres", kUnsupported},
      {"request-1", "backup", "redis", kUnsupported},
      {"request-1", "replace-app", "postgres", kUnsupported},
      {"request-1", "restart", "redis", "INVALID_ARGUMENT Valkey is not installed on this appliance"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(operate(c.id, c.action, c.target), c.answer) << c.id << " " << c.action << " " << c.target;

  const std::string id(128, 'r');
  const long pid_before = postgres_pid();
  ASSERT_NE(pid_before, 0);
  const std::string first = operate(id, "restart", "postgres");
  auto admitted = json::parse(first);
  ASSERT_TRUE(admitted) << first;
  EXPECT_EQ((*admitted)["duplicate"], json::Value(false));
  EXPECT_EQ((*admitted)["request_id"], json::Value(id));
  const auto operation = (*admitted)["operation_id"].as_i64();
  ASSERT_TRUE(operation);
  const std::string duplicate = R"({"duplicate":true,"operation_id":)" + std::to_string(*operation) +
                                R"(,"request_id":")" + id + R"("})";
  EXPECT_EQ(operate(id, "restart", "postgres"), duplicate);
  EXPECT_EQ(operate(id, "backup", "postgres"),
            "ALREADY_EXISTS request conflicts with its recorded operation or installed state changed");
  // The worker carries it out; the request still names that operation afterwards.
  ASSERT_TRUE(harness::wait_until([&] { return local_phase(id) == "completed"; }, 120s))
      << local_phase(id) << "\n"
      << logs();
  EXPECT_EQ(operate(id, "restart", "postgres"), duplicate);
  EXPECT_TRUE(harness::wait_until([&] { return postgres_pid() != 0; }, 30s));
  EXPECT_NE(postgres_pid(), pid_before);
  const std::string rows = json::write_compact(snapshot()["operations"]["local"]);
  EXPECT_NE(rows.find("completed"), std::string::npos) << rows;
  EXPECT_NE(rows.find(id), std::string::npos) << rows;
}

TEST_F(LocalApiOperate, WithFourCallsInProgressAFifthOperateIsRefusedAtOnce) {
  deploy();
  if (HasFatalFailure()) return;
  // Every inspect of the runtime takes 10 s from now on: four Snapshots hold the four permits.
  fault({"--verb", "inspect", "--sleep-ms", "10000", "--persistent"});
  harness::BackgroundProgram held({"/usr/bin/python3", kLocalCallsClient, socket.string(),
                                   std::string(local_api::kSnapshotPath), "4", ""},
                                  root.path() / "held", options.env);
  // The Snapshots have taken their permits once the runtime sees their inspects.
  const fs::path calls_log = root.path() / "wslc" / "calls.jsonl";
  const auto inspects = [&] {
    const std::string log = harness::read_file(calls_log);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("\"inspect\"", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  const std::size_t before = inspects();
  ASSERT_TRUE(harness::wait_until([&] { return inspects() >= before + 4; }, 30s));
  EXPECT_EQ(operate("restart-0001", "restart", "postgres"),
            "RESOURCE_EXHAUSTED console request limit reached");
  // A network change takes the free setup_lock, then finds no permit either.
  EXPECT_EQ(operate("", "network-config", R"({"revision":"","bind_addresses":[],"mdns_interfaces":[]})"),
            "RESOURCE_EXHAUSTED console request limit reached");
  clear_faults();
  EXPECT_EQ(held.wait(), 0);
}

TEST_F(LocalApiOperate, AnAdmissionWhileAnotherOperationIsUnfinishedIsRefused) {
  deploy();
  if (HasFatalFailure()) return;
  // A release whose app becomes ready only after 8 s keeps its operation unfinished meanwhile.
  send_command("r2", image_release("registry.test/shop/web:slow"));
  ASSERT_TRUE(harness::wait_until(
      [&] {
        const std::string phase = phase_of("r2");
        return !phase.empty() && phase != "completed" && phase != "failed";
      },
      60s));
  EXPECT_EQ(operate("backup-0001", "backup", "postgres"),
            "FAILED_PRECONDITION another operation is active; retry after it completes");
}

}  // namespace
}  // namespace tolvane::e2e
