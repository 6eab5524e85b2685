// The status fetch against a scripted agent: the calls per screen, the version check, the JSON rules and
// what the state keeps after each failure.
#include <gtest/gtest.h>

#include <tolvane/console/client/fetch.hpp>
#include <tolvane/json/json.hpp>

#include "console_server.hpp"

namespace tolvane::console {
namespace {

using testing::ConsoleServerTest;
namespace la = local_api;

class ConsoleFetch : public ConsoleServerTest {};

// One server answers all four rows, while each row gets a new app, so a member stored for one
// screen cannot show up in the next row's document.
TEST_F(ConsoleFetch, CallsPerScreen) {
  server_->answer(la::kHelloPath, hello("1"));
  // The token is there to be redacted. The expected documents list their keys in sorted order, not
  // in the order sent here.
  server_->answer(la::kSnapshotPath, document(R"({"version":"1.2.5","token":"x"})"));
  server_->answer(la::kLogsPath, document(R"({"name":"app-a","lines":["l"],"truncated":false})"));
  // A number under a secret name is redacted as well: 1 becomes the string "[redacted]".
  server_->answer(la::kMetricsPath, document(R"({"state":"unconfigured","password":1})"));
  start();
  struct Row {
    Screen screen;
    std::vector<std::string> paths;
    std::string document;
  };
  const Row rows[] = {
      {Screen::Overview,
       {"/tolvane.local.v1.Control/Hello", "/tolvane.local.v1.Control/Snapshot"},
       R"({"token":"[redacted]","version":"1.2.5"})"},
      {Screen::Logs,
       {"/tolvane.local.v1.Control/Hello", "/tolvane.local.v1.Control/Snapshot",
        "/tolvane.local.v1.Control/Logs"},
       R"({"logs":{"lines":["l"],"name":"app-a","truncated":false},"token":"[redacted]","version":"1.2.5"})"},
      {Screen::Metrics,
       {"/tolvane.local.v1.Control/Hello", "/tolvane.local.v1.Control/Snapshot",
        "/tolvane.local.v1.Control/Metrics"},
       R"({"metrics":{"password":"[redacted]","state":"unconfigured"},"token":"[redacted]","version":"1.2.5"})"},
      {Screen::Network,
       {"/tolvane.local.v1.Control/Hello", "/tolvane.local.v1.Control/Snapshot"},
       R"({"token":"[redacted]","version":"1.2.5"})"},
  };
  // The server's path list keeps growing, so each row compares only what was added since the last
  // one: entries 0 to 1 for the first row, 2 to 4 for Logs, 5 to 7 for Metrics and 8 to 9 for
  // Network.
  std::size_t seen = 0;
  for (const auto& row : rows) {
    auto app = new_console_app();
    app.screen = row.screen;
    // The source asked for differs from the "app-a" in the scripted reply; the fetch stores the
    // reply as it comes and does not compare names.
    auto fetched = fetch_status(endpoint_, app, "postgres");
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(app.status, "Connected");
    EXPECT_EQ(json::write_compact(app.document), row.document);
    auto paths = server_->paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(seen), paths.end()), row.paths);
    seen = paths.size();
  }
  // The Logs call names the source unchanged and asks for 200 lines.
  for (const auto& call : server_->calls()) {
    if (call.path == la::kLogsPath) {
      EXPECT_EQ(la::decode<la::LogRequest>(call.request), (la::LogRequest{"postgres", 200}));
    }
  }
}

// These values are close to "1" and would pass a numeric or trimmed comparison, so they pin down
// that the version is matched as text.
TEST_F(ConsoleFetch, OnlyVersionOnePasses) {
  for (const std::string& version : std::vector<std::string>{"01", "1.0", " 1", ""}) {
    auto server = std::make_unique<la::testing::ScriptedServer>(endpoint_);
    // Drops the fixture's unused server so that the local one has the endpoint to itself; in later
    // rounds the pointer is already null. The local server is destroyed at the end of each round,
    // which frees the endpoint for the next.
    server_.reset();
    server->answer(la::kHelloPath, hello(version));
    server->answer(la::kSnapshotPath, document("{}"));
    ASSERT_EQ(server->start(), "");
    auto app = new_console_app();
    auto fetched = fetch_status(endpoint_, app, "app");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "Unsupported agent API version: " + version);
    // The snapshot has an answer ready but is not asked for, so the version check really ends the
    // fetch. The status below is still the one a new app starts with.
    EXPECT_EQ(server->paths(), (std::vector<std::string>{"/tolvane.local.v1.Control/Hello"}));
    EXPECT_EQ(app.status, "Connecting to local agent...");
  }
}

TEST_F(ConsoleFetch, FailedCallsEndTheFetchWithTheirStatusText) {
  server_->answer(la::kHelloPath, hello("1"));
  server_->answer(la::kSnapshotPath, document(R"({"a":1})"));
  // The status travels back as a failed call, and the expected text is its display form with both
  // code and message.
  server_->answer(la::kLogsPath, std::unexpected(la::Status{la::StatusCode::FailedPrecondition,
                                                            "logs unavailable or invalid target/tail"}));
  start();
  auto app = new_console_app();
  app.screen = Screen::Logs;
  auto fetched = fetch_status(endpoint_, app, "nope");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(),
            "code: 'The system is not in a state required for the operation's execution', message: \"logs "
            "unavailable or invalid target/tail\"");
  // The snapshot stored before the Logs call stays.
  EXPECT_EQ(json::write_compact(app.document), R"({"a":1})");
  // Metrics is not served by this agent at all.
  app.screen = Screen::Metrics;
  // No answer was registered for Metrics, which the client sees as an unimplemented call. That
  // status has no message, so the text ends after the code. The app is reused, and its earlier
  // document does not affect the error.
  fetched = fetch_status(endpoint_, app, "app");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "code: 'Operation is not implemented or not supported'");
}

TEST_F(ConsoleFetch, SnapshotJsonRules) {
  // The nesting limit lies between these two: 127 open arrays parse, 128 do not.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  struct Row {
    std::string json;
    bool ok;
    std::string error_start;
  };
  // Columns count from 1 and name the last character reached: in {"a":1}x the object takes seven
  // characters, so the stray x is column 8, while empty input stops at column 0. Trailing white
  // space is allowed, and a snapshot that is null or an array is no error.
  const Row rows[] = {
      {"{\"a\":1} \t\r\n", true, ""},
      {deep_ok, true, ""},
      {deep_bad, false, "Invalid status: "},
      {"{\"a\":1}x", false, "Invalid status: trailing characters at line 1 column 8"},
      {"{", false, "Invalid status: EOF while parsing an object at line 1 column 1"},
      {"", false, "Invalid status: EOF while parsing a value at line 1 column 0"},
      {"null", true, ""},
  };
  int index = 0;
  for (const auto& row : rows) {
    auto server = std::make_unique<la::testing::ScriptedServer>(endpoint_);
    server_.reset();
    server->answer(la::kHelloPath, hello("1"));
    server->answer(la::kSnapshotPath, document(row.json));
    ASSERT_EQ(server->start(), "");
    auto app = new_console_app();
    auto fetched = fetch_status(endpoint_, app, "app");
    EXPECT_EQ(fetched.has_value(), row.ok) << index;
    // Only the start is compared, because the row for too deep nesting leaves the parser's own
    // wording open.
    if (!row.ok) {
      EXPECT_TRUE(fetched.error().starts_with(row.error_start)) << index << ": " << fetched.error();
    }
    ++index;
  }
}

TEST_F(ConsoleFetch, PausedStillCallsAndParsesButStoresNothing) {
  server_->answer(la::kHelloPath, hello("1"));
  server_->answer(la::kSnapshotPath, document(R"({"new":1})"));
  // Cut off on purpose: the error can only appear if the reply is parsed despite the pause.
  server_->answer(la::kLogsPath, document("[1,"));
  start();
  auto app = new_console_app();
  app.paused = true;
  app.screen = Screen::Logs;
  // Starting from an empty object makes any stored member visible in the comparison with "{}"
  // below.
  app.document = json::Object{};
  auto fetched = fetch_status(endpoint_, app, "app");
  ASSERT_FALSE(fetched);
  // The text has no "Invalid status: " in front, which shows that the snapshot was accepted and
  // the logs reply failed.
  EXPECT_TRUE(fetched.error().starts_with("EOF while parsing")) << fetched.error();
  EXPECT_EQ(json::write_compact(app.document), "{}");
  // The pause holds back the document but not the connection status.
  EXPECT_EQ(app.status, "Connected");
  EXPECT_EQ(server_->paths().size(), 3u);
}

TEST(ConsoleApplyDocument, ANullDocumentBecomesAnObjectHoldingTheMember) {
  auto app = new_console_app();
  ASSERT_TRUE(apply_document(app, "logs", R"({"lines":[]})"));
  EXPECT_EQ(json::write_compact(app.document), R"({"logs":{"lines":[]}})");
  // The second reply replaces the whole member instead of being merged into it, so "lines" is gone
  // afterwards.
  ASSERT_TRUE(apply_document(app, "logs", R"({"b":{"secret":1}})"));
  EXPECT_EQ(json::write_compact(app.document), R"({"logs":{"b":{"secret":"[redacted]"}}})");
  // Input that fails to parse leaves the member from the previous call untouched.
  EXPECT_FALSE(apply_document(app, "logs", "{} x"));
  EXPECT_EQ(json::write_compact(app.document), R"({"logs":{"b":{"secret":"[redacted]"}}})");
}

}  // namespace
}  // namespace tolvane::console
