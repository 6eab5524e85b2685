/*
 * Pins the JSON text of the link's messages in both directions. Tables feed hand-written envelopes
 * and replies to the readers and expect either a value or a part of the error text. Further tests
 * compare the writers' output byte for byte, and one sends a written envelope back through the
 * reader and writes it again. The last test fixes error sentences and default timings.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/link/messages.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::proxy_control {
namespace {

// Pastes the command in unescaped, so a row can pass broken JSON or a value that is no object. The
// request id is 7 because the table checks for that number in the rows that read.
std::string envelope_with(std::string_view command) {
  return "{\"major\":1,\"request_id\":7,\"command\":" + std::string(command) + "}";
}

constexpr std::string_view kSnapshot =
    R"({"generation":3,"listeners":[{"address":"127.0.0.1:8080","kind":"public"}]})";

// Unknown keys are skipped in the envelope and the command but refused inside a snapshot. Skipped
// keys still count as duplicates: "x" once is ignored, "x" twice is an error. The type may stand
// anywhere in the command, so the reader cannot rely on meeting it before the other keys.
TEST(WorkerEnvelope, ReaderTable) {
  struct Row {
    std::string name;
    std::string text;
    std::string error;  // empty: read; else a part of the error text
    // Compared only when the row reads, so error rows leave it out.
    std::string type = {};
  };
  const std::string snapshot(kSnapshot);
  // The two range rows sit one above the largest value: 65536 against 65535 for 16 bits, and
  // 18446744073709551616 against 18446744073709551615 for 64 bits.
  const std::vector<Row> rows = {
      {"status", envelope_with(R"({"type":"status"})"), "", "status"},
      {"type last", envelope_with(R"({"incarnation":"a","type":"drain"})"), "", "drain"},
      {"unit command ignores more keys", envelope_with(R"({"type":"pause","x":[1,{"y":2}]})"), "", "pause"},
      {"unknown command key skipped",
       envelope_with(R"({"snapshot":)" + snapshot + R"(,"added":[],"later":1,"type":"install"})"), "",
       "install"},
      {"unknown envelope key skipped", R"({"minor":0,"major":1,"request_id":7,"command":{"type":"resume"}})",
       "", "resume"},
      {"keys in any order", R"({"command":{"type":"shutdown"},"request_id":7,"major":1})", "", "shutdown"},
      {"trailing white space", envelope_with(R"({"type":"status"})") + " \n\t\r", "", "status"},
      {"bootstrap",
       envelope_with(R"({"type":"bootstrap","snapshot":)" + snapshot +
                     R"(,"added":[{"address":"127.0.0.1:8080","kind":"public"}],"fenced":["old"]})"),
       "", "bootstrap"},
      {"array forms", envelope_with(R"({"type":"install","snapshot":[3],"added":[["[::1]:1","probe"]]})"), "",
       "install"},
      {"trailing bytes", envelope_with(R"({"type":"status"})") + "x", "trailing characters"},
      {"type twice", envelope_with(R"({"type":"pause","type":"pause"})"), "duplicate field `type`"},
      {"command key twice", envelope_with(R"({"type":"drain","incarnation":"a","incarnation":"b"})"),
       "duplicate field `incarnation`"},
      {"unknown command key twice", envelope_with(R"({"type":"pause","x":1,"x":2})"), "duplicate field `x`"},
      {"envelope key twice", R"({"major":1,"major":1,"request_id":7,"command":{"type":"status"}})",
       "duplicate field `major`"},
      {"snapshot key twice",
       envelope_with(R"({"type":"install","added":[],"snapshot":{"generation":1,"generation":2}})"),
       "duplicate field `generation`"},
      {"unknown snapshot key",
       envelope_with(R"({"type":"install","added":[],"snapshot":{"generation":1,"extra":2}})"),
       "unknown field `extra`"},
      {"listener key twice",
       envelope_with(
           R"({"type":"install","snapshot":{"generation":1},"added":[{"address":"127.0.0.1:1","kind":"public","kind":"probe"}]})"),
       "duplicate field `kind`"},
      {"no type", envelope_with(R"({"incarnation":"a"})"), "missing field `type`"},
      {"capitalised type", envelope_with(R"({"type":"Pause"})"), "unknown variant `Pause`"},
      {"type a number", envelope_with(R"({"type":7})"), "invalid type"},
      {"install without added", envelope_with(R"({"type":"install","snapshot":)" + snapshot + "}"),
       "missing field `added`"},
      {"bootstrap without fenced",
       envelope_with(R"({"type":"bootstrap","snapshot":)" + snapshot + R"(,"added":[]})"),
       "missing field `fenced`"},
      {"drain without incarnation", envelope_with(R"({"type":"drain"})"), "missing field `incarnation`"},
      {"no request id", R"({"major":1,"command":{"type":"status"}})", "missing field `request_id`"},
      {"no command", R"({"major":1,"request_id":1})", "missing field `command`"},
      {"major over 16 bits", R"({"major":65536,"request_id":1,"command":{"type":"status"}})",
       "invalid value"},
      {"request id over 64 bits",
       R"({"major":1,"request_id":18446744073709551616,"command":{"type":"status"}})", "invalid"},
      {"command not an object", envelope_with(R"("status")"), "invalid type"},
      {"cut off", R"({"major":1,"request_id":1,"command":{"type":"sta)", "EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = worker_envelope_from_json(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << read.error().display();
      // The name is taken from the command that was built, so this shows that the type in the text
      // chose the right alternative.
      EXPECT_EQ(command_type(read->command), row.type);
      EXPECT_EQ(read->request_id, 7u);
    } else {
      ASSERT_FALSE(read);
      // A part of the text is enough, so wording around it can change without touching the row.
      EXPECT_NE(read.error().display().find(row.error), std::string::npos) << read.error().display();
    }
  }
}

// Text that stops early and text that is complete but wrong must give different kinds. The first
// input ends right after the key "type"; the second is whole JSON whose type is a number. Loading
// the state file relies on the same mapping.
TEST(WorkerEnvelope, CutOffTextIsUnexpectedEnd) {
  auto read = worker_envelope_from_json(R"({"major":1,"request_id":1,"command":{"type")");
  ASSERT_FALSE(read);
  EXPECT_EQ(json_io_error(read.error()).kind, IoError::Kind::UnexpectedEof);
  auto bad = worker_envelope_from_json(R"({"major":1,"request_id":1,"command":{"type":1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(json_io_error(bad.error()).kind, IoError::Kind::InvalidData);
}

// The bad generation lies two objects deep and comes before the type, so it is met before the
// command is known. Its error must still count lines and columns from the start of the whole
// document.
TEST(WorkerEnvelope, ErrorsInsideAFieldCarryTheDocumentPosition) {
  const std::string text =
      "{\"major\":1,\"request_id\":1,\n\"command\":{\"added\":[],\"snapshot\":{\"generation\":-1},"
      "\"type\":\"install\"}}";
  auto read = worker_envelope_from_json(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().line, 2u);
  EXPECT_GT(read.error().column, 30u);
}

TEST(WorkerEnvelope, WrittenCompactTypeFirstAndReadBack) {
  EXPECT_EQ(write_worker_envelope(WorkerEnvelope{1, 7, WorkerCommand{Status{}}}),
            R"({"major":1,"request_id":7,"command":{"type":"status"}})");
  // A quote inside the incarnation must come out escaped; in the raw string the backslash is a
  // literal character.
  EXPECT_EQ(write_worker_command(WorkerCommand{Drain{"slot-a\"1"}}),
            R"({"type":"drain","incarnation":"slot-a\"1"})");

  auto snapshot = proxy::snapshot_from_json(kSnapshot);
  ASSERT_TRUE(snapshot);
  Bootstrap bootstrap{*snapshot, snapshot->listeners, {"old", "older"}};
  // The largest 64-bit id has to survive digit for digit. Passing through a double would round it
  // up to 18446744073709551616.
  const std::string text =
      write_worker_envelope(WorkerEnvelope{1, 18446744073709551615ull, WorkerCommand{bootstrap}});
  // Finding the text at 0 means that the output starts with it; the rest is covered by the round
  // trip below.
  EXPECT_EQ(
      text.find(
          R"({"major":1,"request_id":18446744073709551615,"command":{"type":"bootstrap","snapshot":{"generation":3,)"),
      0u)
      << text;
  auto read = worker_envelope_from_json(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->request_id, 18446744073709551615ull);
  const auto& back = std::get<Bootstrap>(read->command.value);
  EXPECT_EQ(back.fenced, (std::vector<std::string>{"old", "older"}));
  ASSERT_EQ(back.added.size(), 1u);
  EXPECT_EQ(back.added[0].address.to_string(), "127.0.0.1:8080");
  // Writing the read envelope again compares everything the text carries, including the fields not
  // checked one by one above.
  EXPECT_EQ(write_worker_envelope(*read), text);
}

// A null result is a value and passes, while a reply without the key is refused. `ok` and `result`
// are not checked against each other: false with a result of true reads.
TEST(WorkerReply, ReaderTable) {
  struct Row {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"plain", R"({"major":1,"request_id":6,"ok":true,"result":null})", ""},
      {"extra keys skipped", R"({"major":1,"minor":3,"code":"x","request_id":6,"ok":false,"result":true})",
       ""},
      {"any order", R"({"result":{"a":1},"ok":true,"request_id":6,"major":1})", ""},
      {"no result", R"({"major":1,"request_id":6,"ok":true})", "missing field `result`"},
      {"no ok", R"({"major":1,"request_id":6,"result":null})", "missing field `ok`"},
      {"ok twice", R"({"major":1,"request_id":6,"ok":true,"ok":true,"result":null})", "duplicate field `ok`"},
      {"ok a number", R"({"major":1,"request_id":6,"ok":1,"result":null})", "invalid type"},
      {"trailing", R"({"major":1,"request_id":6,"ok":true,"result":null} x)", "trailing characters"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = worker_reply_from_json(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(read->request_id, 6u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().display().find(row.error), std::string::npos) << read.error().display();
    }
  }
}

// Object keys inside the result are sorted at every depth shown, whatever order they were parsed
// in: "accepting" moves from last to first, and "address" goes before "healthy". The reply's own
// keys keep the order major, request_id, ok, result.
TEST(WorkerReply, ResultKeysWrittenInByteOrder) {
  auto result = json::parse(
      R"({"listeners":[{"healthy":true,"address":"127.0.0.1:1"}],"generation":4,"accepting":false})");
  ASSERT_TRUE(result);
  EXPECT_EQ(
      write_worker_reply_json(WorkerReply{1, 0, true, *result}),
      R"({"major":1,"request_id":0,"ok":true,"result":{"accepting":false,"generation":4,"listeners":[{"address":"127.0.0.1:1","healthy":true}]}})");
  // An empty result is still written, as null, because the reader demands the key.
  EXPECT_EQ(write_worker_reply_json(WorkerReply{1, 18446744073709551615ull, false, {}}),
            R"({"major":1,"request_id":18446744073709551615,"ok":false,"result":null})");
}

// These sentences are compared whole, so a change of wording in the library has to be made here as
// well.
TEST(LinkErrors, FixedSentencesAndRendering) {
  EXPECT_EQ(supervisor_error("worker bootstrap required").kind, IoError::Kind::Other);
  EXPECT_EQ(snapshot_rejected_error().message, "proxy snapshot rejected");
  EXPECT_EQ(supervisor_error("invalid supervisor identity").debug(),
            R"(Custom { kind: Other, error: "invalid supervisor identity" })");
  const LinkTimings defaults;
  EXPECT_EQ(defaults.exchange, std::chrono::seconds(15));
  EXPECT_EQ(defaults.stop, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tolvane::proxy_control
