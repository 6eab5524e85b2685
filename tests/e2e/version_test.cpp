#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>

namespace {

using tolvane::harness::run_program;
using tolvane::harness::RunOptions;
using tolvane::harness::TempDir;

const std::string kZeros(40, '0');

TEST(AgentVersion, BothWordsPrintTheVersionLine) {
  for (const char* word : {"version", "--version"}) {
    auto r = run_program({TOLVANE_AGENT_BIN, word});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tolvane-agent 1\\.2\\.5 \\([0-9a-f]{40}\\)\n"))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// git run with a configuration of its own, so that neither the user's settings (signing, hooks) nor a
// missing identity changes what it does.
tolvane::harness::ProgramResult git(const std::filesystem::path& dir, std::vector<std::string> args,
                                    const std::filesystem::path& home) {
  std::vector<std::string> argv = {
      "git", "-C", dir.string(), "-c", "user.name=tolvane test", "-c", "user.email=test@localhost"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  return run_program(argv, options);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

TEST(AgentVersion, TheRevisionIsTheSourceTreesCommit) {
  auto top = run_program({"git", "-C", TOLVANE_SOURCE_DIR, "rev-parse", "--show-toplevel", "HEAD"});
  std::istringstream lines(top.out);
  std::string toplevel, head;
  std::getline(lines, toplevel);
  std::getline(lines, head);
  std::error_code ec;
  if (top.exit_code != 0 || !std::filesystem::equivalent(toplevel, TOLVANE_SOURCE_DIR, ec))
    GTEST_SKIP() << "the source tree is not a git checkout of its own";
  ASSERT_EQ(head.size(), 40u) << top.out;

  auto r = run_program({TOLVANE_AGENT_BIN, "version"});
  EXPECT_EQ(r.exit_code, 0);
  // A mismatch after a commit means the program was not rebuilt since; the build refreshes the revision.
  EXPECT_EQ(r.out, "tolvane-agent 1.2.5 (" + head + ")\n");
}

// The build step behind the revision: it follows each new commit, leaves the generated file untouched
// while the commit stays the same (so nothing recompiles), and writes zeros outside a checkout of the tree.
TEST(AgentVersion, TheBuildStepFollowsCommitsAndRewritesOnlyOnChange) {
  TempDir tmp;
  const auto tree = tmp.path() / "tree";
  const auto out = tmp.path() / "revision.cpp";
  std::filesystem::create_directories(tree / "inner");
  ASSERT_EQ(git(tree, {"init", "-q"}, tmp.path()).exit_code, 0);

  auto write_revision = [&](const std::filesystem::path& source) {
    auto r = run_program({TOLVANE_CMAKE, "-DSOURCE_DIR=" + source.string(), "-DOUTPUT=" + out.string(), "-P",
                          std::string(TOLVANE_SOURCE_DIR) + "/cmake/write_revision.cmake"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex("revision = \"([0-9a-f]*)\";"))) << text;
    return std::make_pair(m.size() > 1 ? m[1].str() : std::string(), r.err);
  };

  // An unborn branch has no commit to name: zeros, and the build says why.
  auto [unborn, warning] = write_revision(tree);
  EXPECT_EQ(unborn, kZeros);
  EXPECT_NE(warning.find("git rev-parse HEAD"), std::string::npos) << warning;

  ASSERT_EQ(git(tree, {"commit", "-q", "--allow-empty", "-m", "one"}, tmp.path()).exit_code, 0);
  const auto first = trimmed(git(tree, {"rev-parse", "HEAD"}, tmp.path()).out);
  EXPECT_EQ(write_revision(tree).first, first);

  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(out, old_time);
  EXPECT_EQ(write_revision(tree).first, first);
  EXPECT_EQ(std::filesystem::last_write_time(out), old_time) << "an unchanged revision rewrote the file";

  ASSERT_EQ(git(tree, {"commit", "-q", "--allow-empty", "-m", "two"}, tmp.path()).exit_code, 0);
  const auto second = trimmed(git(tree, {"rev-parse", "HEAD"}, tmp.path()).out);
  ASSERT_NE(second, first);
  EXPECT_EQ(write_revision(tree).first, second);
  EXPECT_NE(std::filesystem::last_write_time(out), old_time);

  // A folder inside someone else's checkout is not a checkout of the tree; nor is a plain folder.
  EXPECT_EQ(write_revision(tree / "inner").first, kZeros);
  std::filesystem::create_directories(tmp.path() / "plain");
  EXPECT_EQ(write_revision(tmp.path() / "plain").first, kZeros);
}

}  // namespace
