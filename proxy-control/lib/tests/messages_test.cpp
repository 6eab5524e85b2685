/*
 * Pins down the JSON form of controller requests and responses: what the readers accept, what they
 * refuse and with which message, and the exact text the writers give. Two helpers build request
 * texts around a varying command, and a table drives the reader through good and bad input. The
 * writer tests compare literal text, which the round trip over the command kinds cannot replace,
 * because a mistake shared by reader and writer would cancel out there.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>

namespace tolvane::proxy_control {
namespace {

// `extra` is pasted in just before `command`, so it must bring its own leading comma, as in
// `,"x":1`. The fixed request id 7 is what the reader table checks later.
std::string request_with(std::string_view command, std::string_view extra = "") {
  return "{\"major\":1,\"minor\":0,\"request_id\":7,\"controller_epoch\":2,\"operation_id\":7,"
         "\"expected_generation\":0" +
         std::string(extra) + ",\"command\":" + std::string(command) + "}";
}

// Depth 3 gives `[[[]]]`. Depth must not be negative, as it is cast to an unsigned length.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Each row is one request text with either the command it must give or a part of the error it must
// cause. Matching only a part leaves the rest of the message free to change.
TEST(ControllerMessages, RequestReaderTable) {
  struct Row {
    std::string name;
    std::string text;
    std::string error;  // empty: read; else a part of the error text
    // Compared only when `error` is empty; failing rows leave it at its default.
    Command command = {};
  };
  // The nesting rows sit on both sides of the limit: the request and the command object are two
  // levels, so 125 arrays make 127 and are read, while 126 make 128 and are refused. The `major`
  // rows spell out the whole request because `request_with` fixes that member at 1; 65536 is one
  // more than 16 bits hold. A null snapshot counts as present, and extra keys pass only beside
  // kinds without fields.
  const std::vector<Row> rows = {
      {"hello", request_with("{\"type\":\"hello\"}"), "", Command{Hello{}}},
      {"type not first", request_with("{\"previous_epoch\":3,\"type\":\"acquire_controller\"}"), "",
       Command{AcquireController{3}}},
      {"largest u64", request_with("{\"type\":\"watch_status\",\"after_sequence\":18446744073709551615}"), "",
       Command{WatchStatus{18446744073709551615ull}}},
      {"hello drops an extra key", request_with("{\"type\":\"hello\",\"x\":[1]}"), "", Command{Hello{}}},
      {"get_status drops an extra key", request_with("{\"x\":1,\"type\":\"get_status\"}"), "",
       Command{GetStatus{}}},
      {"snapshot null", request_with("{\"type\":\"prepare_snapshot\",\"digest\":\"d\",\"snapshot\":null}"),
       "", Command{PrepareSnapshot{"d", json::Value()}}},
      {"snapshot a number", request_with("{\"type\":\"prepare_snapshot\",\"snapshot\":5,\"digest\":\"\"}"),
       "", Command{PrepareSnapshot{"", json::Value(5)}}},
      {"empty strings", request_with("{\"type\":\"stage_worker\",\"artifact\":\"\"}"), "",
       Command{StageWorker{""}}},
      {"trailing line feed", request_with("{\"type\":\"hello\"}") + "\n\r\t ", "", Command{Hello{}}},
      {"commit with an extra key", request_with("{\"type\":\"commit_snapshot\",\"token\":\"t\",\"x\":1}"),
       "unknown field `x`"},
      {"commit without token", request_with("{\"type\":\"commit_snapshot\"}"), "missing field `token`"},
      {"Hello capitalised", request_with("{\"type\":\"Hello\"}"), "unknown variant `Hello`"},
      {"two types", request_with("{\"type\":\"hello\",\"type\":\"hello\"}"), "duplicate field `type`"},
      {"no type", request_with("{\"token\":\"t\"}"), "missing field `type`"},
      {"type a number", request_with("{\"type\":1}"), "invalid type"},
      {"field twice",
       request_with("{\"type\":\"drain_upstream\",\"incarnation\":\"a\",\"incarnation\":\"b\"}"),
       "duplicate field `incarnation`"},
      {"epoch -1", request_with("{\"type\":\"acquire_controller\",\"previous_epoch\":-1}"), "invalid"},
      {"epoch 1.5", request_with("{\"type\":\"acquire_controller\",\"previous_epoch\":1.5}"), "invalid type"},
      {"epoch a string", request_with("{\"type\":\"acquire_controller\",\"previous_epoch\":\"3\"}"),
       "invalid type"},
      {"command not an object", request_with("[\"hello\"]"), "invalid type"},
      {"major 65536",
       "{\"major\":65536,\"request_id\":7,\"controller_epoch\":2,\"operation_id\":7,\"expected_generation\":"
       "0,"
       "\"command\":{\"type\":\"hello\"}}",
       "invalid value"},
      {"no major",
       "{\"minor\":0,\"request_id\":7,\"controller_epoch\":2,\"operation_id\":7,\"expected_generation\":0,"
       "\"command\":{\"type\":\"hello\"}}",
       "missing field `major`"},
      {"extra request key", request_with("{\"type\":\"hello\"}", ",\"x\":1"), "unknown field `x`"},
      {"request key twice", request_with("{\"type\":\"hello\"}", ",\"request_id\":8"), "duplicate field"},
      {"trailing text", request_with("{\"type\":\"hello\"}") + "x", "trailing characters"},
      {"127 levels",
       request_with("{\"type\":\"prepare_snapshot\",\"digest\":\"d\",\"snapshot\":" + nested_arrays(125) +
                    "}"),
       "", Command{PrepareSnapshot{"d", *json::parse(nested_arrays(125))}}},
      {"128 levels",
       request_with("{\"type\":\"prepare_snapshot\",\"digest\":\"d\",\"snapshot\":" + nested_arrays(126) +
                    "}"),
       "recursion limit"},
  };
  for (const auto& row : rows) {
    // Names the row in each failure message, since all rows share the same checks.
    SCOPED_TRACE(row.name);
    auto request = read_request_json(row.text);
    if (row.error.empty()) {
      // An ASSERT leaves the whole test, so the rows after a failing one are not run; here it also
      // keeps `request->command` from being read when there is no value.
      ASSERT_TRUE(request.has_value()) << request.error().display();
      EXPECT_EQ(request->command, row.command);
      EXPECT_EQ(request->request_id, 7u);
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_NE(request.error().display().find(row.error), std::string::npos) << request.error().display();
      // Holds also for errors found after the command was gathered, such as an unknown field,
      // where the reader works on held values rather than on the text.
      EXPECT_TRUE(request.error().has_position()) << request.error().display();
    }
  }
  // Without "minor" the minor is 0.
  auto no_minor = read_request_json(
      "{\"major\":1,\"request_id\":1,\"controller_epoch\":0,\"operation_id\":1,\"expected_generation\":0,"
      "\"command\":{\"type\":\"get_drain_status\"}}");
  ASSERT_TRUE(no_minor.has_value()) << no_minor.error().display();
  EXPECT_EQ(no_minor->minor, 0u);
}

// The unknown `extra` holds a nested object, so skipping must pass over a whole value and not just
// one token. `ok` follows it and would be misread otherwise.
TEST(ControllerMessages, ResponseReaderSkipsUnknownKeysAndRequiresTheSix) {
  auto with_extra = read_response_json(
      "{\"major\":1,\"minor\":3,\"request_id\":9,\"extra\":{\"a\":[1]},\"ok\":false,\"code\":\"activation_"
      "pending\","
      "\"result\":{\"generation\":4}}");
  ASSERT_TRUE(with_extra.has_value()) << with_extra.error().display();
  EXPECT_EQ(with_extra->minor, 3u);
  EXPECT_EQ(with_extra->code, "activation_pending");
  EXPECT_EQ(json::write_compact(with_extra->result), "{\"generation\":4}");

  // One fault for each text: no `minor`, no `result`, `ok` as a number, and `ok` given twice. The
  // first shows that a response needs the `minor` which a request may omit.
  for (const std::string text : {
           "{\"major\":1,\"request_id\":9,\"ok\":true,\"code\":\"ok\",\"result\":null}",
           "{\"major\":1,\"minor\":0,\"request_id\":9,\"ok\":true,\"code\":\"ok\"}",
           "{\"major\":1,\"minor\":0,\"request_id\":9,\"ok\":1,\"code\":\"ok\",\"result\":null}",
           "{\"major\":1,\"minor\":0,\"request_id\":9,\"ok\":true,\"ok\":true,\"code\":\"ok\",\"result\":"
           "null}",
       }) {
    EXPECT_FALSE(read_response_json(text).has_value()) << text;
  }
}

// The literals fix member order, the absence of white space and the escapes, so reordering the
// fields of a record fails here even though reading would still work.
TEST(ControllerMessages, WritersGiveTheExactText) {
  // `major` and `minor` are left to their defaults, which the expected text shows to be 1 and 0.
  Request hello{.request_id = 7,
                .controller_epoch = 2,
                .operation_id = 7,
                .expected_generation = 0,
                .command = {Hello{}}};
  EXPECT_EQ(write_request_json(hello),
            "{\"major\":1,\"minor\":0,\"request_id\":7,\"controller_epoch\":2,\"operation_id\":7,"
            "\"expected_generation\":0,\"command\":{\"type\":\"hello\"}}");
  Request prepare = hello;
  prepare.command = {PrepareSnapshot{"ab", *json::parse("{\"z\":1,\"a\":\"\\u0001/\\u00e9\"}")}};
  EXPECT_EQ(write_request_json(prepare),
            "{\"major\":1,\"minor\":0,\"request_id\":7,\"controller_epoch\":2,\"operation_id\":7,"
            "\"expected_generation\":0,\"command\":{\"type\":\"prepare_snapshot\",\"digest\":\"ab\","
            "\"snapshot\":{\"a\":\"\\u0001/\xc3\xa9\",\"z\":1}}}");
  auto back = read_request_json(write_request_json(prepare));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, prepare);

  // `result` is not set, and the text must still carry it as null, because the response reader
  // requires the key.
  Response refusal{.request_id = 7, .ok = false, .code = "unsupported_version"};
  EXPECT_EQ(write_response_json(refusal),
            "{\"major\":1,\"minor\":0,\"request_id\":7,\"ok\":false,\"code\":\"unsupported_version\","
            "\"result\":null}");

  // In the value form the tag is sorted among the other keys, unlike in the request text above,
  // where it comes first.
  EXPECT_EQ(json::write_compact(command_to_value(Command{AcquireController{4}})),
            "{\"previous_epoch\":4,\"type\":\"acquire_controller\"}");
  EXPECT_EQ(json::write_compact(command_to_value(Command{GetStatus{}})), "{\"type\":\"get_status\"}");
  EXPECT_EQ(proxy_control_pipe_name(), "\\\\.\\pipe\\tolvane-proxy");
  // The length guards against a doubled or lost backslash: 4 characters for the prefix, 4 for
  // `pipe`, 1 backslash and 13 for the name make 22.
  EXPECT_EQ(proxy_control_pipe_name().size(), 22u);
}

TEST(ControllerMessages, EveryKindRoundTrips) {
  // Kept by hand, so a new command kind needs a line here; nothing compares the length of this
  // list with the variant.
  const std::vector<Command> commands = {
      {Hello{}},
      {AcquireController{1}},
      {GetStatus{}},
      {WatchStatus{2}},
      {PrepareSnapshot{"d", json::Value("s")}},
      {CommitSnapshot{"t"}},
      {AbortPrepared{"u"}},
      {DrainUpstream{"i"}},
      {GetDrainStatus{}},
      {StageWorker{"a"}},
      {ActivateWorker{"w"}},
  };
  for (const auto& command : commands) {
    // Members not named keep their defaults, and the comparison of whole requests below covers
    // them too.
    Request request{.request_id = 1, .operation_id = 3, .command = command};
    auto back = read_request_json(write_request_json(request));
    ASSERT_TRUE(back.has_value()) << command_type(command) << ": " << back.error().display();
    EXPECT_EQ(*back, request);
    // Checks the tag in the value form against `command_type`. Both take the word from the same
    // table, so this shows that they agree, not that the word is the right one.
    EXPECT_EQ(*command_to_value(command).find("type")->as_string(), command_type(command));
  }
}

}  // namespace
}  // namespace tolvane::proxy_control
