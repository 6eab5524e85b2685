#pragma once
// A table of texts for a reader and what it must answer to each: accepted, or refused with exactly its
// error's display text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::harness {

struct ReadCase {
  std::string text;
  std::string error;  // empty: accepted
};

// Reads each case's text with `read` (answering std::expected<T, E> with E::display()) and checks the answer.
template <class Read>
void expect_read_cases(Read read, const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().display(), c.error) << c.text;
  }
}

}  // namespace tolvane::harness
