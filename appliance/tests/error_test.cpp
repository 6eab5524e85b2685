/*
 * Pins the two text forms of ApplianceError, display and debug, for each kind in the table, and
 * the values that can be read back from an error. The factories take either a message or a
 * structured error; the kind then sets the display prefix, the debug form and which accessor
 * returns a non-null pointer. The quoting used by the debug forms is tested on its own at the end.
 */
#include <string>

#include <gtest/gtest.h>

#include <tolvane/appliance/error.hpp>

namespace tolvane::appliance {
namespace {

TEST(ApplianceError, DisplayAndDebugOfEveryKind) {
  struct Case {
    ApplianceError error;
    ApplianceError::Kind kind;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ApplianceError::invalid("ports must be nonzero"), ApplianceError::Kind::Invalid,
       "unsupported or invalid appliance command: ports must be nonzero",
       R"(Invalid("ports must be nonzero"))"},
      {ApplianceError::store({"command id reused with conflicting payload", "Conflict"}),
       ApplianceError::Kind::Store, "store: command id reused with conflicting payload", "Store(Conflict)"},
      {ApplianceError::json({json::Error::Kind::Data, "missing field `rollout`", 1, 2}),
       ApplianceError::Kind::Json, "serialization: missing field `rollout` at line 1 column 2",
       R"(Json(Error("missing field `rollout`", line: 1, column: 2)))"},
      {ApplianceError::json({json::Error::Kind::Data, "invalid type: null, expected a string", 0, 0}),
       ApplianceError::Kind::Json, "serialization: invalid type: null, expected a string",
       R"(Json(Error("invalid type: null, expected a string")))"},
      {ApplianceError::cipher(), ApplianceError::Kind::Cipher,
       "intent key is missing or ciphertext is corrupt", "Cipher"},
      {ApplianceError::transition({Phase::Completed, RolloutEvent::Begin}), ApplianceError::Kind::Transition,
       "rollout state transition: event Begin is invalid in Completed",
       "Transition(TransitionError { phase: Completed, event: Begin })"},
      {ApplianceError::host(R"(cannot read C:\ProgramData\limits.json: "denied")"),
       ApplianceError::Kind::Host, R"(host effect failed: cannot read C:\ProgramData\limits.json: "denied")",
       R"(Host("cannot read C:\\ProgramData\\limits.json: \"denied\""))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// An accessor gives null for a kind other than its own, so callers can test the pointer instead of
// the kind.
TEST(ApplianceError, CarriedValuesAreKept) {
  const auto store = ApplianceError::store({"queue full", "QueueFull"});
  ASSERT_NE(store.store_error(), nullptr);
  EXPECT_EQ(store.store_error()->debug, "QueueFull");
  EXPECT_EQ(store.json_error(), nullptr);

  const auto transition = ApplianceError::transition({Phase::Failed, RolloutEvent::Ready});
  ASSERT_NE(transition.transition_error(), nullptr);
  EXPECT_EQ(*transition.transition_error(), (TransitionError{Phase::Failed, RolloutEvent::Ready}));

  // message() returns the bare text without the display prefix, and is empty for a cipher error,
  // which carries none.
  EXPECT_EQ(ApplianceError::invalid("invalid sealed intent").message(), "invalid sealed intent");
  EXPECT_EQ(ApplianceError::host("x").message(), "x");
  EXPECT_EQ(ApplianceError::cipher().message(), "");
}

// Quotes, backslashes and control characters are escaped, while printable non-ASCII text stays as
// its UTF-8 bytes.
TEST(DebugQuoted, EscapesLikeADebugString) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_quoted(c.text), c.quoted);
}

}  // namespace
}  // namespace tolvane::appliance
