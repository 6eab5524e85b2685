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

// Names are lowered a word at a time: every byte value, at every place of a word, in names of every length
// up to a few words, must come out as the byte-wise ASCII lower case (non-ASCII bytes unchanged).
TEST(HeaderMap, NamesLowerEveryByteAsAsciiDoes) {
  auto reference = [](std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  };
  std::string all;
  for (int b = 0; b < 256; ++b)
    all.push_back(static_cast<char>(b));
  for (std::size_t shift = 0; shift < 8; ++shift) {
    const std::string text = all.substr(shift) + all.substr(0, shift);
    EXPECT_EQ(lower_header_name(text), reference(text)) << shift;
    for (std::size_t length = 0; length <= 20; ++length) {
      HeaderMap map;
      map.append(text.substr(0, length), "v");
      EXPECT_EQ(map.begin()->name, reference(text.substr(0, length))) << shift << " " << length;
    }
  }
}

// A field known to be sendable keeps that knowledge only while its value is the one it came with.
TEST(HeaderMap, CheckedFieldsLoseTheMarkWhenTheirValueIsReplaced) {
  HeaderMap map;
  map.append_checked("Content-Type", "text/plain");
  map.append("x-other", "1");
  EXPECT_TRUE(map.begin()[0].checked);
  EXPECT_FALSE(map.begin()[1].checked);
  EXPECT_EQ(map.begin()[0], (HeaderField{"content-type", "text/plain"}));
  map.insert("content-type", "a\r\nb");
  EXPECT_FALSE(map.begin()[0].checked);
  HeaderMap same;
  same.append("content-type", "a\r\nb");
  same.append("x-other", "1");
  EXPECT_EQ(map, same);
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

// Values are judged several bytes at a time: a forbidden byte must be found at every place of a word and
// in the tail after the last whole word, and bytes just above or far above the forbidden ones must pass.
TEST(HeaderMap, ValueCheckFindsForbiddenBytesAtEveryPlace) {
  for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string value(length, 'v');
        value[at] = bad;
        EXPECT_FALSE(is_valid_header_value(value)) << length << " " << at << " " << int(bad);
      }
    }
  }
  EXPECT_TRUE(
      is_valid_header_value("a\tb\x01"
                            "c\x1f"
                            "d\x7f\x80\xff tail, longer than a word"));
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_FALSE(is_valid_header_value(" leading"));
  EXPECT_FALSE(is_valid_header_value("trailing\t"));
}

TEST(HeaderMap, EraseAllRemovesEveryNamedFieldAndKeepsTheOrderOfTheRest) {
  HeaderMap map;
  for (auto [name, value] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"te", "1"},
                                                                            {"host", "h"},
                                                                            {"tf", "2"},
                                                                            {"Keep-Alive", "3"},
                                                                            {"keep-alivf", "4"},
                                                                            {"te", "5"},
                                                                            {"accept", "6"}})
    map.append(name, value);
  EXPECT_EQ(map.erase_all({"te", "keep-alive", "absent"}), 3u);
  std::vector<std::string> left;
  for (const auto& field : map)
    left.push_back(field.name + "=" + field.value);
  EXPECT_EQ(left, (std::vector<std::string>{"host=h", "tf=2", "keep-alivf=4", "accept=6"}));
  const std::string long_name(70, 'x');
  map.append(long_name, "7");
  map.append(std::string(71, 'x'), "8");
  EXPECT_EQ(map.erase_all({long_name}), 1u);
  EXPECT_EQ(map.size(), 5u);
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
