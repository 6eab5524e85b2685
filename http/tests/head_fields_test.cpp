// The head writer's grouping of many fields: fields of one name together under the first of them, in
// their order, whichever way the writer groups them (its table, or the ordered map it falls back to when
// names crowd the table).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/h1_wire.hpp"

namespace tolvane::http::h1 {
namespace {

// The grouping as the fields' own order defines it, built another way: each name's lines collected under
// it, the names in the order they first appear.
std::string grouped_plainly(const HeaderMap& headers, std::string_view dropped) {
  std::map<std::string, std::string> lines;
  std::vector<std::string> names;
  for (const auto& field : headers) {
    if (field.name == dropped) continue;
    auto [at, added] = lines.try_emplace(field.name);
    if (added) names.push_back(field.name);
    at->second += field.name + ": " + field.value + "\r\n";
  }
  std::string out;
  for (const auto& name : names)
    out += lines[name];
  return out;
}

TEST(HeadFields, ManyFieldsAreGroupedByNameInTheirOrderEitherWay) {
  struct Case {
    std::size_t fields;
    std::size_t distinct;  // names repeat after this many
  };
  for (const Case c : {Case{65, 65}, Case{200, 7}, Case{3000, 2999}, Case{10000, 1000}}) {
    HeaderMap headers;
    for (std::size_t i = 0; i < c.fields; ++i)
      headers.append_checked("n" + std::to_string(i % c.distinct), std::to_string(i));
    headers.append_checked("x-drop", "gone");
    const std::string expected = "HTTP/1.1 200 OK\r\n" + grouped_plainly(headers, "x-drop");
    auto keep = [](const HeaderField& field) { return field.name != "x-drop"; };
    for (const std::optional<std::size_t> budget :
         {std::optional<std::size_t>(), std::optional<std::size_t>(0),
          std::optional<std::size_t>(c.fields / 2)}) {
      std::string out = "HTTP/1.1 200 OK\r\n";
      append_fields(out, headers, keep, budget);
      EXPECT_EQ(out, expected) << c.fields << " fields, probe budget " << budget.value_or(99999);
    }
  }
}

}  // namespace
}  // namespace tolvane::http::h1
