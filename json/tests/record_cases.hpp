// Helpers for case tables of records: read a document from text and from the free value of the same
// text, and describe the outcome as the record's compact text or the error's display().
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <tolvane/json/record.hpp>

namespace tolvane::json::testing {

template <class T>
std::string read_text(std::string_view text) {
  auto record = from_json<T>(text);
  if (!record) return record.error().display();
  auto written = to_json(*record);
  return written ? *written : "write failed: " + written.error().display();
}

template <class T>
std::string read_free(std::string_view text) {
  auto value = parse(text);
  if (!value) return "not a document: " + value.error().display();
  auto record = from_value<T>(*value);
  if (!record) return record.error().display();
  auto written = to_json(*record);
  return written ? *written : "write failed: " + written.error().display();
}

// The message without the position suffix.
inline std::string without_position(const std::string& display) {
  const auto at = display.rfind(" at line ");
  return at == std::string::npos ? display : display.substr(0, at);
}

enum class Source { Both, TextOnly };

struct RecordCase {
  std::string text;
  std::string expected;            // compact text of the record read, or the error's display()
  Source source = Source::Both;    // text_only: a free value cannot hold what the row tests
  std::string expected_free = {};  // when reading the free value answers differently
};

// Runs each row from text and, unless text_only, from the free value of the same text, where the
// record rules apply unchanged but errors carry no position.
template <class T>
void run_cases(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    EXPECT_EQ(read_text<T>(c.text), c.expected) << "text: " << c.text;
    if (c.source == Source::TextOnly) continue;
    const std::string expected = c.expected_free.empty() ? without_position(c.expected) : c.expected_free;
    EXPECT_EQ(read_free<T>(c.text), expected) << "free value of: " << c.text;
  }
}

}  // namespace tolvane::json::testing
