#include <gtest/gtest.h>

#include <tolvane/http/headers.hpp>

namespace tolvane::http {
namespace {

TEST(HeaderMap, NamesCompareWithoutCaseAndKeepOrder) {
  HeaderMap map;
  map.append("Host", "a");
  map.append("X-Test", "1");
  map.append("x-test", "2");
  EXPECT_EQ(*map.find("HOST"), "a");
  EXPECT_EQ(map.all("X-TEST"), (std::vector<std::string_view>{"1", "2"}));
  map.insert("X-Test", "3");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()[1], (HeaderField{"x-test", "3"}));
  EXPECT_EQ(map.erase("x-TEST"), 1u);
  EXPECT_FALSE(map.contains("x-test"));
}

TEST(HeaderMap, TextClasses) {
  EXPECT_TRUE(is_valid_header_name("x-forwarded-for"));
  EXPECT_FALSE(is_valid_header_name("bad name"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_TRUE(is_valid_header_value("https://a.example/"));
  EXPECT_FALSE(is_valid_header_value("a\r\nb"));
  EXPECT_TRUE(is_visible_ascii_text("text/html;\tq=1"));
  EXPECT_FALSE(is_visible_ascii_text("caf\xc3\xa9"));
}

TEST(HeaderTextPairs, GroupsValuesUnderTheFirstAppearanceOfTheirName) {
  HeaderMap map;
  map.append("Set-Cookie", "a=1");
  map.append("Content-Type", "text/plain");
  map.append("set-cookie", "b=2");
  map.append("X-Empty", "");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      header_text_pairs(map),
      (Pairs{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-type", "text/plain"}, {"x-empty", ""}}));
  EXPECT_EQ(header_text_pairs(HeaderMap{}), Pairs{});
}

TEST(HeaderTextPairs, AnyByteOutsideTextFailsTheWholeMap) {
  for (std::string bad :
       {std::string("caf\xc3\xa9"), std::string("a\x7f"), std::string("a\x01b"), std::string(1, '\0')}) {
    HeaderMap map;
    map.append("ok", "fine\tvalue");
    map.append("x-bad", bad);
    EXPECT_EQ(header_text_pairs(map), std::unexpected(std::string("internal"))) << bad;
  }
}

}  // namespace
}  // namespace tolvane::http
