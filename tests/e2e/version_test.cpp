#include <gtest/gtest.h>

#include <regex>

#include <tolvane/harness/harness.hpp>

namespace {

using tolvane::harness::run_program;

TEST(AgentVersion, BothWordsPrintTheVersionLine) {
  for (const char* word : {"version", "--version"}) {
    auto r = run_program({TOLVANE_AGENT_BIN, word});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tolvane-agent 1\\.2\\.5 \\([0-9a-f]{40}\\)\n"))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
