// The result records: the bytes the controller's answers have on the pipe, and the lenient reading a
// client gives them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>
#include <tolvane/proxy-control/lib/results.hpp>

namespace tolvane::proxy_control {
namespace {

// A text that does not parse is recorded as a failure that shows the text, and a null value takes
// its place so the calling test runs on. ASSERT_TRUE cannot be used here, since it returns nothing
// and this function has to return a value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

// Puts a result into a fixed answer, so the expected texts can start with request_id 9, ok true
// and code "ok". Major and minor are not set here, so their 1 and 0 in the expected text come from
// the defaults of Response.
std::string response_text(const json::Value& result) {
  return write_response_json(Response{.request_id = 9, .ok = true, .code = "ok", .result = result});
}

// What the supervisor reports for a worker that answered its status request and one that did not.
constexpr std::string_view kRuntime =
    R"({"current":{"pid":4242,"status":{"accepting":true,"active":{"c-1":2},"certificates":[)"
    R"({"hostname":"shop.example","not_after":1800000000,"not_before":1700000000,"valid":true}],)"
    R"("connections":3,"generation":5,"listeners":[{"address":"0.0.0.0:8443","healthy":true}]},"worker_id":2},)"
    R"("generation":5,"retiring":[{"pid":null,"status":{"healthy":false},"worker_id":1}],"staged_token":null,)"
    R"("supervisor_replacement":"maintenance; orphan adoption not implemented"})";

// The status goes through the whole path: result_to_value makes a JSON value of the record, and
// response_text writes that value inside a full answer. The runtime part is read from kRuntime
// first, so its text must come out again unchanged in the middle of the answer.
TEST(ControllerResults, StatusBytes) {
  ControllerStatus status{.accepted_generation = 5,
                          .active_generation = 4,
                          .boot_id = "17-99",
                          .controller_epoch = 3,
                          .digest = "ab",
                          .highest_operation = 12,
                          .recovery_health = parse(R"({"complete":false})"),
                          .retired_operation = 0,
                          .runtime = result_from_value<RuntimeStatus>(parse(kRuntime)).value(),
                          .sequence = 8};
  // The expected text is cut where the two optional keys belong: "changed" sorts between "boot_id"
  // and "controller_epoch", and "full_snapshot" between "digest" and "highest_operation". The
  // second comparison can then put them in without repeating the rest. prepared_token is not set
  // above and is still expected, as null.
  const std::string expected_head =
      R"({"major":1,"minor":0,"request_id":9,"ok":true,"code":"ok","result":{"accepted_generation":5,)"
      R"("active_generation":4,"boot_id":"17-99",)";
  const std::string expected_tail = R"("controller_epoch":3,"digest":"ab",)";
  const std::string expected_rest =
      std::string(R"("highest_operation":12,"prepared_token":null,)") +
      R"("recovery_health":{"complete":false},"retired_operation":0,"runtime":)" + std::string(kRuntime) +
      R"(,"sequence":8}})";
  // Keys in byte order; `changed` and `full_snapshot` only where `watch_status` sets them.
  EXPECT_EQ(response_text(result_to_value(status)), expected_head + expected_tail + expected_rest);
  // The value false is chosen on purpose: the key has to appear because the member is set, not
  // because it is true.
  status.changed = false;
  status.full_snapshot = true;
  EXPECT_EQ(response_text(result_to_value(status)), expected_head + R"("changed":false,)" + expected_tail +
                                                        R"("full_snapshot":true,)" + expected_rest);
  // A fresh controller: no digest, nothing current.
  EXPECT_EQ(json::write_compact(result_to_value(ControllerStatus{.digest = {}, .runtime = RuntimeStatus{}})),
            R"({"accepted_generation":null,"active_generation":null,"boot_id":null,"controller_epoch":null,)"
            R"("digest":null,"highest_operation":null,"prepared_token":null,"recovery_health":null,)"
            R"("retired_operation":null,"runtime":{"current":null,"generation":null,"retiring":[],)"
            R"("staged_token":null,"supervisor_replacement":null},"sequence":null})");
}

TEST(ControllerResults, SmallResultBytes) {
  // Each value is built along with the table, so the loop only writes it and compares the text.
  struct Row {
    std::string name;
    json::Value value;
    std::string text;
  };
  // The row without a digest keeps two cases apart: an unset digest is written as null and its key
  // stays, while a generation of 0 is written as the number 0 and not as null.
  const std::vector<Row> rows = {
      {"prepared", result_to_value(PreparedResult{.token = "3-7-ab"}), R"({"token":"3-7-ab"})"},
      {"activated", result_to_value(ActivatedResult{.active_generation = 4, .digest = "ab"}),
       R"({"active_generation":4,"digest":"ab"})"},
      {"activated without digest", result_to_value(ActivatedResult{.active_generation = 0}),
       R"({"active_generation":0,"digest":null})"},
      {"pending", result_to_value(PendingActivation{.accepted_generation = 4}),
       R"({"accepted_generation":4})"},
      {"drained", result_to_value(DrainedResult{.active = 2, .fenced = true, .incarnation = "c-1"}),
       R"({"active":2,"fenced":true,"incarnation":"c-1"})"},
      {"staged", result_to_value(StagedResult{.token = "1-2-3"}), R"({"token":"1-2-3"})"},
      {"worker activated", result_to_value(WorkerActivatedResult{.worker_id = 2}), R"({"worker_id":2})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::write_compact(row.value), row.text);
  }
}

// Both texts are already compact with their keys in byte order, so a plain string comparison is
// enough. In kRuntime the retiring worker's null pid has to stay null, while its status, which
// holds only "healthy", must not gain the other status keys as nulls.
TEST(ControllerResults, SupervisorAnswersKeepTheirBytes) {
  // The controller writes the supervisor's answers through their records: nothing of them may change.
  EXPECT_EQ(json::write_compact(result_to_value(result_from_value<RuntimeStatus>(parse(kRuntime)).value())),
            kRuntime);
  const std::string drained = R"({"active":0,"fenced":true,"incarnation":"c-9"})";
  EXPECT_EQ(json::write_compact(result_to_value(result_from_value<DrainedResult>(parse(drained)).value())),
            drained);
}

// A scalar member that is missing, null or of the wrong form becomes none without failing the
// record. A client can therefore read an answer that has fewer, more or different members than it
// knows.
TEST(ControllerResults, ReadingIsLenient) {
  struct Row {
    std::string name;
    std::string text;
    // An empty initializer in a row means that the member has to read as none.
    Lenient<std::uint64_t> epoch;
    Lenient<std::string> digest;
  };
  // Each member is judged alone. In "negative", -1 does not fit an unsigned number and gives no
  // epoch, yet the digest "ab" beside it is kept. In "of another type", the string "4" is not
  // converted to the number 4.
  const std::vector<Row> rows = {
      {"present", R"({"controller_epoch":4,"digest":"ab"})", 4, "ab"},
      {"absent", R"({})", {}, {}},
      {"null", R"({"controller_epoch":null,"digest":null})", {}, {}},
      {"of another type", R"({"controller_epoch":"4","digest":7})", {}, {}},
      {"negative", R"({"controller_epoch":-1,"digest":"ab"})", {}, "ab"},
      {"fractional", R"({"controller_epoch":1.5})", {}, {}},
      {"unknown keys skipped", R"({"controller_epoch":4,"newer":{"x":[1]}})", 4, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto status = result_from_value<ControllerStatus>(parse(row.text));
    // Reading has to succeed in every row, even where both members come out as none. The check is
    // an ASSERT because the next lines look into the record.
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->controller_epoch, row.epoch);
    EXPECT_EQ(status->digest, row.digest);
  }
  // Nested members read the same way: a listener entry of another form is none, its neighbours stay.
  auto status = result_from_value<ControllerStatus>(parse(
      R"({"runtime":{"current":{"status":{"accepting":true,"listeners":[7,{"address":"a","healthy":"true"},)"
      R"({"address":"b","healthy":true}]}}}})"));
  // Each level is checked before the next is entered, and the test ends here if one is none,
  // because the lines below go through them without further checks.
  ASSERT_TRUE(status.has_value() && status->runtime && status->runtime->current);
  const auto& listeners = status->runtime->current->status.listeners;
  ASSERT_TRUE(listeners.has_value());
  // The entry 7 is no listener but still counts, so the list has three entries and the two after
  // it keep the indexes 1 and 2.
  ASSERT_EQ(listeners->size(), 3u);
  EXPECT_FALSE((*listeners)[0].has_value());
  EXPECT_EQ((*listeners)[1]->address, "a");
  // The string "true" is not taken for a boolean. Only this member is lost, and the address of the
  // same entry stays.
  EXPECT_FALSE((*listeners)[1]->healthy.has_value());
  EXPECT_EQ((*listeners)[2]->healthy, true);
  EXPECT_EQ(status->runtime->current->status.accepting, true);
  // An object or list that is there must be what its record says.
  EXPECT_FALSE(result_from_value<ControllerStatus>(parse(R"({"runtime":{"retiring":5}})")).has_value());
  // A result that is no object is no result.
  EXPECT_FALSE(result_from_value<ControllerStatus>(parse("7")).has_value());
  // A default JSON value is null, and null is refused as a whole record, although a null member
  // merely reads as none.
  EXPECT_FALSE(result_from_value<PreparedResult>(json::Value()).has_value());
}

}  // namespace
}  // namespace tolvane::proxy_control
