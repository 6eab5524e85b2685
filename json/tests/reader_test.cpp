// The document rules of the reader: what it accepts (checked through the compact writer) and the exact
// message with its position for what it refuses.
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/json/input.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::json {
namespace {

// The reader is tested on small documents, mostly as rows of text and expected outcome. For the
// large table, outcome() folds success and failure into one string, so accepted and refused
// documents share the same comparison. Separate tests cover what that string does not show
// directly: the numeric type chosen for a value, and how an Error gains its position suffix. The
// last test drives TextInput step by step, since raw values depend on the state of the input they
// were taken from.
struct Case {
  std::string text;
  std::string expected;  // the compact form of the value, or the error's display()
};

// Gives balanced brackets, so nested(2) is "[[]]". The n-th level opens at column n, which is why
// a refusal of level 128 is expected at column 128.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// An accepted document is compared through its compact form, so white space, escapes and the
// spelling of numbers are normalised: "1e3" comes back as "1000.0".
std::string outcome(const std::string& text) {
  auto value = parse(text);
  return value ? write_compact(*value) : value.error().display();
}

TEST(JsonReader, DocumentRulesTable) {
  // Two rows depend on how their literal is spelled. The no-break space is split from the "1"
  // because a hex escape would otherwise take that digit too. The string holding a NUL passes its
  // length, 5, because construction from a plain C string would stop at the NUL.
  const Case cases[] = {
      // Values and white space.
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-1", "-1"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond 64 bits an integer becomes floating point.
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1.0", "1.0"},
      {"1e3", "1000.0"},
      {"1E+2", "100.0"},
      {"-0.5e-2", "-0.005"},
      {"1e-400", "0.0"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
       "\"a\xc3\xa9\xf0\x9f\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\xe2\x82\xac\"", "\"\xe2\x82\xac\""},
      {"[1,[2,[]],{}]", "[1,[2,[]],{}]"},
      // Objects keep ascending byte order; the last duplicate wins.
      {"{\"b\":1,\"a\":2,\"\xc3\xa9\":3,\"Z\":4}", "{\"Z\":4,\"a\":2,\"b\":1,\"\xc3\xa9\":3}"},
      {"{\"a\":1,\"a\":[2]}", "{\"a\":[2]}"},
      // One value, then only white space.
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]\n x", "trailing characters at line 2 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xc2\xa0"
       "1",
       "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      // Nesting.
      {nested(127), nested(127)},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {std::string(127, '[') + "{", "recursion limit exceeded at line 1 column 128"},
      // Strict grammar.
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"['a']", "expected value at line 1 column 2"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"tru e", "expected ident at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      // Strings.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\x7f\"", "\"\x7f\""},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\'\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      // Text that is not UTF-8.
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\n\xff\"", "invalid unicode code point at line 1 column 4"},
      // Positions count lines from 1 and bytes within the line.
      {"{\n  \"a\": [1,\n  2,,]\n}", "expected value at line 3 column 5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.text), c.expected) << "document: " << c.text;
}

// Non-negative integers are U64 and negative ones I64; an integer outside those ranges, a fraction
// or an exponent gives F64. The rows sit on both sides of each limit: 2^64-1 is still U64 and 2^64
// is F64, -2^63 is still I64 and one less is F64. "-0" is F64 because an integer cannot hold the
// sign of zero.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct NumberCase {
    std::string text;
    Value::Type type;
  };
  const NumberCase cases[] = {
      {"0", Value::Type::U64},
      {"18446744073709551615", Value::Type::U64},
      {"-1", Value::Type::I64},
      {"-9223372036854775808", Value::Type::I64},
      {"-9223372036854775809", Value::Type::F64},
      {"18446744073709551616", Value::Type::F64},
      {"1.0", Value::Type::F64},
      {"1e3", Value::Type::F64},
      {"-0", Value::Type::F64},
  };
  for (const NumberCase& c : cases) {
    auto value = parse(c.text);
    // Stops the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse("-0")->as_f64(), -0.0);
  // The comparison above would also pass for +0.0, because the two zeros compare equal; only the
  // sign bit tells them apart.
  EXPECT_TRUE(std::signbit(*parse("-0")->as_f64()));
  // The magnitude 2^63 does not fit in a positive int64_t, so this value breaks a reader that
  // parses the digits as signed and negates afterwards.
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
}

TEST(JsonReader, ErrorWithoutTextHasNoSuffix) {
  Error e{Error::Kind::Data, "missing field `x`"};
  EXPECT_EQ(e.display(), "missing field `x`");
  // The same object changes its display() once it has a position, so the suffix is put together on
  // each call and is not part of the stored message.
  e.line = 2;
  e.column = 7;
  EXPECT_EQ(e.display(), "missing field `x` at line 2 column 7");
}

// A raw value is the exact text of one value, read later by the same rules and reporting positions in the
// whole document; the depth limit counts the levels around it.
TEST(JsonReader, RawValuesReadLaterWithTheDocumentsPositionsAndDepth) {
  const std::string text = "{\"a\": [1, {\"b\": 2}] ,\n \"c\": {\"d\": tru}}";
  TextInput in(text);
  ASSERT_TRUE(in.begin_object());
  auto key = in.next_key();
  // Two layers are unwrapped before the text is compared: whether the call succeeded, and whether
  // there was a key at all.
  ASSERT_TRUE(key && *key && **key == "a");
  // Consumes the whole value, so the later next_key() on the same input goes on to "c". The spaces
  // inside the value stay in the raw text, while the one before the comma does not belong to it.
  auto raw = in.read_raw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, "[1, {\"b\": 2}]");
  // Made from the outer input and not from the bare text, this second input reads the value
  // without moving the first one, which is used again below.
  TextInput again = in.input_for(*raw);
  auto value = again.read_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(write_compact(*value), "[1,{\"b\":2}]");
  EXPECT_TRUE(again.finish());

  key = in.next_key();
  ASSERT_TRUE(key && *key && **key == "c");
  auto bad = in.read_raw();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 2u);

  // 126 levels inside one object: the raw value itself is in range, one more level inside it is not.
  const auto deep = [](int levels) {
    // The object is a level of its own: 126 brackets make 127 levels, the deepest accepted, and
    // 127 make 128, which is refused as in the table above.
    return "{\"x\":" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  for (auto [levels, ok] : {std::pair{126, true}, std::pair{127, false}}) {
    const std::string doc = deep(levels);
    TextInput outer(doc);
    ASSERT_TRUE(outer.begin_object());
    // Steps past the key, so that read_raw() starts at the first bracket with the object already
    // counted.
    ASSERT_TRUE(outer.next_key());
    EXPECT_EQ(outer.read_raw().has_value(), ok) << levels;
  }
}

}  // namespace
}  // namespace tolvane::json
