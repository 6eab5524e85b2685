// The example of json/README.md, compiled and run; the test also checks that the README still shows
// exactly this code, so that components copying it copy something that works.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

// example: declare
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tolvane/json/record.hpp>

namespace tolvane::example {

namespace json = tolvane::json;

// An enumeration whose variants carry no value: written as its word, read from the word.
enum class Restart { Always, OnFailure, Never };

constexpr auto json_kind(std::type_identity<Restart>) {
  return json::unit_enum<Restart>(
      "Restart",
      {{Restart::Always, "always"}, {Restart::OnFailure, "on-failure"}, {Restart::Never, "never"}});
}

// An enumeration whose variants carry a value: the one-member object {"Directory": "/data"}.
// One word per alternative of the variant, in order; a json::Unit alternative is the word alone.
struct Mount {
  std::variant<std::filesystem::path, std::string, json::Unit> value;  // Directory, Volume, Tmpfs
};

constexpr auto json_kind(std::type_identity<Mount>) {
  return json::variant_enum("Mount", &Mount::value, {"Directory", "Volume", "Tmpfs"});
}

// A nested record that refuses keys it does not know.
struct Limits {
  std::uint64_t memory_bytes = 0;
  std::optional<std::uint32_t> cpus;
};

constexpr auto json_kind(std::type_identity<Limits>) {
  return json::record("Limits", json::Unknown::Refuse,  //
                      json::field("memory_bytes", &Limits::memory_bytes),
                      json::field("cpus", &Limits::cpus, json::Presence::Optional));
}

// The record: fields in key order (the order of writing, of the array form and of the search for
// missing keys); keys it does not know are skipped with their value.
struct Service {
  std::string name;                        // required
  std::optional<std::string> image;        // optional: absent or null is none
  std::uint16_t port = 8080;               // defaulted: absent keeps the member's initial value
  std::vector<std::string> args;           // defaulted: absent is empty
  Restart restart = Restart::Always;       // defaulted
  Limits limits;                           // required nested record
  std::vector<Mount> mounts;               // defaulted
  std::map<std::string, std::string> env;  // defaulted; a key given twice keeps its last value
  json::Value labels;                      // any JSON value; absent or null is null
};

constexpr auto json_kind(std::type_identity<Service>) {
  using json::Presence;
  return json::record(
      "Service", json::Unknown::Skip,  //
      json::field("name", &Service::name), json::field("image", &Service::image, Presence::Optional),
      json::field("port", &Service::port, Presence::Defaulted),
      json::field("args", &Service::args, Presence::Defaulted),
      json::field("restart", &Service::restart, Presence::Defaulted), json::field("limits", &Service::limits),
      json::field("mounts", &Service::mounts, Presence::Defaulted),
      json::field("env", &Service::env, Presence::Defaulted),
      json::field("labels", &Service::labels, Presence::Optional));
}

}  // namespace tolvane::example
// example: end

namespace tolvane::example {
namespace {

TEST(ReadmeExample, ReadsAndWrites) {
  // example: use
  const std::string text = R"({"name":"web","limits":{"memory_bytes":512},"restart":"on-failure",
    "mounts":[{"Directory":"/data"},{"Volume":"pgdata"},"Tmpfs"],"comment":"skipped"})";

  json::Result<Service> service = json::from_json<Service>(text);
  ASSERT_TRUE(service) << service.error().display();
  EXPECT_EQ(service->port, 8080);
  EXPECT_FALSE(service->image);

  // Errors read from text end with the position; errors of a free value have none.
  auto bad = json::from_json<Service>(R"({"name":"web","limits":{"memory_bytes":-1}})");
  EXPECT_EQ(bad.error().display(), "invalid value: integer `-1`, expected u64 at line 1 column 41");
  auto free = json::from_value<Service>(*json::parse(R"({"name":"web","limits":{"cpu":1}})"));
  EXPECT_EQ(free.error().display(), "unknown field `cpu`, expected `memory_bytes` or `cpus`");

  // Writing: compact in key order, pretty, or as a free value (objects then in byte order).
  json::Result<std::string> compact = json::to_json(*service);
  EXPECT_EQ(*compact,
            R"({"name":"web","image":null,"port":8080,"args":[],"restart":"on-failure",)"
            R"("limits":{"memory_bytes":512,"cpus":null},)"
            R"("mounts":[{"Directory":"/data"},{"Volume":"pgdata"},"Tmpfs"],"env":{},"labels":null})");
  json::Result<std::string> pretty = json::to_json_pretty(*service);
  EXPECT_TRUE(pretty->starts_with("{\n  \"name\": \"web\",\n  \"image\": null,\n"));
  json::Result<json::Value> tree = json::to_value(*service);
  EXPECT_EQ(json::from_value<Service>(*tree)->limits.memory_bytes, 512u);
  // example: end
}

std::string block(const std::string& text, const std::string& begin, const std::string& end) {
  const auto from = text.find(begin);
  const auto to = text.find(end, from);
  if (from == std::string::npos || to == std::string::npos) return {};
  return text.substr(from + begin.size(), to - from - begin.size());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Leading spaces aside, so that the README may show the use without the test's indentation.
std::string dedent(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == ' ') continue;
    line_start = c == '\n';
    out += c;
  }
  return out;
}

TEST(ReadmeExample, ReadmeShowsThisCode) {
  const std::string source =
      read_file(std::string(TOLVANE_SOURCE_DIR) + "/json/tests/readme_example_test.cpp");
  const std::string readme = read_file(std::string(TOLVANE_SOURCE_DIR) + "/json/README.md");
  const std::string declare = block(source, "// example: declare\n", "// example: end\n");
  const std::string use = block(source, "  // example: use\n", "  // example: end\n");
  ASSERT_FALSE(declare.empty());
  ASSERT_FALSE(use.empty());
  EXPECT_NE(readme.find("```cpp\n" + declare + "```\n"), std::string::npos)
      << "README declaration block differs";
  EXPECT_NE(dedent(readme).find(dedent(use)), std::string::npos) << "README use block differs";
}

}  // namespace
}  // namespace tolvane::example
