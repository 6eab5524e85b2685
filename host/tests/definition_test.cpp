/*
 * Pins the stored text of a container definition, since both the saved form and the digest depend
 * on its exact bytes. Definitions are written in a pretty and a compact form, read back and
 * compared, and the digest is checked to ignore insertion order but not a changed field. The
 * reading test lists which deviations from the written form are accepted and which message each
 * refused one gives. The last test covers the rule for environment values.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/host/definition.hpp>

namespace tolvane::host {
namespace {

// Fills every field except command. The directory has a space and a two-byte UTF-8 character, both
// of which must reach the output unescaped.
Definition sample() {
  Definition d;
  d.name = "postgres";
  d.image = "docker.io/library/postgres:15";
  d.options = {"--name", "postgres"};
  d.env = {{"POSTGRES_USER", "postgres"}};
  d.env_secrets = {{"POSTGRES_PASSWORD", "tolvane-abc"}};
  d.checks = {Check::volume("tolvane-postgres"), Check::directory("/srv/a b/\xC3\xA9")};
  d.boot = true;
  return d;
}

TEST(Definition, StoredFormIsPrettyAndStable) {
  // Only the name and the image are set, so the expected text shows that empty lists, empty maps
  // and a false boot are written out and not left out.
  Definition d;
  d.name = "redis";
  d.image = "img";
  const std::string expected =
      "{\n  \"name\": \"redis\",\n  \"image\": \"img\",\n  \"options\": [],\n  \"env\": {},\n  "
      "\"env_secrets\": {},\n"
      "  \"command\": [],\n  \"checks\": [],\n  \"boot\": false\n}";
  EXPECT_EQ(*serialize_definition(d), expected);
  EXPECT_EQ(*serialize_definition(d), *serialize_definition(d));

  // Each check becomes an object with a single key, the kind of check, whose value is the path or
  // volume name.
  const std::string with_check = *serialize_definition(sample());
  EXPECT_NE(with_check.find("  \"checks\": [\n    {\n      \"Volume\": \"tolvane-postgres\"\n    },\n    {\n"
                            "      \"Directory\": \"/srv/a b/\xC3\xA9\"\n    }\n  ],"),
            std::string::npos)
      << with_check;
  auto back = deserialize_definition(with_check);
  ASSERT_TRUE(back) << back.error().display();
  // Compares whole definitions, so a field lost on the way out or back would show here.
  EXPECT_EQ(*back, sample());
}

TEST(Definition, CompactFormAndDigest) {
  Definition d = sample();
  d.options = {"tab\there", "q\"\\/", std::string("\x1f", 1)};
  EXPECT_EQ(
      *serialize_definition_compact(d),
      "{\"name\":\"postgres\",\"image\":\"docker.io/library/postgres:15\",\"options\":[\"tab\\there\","
      "\"q\\\"\\\\/\",\"\\u001f\"],\"env\":{\"POSTGRES_USER\":\"postgres\"},\"env_secrets\":{"
      "\"POSTGRES_PASSWORD\":\"tolvane-abc\"},\"command\":[],\"checks\":[{\"Volume\":\"tolvane-postgres\"},"
      "{\"Directory\":\"/srv/a b/\xC3\xA9\"}],\"boot\":true}");
  auto digest = definition_digest(d);
  ASSERT_TRUE(digest);
  // 64 hex digits stand for 32 bytes. The next check admits lower case only.
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);

  // The environment is a map: the order of insertion does not reach the digest.
  Definition a = sample();
  Definition b = sample();
  a.env = {};
  a.env["B"] = "2";
  a.env["A"] = "1";
  b.env = {};
  b.env["A"] = "1";
  b.env["B"] = "2";
  EXPECT_EQ(*definition_digest(a), *definition_digest(b));
  // The two digests were equal a line earlier, so boot alone accounts for the difference.
  b.boot = false;
  EXPECT_NE(*definition_digest(a), *definition_digest(b));
}

TEST(Definition, PathsThatAreNotUnicodeCannotBeWritten) {
  Definition d = sample();
  // The byte FF never occurs in valid UTF-8. Writing and digest both fail on it, so no altered
  // path is stored or hashed.
  d.checks = {Check::non_empty_file(std::string("/tmp/\xFF"))};
  auto digest = definition_digest(d);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(serialize_definition(d));
}

TEST(Definition, ReadingContract) {
  // The members without their braces, so that a case can add keys before or after them. It ends in
  // the five letters of false, which one case cuts off to continue with other text.
  const std::string full =
      R"("name":"a","image":"i","options":[],"env":{},"env_secrets":{},"command":[],"checks":[],"boot":false)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads; "*": any error
  };
  // Unknown keys are skipped whatever their value, and a plain array is read by position if it has
  // all eight elements. A missing, repeated or null field is refused.
  const std::vector<Case> cases = {
      {"{" + full + "}", ""},
      {"{" + full + R"(,"labels":{"x":[1,{"y":null}]})" + "}", ""},
      {R"({"labels":1,)" + full + "}", ""},
      {R"(["a","i",[],{},{},[],[],false])", ""},
      {R"({"name":"a","image":"i","options":[],"env":{},"env_secrets":{},"command":[],"checks":[]})",
       "missing field `boot` at line 1 column 86"},
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 17"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"(["a","i",[],{},{},[],[]])",
       "invalid length 7, expected struct Definition with 8 elements at line 1 column 24"},
      {"{" + full.substr(0, full.size() - 5) + "true,\"checks\":[]}",
       "duplicate field `checks` at line 1 column 104"},
      {"{" + std::string(R"("checks":["Directory"])") + "}",
       "invalid type: unit variant, expected newtype variant at line 1 column 21"},
      {"{" + std::string(R"("checks":[{"Directory":"/a","Volume":"v"}])") + "}", "*"},
      {"{" + std::string(R"("checks":[{"Disk":"/a"}])") + "}",
       "unknown variant `Disk`, expected one of `Directory`, `Volume`, `NonEmptyFile` at line 1 column 18"},
      {"{" + std::string(R"("checks":[{"Volume":5}])") + "}",
       "invalid type: integer `5`, expected a string at line 1 column 21"},
      {"{" + full + "} x", "trailing characters at line 1 column 106"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_definition(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.text;
      // Positions are the reader's; the messages are fixed.
      std::string message = result.error().display();
      // This case only has to fail; its wording is left open.
      if (c.error == "*") continue;
      // Both texts are cut before " at line", so the line and column numbers in the table are not
      // compared.
      EXPECT_EQ(message.substr(0, message.find(" at line")), c.error.substr(0, c.error.find(" at line")))
          << c.text;
    }
  }
  // A later key of the environment wins.
  auto env =
      deserialize_definition(R"({"env":{"K":"1","K":"2"},)" + full.substr(full.find("\"env_secrets\"")) +
                             R"(,"name":"a","image":"i","options":[]})");
  // The repeated key sits inside the map, where it is allowed, unlike a repeated field of the
  // definition itself. The fields also come in another order here.
  ASSERT_TRUE(env) << env.error().display();
  EXPECT_EQ(env->env.at("K"), "2");
}

TEST(Definition, EnvironmentValueRule) {
  EXPECT_TRUE(check_env_value("tab\tok"));
  EXPECT_TRUE(check_env_value(""));
  // The explicit length of 3 keeps the zero byte and the b; without it the string would end after
  // the a.
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto result = check_env_value(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "multi-line environment values are unsupported by WSL containers");
  }
}

}  // namespace
}  // namespace tolvane::host
