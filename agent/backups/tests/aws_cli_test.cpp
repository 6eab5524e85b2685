// The check that the aws program is there, with Debian's awscli as the real program.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

class AwsCli : public ::testing::Test {
 protected:
  void SetUp() override { saved_path_ = std::getenv("PATH"); }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // A directory holding only an `aws` script that records its call and exits with `code`.
  fs::path fake_aws(int code) {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    harness::write_file(bin / "aws", "#!/bin/sh\necho \"$@\" >> " + (dir_.path() / "calls").string() +
                                         "\nexit " + std::to_string(code) + "\n");
    ::chmod((bin / "aws").c_str(), 0755);
    return bin;
  }
  [[nodiscard]] std::string calls() const {
    return fs::exists(dir_.path() / "calls") ? harness::read_file(dir_.path() / "calls") : "";
  }

  static BackupSettings with_upload() {
    BackupSettings settings;
    settings.s3 = S3Target{.destination = "s3://bucket", .region = "us-east-1"};
    return settings;
  }

  harness::TempDir dir_;
  std::string saved_path_;
  host::SystemCommandRunner runner_;
};

TEST_F(AwsCli, RunsOnlyForUploads) {
  ::setenv("PATH", (fake_aws(0).string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_TRUE(check_aws_cli(runner_, BackupSettings{}));
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(check_aws_cli(runner_, with_upload()));
  EXPECT_EQ(calls(), "--version\n");
}

TEST_F(AwsCli, TheRealProgramPasses) {
  ASSERT_TRUE(fs::exists("/usr/bin/aws")) << "scripts/setup installs awscli";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // The program's start-up is slow on a loaded machine; the deadline itself is tested below.
  auto checked = check_aws_cli(runner_, with_upload(), std::chrono::seconds(120));
  EXPECT_TRUE(checked) << checked.error().display();
}

TEST_F(AwsCli, MissingOrFailingProgram) {
  ::setenv("PATH", (dir_.path() / "empty").c_str(), 1);
  auto missing = check_aws_cli(runner_, with_upload());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "backup command execution failed");
  ::setenv("PATH", fake_aws(3).c_str(), 1);
  auto failing = check_aws_cli(runner_, with_upload());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "backup command failed; process output withheld");
  // One that outlives its deadline is killed.
  const fs::path slow = dir_.path() / "slow";
  fs::create_directories(slow);
  harness::write_file(slow / "aws", "#!/bin/sh\nsleep 30\n");
  ::chmod((slow / "aws").c_str(), 0755);
  ::setenv("PATH", (slow.string() + ":/usr/bin:/bin").c_str(), 1);
  auto slow_check = check_aws_cli(runner_, with_upload(), std::chrono::milliseconds(200));
  ASSERT_FALSE(slow_check);
  EXPECT_EQ(slow_check.error().message(), "backup command execution failed");
}

}  // namespace
}  // namespace tolvane::agent
