// The state file on real directories: replacement, limits, links, and write failures on a tmpfs that fills
// up or turns read-only, inside a mount namespace of the test's own.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy-control/state/state_file.hpp>

namespace tolvane::proxy_control {
namespace {

namespace fs = std::filesystem;

using harness::mode_of;
using harness::temporary_files;

// A state whose file is exactly `size` bytes long: a snapshot string fills what the rest leaves.
State state_of_size(std::size_t size) {
  // Measures the state with an empty string first, so that the quotes and all other fields are in
  // `base`, then makes up the difference. Each 'k' needs no escape and adds exactly one byte: a
  // base of 100 and a size of 150 would take 50 of them. `size` must not be below `base`.
  State state;
  state.snapshot = json::Value(std::string());
  const std::size_t base = state_to_json(state).size();
  state.snapshot = json::Value(std::string(size - base, 'k'));
  return state;
}

// Fills counters, the outcome map and the list of drained names, so that a field lost on the way
// to the file or back shows up in a comparison. Every call builds an equal state, which lets the
// tests call it again for the expected value.
State sample_state() {
  State state;
  state.epoch = 4;
  state.accepted_generation = 7;
  state.active_generation = 7;
  state.digest = std::string(64, 'a');
  state.snapshot = *json::parse(R"({"generation":7,"listeners":[]})");
  state.sequence = 12;
  state.outcomes[3] = Outcome{"d", Response{.request_id = 9, .ok = true, .code = "ok"}};
  state.drained = {"app-a-1"};
  return state;
}

TEST(ProxyControllerStateFile, FirstWriteCreatesTheFileThatReadsBack) {
  harness::TempDir dir;
  const fs::path path = dir.path() / kStateFileName;
  // No file exists yet. The failed open with ENOENT is the one error that the load turns into a
  // fresh state.
  auto fresh = load_controller_state(path);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_EQ(*fresh, State{});

  const State state = sample_state();
  ASSERT_TRUE(write_controller_state(path, state).has_value());
  // The file holds the JSON text alone, with nothing added before or after it.
  EXPECT_EQ(harness::read_file(path), state_to_json(state));
  EXPECT_EQ(mode_of(path), 0600u);  // snapshots carry private keys
  EXPECT_TRUE(temporary_files(dir.path()).empty());
  auto back = load_controller_state(path);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, state);

  // Replacing keeps the mode and leaves nothing beside the file; an extra key is gone after the write.
  harness::write_file(path, state_to_json(state).insert(1, "\"future\":[1,{}],"));
  // The extra key was put at index 1, just after the opening brace. The load accepts it but has
  // nowhere to keep it, so the next write gives the text of `state` again.
  auto extra = load_controller_state(path);
  ASSERT_TRUE(extra.has_value()) << extra.error().display();
  ASSERT_TRUE(write_controller_state(path, *extra).has_value());
  EXPECT_EQ(harness::read_file(path), state_to_json(state));
  // The rename puts a new file here, so its mode is that of the temporary file and not of the one
  // it replaced.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST(ProxyControllerStateFile, SizeLimitOnBothSides) {
  harness::TempDir dir;
  const fs::path path = dir.path() / kStateFileName;
  const State full = state_of_size(kStateFileLimit);
  // Checks the helper before relying on it: 8 * 1024 * 1024 bytes, a size the writer still accepts
  // because it refuses only what is larger.
  ASSERT_EQ(state_to_json(full).size(), 8'388'608u);
  ASSERT_TRUE(write_controller_state(path, full).has_value());
  auto loaded = load_controller_state(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, full);

  // One byte more is not written, and the previous file stays.
  const State over = state_of_size(kStateFileLimit + 1);
  // The size is compared before the path is touched, so not even a temporary file is made.
  auto refused = write_controller_state(path, over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(refused.error().message, "proxy state exceeds limit");
  EXPECT_EQ(fs::file_size(path), 8'388'608u);
  EXPECT_TRUE(temporary_files(dir.path()).empty());

  struct Case {
    std::string name;
    std::string content;
    bool loads;
  };
  const std::string fresh = state_to_json(State{});
  // The limit counts the bytes of the file, not of the JSON in it. Trailing spaces are valid up to
  // the limit, and one more makes a short state too large.
  const std::vector<Case> cases = {
      {"whitespace up to the limit", fresh + std::string(kStateFileLimit - fresh.size(), ' '), true},
      {"one byte over with whitespace", fresh + std::string(kStateFileLimit + 1 - fresh.size(), ' '), false},
      {"far over", std::string(3 * kStateFileLimit, ' '), false},
  };
  for (const auto& c : cases) {
    harness::write_file(path, c.content);
    auto result = load_controller_state(path);
    EXPECT_EQ(result.has_value(), c.loads) << c.name;
    // The error may be looked at only when there is one; a load that wrongly succeeds is already
    // reported above.
    if (!c.loads && !result) {
      EXPECT_EQ(result.error().kind, IoError::Kind::InvalidData) << c.name;
      EXPECT_EQ(result.error().message, "proxy state exceeds limit") << c.name;
    }
  }
}

// An existing file is never taken for a missing one: even an empty file is an error, not a fresh
// state. These contents pass the read and fail in the parser, which reports an early end as
// UnexpectedEof and complete but wrong text as InvalidData.
TEST(ProxyControllerStateFile, LoadFailures) {
  harness::TempDir dir;
  const fs::path path = dir.path() / kStateFileName;
  struct Case {
    std::string name;
    std::string content;
    IoError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"empty", "", IoError::Kind::UnexpectedEof},
      {"whitespace only", " \n\t\r", IoError::Kind::UnexpectedEof},
      {"cut short", "{\"epoch\":1,", IoError::Kind::UnexpectedEof},
      {"byte-order mark", "\xEF\xBB\xBF" + state_to_json(State{}), IoError::Kind::InvalidData},
      {"second object", state_to_json(State{}) + "{}", IoError::Kind::InvalidData},
      {"without sequence",
       "{\"epoch\":0,\"accepted_generation\":0,\"active_generation\":0,"
       "\"retired_operation\":0,\"outcomes\":{}}",
       IoError::Kind::InvalidData},
  };
  for (const auto& c : cases) {
    harness::write_file(path, c.content);
    auto result = load_controller_state(path);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().display();
    // The parser's position has to reach the message, so that a damaged file can be located.
    EXPECT_NE(result.error().message.find("line"), std::string::npos)
        << c.name << ": " << result.error().display();
  }

  // A directory in the file's place is the read's own error.
  fs::remove(path);
  fs::create_directory(path);
  auto directory = load_controller_state(path);
  ASSERT_FALSE(directory.has_value());
  // Only ENOENT from the open means a fresh state, so this error is handed on with its number.
  EXPECT_EQ(directory.error().os_error, EISDIR);
}

// The link leads to a valid state file, so nothing but the link itself can cause the refusal. It
// comes from the check made before the file is opened.
TEST(ProxyControllerStateFile, ALinkInTheFilesPlaceIsRefused) {
  harness::TempDir dir;
  const fs::path file = dir.path() / "elsewhere.json";
  harness::write_file(file, state_to_json(sample_state()));
  fs::create_symlink(file, dir.path() / kStateFileName);
  auto linked = load_controller_state(dir.path() / kStateFileName);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, IoError::Kind::PermissionDenied);
  EXPECT_EQ(linked.error().message, "symlink forbidden in proxy state");
}

TEST(ProxyControllerStateFile, TemporaryNames) {
  harness::TempDir dir;
  const fs::path path = dir.path() / kStateFileName;
  // Fifty draws check the default source for length and character set; nothing here demands that
  // they differ.
  for (int i = 0; i < 50; ++i) {
    auto suffix = random_temporary_suffix();
    ASSERT_TRUE(suffix.has_value());
    ASSERT_EQ(suffix->size(), 6u);
    for (char c : *suffix)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *suffix;
  }

  // Names that exist already are passed over, and the files in their place are left alone.
  harness::write_file(dir.path() / ".tmpAAAAAA", "theirs");
  harness::write_file(dir.path() / ".tmpBBBBBB", "theirs");
  std::vector<std::string> drawn = {"AAAAAA", "BBBBBB", "CCCCCC"};
  std::size_t next = 0;
  // Captures by reference, so the test can later reset `next` and swap the list. The remainder
  // starts the list again when it runs out.
  auto names = [&]() -> std::expected<std::string, IoError> { return drawn[next++ % drawn.size()]; };
  ASSERT_TRUE(write_controller_state(path, sample_state(), names).has_value());
  // Two names are taken and the third is free, so the writer asked exactly three times.
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(harness::read_file(dir.path() / ".tmpAAAAAA"), "theirs");
  EXPECT_FALSE(fs::exists(dir.path() / ".tmpCCCCCC"));  // renamed into place
  EXPECT_EQ(harness::read_file(path), state_to_json(sample_state()));

  // When every name drawn exists the write gives up, naming the directory, and the file stays.
  next = 0;
  // With a single name in the list each draw gives "AAAAAA", whose file still exists from above.
  drawn = {"AAAAAA"};
  auto exhausted = write_controller_state(path, State{}, names);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().os_error, EEXIST);
  EXPECT_NE(exhausted.error().message.find(dir.path().string()), std::string::npos);
  // The count shows that the writer stops at its limit and does not loop for ever.
  EXPECT_EQ(next, static_cast<std::size_t>(kTemporaryNameAttempts));
  EXPECT_EQ(harness::read_file(path), state_to_json(sample_state()));

  // Paths without a directory.
  for (const fs::path& bad : {fs::path(), fs::path("/")}) {
    // Neither path has a file name, which is checked before a temporary name is drawn.
    auto missing = write_controller_state(bad, State{});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(missing.error().message, "state directory missing");
  }
  // A missing directory is the create's error with the path in its text.
  auto absent = write_controller_state(dir.path() / "absent" / kStateFileName, State{});
  // The writer does not create parent directories. ENOENT, which gives a fresh state on loading,
  // is a failure here.
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, IoError::Kind::NotFound);
  EXPECT_NE(absent.error().message.find("absent"), std::string::npos);
}

// ---- write failures on a mount of the test's own ----

constexpr const char* kInNamespace = "TOLVANE_STATE_FILE_MOUNT_NS";

// Runs the cases below in a private mount namespace (the outer test), or is one of them running there.
TEST(ProxyControllerStateFile, WriteFailuresOnFullAndReadOnlyMounts) {
  // With the variable set this process is already the inner run, so it must not start another.
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "the outer test";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // The link names the running test binary, which is started again with only the fixture's tests
  // selected.
  const std::string self = fs::read_symlink("/proc/self/exe");
  harness::RunOptions options;
  options.env[kInNamespace] = "1";
  // A new mount namespace with private propagation keeps the tmpfs mounts below from appearing
  // outside it.
  auto result = harness::run_program({"unshare", "-m", "--propagation", "private", self,
                                      "--gtest_filter=ProxyControllerStateFileInNamespace.*"},
                                     options);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // Exit code 0 is not enough, since skipped tests give it too. The count must follow the number
  // of tests in the fixture below.
  EXPECT_NE(result.out.find("[  PASSED  ] 2 tests"), std::string::npos) << result.out;
}

class ProxyControllerStateFileInNamespace : public ::testing::Test {
 protected:
  // Mounts a small tmpfs over the temporary directory and writes a first state while there is room
  // and the mount is writable. Both tests then fail a second write and compare the file with
  // `old_`.
  void SetUp() override {
    if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs inside the mount namespace only";
    ASSERT_EQ(::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << errno;
    // Set only after the mount succeeded, because TearDown also runs when SetUp skips or fails.
    mounted_ = true;
    path_ = dir_.path() / kStateFileName;
    ASSERT_TRUE(write_controller_state(path_, sample_state()).has_value());
    old_ = harness::read_file(path_);
  }
  void TearDown() override {
    // Runs before `dir_` is destroyed, so the directory is no longer a mount point when it is
    // cleaned up. MNT_DETACH takes the mount away even if something in it is still open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  harness::TempDir dir_;
  bool mounted_ = false;
  fs::path path_;
  std::string old_;
};

TEST_F(ProxyControllerStateFileInNamespace, FullFileSystem) {
  // Fill the rest of the mount, so that the new file's bytes find no room.
  {
    std::string chunk(4096, 'f');
    FILE* filler = std::fopen((dir_.path() / "filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    // The flush after each chunk hands it to the kernel, so a full mount is noticed at once and
    // not held back in the stream's buffer. The loop ends at the first failure.
    while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
    }
    (void)std::fclose(filler);
  }
  State big = sample_state();
  // 64 KiB finds no room beside the filler, yet fits the 256 KiB mount next to the old file once
  // the filler is gone. Both files must fit together, as the old one stays until the rename.
  big.snapshot = json::Value(std::string(64 * 1024, 's'));
  auto failed = write_controller_state(path_, big);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_error, ENOSPC) << failed.error().display();
  // The temporary file's name in the text shows that the error arose there, before the rename
  // could touch the state file.
  EXPECT_NE(failed.error().message.find(".tmp"), std::string::npos) << failed.error().display();
  EXPECT_EQ(harness::read_file(path_), old_);
  EXPECT_TRUE(temporary_files(dir_.path()).empty());
  // Once there is room again the same write succeeds.
  fs::remove(dir_.path() / "filler");
  ASSERT_TRUE(write_controller_state(path_, big).has_value());
  EXPECT_EQ(*load_controller_state(path_), big);
}

// The remount comes after SetUp has written the sample, so there is a file to keep. The write then
// fails with EROFS.
TEST_F(ProxyControllerStateFileInNamespace, ReadOnlyMount) {
  ASSERT_EQ(::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
  auto failed = write_controller_state(path_, State{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_error, EROFS) << failed.error().display();
  EXPECT_NE(failed.error().message.find(dir_.path().string()), std::string::npos);
  EXPECT_EQ(harness::read_file(path_), old_);
  EXPECT_TRUE(temporary_files(dir_.path()).empty());
  // Loading writes nothing, so the state stays readable while commits fail.
  auto loaded = load_controller_state(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, sample_state());
}

}  // namespace
}  // namespace tolvane::proxy_control
