/*
 * Tests FileLock on real files in a temporary directory: exclusion within one process, exclusion
 * across a fork, and a failed open. Each test starts from try_acquire, whose result either holds
 * the lock or carries an error with a kind and a display text. The lock's life is tied to the
 * FileLock object, so the first test follows it through moves until the last holder is destroyed
 * and then takes it again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/file_lock.hpp>

namespace tolvane::platform {
namespace {

TEST(FileLock, ExcludesSecondHandleAndReleasesWithIt) {
  harness::TempDir dir;
  const auto path = dir.path() / "agent.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first) << first.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, 0);

  // A second handle in the same process conflicts.
  auto second = FileLock::try_acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FileLockError::Kind::Held);
  EXPECT_EQ(second.error().display(), path.string() + " is locked by another holder");

  // Moving keeps the one lock; destroying the holder releases it.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::try_acquire(path));
  { FileLock gone = std::move(moved); }
  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third) << third.error().display();
}

TEST(FileLock, ChildProcessSeesLockAndDoesNotInheritIt) {
  harness::TempDir dir;
  const auto path = dir.path() / "agent.lock";
  auto held = FileLock::try_acquire(path);
  ASSERT_TRUE(held);
  // The fork copies `dir` and `held` into the child. The child leaves through _exit, which skips
  // their destructors, so it cannot remove the directory under the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child the lock is held by the parent's open file: trying must fail with Held.
    auto attempt = FileLock::try_acquire(path);
    ::_exit(!attempt && attempt.error().kind == FileLockError::Kind::Held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileLock, OpenFailureIsReported) {
  harness::TempDir dir;
  // The parent directory does not exist, so the open itself fails with ENOENT, which must stay
  // distinct from Held.
  auto attempt = FileLock::try_acquire(dir.path() / "missing" / "agent.lock");
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().kind, FileLockError::Kind::Open);
  EXPECT_NE(attempt.error().display().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::platform
