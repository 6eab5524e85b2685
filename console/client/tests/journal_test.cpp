// The request journal: where it lives, what it holds, what the reader refuses, and the folders and files
// another account could have planted.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/console/client/journal.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::console {
namespace {

namespace fs = std::filesystem;
using K = ConsoleAction::Kind;
// Only compared and stored as text in these tests; nothing connects to it.
const std::string kEndpoint = R"(\\.\pipe\tolvane-control)";

// The map is moved into the returned function, so the reader stays valid after the call and the
// tests do not depend on the variables of the machine they run on. A name not in the map is unset,
// which differs from one set to an empty string.
EnvironmentReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConsoleJournalPath, ChosenFromTheEnvironment) {
  // Taken from the same library call as the code under test, so the last two rows also hold where
  // the temporary directory is not /tmp.
  const auto tmp = fs::temp_directory_path();
  struct Row {
    std::map<std::string, std::string> env;
    std::string file;
  };
  // The rows walk down the order of precedence: the first sets all three variables and the first
  // one wins, then one drops out at a time. A relative HOME such as "op" leads to the temporary
  // directory, just as no variables at all do.
  const Row rows[] = {
      {{{"LOCALAPPDATA", "/data/local"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/home/op"}},
       "/data/local/tolvane/console-request.json"},
      {{{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/op"}}, "/x/state/tolvane/console-request.json"},
      {{{"HOME", "/home/op"}}, "/home/op/.local/state/tolvane/console-request.json"},
      // Empty and relative values count as unset.
      {{{"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", "state"}, {"HOME", "/home/op"}},
       "/home/op/.local/state/tolvane/console-request.json"},
      {{{"HOME", "op"}}, (tmp / ".local/state/tolvane/console-request.json").string()},
      {{}, (tmp / ".local/state/tolvane/console-request.json").string()},
  };
  for (const auto& row : rows)
    EXPECT_EQ(pending_request_path(env_of(row.env)).file.string(), row.file);
}

class ConsoleJournal : public ::testing::Test {
 protected:
  // With only HOME set, the base is the test's own directory and ".local", "state" and "tolvane"
  // below it are all subject to the folder check.
  JournalPath path() const { return pending_request_path(env_of({{"HOME", home_.path().string()}})); }
  // Puts arbitrary text in the journal's place without going through the writer. The modes are set
  // explicitly because the umask could otherwise leave a group write bit, and the reader would
  // refuse the file before looking at its content.
  void plant(std::string_view text) {
    fs::create_directories(path().file.parent_path());
    // Climbs from "tolvane" to ".local" and stops before the home directory, which is not one of
    // the checked folders.
    for (auto dir = path().file.parent_path(); dir != home_.path(); dir = dir.parent_path())
      fs::permissions(dir, fs::perms::owner_all);
    harness::write_file(path().file, text);
    fs::permissions(path().file, fs::perms::owner_read | fs::perms::owner_write);
  }
  harness::TempDir home_;
};

TEST_F(ConsoleJournal, WrittenAndReadBack) {
  for (const auto& action :
       {ConsoleAction::of(K::ReplaceApp), ConsoleAction::of(K::Restart, "redis"),
        ConsoleAction::of(K::Backup), ConsoleAction::of(K::NetworkConfig, R"({"a":[1]})")}) {
    ASSERT_TRUE(write_pending_request(path(), action, "console-1-2", kEndpoint));
    auto read = read_pending_request(path(), kEndpoint);
    // Two questions in one: whether the read succeeded, and whether it found a request. The
    // message tells the two failures apart.
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message);
    EXPECT_TRUE(action_equals((*read)->action, action));
    EXPECT_EQ((*read)->request_id, "console-1-2");
    // Needed before the next round, since the writer does not replace an existing journal.
    ASSERT_TRUE(remove_pending_request(path()));
  }
  ASSERT_TRUE(write_pending_request(path(), ConsoleAction::of(K::Restart, "postgres"), "r-1", kEndpoint));
  // Pins the exact bytes, because a later console has to understand the file. Keys are sorted, and
  // JSON doubles each backslash, so the two at the start of the endpoint become four.
  EXPECT_EQ(
      harness::read_file(path().file),
      R"({"action":"restart","endpoint":"\\\\.\\pipe\\tolvane-control","request_id":"r-1","target":"postgres"})");
  EXPECT_EQ(harness::mode_of(path().file), 0600u);
  for (auto dir = path().file.parent_path(); dir != home_.path(); dir = dir.parent_path())
    EXPECT_EQ(harness::mode_of(dir), 0700u) << dir;
}

// A state directory that does not exist yet is made, with what is missing above it, rather than ending the
// dashboard.
TEST_F(ConsoleJournal, AMissingStateDirectoryIsMade) {
  // Two levels are missing, so the writer has to make "not" before "yet" and only then its own
  // "tolvane" folder.
  const fs::path state = home_.path() / "not" / "yet";
  const JournalPath at = pending_request_path(env_of({{"XDG_STATE_HOME", state.string()}}));
  ASSERT_TRUE(write_pending_request(at, ConsoleAction::of(K::Backup), "r-1", kEndpoint));
  auto read = read_pending_request(at, kEndpoint);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message);
  EXPECT_EQ((*read)->request_id, "r-1");
  // This folder is the base, which is made private but is not among the folders checked as the
  // console's own.
  EXPECT_EQ(harness::mode_of(state), 0700u);
  EXPECT_EQ(harness::mode_of(state / "tolvane"), 0700u);
}

TEST_F(ConsoleJournal, AnExistingJournalIsNeverReplaced) {
  ASSERT_TRUE(write_pending_request(path(), ConsoleAction::of(K::Backup), "first", kEndpoint));
  // A different action and id make it plain below which of the two requests survived.
  auto second = write_pending_request(path(), ConsoleAction::of(K::ReplaceApp), "second", kEndpoint);
  EXPECT_FALSE(second);
  auto read = read_pending_request(path(), kEndpoint);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->request_id, "first");
  // The refused write must also clean up the temporary file it may have made.
  EXPECT_TRUE(harness::temporary_files(path().file.parent_path()).empty());
}

TEST_F(ConsoleJournal, ActionsWithoutAnOperationWriteNothing) {
  // Success is expected although nothing is stored, since none of these kinds maps to an
  // operation.
  for (const auto kind : {K::Refresh, K::Quit, K::Enrol})
    EXPECT_TRUE(write_pending_request(path(), ConsoleAction::of(kind), "x", kEndpoint));
  EXPECT_FALSE(fs::exists(path().file));
  // The action is examined before any folder is made, so not even an empty folder is left behind.
  EXPECT_FALSE(fs::exists(path().file.parent_path()));
  // Missing folders read as no pending request, not as an error, and removing a missing journal
  // succeeds too.
  auto none = read_pending_request(path(), kEndpoint);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(remove_pending_request(path()));
  // Has neither a parent nor a base. Backup is used because an action without an operation would
  // return before the path is looked at.
  JournalPath bare{"console-request.json", ""};
  auto refused = write_pending_request(bare, ConsoleAction::of(K::Backup), "x", kEndpoint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Journal path requires a parent directory");
}

TEST_F(ConsoleJournal, ReaderRefusals) {
  // A ready JSON string with its quotes and doubled backslashes, to be spliced into the rows;
  // parsed, it equals kEndpoint.
  const std::string e = R"("\\\\.\\pipe\\tolvane-control")";
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The first two rows show that backup needs no target and that unknown members are ignored. A
  // missing target and one of the wrong type give the same error, and an endpoint differing only
  // in case belongs to someone else. The last text is ten characters long, so the parser stops at
  // column 10.
  const Row rows[] = {
      {R"({"action":"backup","endpoint":)" + e + R"(,"request_id":"r1"})", ""},
      {R"({"action":"backup","endpoint":)" + e + R"(,"request_id":"r1","schema":3})", ""},
      {R"({"action":"restart","endpoint":)" + e + R"(,"request_id":"r1"})",
       "Invalid pending request journal"},
      {R"({"action":"network-config","endpoint":)" + e + R"(,"request_id":"r1","target":5})",
       "Invalid pending request journal"},
      {R"({"action":"shutdown","endpoint":)" + e + R"(,"request_id":"r1"})",
       "Invalid pending request action"},
      {R"({"action":"backup","endpoint":)" + e + R"(})", "Invalid pending request journal"},
      {R"({"action":"backup","endpoint":"\\\\.\\PIPE\\tolvane-control","request_id":"r1"})",
       "Pending operation belongs to another endpoint; review its journal first"},
      {R"({"action":7,"endpoint":)" + e + R"(,"request_id":"r1"})", "Invalid pending request journal"},
      {R"([1])", "Invalid pending request journal"},
      {R"({"action":)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& row : rows) {
    plant(row.text);
    auto read = read_pending_request(path(), kEndpoint);
    if (row.error.empty()) {
      ASSERT_TRUE(read && *read) << row.text << ": " << (read ? "none" : read.error().message);
      EXPECT_EQ((*read)->action.kind, K::Backup);
      EXPECT_EQ((*read)->request_id, "r1");
    } else {
      ASSERT_FALSE(read) << row.text;
      EXPECT_EQ(read.error().message, row.error) << row.text;
    }
  }
}

// Another account's folder or file, one writable by others, or a link, would let someone else plant the
// request a retry sends.
TEST_F(ConsoleJournal, PlantedFoldersAndFilesAreRefusedByName) {
  const auto file = path().file;
  const auto dir = file.parent_path();
  struct Row {
    std::string name;
    std::function<void()> plant;
    fs::path named;
  };
  // Giving a file to another user takes privileges, so the first two rows need a test run that has
  // them. An assertion inside one of these functions leaves only that function, not the test.
  const Row rows[] = {
      {"file of another user", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, file},
      {"folder of another user", [&] { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); }, dir},
      {"folder open to all", [&] { fs::permissions(dir, fs::perms::all); }, dir},
      {"file writable by the group",
       [&] { fs::permissions(file, fs::perms::group_write, fs::perm_options::add); }, file},
      {"file that is a link",
       [&] {
         // The link's target is an ordinary file of the same user, so being a link is the reason
         // for the refusal.
         harness::write_file(home_.path() / "elsewhere", "{}");
         fs::remove(file);
         fs::create_symlink(home_.path() / "elsewhere", file);
       },
       file},
      {"folder that is a link",
       [&] {
         fs::remove_all(dir);
         fs::create_directories(home_.path() / "other");
         fs::create_symlink(home_.path() / "other", dir);
       },
       dir},
  };
  for (const auto& row : rows) {
    // Clears what the previous row left, such as a foreign owner or a link; remove_all deletes a
    // link itself and not what it points to.
    fs::remove_all(home_.path() / ".local");
    // The endpoint does not match the one passed to the reader, so a read that missed the planted
    // change would still fail, but with another message. That is why the text is checked below and
    // not just the failure.
    plant(R"({"action":"backup","endpoint":"x","request_id":"r1"})");
    row.plant();
    auto read = read_pending_request(path(), kEndpoint);
    ASSERT_FALSE(read) << row.name;
    EXPECT_NE(read.error().message.find("Refusing request journal path " + row.named.string()),
              std::string::npos)
        << row.name << ": " << read.error().message;
    // Only the folder rows are tried with the writer too, as it runs the same folder check before
    // it creates anything.
    if (row.named == dir) {
      // With the journal gone, the write can fail only because of the folder and not because a
      // request is already stored. A linked folder is left alone, so nothing is deleted through
      // the link.
      if (fs::exists(file) && !fs::is_symlink(dir)) fs::remove(file);
      auto write = write_pending_request(path(), ConsoleAction::of(K::Backup), "r2", kEndpoint);
      ASSERT_FALSE(write) << row.name;
      EXPECT_NE(write.error().message.find(dir.string()), std::string::npos) << write.error().message;
    }
  }
}

}  // namespace
}  // namespace tolvane::console
