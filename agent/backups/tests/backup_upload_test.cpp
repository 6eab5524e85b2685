// The S3 upload with the real aws program against a local S3 stand-in; a wrapper records what the program
// was given.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/harness/harness.hpp>

#include "s3_fixture.hpp"

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

// Drives upload_backup_s3 end to end and checks both what the aws program was given and what the
// server stored. SetUp saves the environment variables it is about to change, then puts a
// recording wrapper first on PATH and points TMPDIR at a directory that must be empty again after
// an upload. Each test builds a target, uploads the staging file and reads back the wrapper's
// record of call 0, the stored object or the error text. TearDown restores the environment, which
// the whole process shares, so one test's keys do not reach the next.
class BackupUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "TMPDIR", "TV_AWS_CALLS", "AWS_EC2_METADATA_DISABLED",
                             "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
      const char* value = std::getenv(name);
      // The value is copied because a later setenv may invalidate getenv's pointer. An unset
      // variable is kept as nullopt, distinct from an empty one, so that TearDown can unset it
      // again.
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    // PATH is read before the loop changes it, so the old search path stays behind the wrapper's
    // directory. Any name added to environment() must also be in the list above, or it outlives
    // the test.
    for (const auto& [name, value] : s3_.environment(std::getenv("PATH")))
      ::setenv(name.c_str(), value.c_str(), 1);
    staging_ = dir_.path() / ".postgres-x.dump.partial";
    // The explicit length of 24 keeps the bytes after the embedded NUL; without it the string
    // would end after 7 bytes.
    harness::write_file(staging_, std::string("PGDMP\x01\x0e\x00 archive bytes \xff", 24));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // A final newline adds no empty element: "a\nb\n" gives {"a", "b"}, and empty text gives an
  // empty vector.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      // On a last line without a newline, end is npos; the difference is then still larger than
      // the remainder, and substr cuts it to what is left.
      out.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  harness::TempDir dir_;
  // Must stay declared after dir_: its constructor creates directories and starts the server under
  // that path, and reverse destruction ends the server while dir_ still exists.
  testing::S3StandIn s3_{dir_.path()};
  fs::path staging_;
  std::map<std::string, std::optional<std::string>> saved_;
  host::SystemCommandRunner runner_;
};

TEST_F(BackupUpload, KeysOfTheSettingsWithAPrefix) {
  // The agent's own environment holds other keys; the program must not see them.
  ::setenv("AWS_ACCESS_KEY_ID", "AKIA-AGENT-ENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "agent-env-secret", 1);
  ::setenv("AWS_SESSION_TOKEN", "agent-env-token", 1);
  const S3Target target{.destination = "s3://backups/nightly",
                        .region = "eu-west-3",
                        .endpoint = s3_.endpoint(),
                        .access_key = std::string(testing::kAccessKey),
                        .secret_key = std::string(testing::kSecretKey)};
  auto uploaded = upload_backup_s3(runner_, target, staging_, "postgres-1.dump");
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  // The wrapper numbers calls by the directories already recorded, so the first call of each test
  // is 0.
  EXPECT_EQ(lines(s3_.call(0, "argv")),
            (std::vector<std::string>{"--endpoint-url", s3_.endpoint(), "s3", "cp", staging_.string(),
                                      "s3://backups/nightly/postgres-1.dump", "--only-show-errors"}));
  const std::string env = s3_.call(0, "env");
  EXPECT_EQ(env.find("AWS_ACCESS_KEY_ID"), std::string::npos) << env;
  EXPECT_EQ(env.find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << env;
  EXPECT_EQ(env.find("AWS_SESSION_TOKEN"), std::string::npos) << env;
  // The trailing slash requires a file inside TMPDIR, where the emptiness check below would find
  // it if it were left behind.
  EXPECT_NE(env.find("AWS_SHARED_CREDENTIALS_FILE=" + s3_.temp_dir().string() + "/"), std::string::npos)
      << env;
  EXPECT_NE(env.find("AWS_CONFIG_FILE=" + s3_.temp_dir().string() + "/"), std::string::npos) << env;
  // The closing newline pins the whole value, so a longer profile name starting with "default"
  // would not match.
  EXPECT_NE(env.find("AWS_PROFILE=default\n"), std::string::npos) << env;
  EXPECT_NE(env.find("AWS_DEFAULT_PROFILE=default\n"), std::string::npos) << env;
  // The wrapper copied this content during the call, since the file itself is gone once the upload
  // returns.
  EXPECT_EQ(s3_.call(0, "AWS_CONFIG_FILE"), "[default]\nregion=eu-west-3\n");
  EXPECT_EQ(s3_.call(0, "AWS_SHARED_CREDENTIALS_FILE"),
            "[default]\naws_access_key_id=S3RVER\naws_secret_access_key=S3RVER\n");
  EXPECT_EQ(s3_.call(0, "AWS_CONFIG_FILE.mode"), "600\n");
  EXPECT_EQ(s3_.call(0, "AWS_SHARED_CREDENTIALS_FILE.mode"), "600\n");
  // The object is the staging file; no temporary file of the upload remains.
  EXPECT_EQ(s3_.object("nightly/postgres-1.dump"), harness::read_file(staging_));
  EXPECT_TRUE(fs::is_empty(s3_.temp_dir()));
  // The key is nowhere in the arguments.
  EXPECT_EQ(s3_.call(0, "argv").find("S3RVER"), std::string::npos);
}

TEST_F(BackupUpload, KeysOfTheEnvironmentWithoutAPrefix) {
  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  ::unsetenv("AWS_SESSION_TOKEN");
  // With no keys in the target, the upload has to rely on those in the environment.
  const S3Target target{.destination = "s3://backups", .region = "us-east-1", .endpoint = s3_.endpoint()};
  auto uploaded = upload_backup_s3(runner_, target, staging_, "postgres-2.dump");
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  // Element 5 is the destination, after the endpoint option and its value, "s3", "cp" and the
  // source path. Without a prefix, one slash joins bucket and name.
  EXPECT_EQ(lines(s3_.call(0, "argv"))[5], "s3://backups/postgres-2.dump");
  const std::string env = s3_.call(0, "env");
  EXPECT_NE(env.find("AWS_ACCESS_KEY_ID=S3RVER\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("AWS_SHARED_CREDENTIALS_FILE"), std::string::npos) << env;
  EXPECT_NE(env.find("AWS_PROFILE=default\n"), std::string::npos) << env;
  // The wrapper writes this copy only when the variable is non-empty, and call() returns an empty
  // string for an unrecorded file.
  EXPECT_EQ(s3_.call(0, "AWS_SHARED_CREDENTIALS_FILE"), "");
  EXPECT_EQ(s3_.object("postgres-2.dump"), harness::read_file(staging_));
  EXPECT_TRUE(fs::is_empty(s3_.temp_dir()));
}

TEST_F(BackupUpload, FailuresWithholdTheOutputAndLeaveNoFile) {
  const S3Target target{.destination = "s3://backups",
                        .region = "us-east-1",
                        .endpoint = s3_.endpoint(),
                        .access_key = "S3RVER",
                        .secret_key = "S3RVER"};
  // The port number is kept, so the target's endpoint now names a port where the fixture's server
  // no longer runs.
  s3_.stop();
  auto refused = upload_backup_s3(runner_, target, staging_, "postgres-3.dump");
  ASSERT_FALSE(refused);
  // Here aws starts and then fails. The fixed text differs from the one for a program that cannot
  // start or overruns its deadline.
  EXPECT_EQ(refused.error().message(), "backup command failed; process output withheld");
  EXPECT_TRUE(fs::is_empty(s3_.temp_dir()));
  // A program that cannot start, or passes its deadline.
  ::setenv("PATH", (dir_.path() / "nothing").c_str(), 1);
  EXPECT_EQ(upload_backup_s3(runner_, target, staging_, "x").error().message(),
            "backup command execution failed");
  EXPECT_TRUE(fs::is_empty(s3_.temp_dir()));
  const fs::path slow = dir_.path() / "slow";
  fs::create_directories(slow);
  // Sleeps 30 s against a deadline of 200 ms. The system directories stay on PATH so that the
  // script finds sleep, while this aws comes before the real one.
  harness::write_file(slow / "aws", "#!/bin/sh\nsleep 30\n");
  ::chmod((slow / "aws").c_str(), 0755);
  ::setenv("PATH", (slow.string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(
      upload_backup_s3(runner_, target, staging_, "x", std::chrono::milliseconds(200)).error().message(),
      "backup command execution failed");
  // Stopping at the deadline must also remove the temporary credential and configuration files,
  // just as a normal exit does.
  EXPECT_TRUE(fs::is_empty(s3_.temp_dir()));
  // A relative staging path never reaches the program.
  EXPECT_EQ(upload_backup_s3(runner_, target, "relative.dump", "x").error().message(),
            "absolute backup path required");
}

}  // namespace
}  // namespace tolvane::agent
