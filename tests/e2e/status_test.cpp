// `tolvane-agent status CONFIG` as an operator runs it beside a store that operations have written.
#include <filesystem>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/store/queue.hpp>

#include "agent_config_test.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::harness::run_program;

// Each case writes operations straight through the store library, then runs the real agent program
// on the fixture's config and compares its output with the numbers `admit` returned. No agent has
// to be running.
struct StatusCommand : tolvane::e2e::AgentConfigTest {
  tolvane::harness::ProgramResult status() {
    return run_program({TOLVANE_AGENT_BIN, "status", config.string()}, options);
  }

  // Returns the new operation's number. A refused admission is recorded as a test failure and
  // gives 0, so the case goes on. The 32-byte field repeats the command's first character: "c1"
  // and "c2" both get 32 times 'c', and only the command and its "corr-" text tell them apart.
  std::int64_t admit(tolvane::store::Store& store, const std::string& appliance, const std::string& command) {
    tolvane::store::AdmissionRequest request{
        appliance, command, "corr-" + command,
        tolvane::store::Bytes(32, static_cast<unsigned char>(command[0])), tolvane::store::Bytes{1, 2, 3}};
    auto admission = tolvane::store::accept_operation(store, request);
    EXPECT_TRUE(admission.has_value()) << admission.error().display();
    return admission ? admission->operation : 0;
  }
};

TEST_F(StatusCommand, MissingDatabaseIsCreatedAndSummaryIsAllNull) {
  auto r = status();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared as exact text, so key order, the two-space indent and the final newline are all part
  // of what is checked.
  EXPECT_EQ(r.out,
            "{\n  \"last_completed\": null,\n  \"last_finished\": null,\n  \"latest\": null,\n  \"pending\": "
            "null\n}\n");
  EXPECT_TRUE(fs::exists(database));
}

TEST_F(StatusCommand, OperationsOfThisApplianceOnly) {
  auto store = tolvane::store::open_store(database, 64);
  ASSERT_TRUE(store.has_value());
  // Another appliance's unfinished operation is the oldest of the store: pending stays null.
  admit(*store, "other", "o1");
  const std::string journal =
      R"({"rollout":{"active":"A","candidate":"B","phase":"Completed"},"initial":true,"resolved_images":{}})";
  auto first = admit(*store, "platform", "c1");
  auto bytes = [](const std::string& s) { return tolvane::store::bytes_of(s); };
  auto done = tolvane::store::finish_operation(*store, first, true, bytes(journal));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  auto second = admit(*store, "platform", "c2");
  auto failed = tolvane::store::finish_operation(*store, second, false, bytes(journal));
  ASSERT_TRUE(failed.has_value()) << failed.error().display();
  auto third = admit(*store, "platform", "c3");

  // The store is still open here while the command reads it from another process. For "platform",
  // c1 is completed, c2 failed and c3 only accepted, so the three summaries below must each name a
  // different operation.
  auto r = status();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = *tolvane::json::parse(r.out);
  EXPECT_TRUE(v.find("pending")->is_null());
  EXPECT_EQ(*v.find("latest")->find("operation_id")->as_i64(), third);
  EXPECT_EQ(*v.find("latest")->find("phase")->as_string(), "accepted");
  EXPECT_TRUE(v.find("latest")->find("journal")->is_null());
  EXPECT_EQ(*v.find("last_finished")->find("operation_id")->as_i64(), second);
  EXPECT_EQ(*v.find("last_finished")->find("phase")->as_string(), "failed");
  EXPECT_EQ(*v.find("last_completed")->find("operation_id")->as_i64(), first);
  const auto* j = v.find("last_completed")->find("journal");
  // Stops the case before the null pointer would be dereferenced.
  ASSERT_NE(j, nullptr);
  EXPECT_TRUE(j->find("initial")->as_bool().value_or(false));

  // A corrupt journal on any of the four makes the command fail and print nothing.
  auto again = admit(*store, "platform", "c4");
  (void)again;
  // The store takes these bytes as they are; the string where a boolean belongs is noticed only
  // when status reads them. As c4 is now the latest, the bad journal is reached through the last
  // finished and last completed operation, c3.
  auto bad = tolvane::store::finish_operation(*store, third, true, bytes("{\"initial\":\"yes\"}"));
  ASSERT_TRUE(bad.has_value());
  r = status();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

}  // namespace
