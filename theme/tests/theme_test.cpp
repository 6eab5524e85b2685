/*
 * Checks the theme parser, the name rule, the loader and the default path through their public
 * functions. Refusals are compared by their exact text, so a changed message or a changed order of
 * checks in parse_theme fails here. File cases use a temporary directory, and the path test
 * changes PROGRAMDATA for the whole process and puts it back at the end.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/theme/theme.hpp>

namespace tolvane::theme {
namespace {

constexpr std::string_view kNameMessage = "app_name must be 1\u201340 characters without control characters";

struct Case {
  std::string text;
  std::string error;  // empty: accepted
};

// Inputs with two faults pin which one wins: {"colour":1,"version":2} is refused for its unknown
// field, as the keys are checked before the version. The name of one space and 40 letters is
// refused because characters are counted before trimming.
TEST(ThemeFile, RefusalsInTheirOrder) {
  const Case cases[] = {
      {"{\"version\":1,\"palette\":{}}", ""},
      {"not json", "theme must be valid JSON"},
      {"\xEF\xBB\xBF{\"version\":1,\"palette\":{}}", "theme must be valid JSON"},
      {"[1]", "theme must be an object"},
      {"{\"colour\":1,\"version\":2}", "unknown theme field; expected version, palette and app_name"},
      {"{\"palette\":{}}", "theme version must be 1"},
      {"{\"version\":1.0,\"palette\":{}}", "theme version must be 1"},
      {"{\"version\":\"1\",\"palette\":{}}", "theme version must be 1"},
      {"{\"version\":2,\"palette\":{}}", "theme version must be 1"},
      {"{\"version\":1}", "theme palette must be an object"},
      {"{\"version\":1,\"palette\":[]}", "theme palette must be an object"},
      {"{\"version\":1,\"palette\":{},\"app_name\":null}", std::string(kNameMessage)},
      {"{\"version\":1,\"palette\":{},\"app_name\":\"   \"}", std::string(kNameMessage)},
      {"{\"version\":1,\"palette\":{},\"app_name\":\"a\\tb\"}", std::string(kNameMessage)},
      {"{\"version\":1,\"palette\":{},\"app_name\":\"a\\nb\"}", std::string(kNameMessage)},
      {"{\"version\":1,\"palette\":{},\"app_name\":\"a\\u0085b\"}", std::string(kNameMessage)},
      {"{\"version\":1,\"palette\":{},\"app_name\":\" " + std::string(40, 'x') + "\"}",
       std::string(kNameMessage)},
      {"{\"version\":1,\"palette\":{\"glow\":\"#000000\"}}", "unknown palette role: glow"},
      {"{\"version\":1,\"palette\":{\"text\":\"#FFF\"}}", "text must be a #RRGGBB colour"},
      {"{\"version\":1,\"palette\":{\"text\":\"FFFFFF\"}}", "text must be a #RRGGBB colour"},
      {"{\"version\":1,\"palette\":{\"text\":\"#FFFFFF \"}}", "text must be a #RRGGBB colour"},
      {"{\"version\":1,\"palette\":{\"text\":1}}", "text must be a #RRGGBB colour"},
      // Two bad entries: the one whose key sorts first is reported.
      {"{\"version\":1,\"palette\":{\"warning\":\"x\",\"error\":\"y\"}}", "error must be a #RRGGBB colour"},
  };
  for (const auto& c : cases) {
    auto t = parse_theme(c.text);
    if (c.error.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // parsed theme.
      EXPECT_TRUE(t.has_value()) << c.text << ": " << t.error().display();
    } else {
      // Ends the test here on an unexpected theme, since the next lines read error().
      ASSERT_FALSE(t.has_value()) << c.text;
      EXPECT_EQ(t.error().kind, ThemeError::Kind::InvalidData);
      EXPECT_EQ(t.error().display(), c.error) << c.text;
    }
  }
}

TEST(ThemeFile, ValuesReplaceDefaults) {
  auto t =
      parse_theme(R"({"version":1,"app_name":"  Shop  ","palette":{"accent":"#a1B2c3","accent":"#00ff00"}})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->app_name, "Shop");
  EXPECT_EQ(t->colour(Role::Accent), (Rgb{0, 255, 0}));  // a key given twice counts with its last value
  EXPECT_EQ(t->colour(Role::Text), default_theme().colour(Role::Text));
  // Both spellings give 0xAB, 0xCD, 0xEF, and the whole themes are compared, name included.
  auto lower = parse_theme(R"({"version":1,"palette":{"text":"#abcdef"}})");
  auto upper = parse_theme(R"({"version":1,"palette":{"text":"#ABCDEF"}})");
  EXPECT_EQ(*lower, *upper);
  auto empty = parse_theme(R"({"version":1,"palette":{}})");
  EXPECT_EQ(*empty, default_theme());
  EXPECT_EQ(default_theme().app_name, "Merlow");
  EXPECT_EQ(default_theme().colour(Role::Background), (Rgb{0x28, 0x16, 0x22}));
  EXPECT_EQ(default_theme().colour(Role::Border), (Rgb{0x94, 0x64, 0x81}));
  // Forty characters pass, non-ASCII counted as characters.
  std::string forty;
  // Each round adds one character of two bytes, so the name is 80 bytes yet 40 characters; one
  // more letter makes 41.
  for (int i = 0; i < 40; ++i)
    forty += "\xC3\xA9";
  EXPECT_EQ(valid_app_name(forty), forty);
  EXPECT_FALSE(valid_app_name(forty + "e").has_value());
}

TEST(ThemeFile, SizeLimitAndLoading) {
  harness::TempDir dir;
  std::string body = R"({"version":1,"palette":{}})";
  // The 26 bytes of body are padded with 65510 spaces to exactly the limit. JSON allows white
  // space at the end, so the size alone decides, and one more space tips it over.
  std::string exact = body + std::string(kMaxThemeBytes - body.size(), ' ');
  auto path = (dir.path() / "theme.json").string();
  harness::write_file(path, exact);
  EXPECT_TRUE(load_theme(path, false).has_value());
  harness::write_file(path, exact + " ");
  EXPECT_EQ(load_theme(path, true).error().display(), "theme exceeds 64 KiB");
  auto missing = (dir.path() / "none.json").string();
  EXPECT_EQ(load_theme(missing, true)->app_name, "Merlow");
  auto err = load_theme(missing, false);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, ThemeError::Kind::NotFound);
  // An invalid file is an error even with the fallback.
  harness::write_file(path, "{}");
  EXPECT_EQ(load_theme(path, true).error().display(), "theme version must be 1");
}

TEST(ThemeFile, DefaultLocation) {
  const char* saved = std::getenv("PROGRAMDATA");
  // Copied because setenv and unsetenv may invalidate the pointer getenv gave; afterwards saved
  // serves just as a null test.
  std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("PROGRAMDATA");
  // EXPECT rather than ASSERT lets a failed comparison still reach the restoring lines below.
  EXPECT_EQ(theme_path(), "C:\\ProgramData\\TolvaneAgent\\theme.json");
  ::setenv("PROGRAMDATA", "/srv/programdata", 1);
  EXPECT_EQ(theme_path(), "/srv/programdata/TolvaneAgent/theme.json");
  // A variable that was absent is removed again, not left set to empty text.
  if (saved != nullptr)
    ::setenv("PROGRAMDATA", keep.c_str(), 1);
  else
    ::unsetenv("PROGRAMDATA");
}

}  // namespace
}  // namespace tolvane::theme
