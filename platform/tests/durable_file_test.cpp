// The durable-file primitives on real directories: modes, never-replace, size limits, failures reported
// and no temporary file left behind on any of them (also when the file's flush is refused), and the
// SHA-256 digests.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/sha256.hpp>

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

using harness::mode_of;
using harness::temporary_files;

// Sets a resource limit's soft value for the life of the object.
class SoftLimit {
 public:
  // Only the soft value changes. The hard limit stays, which is what lets an unprivileged process
  // raise the soft value again in the destructor.
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    EXPECT_EQ(::getrlimit(resource_, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = value;
    EXPECT_EQ(::setrlimit(resource_, &lowered), 0);
  }
  ~SoftLimit() { ::setrlimit(resource_, &saved_); }
  // A copy would restore the limit when it is destroyed, while the first object still counts on
  // the lowered value.
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  int resource_;
  rlimit saved_{};
};

// The umask of 077 would turn a requested 0755 into 0700, so the expected modes come out only if
// the mode is set independently of the umask.
TEST(DurableFile, WriteFileAtomicModesAndReplacement) {
  harness::TempDir dir;
  const mode_t saved_umask = ::umask(077);
  struct Case {
    std::string name;
    WriteOptions options;
    // Whether a file with the bytes "old" and mode 0644 is already there.
    bool existing;
    bool written;
    // The mode expected afterwards: the requested one after a write, the old 0644 after a refusal.
    mode_t mode;
  };
  std::vector<Case> cases;
  cases.push_back({"default owner-only", {}, false, true, 0600});
  // The new file takes the mode from the options and does not inherit 0644 from the file it
  // replaces.
  cases.push_back({"replaces an existing file", {}, true, true, 0600});
  cases.push_back({"executable despite the umask", {.mode = 0755}, false, true, 0755});
  cases.push_back({"group-readable", {.mode = 0640}, true, true, 0640});
  cases.push_back({"never-replace creates", {.replace = Replace::No}, false, true, 0600});
  cases.push_back({"never-replace refuses an existing file", {.replace = Replace::No}, true, false, 0644});
  for (const auto& c : cases) {
    const fs::path path = dir.path() / "file.json";
    // Clears what the previous case left; a missing file is no error here.
    fs::remove(path);
    if (c.existing) {
      harness::write_file(path, "old");
      ::chmod(path.c_str(), 0644);
    }
    auto result = write_file_atomic(path, "new bytes", c.options);
    EXPECT_EQ(result.has_value(), c.written) << c.name;
    // error() may be read only when there is no value, so an unexpected success is left to the
    // check above to report.
    if (!c.written && !result) {
      // The refusal comes at the rename, after the new bytes went to a temporary file. The check
      // for leftovers below therefore matters in this case too.
      EXPECT_EQ(result.error().step, FileError::Step::Rename) << c.name;
      EXPECT_EQ(result.error().os_error, EEXIST) << c.name;
      EXPECT_EQ(result.error().path, path) << c.name;
    }
    EXPECT_EQ(harness::read_file(path), c.written ? "new bytes" : "old") << c.name;
    EXPECT_EQ(mode_of(path), c.mode) << c.name;
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << c.name;
  }
  ::umask(saved_umask);
}

TEST(DurableFile, EveryFailureIsReportedAndLeavesNoTemporaryFile) {
  harness::TempDir dir;
  const fs::path path = dir.path() / "state.json";
  harness::write_file(path, "old");

  // The directory is missing: the create names the temporary file it tried.
  auto absent = write_file_atomic(dir.path() / "absent" / "state.json", "x");
  // The fatal form of the check ends the test here, so error() is not called on a result that
  // holds a value.
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().step, FileError::Step::Create);
  EXPECT_EQ(absent.error().os_error, ENOENT);
  EXPECT_NE(absent.error().display().find("absent/.tmp"), std::string::npos) << absent.error().display();

  // No file name at all.
  auto nameless = write_file_atomic(fs::path(), "x");
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().os_error, EINVAL);

  // A write the file-size limit cuts short.
  {
    // Writing past the file-size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write returns EFBIG instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Of the 64 bytes the kernel can take the first 8, and a further write then fails. The limit
    // ends with the block, so the later steps can write files again.
    SoftLimit size(RLIMIT_FSIZE, 8);
    auto cut = write_file_atomic(path, std::string(64, 'n'));
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().step, FileError::Step::Write);
    EXPECT_EQ(cut.error().os_error, EFBIG);
  }
  // The failed write touched only the temporary file, so the target still has its old bytes.
  EXPECT_EQ(harness::read_file(path), "old");
  EXPECT_TRUE(temporary_files(dir.path()).empty());

  // A rename onto a directory that is not empty.
  fs::create_directories(dir.path() / "occupied" / "inside");
  // Creating and writing the temporary file succeed here; only the last step meets the directory,
  // and the finished file still has to be removed.
  auto onto = write_file_atomic(dir.path() / "occupied", "x");
  ASSERT_FALSE(onto.has_value());
  EXPECT_EQ(onto.error().step, FileError::Step::Rename);
  EXPECT_TRUE(temporary_files(dir.path()).empty());

  // A directory that cannot be opened for its flush (no descriptor left): the rename has happened, and
  // the failure is reported all the same.
  harness::write_file(dir.path() / "staged", "staged");
  {
    // The low limit keeps the number of descriptors opened below small.
    SoftLimit files(RLIMIT_NOFILE, 64);
    std::vector<int> filler;
    // Opens until the table is full. A rename needs no descriptor, so it still works, while
    // opening the directory to flush it fails with EMFILE.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      filler.push_back(fd);
    auto renamed = rename_durably(dir.path() / "staged", path);
    // Released before the checks, because a failing ASSERT leaves the function at once and would
    // keep them open.
    for (int fd : filler)
      ::close(fd);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().step, FileError::Step::SyncDirectory);
    EXPECT_EQ(renamed.error().os_error, EMFILE);
    EXPECT_EQ(renamed.error().path, dir.path());
  }
  // The target has the new bytes although an error came back, so a SyncDirectory failure does not
  // mean that nothing changed.
  EXPECT_EQ(harness::read_file(path), "staged");

  for (const auto& [name, target, error] : std::vector<std::tuple<std::string, fs::path, int>>{
           {"missing", dir.path() / "missing", ENOENT}, {"a file", path, ENOTDIR}}) {
    auto synced = sync_directory(target);
    ASSERT_FALSE(synced.has_value()) << name;
    EXPECT_EQ(synced.error().step, FileError::Step::SyncDirectory) << name;
    EXPECT_EQ(synced.error().os_error, error) << name;
  }
  // The source is missing, so the no-replace rename fails even though the target exists.
  auto refused = rename_durably(dir.path() / "nothing", path, Replace::No);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, FileError::Step::Rename);
}

// Makes the system answer every fsync of this process with EIO, as a disk that fails the flush would;
// false where the filter cannot be installed.
bool refuse_fsync() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // System call numbers depend on the architecture, so that is compared first and any other
  // architecture is allowed through. The last two numbers of a jump say how many instructions to
  // skip on a match and on a mismatch: an fsync falls through to the EIO answer, and other calls
  // skip over it to the final allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel lets an unprivileged process install a filter only after it gives up gaining
  // privileges. Both settings are permanent for the process, so call this in a child only.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The file's own flush fails inside commit: nothing is renamed, the target keeps its old bytes and the
// temporary file goes with the object. The flush is refused in a child process only, so the filter
// stays out of the rest of the tests.
TEST(DurableFile, RefusedFlushOfTheFileFailsTheCommit) {
  harness::TempDir dir;
  const fs::path path = dir.path() / "state.json";
  harness::write_file(path, "old");
  // Each outcome has its own exit status, counting on from 10, so the parent can tell a missing
  // filter from a real failure.
  enum : int { kAsExpected = 0, kNoFilter = 10, kCreateFailed, kCommitted, kOtherFailure };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // _exit skips destructors and exit handlers, so the child neither destroys its copy of `dir`
    // nor flushes output it inherited from the parent.
    if (!refuse_fsync()) ::_exit(kNoFilter);
    int outcome = kAsExpected;
    {
      // `file` has to go out of scope before the child exits, because _exit would not run the
      // destructor that removes the temporary file.
      auto file = TemporaryFile::create(dir.path());
      if (!file || !file->write("new")) ::_exit(kCreateFailed);
      auto committed = file->commit(path);
      if (committed)
        outcome = kCommitted;
      else if (committed.error().step != FileError::Step::Sync || committed.error().os_error != EIO)
        outcome = kOtherFailure;
    }
    ::_exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to compare, so that case fails here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
  EXPECT_EQ(harness::read_file(path), "old");
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST(DurableFile, TemporaryFileNamesAndLifetime) {
  harness::TempDir dir;
  for (int i = 0; i < 50; ++i) {
    // The suffix is six letters or digits, which keeps the name free of separators and other
    // special characters.
    auto suffix = random_temporary_suffix();
    ASSERT_TRUE(suffix.has_value());
    ASSERT_EQ(suffix->size(), 6u);
    for (char c : *suffix)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *suffix;
  }

  // Names that exist are passed over and their files left alone; the file is removed when it goes.
  harness::write_file(dir.path() / ".tmpAAAAAA", "theirs");
  std::vector<std::string> drawn = {"AAAAAA", "BBBBBB"};
  std::size_t next = 0;
  // Captures `drawn` and `next` by reference, so the test can change the list and the count later
  // and go on using the same source. The modulo repeats the list when it runs out.
  TemporaryNameSource names = [&]() -> std::expected<std::string, int> {
    return drawn[next++ % drawn.size()];
  };
  {
    auto file = TemporaryFile::create(dir.path(), 0600, names);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    // "AAAAAA" is taken by the file written above, so the second name drawn must be the one used.
    EXPECT_EQ(file->path(), dir.path() / ".tmpBBBBBB");
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(file->write("partial").has_value());
    // Ownership goes with the move: the file must exist as long as `moved` does, and the
    // moved-from object must not remove it.
    TemporaryFile moved = std::move(*file);
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".tmpBBBBBB"));
  EXPECT_EQ(harness::read_file(dir.path() / ".tmpAAAAAA"), "theirs");

  // Every name taken: the directory is named; a failing source is its own step.
  next = 0;
  drawn = {"AAAAAA"};
  auto exhausted = TemporaryFile::create(dir.path(), 0600, names);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().os_error, EEXIST);
  EXPECT_EQ(exhausted.error().path, dir.path());
  // `next` was reset to 0 and counts the calls, so this proves that the search stops after exactly
  // the permitted number of names.
  EXPECT_EQ(next, static_cast<std::size_t>(kTemporaryNameAttempts));
  auto no_random = TemporaryFile::create(
      dir.path(), 0600, []() -> std::expected<std::string, int> { return std::unexpected(EIO); });
  ASSERT_FALSE(no_random.has_value());
  EXPECT_EQ(no_random.error().step, FileError::Step::Name);

  // A committed file is the target's and stays.
  auto file = TemporaryFile::create(dir.path());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("done").has_value());
  ASSERT_TRUE(file->commit(dir.path() / "target").has_value());
  // Assigning over the committed object ends its ownership; the target must survive that, since it
  // is no longer a temporary file.
  file = TemporaryFile::create(dir.path());  // the committed object is replaced without effect
  EXPECT_EQ(harness::read_file(dir.path() / "target"), "done");
}

TEST(DurableFile, ReadFileLimited) {
  harness::TempDir dir;
  const fs::path path = dir.path() / "file";
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t max;
    bool reads;
  };
  // The limit is inclusive: 100,000 bytes pass a limit of 100,000 and 100,001 do not. An empty
  // file passes even a limit of 0.
  const std::vector<Case> cases = {
      {"empty", 0, 0, true},
      {"exactly the limit", 100'000, 100'000, true},
      {"one byte over", 100'001, 100'000, false},
      {"far over", 1'000'000, 1000, false},
      {"under", 10, 1000, true},
  };
  // Runs the whole table with and without the secret option, which must not change any result.
  for (const bool secret : {false, true}) {
    for (const auto& c : cases) {
      const std::string content(c.size, 'b');
      harness::write_file(path, content);
      auto read = read_file_limited(path, c.max, {.secret = secret});
      ASSERT_EQ(read.has_value(), c.reads) << c.name;
      if (read) {
        EXPECT_EQ(*read, content) << c.name;
      } else {
        EXPECT_EQ(read.error().step, FileError::Step::TooLarge) << c.name;
        EXPECT_EQ(read.error().os_error, EFBIG) << c.name;
      }
    }
  }

  auto missing = read_file_limited(dir.path() / "missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, FileError::Step::Open);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().display(),
            "No such file or directory (os error 2): " + (dir.path() / "missing").string());

  // Opening a directory for reading succeeds on Linux and only the read fails, so the step is Read
  // and not Open.
  auto directory = read_file_limited(dir.path(), 10);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().step, FileError::Step::Read);
  EXPECT_EQ(directory.error().os_error, EISDIR);

  fs::create_symlink(path, dir.path() / "link");
  // The last row of the table left 10 bytes in the file, which just fits the limit of 10 used
  // here.
  EXPECT_TRUE(read_file_limited(dir.path() / "link", 10).has_value());
  // With links not followed, the open itself fails with ELOOP, whatever the link points to.
  auto link = read_file_limited(dir.path() / "link", 10, {.follow_links = false});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().os_error, ELOOP);
}

TEST(DurableFile, Sha256Hex) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // The last input gives its length explicitly, because a plain C string would end at its leading
  // zero byte.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest);
    // Feeding one byte at a time must give the same digest as the single call. For the empty input
    // there is no update at all.
    Sha256 parts;
    for (char byte : c.input)
      parts.update(std::string_view(&byte, 1));
    EXPECT_EQ(parts.finish_hex(), c.digest);
    // Finishing uses the object up, so a second call returns an empty string and not a digest.
    EXPECT_EQ(parts.finish_hex(), "") << "spent";
  }
}

}  // namespace
}  // namespace tolvane::platform
