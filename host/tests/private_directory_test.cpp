// restrict_private_directory with the real runner against the whoami and icacls stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/host/private_directory.hpp>
#include <tolvane/json/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using host::HostError;

constexpr std::string_view kAgentSid = "S-1-5-21-3623811015-3361044348-30300820-1013";

struct PrivateDirectory : ::testing::Test {
  harness::TempDir root;
  harness::StandInHost host{root.path()};
  void whoami(std::string_view control) {
    harness::write_stand_in_file(root.path(), "whoami/control", control);
  }
  // The SIDs the stand-in granted on `dir`, in order.
  std::vector<std::string> grants(const fs::path& dir) {
    auto acl = json::parse(harness::read_file(root.path() / "icacls/acl.json"));
    std::vector<std::string> out;
    // An unparsable file or a directory without an entry gives an empty list, so the caller's
    // comparison fails with a readable diff instead of a crash.
    if (!acl) return out;
    if (const auto* list = acl->find(dir.string()); list && list->as_array())
      for (const auto& v : *list->as_array())
        out.push_back(*v.as_string());
    return out;
  }
  // The mask drops the file type bits. If stat fails, the test is marked as failed and the zeroed
  // struct gives mode 0.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
};

TEST_F(PrivateDirectory, CreatesAndGrantsTheThreePrincipals) {
  const fs::path dir = root.path() / "data/agent";
  auto done = host::restrict_private_directory(host::SystemCommandRunner(), dir);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(mode_of(dir), 0700u);
  // After the agent's own account come the well-known SIDs of Local System and the built-in
  // Administrators group.
  EXPECT_EQ(grants(dir), (std::vector<std::string>{std::string(kAgentSid), "S-1-5-18", "S-1-5-32-544"}));
  const std::string calls = harness::read_file(root.path() / "icacls/calls.jsonl");
  // Comparing the whole log also proves there was exactly one icacls call so far, so the log has
  // to be read before the second directory is restricted. The asterisk tells icacls that a SID
  // follows, and (OI)(CI)F is full control inherited by files and subdirectories.
  EXPECT_EQ(calls, R"({"args":[")" + dir.string() + R"(","/inheritance:r","/grant:r","*)" +
                       std::string(kAgentSid) +
                       R"(:(OI)(CI)F","*S-1-5-18:(OI)(CI)F","*S-1-5-32-544:(OI)(CI)F"]})"
                       "\n");
  EXPECT_EQ(harness::read_file(root.path() / "whoami/calls.jsonl"), R"({"args":["/user","/fo","csv","/nh"]})"
                                                                    "\n");

  // An existing directory is restricted all the same.
  const fs::path open = root.path() / "open";
  fs::create_directory(open);
  // Starting from 0777 makes the 0700 below proof that the mode was changed.
  fs::permissions(open, fs::perms::all);
  ASSERT_TRUE(host::restrict_private_directory(host::SystemCommandRunner(), open).has_value());
  EXPECT_EQ(mode_of(open), 0700u);
}

TEST_F(PrivateDirectory, AccountFromWhoami) {
  struct Case {
    const char* name;
    std::string control;
    std::string sid;  // empty: refused
  };
  // The SID is expected from the end of the row: "host\agent","S-1-5-21-1-2-3" gives
  // S-1-5-21-1-2-3, while the same fields swapped are refused. The last row has a valid SID, but
  // the command's exit code 1 outweighs it.
  const Case cases[] = {
      {"spaces and line breaks around", "output   \"host\\agent\",\"S-1-5-21-1-2-3\"  \r\n\r\n\n",
       "S-1-5-21-1-2-3"},
      {"no comma", "output S-1-5-21-9", "S-1-5-21-9"},
      {"the local system account", "output \"nt authority\\system\",\"S-1-5-18\"\r\n", "S-1-5-18"},
      {"account name last", "output \"S-1-5-21-1\",\"host\\agent\"\r\n", ""},
      {"a letter other than S", "output \"host\\agent\",\"S-1-5-21-1x\"\r\n", ""},
      {"empty output", "output ", ""},
      {"right form, failed", "exit 1 \"host\\agent\",\"S-1-5-21-1\"\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    whoami(c.control);
    const fs::path dir = root.path() / "d";
    auto done = host::restrict_private_directory(host::SystemCommandRunner(), dir);
    if (c.sid.empty()) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind, HostError::Kind::InvalidInput);
      EXPECT_EQ(done.error().display(), "cannot determine the agent account");
      // `d` is shared by all rows and may still hold grants from an accepted one, so a refusal is
      // judged by its error alone.
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(grants(dir), (std::vector<std::string>{c.sid, "S-1-5-18", "S-1-5-32-544"}));
  }
}

TEST_F(PrivateDirectory, Failures) {
  harness::write_stand_in_file(root.path(), "icacls/control", "exit 5");
  auto refused = host::restrict_private_directory(host::SystemCommandRunner(), root.path() / "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HostError::Kind::Other);
  EXPECT_EQ(refused.error().display(), "cannot restrict private directory");
  // Without this the later cases would still run against a failing icacls.
  fs::remove(root.path() / "icacls/control");

  // The byte 0xff never occurs in UTF-8, though a POSIX file name may contain it.
  auto not_utf8 = host::restrict_private_directory(host::SystemCommandRunner(), root.path() / "bad\xff");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().display(), "non UTF-8 private directory");

  // A directory that cannot be created: a file is in the way.
  harness::write_file(root.path() / "file", "x");
  auto blocked = host::restrict_private_directory(host::SystemCommandRunner(), root.path() / "file/sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, HostError::Kind::Os);
}

}  // namespace
