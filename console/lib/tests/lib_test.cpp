// The console state's storing steps, the redaction of agent documents, the log-line rules and the one
// Unicode lowering they share.
#include <gtest/gtest.h>

#include <tolvane/console/lib/app.hpp>
#include <tolvane/console/lib/redact.hpp>
#include <tolvane/console/lib/text.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::console {
namespace {

// On bad JSON the test is marked as failed and continues with a null value, so the checks that
// follow report their own mismatch instead of crashing.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(ConsoleRedaction, SensitiveNamesAtAnyDepthAreReplacedWhole) {
  // Names are matched by substring, values are not looked at: the text "token" under "note" stays,
  // as does a bare "password" string. "envelope" is replaced because it contains "env", while
  // "tok" and "secre" fall short of a full needle. The expected texts list the members in name
  // order, so they differ from the input order in some rows.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"a":{"Password":3,"b":[{"api_token":"x"},{"note":"token"}]}})",
       R"({"a":{"Password":"[redacted]","b":[{"api_token":"[redacted]"},{"note":"token"}]}})"},
      {R"({"environment":{"x":1,"y":[2]}})", R"({"environment":"[redacted]"})"},
      {R"({"ENV_NAME":null,"envelope":true,"tok":1,"secre":2,"inventory":3})",
       R"({"ENV_NAME":"[redacted]","envelope":"[redacted]","inventory":3,"secre":2,"tok":1})"},
      // The ASCII part of a name is lowered, whatever comes before it.
      {"{\"\xc3\x89"
       "ENV\":1,\"\xc3\x89t\xc3\xa9\":2}",
       "{\"\xc3\x89"
       "ENV\":\"[redacted]\",\"\xc3\x89t\xc3\xa9\":2}"},
      {R"([{"db_password":"p"},{"AuthorizationHeader":"h","private_key":"k","join_token":"t"}])",
       R"([{"db_password":"[redacted]"},{"AuthorizationHeader":"[redacted]","join_token":"[redacted]","private_key":"[redacted]"}])"},
      {R"("password")", R"("password")"},
      {R"({"z":1,"a":{"secretive":[1]}})", R"({"a":{"secretive":"[redacted]"},"z":1})"},
  };
  for (const auto& [in, out] : rows)
    EXPECT_EQ(json::write_compact(redact_json(parsed(in))), out) << in;
}

// The name is lowered for the comparison alone; the pair returned must carry the original
// spelling, or a redacted document would show renamed members.
TEST(ConsoleRedaction, AMemberKeepsItsNameInItsOwnCase) {
  auto [name, value] = redact_json_member("DB_Secret", json::Value(1));
  EXPECT_EQ(name, "DB_Secret");
  EXPECT_EQ(value, json::Value("[redacted]"));
}

TEST(ConsoleLogLines, FilterAndColourFollowFullUnicodeCase) {
  EXPECT_EQ(log_line_style("Fatal: disk"), LogStyle::Error);
  EXPECT_EQ(log_line_style("a WARNING here"), LogStyle::Warning);
  // Both words occur, and the more serious one decides whatever their order in the line.
  EXPECT_EQ(log_line_style("warned, then error"), LogStyle::Error);
  EXPECT_EQ(log_line_style("forewarned"), LogStyle::Warning);
  EXPECT_EQ(log_line_style("all fine"), LogStyle::Text);
  EXPECT_TRUE(log_line_matches("an error line", "ERROR"));
  EXPECT_TRUE(log_line_matches("CAF\xc3\x89 open", "\xc3\xa9"));  // É found by é
  EXPECT_TRUE(log_line_matches("anything", ""));
  EXPECT_FALSE(log_line_matches("abc", "abd"));
  // The elements 1 and null are no text and are skipped, so two of the four come out, in their
  // original order. An object in place of the array gives an empty result, not an error.
  const auto lines = styled_log_lines(parsed(R"([1,"a",null,"b error"])"), "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (StyledLogLine{"a", LogStyle::Text}));
  EXPECT_EQ(lines[1], (StyledLogLine{"b error", LogStyle::Error}));
  EXPECT_TRUE(styled_log_lines(parsed(R"({"a":1})"), "").empty());
  EXPECT_EQ(styled_log_lines(parsed(R"(["x","YES","no"])"), "yes").size(), 1u);
}

TEST(ConsoleLowerUnicode, FullMappingNotOnlyAscii) {
  // The sigma stands alone after a space, so it lowers to the ordinary σ; the word-final form
  // applies after a letter.
  EXPECT_EQ(lower_unicode("ÄBC Σ"), "äbc σ");
  // Two bytes become three here, so lowered text can differ in length from its source and a
  // position found in one must not be used in the other.
  EXPECT_EQ(lower_unicode("\xc4\xb0"), "i\xcc\x87");  // İ: i and a combining dot above
  EXPECT_TRUE(contains_lowered("MIT License", "mit"));
}

TEST(ConsoleState, StoringASnapshotRedactsAndWhilePausedKeepsTheOldOne) {
  auto app = new_console_app();
  EXPECT_EQ(app.status, "Connecting to local agent...");
  EXPECT_EQ(app.container, "app");
  EXPECT_TRUE(app.document.is_null());
  apply_snapshot(app, parsed(R"({"b":1,"token":"t"})"));
  EXPECT_EQ(json::write_compact(app.document), R"({"b":1,"token":"[redacted]"})");
  EXPECT_EQ(app.status, "Connected");
  app.paused = true;
  // An odd status is planted so the check below proves that a paused snapshot still reports
  // "Connected", although its document is discarded.
  app.status = "x";
  apply_snapshot(app, parsed(R"({"c":2})"));
  EXPECT_EQ(json::write_compact(app.document), R"({"b":1,"token":"[redacted]"})");
  EXPECT_EQ(app.status, "Connected");
  show_fetch_error(app, "local management transport: transport error");
  EXPECT_EQ(app.status,
            "Agent unavailable: local management transport: transport error. Check the Tolvane service and "
            "local control permissions.");
}

TEST(ConsoleState, ActionsCompareByVariantAndText) {
  using K = ConsoleAction::Kind;
  EXPECT_TRUE(action_equals(ConsoleAction::of(K::Restart, "redis"), ConsoleAction::of(K::Restart, "redis")));
  EXPECT_FALSE(
      action_equals(ConsoleAction::of(K::Restart, "redis"), ConsoleAction::of(K::Restart, "postgres")));
  // The text counts for a restart, where it names the service, but is ignored for a backup, so
  // these two are equal.
  EXPECT_TRUE(action_equals(ConsoleAction::of(K::Backup, "a"), ConsoleAction::of(K::Backup, "b")));
  EXPECT_FALSE(action_equals(ConsoleAction::of(K::Backup), ConsoleAction::of(K::Quit)));
  auto a = ConsoleAction::of(K::Enrol);
  auto b = a;
  // An enrolment is compared by its own fields too: a different DNS IP alone makes two of them
  // unequal.
  b.dns_ip = "10.0.0.1";
  EXPECT_FALSE(action_equals(a, b));
}

TEST(ConsoleOneShotTexts, HistoryIsStrippedUnlessKept) {
  // The history is removed from objects directly under "units". The one at the top level stays,
  // and so does unit b, which is a number.
  const auto doc = parsed(R"({"units":{"a":{"history":[1],"x":1},"b":3},"history":1})");
  EXPECT_EQ(json::write_compact(strip_unit_history(doc, false)),
            R"({"history":1,"units":{"a":{"x":1},"b":3}})");
  EXPECT_EQ(strip_unit_history(doc, true), doc);
  // When "units" is an array the document comes back unchanged, history included.
  const auto odd = parsed(R"({"units":[{"history":1}]})");
  EXPECT_EQ(strip_unit_history(odd, false), odd);
}

// When the document has a "logs" member that part alone is printed, so v does not appear. Without
// it the whole document follows the heading, as in the second half.
TEST(ConsoleOneShotTexts, ScopeTextNamesTheSourceAndPrintsTheLogs) {
  auto app = new_console_app();
  app.container = "postgres";
  app.document = parsed(R"({"logs":{"name":"postgres","lines":["a"],"truncated":false},"v":1})");
  EXPECT_EQ(render_scope_text(app),
            "Logs: postgres | 1 app  2 postgres  3 redis  4 proxy  5 agent\n"
            "{\n  \"lines\": [\n    \"a\"\n  ],\n  \"name\": \"postgres\",\n  \"truncated\": false\n}");
  app.document = parsed(R"({"v":1})");
  EXPECT_EQ(render_scope_text(app),
            "Logs: postgres | 1 app  2 postgres  3 redis  4 proxy  5 agent\n{\n  \"v\": 1\n}");
}

}  // namespace
}  // namespace tolvane::console
