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

}  // namespace
}  // namespace tolvane::http
