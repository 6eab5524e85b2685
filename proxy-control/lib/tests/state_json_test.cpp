/*
 * Pins the text of the controller's state file in both directions: the exact bytes state_to_json
 * writes, and which texts state_from_json takes or refuses. Many inputs are the text of a default
 * State with one member exchanged by `with`, so a failure points to that member. Accepted texts
 * are checked through the State they give or by writing it again, refused ones through the error's
 * text, kind and position. The last test stands apart and compares digests of snapshot values. The
 * tests share only constant strings and do not depend on their order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/lib/state.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::proxy_control {
namespace {

// The members stand in the order the writer uses, which is not alphabetical. The array form in
// ReadingTable gives its ten values in the same order.
const std::string kFresh =
    "{\"epoch\":0,\"accepted_generation\":0,\"active_generation\":0,\"digest\":null,\"snapshot\":null,"
    "\"prepared\":null,\"sequence\":0,\"retired_operation\":0,\"outcomes\":{},\"drained\":[]}";

// The fresh file with `member` (a key and its value) in place of, or added to, the one of that key.
std::string with(std::string_view key, std::string_view value) {
  std::string text = kFresh;
  // The opening quote is part of the search, so a key cannot match the tail of a longer one:
  // "generation" would not be found inside "accepted_generation".
  const std::string quoted = "\"" + std::string(key) + "\":";
  auto at = text.find(quoted);
  // A key the fresh text lacks goes in last: the closing brace is cut off, the member is added
  // after a comma, and the brace is put back.
  if (at == std::string::npos)
    return text.substr(0, text.size() - 1) + "," + quoted + std::string(value) + "}";
  // Finds the end of the old value, counting open brackets from the byte after the colon. For
  // "outcomes" the value {} takes the depth to 1 and back to 0, and the comma after it ends the
  // scan. Brackets and commas inside strings would count too, but no value in kFresh is a string.
  auto end = at + quoted.size();
  int depth = 0;
  while (end < text.size()) {
    const char c = text[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the file object, not to the value. This is how the
      // scan ends for "drained", the last member.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
    ++end;
  }
  // The new value goes in unchecked, which lets the tables insert values of the wrong type or
  // range.
  return text.substr(0, at) + quoted + std::string(value) + text.substr(end);
}

// A complete outcome without its key. The rows put an operation id in front of it, so the id is
// the only thing that can make them fail.
const std::string kOutcome =
    "{\"digest\":\"d\",\"response\":{\"major\":1,\"minor\":0,\"request_id\":5,\"ok\":true,\"code\":\"ok\","
    "\"result\":null}}";

TEST(ControllerStateJson, FreshStateWritesAndReadsBack) {
  EXPECT_EQ(state_to_json(State{}), kFresh);
  auto back = state_from_json(kFresh);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, State{});

  State full;
  full.epoch = 3;
  full.accepted_generation = 9;
  full.active_generation = 8;
  full.digest = "ab";
  full.snapshot = *json::parse("{\"z\":[1,2],\"a\":\"\\u001f\\\"/\"}");
  // A null snapshot is a real value inside Prepared: it is written as null and must read back as
  // equal, while leaving the key out is an error in ReadingTable.
  full.prepared = Prepared{"tok", "dd", json::Value()};
  full.sequence = 11;
  full.retired_operation = 4;
  // Outcome 17 is added before 5, but 5 is written first. The ids are ordered as numbers; as
  // strings, "17" would come before "5".
  full.outcomes[17] = Outcome{"o", Response{.request_id = 5, .ok = true, .code = "ok"}};
  full.outcomes[5] = Outcome{"p", Response{.request_id = 6, .ok = false, .code = "stale_epoch"}};
  full.drained = {"b", "a", "ab"};
  const std::string text = state_to_json(full);
  EXPECT_EQ(
      text,
      "{\"epoch\":3,\"accepted_generation\":9,\"active_generation\":8,\"digest\":\"ab\",\"snapshot\":{\"a\":"
      "\"\\u001f\\\"/\",\"z\":[1,2]},\"prepared\":{\"token\":\"tok\",\"digest\":\"dd\",\"snapshot\":null},"
      "\"sequence\":11,\"retired_operation\":4,\"outcomes\":{\"5\":{\"digest\":\"p\",\"response\":{\"major\":"
      "1,\"minor\":0,\"request_id\":6,\"ok\":false,\"code\":\"stale_epoch\",\"result\":null}},\"17\":{"
      "\"digest\":\"o\",\"response\":{\"major\":1,\"minor\":0,\"request_id\":5,\"ok\":true,\"code\":\"ok\","
      "\"result\":null}}},\"drained\":[\"a\",\"ab\",\"b\"]}");
  auto full_back = state_from_json(text);
  ASSERT_TRUE(full_back.has_value()) << full_back.error().display();
  EXPECT_EQ(*full_back, full);

  // recovery_health lives in memory only.
  State health = full;
  health.recovery_health = *json::parse("{\"complete\":false}");
  EXPECT_EQ(state_to_json(health), text);
}

TEST(ControllerStateJson, ReadingTable) {
  struct Row {
    std::string name;
    std::string text;
    std::string error;  // empty: reads; else part of the error
    json::Error::Kind kind = json::Error::Kind::Data;
  };
  using K = json::Error::Kind;
  // Missing digest, snapshot, prepared and drained are accepted, while outcomes and sequence are
  // required; drained may be absent but not null. The number 18446744073709551616 is 2^64, one
  // more than 64 bits hold. Outcome ids must be plain decimal: "0" is accepted, "07" and "+7" are
  // not. The array form may stop after nine values because the tenth, drained, is optional.
  const std::vector<Row> rows = {
      {"extra key skipped", with("future", "{\"x\":[1]}"), ""},
      {"no drained",
       "{\"epoch\":0,\"accepted_generation\":0,\"active_generation\":0,\"digest\":null,\"snapshot\":null,"
       "\"prepared\":null,\"sequence\":0,\"retired_operation\":0,\"outcomes\":{}}",
       ""},
      {"digest, snapshot, prepared missing",
       "{\"epoch\":0,\"accepted_generation\":0,\"active_generation\":0,\"sequence\":0,\"retired_operation\":"
       "0,"
       "\"outcomes\":{}}",
       ""},
      {"no outcomes",
       "{\"epoch\":0,\"accepted_generation\":0,\"active_generation\":0,\"sequence\":0,\"retired_operation\":"
       "0}",
       "missing field `outcomes`"},
      {"no sequence",
       "{\"epoch\":0,\"accepted_generation\":0,\"active_generation\":0,\"retired_operation\":0,\"outcomes\":{"
       "}}",
       "missing field `sequence`"},
      {"outcomes null", with("outcomes", "null"), "invalid type"},
      {"drained null", with("drained", "null"), "invalid type"},
      {"drained of numbers", with("drained", "[1]"), "invalid type"},
      {"epoch negative", with("epoch", "-1"), "invalid"},
      {"epoch fraction", with("epoch", "1.5"), "invalid type"},
      {"epoch too large", with("epoch", "18446744073709551616"), "invalid"},
      {"outcome id 0", with("outcomes", "{\"0\":" + kOutcome + "}"), ""},
      {"outcome id leading zero", with("outcomes", "{\"07\":" + kOutcome + "}"), "operation id"},
      {"outcome id sign", with("outcomes", "{\"+7\":" + kOutcome + "}"), "operation id"},
      {"outcome id fraction", with("outcomes", "{\"7.0\":" + kOutcome + "}"), "operation id"},
      {"outcome id exponent", with("outcomes", "{\"7e1\":" + kOutcome + "}"), "operation id"},
      {"outcome id space", with("outcomes", "{\" 7\":" + kOutcome + "}"), "operation id"},
      {"outcome id too large", with("outcomes", "{\"18446744073709551616\":" + kOutcome + "}"),
       "operation id"},
      {"outcome missing response", with("outcomes", "{\"7\":{\"digest\":\"d\"}}"),
       "missing field `response`"},
      {"outcome key twice", with("outcomes", "{\"7\":{\"digest\":\"d\",\"digest\":\"e\",\"response\":null}}"),
       "duplicate field `digest`"},
      {"prepared key twice",
       with("prepared", "{\"token\":\"t\",\"token\":\"t\",\"digest\":\"d\",\"snapshot\":1}"),
       "duplicate field `token`"},
      {"prepared missing snapshot", with("prepared", "{\"token\":\"t\",\"digest\":\"d\"}"),
       "missing field `snapshot`"},
      {"top-level key twice", kFresh.substr(0, kFresh.size() - 1) + ",\"epoch\":1}",
       "duplicate field `epoch`"},
      {"trailing white space", kFresh + " \r\n\t", ""},
      {"second object", kFresh + "{}", "trailing characters", K::Syntax},
      {"byte-order mark", "\xef\xbb\xbf" + kFresh, "", K::Syntax},
      {"empty", "", "", K::Eof},
      {"only white space", " \n ", "", K::Eof},
      {"cut short", kFresh.substr(0, 20), "", K::Eof},
      {"array form, ten values", "[0,0,0,null,null,null,0,0,{},[]]", ""},
      {"array form, nine values", "[0,0,0,null,null,null,0,0,{}]", ""},
      {"array form, eleven values", "[0,0,0,null,null,null,0,0,{},[],1]", "trailing characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto state = state_from_json(row.text);
    // An empty error text alone does not mean that the row reads: "empty" and "cut short" leave it
    // empty too, but name another kind. Those rows have to fail and are checked by kind.
    const bool reads = row.error.empty() && row.kind == K::Data;
    if (reads) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // state that was read.
      EXPECT_TRUE(state.has_value()) << state.error().display();
      continue;
    }
    ASSERT_FALSE(state.has_value());
    if (!row.error.empty()) {
      EXPECT_NE(state.error().display().find(row.error), std::string::npos) << state.error().display();
    }
    // Data is the default of the table, so the kind is compared only in rows that name another
    // one.
    if (row.kind != K::Data) {
      EXPECT_EQ(state.error().kind, row.kind) << state.error().display();
    }
    // Every refusal has to carry a position, even the one for an empty text.
    EXPECT_TRUE(state.error().has_position()) << state.error().display();
  }
}

TEST(ControllerStateJson, RepeatsAndNullsNormaliseOnTheNextWrite) {
  // Outcome id 7 appears twice. Unlike a record's own keys, whose repetition is an error, a
  // repeated id is accepted and the later outcome replaces the earlier one.
  auto state =
      state_from_json(with("outcomes", "{\"7\":" + kOutcome + ",\"7\":" +
                                           "{\"digest\":\"later\",\"response\":{\"major\":1,\"minor\":0,"
                                           "\"request_id\":6,\"ok\":true,\"code\":\"ok\",\"result\":1}}}"));
  ASSERT_TRUE(state.has_value()) << state.error().display();
  ASSERT_EQ(state->outcomes.size(), 1u);
  EXPECT_EQ(state->outcomes.at(7).digest, "later");

  // The list repeats "b", and reading it into a set leaves one of each name.
  auto drained = state_from_json(with("drained", "[\"b\",\"a\",\"b\"]"));
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->drained, (std::set<std::string>{"a", "b"}));

  // A null snapshot and a missing one are both none, written back as null; an extra key is gone.
  auto extra = state_from_json(with("future", "1"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_FALSE(extra->snapshot.has_value());
  // Equality with the fresh text shows that the unknown key was not kept for the next write.
  EXPECT_EQ(state_to_json(*extra), kFresh);
}

TEST(ControllerStateJson, DepthLimitCountsTheFileObject) {
  // Arrays inside one another with nothing in the innermost: depth 2 gives [[]].
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The file object takes one level itself, so 126 arrays make 127 levels and are read, while 127
  // arrays make 128 and are refused.
  EXPECT_TRUE(state_from_json(with("snapshot", nested(126))).has_value());
  auto deep = state_from_json(with("snapshot", nested(127)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().display().find("recursion limit"), std::string::npos) << deep.error().display();
}

TEST(ControllerStateJson, DigestIgnoresMemberOrderOnly) {
  // The two values differ in member order at both levels, the outer object and the one under "b",
  // so the digest has to ignore order in nested objects as well.
  const auto a = *json::parse("{\"b\":{\"y\":1,\"x\":[1,2]},\"a\":\"s\"}");
  const auto b = *json::parse("{\"a\":\"s\",\"b\":{\"x\":[1,2],\"y\":1}}");
  EXPECT_EQ(proxy::snapshot_digest(a), proxy::snapshot_digest(b));
  // Each text differs from `a` in one respect: a string value, the order of array elements, a
  // number, and a member name. Each of these has to change the digest.
  for (const char* other :
       {"{\"a\":\"t\",\"b\":{\"x\":[1,2],\"y\":1}}", "{\"a\":\"s\",\"b\":{\"x\":[2,1],\"y\":1}}",
        "{\"a\":\"s\",\"b\":{\"x\":[1,2],\"y\":2}}", "{\"a\":\"s\",\"c\":{\"x\":[1,2],\"y\":1}}"}) {
    EXPECT_NE(proxy::snapshot_digest(a), proxy::snapshot_digest(*json::parse(other))) << other;
  }
}

}  // namespace
}  // namespace tolvane::proxy_control
