// The compact and pretty writers: exact bytes.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/json/json.hpp>

namespace tolvane::json {
namespace {

TEST(JsonWriter, CompactBytes) {
  // Inserted as "b" then "a", so the expected text passes only if keys are ordered by name and not
  // by insertion.
  Object unordered;
  unordered.emplace("b", Value(1));
  unordered.emplace("a", Value(Array{Value(true), Value()}));
  struct Case {
    Value value;
    std::string expected;
  };
  // The integers include both extremes, the unsigned 64-bit maximum and the signed 64-bit minimum,
  // which no single 64-bit type holds. The string with a NUL is built with its length of 3, since
  // a plain literal would end at the first byte. U+007F and multi-byte characters must pass
  // through unescaped.
  const Case cases[] = {
      {Value(), "null"},
      {Value(false), "false"},
      {Value(0), "0"},
      {Value(-5), "-5"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(unordered), "{\"a\":[true,null],\"b\":1}"},
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
      // Escapes: only the quote, the backslash and U+0000..U+001F.
      {Value("\x1f"), "\"\\u001f\""},
      {Value(std::string("\0\x01\x0b", 3)), "\"\\u0000\\u0001\\u000b\""},
      {Value("\b\t\n\f\r\"\\"), "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
      {Value("/\x7f\xc3\xa9\xe2\x80\xa8"), "\"/\x7f\xc3\xa9\xe2\x80\xa8\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(write_compact(c.value), c.expected);
}

TEST(JsonWriter, ShortestFloats) {
  struct Case {
    double value;
    std::string expected;
  };
  // The rows sit on both sides of each switch in notation: 1e15 is written out and 1e16 takes an
  // exponent; 0.00001 is written out and 0.000001 becomes 1e-6. Whole numbers written out keep
  // ".0", so they read as floating point. JSON has no form for NaN or the infinities, which become
  // null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012.345, "123456789012.345"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(write_compact(Value(c.value)), c.expected) << c.value;
}

TEST(JsonWriter, FloatsReadBackExactly) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already rounded to
  // ...992; what must survive is the stored double.
  const double values[] = {
      0.1,         1.0 / 3.0, 2.2250738585072014e-308, 4.9406564584124654e-324, 1e23, 9007199254740993.0,
      123.456e200, -7.0e-10};
  for (double v : values) {
    auto back = parse(write_compact(Value(v)));
    ASSERT_TRUE(back);
    // Compared with == and no tolerance, as the shortest text must still name exactly the same
    // double.
    EXPECT_EQ(back->as_f64(), v);
  }
}

TEST(JsonWriter, PrettyLayout) {
  auto config = parse(R"({"ingress":{"listen_enabled":true,"mdns_interfaces":["*"]}})");
  ASSERT_TRUE(config);
  EXPECT_EQ(write_json_value(*config),
            "{\n"
            "  \"ingress\": {\n"
            "    \"listen_enabled\": true,\n"
            "    \"mdns_interfaces\": [\n"
            "      \"*\"\n"
            "    ]\n"
            "  }\n"
            "}");
  // Empty containers stay on one line, also when nested, as the last case shows.
  EXPECT_EQ(write_json_value(Value(Object{})), "{}");
  EXPECT_EQ(write_json_value(Value(Array{})), "[]");
  EXPECT_EQ(write_json_value(Value(Array{Value(1)})), "[\n  1\n]");
  EXPECT_EQ(write_json_value(Value("x")), "\"x\"");
  EXPECT_EQ(write_json_value(*parse(R"({"b":[[],{}],"a":{"c":null}})")),
            "{\n  \"a\": {\n    \"c\": null\n  },\n  \"b\": [\n    [],\n    {}\n  ]\n}");
}

TEST(JsonWriter, CompactRoundTrip) {
  // Each text is already in the writer's own form, with sorted keys, no spaces and lowercase
  // escapes; otherwise the byte comparison below would fail on a correct writer.
  const std::string documents[] = {
      R"({"a":[1,-2,3.5,"x\n",true,false,null],"b":{"c":{}},"d":[]})",
      R"([18446744073709551615,-9223372036854775808,1e300,"\u0000\u001f"])",
      "\"\xf0\x9f\x98\x80\"",
  };
  for (const std::string& d : documents) {
    auto value = parse(d);
    ASSERT_TRUE(value) << d;
    EXPECT_EQ(write_compact(*value), d);
    // The pretty layout may differ from the text, so it is compared as a value after reading it
    // back.
    auto pretty = parse(write_json_value(*value));
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty, *value);
  }
}

}  // namespace
}  // namespace tolvane::json
