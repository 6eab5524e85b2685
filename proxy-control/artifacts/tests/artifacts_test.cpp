/*
 * Exercises the artifact functions on real files, with a fresh temporary directory for each test.
 * Fixture supplies a small source file, its digest and a state path that does not exist yet, so a
 * test sees the folders being made or lays out its own. One test compares the digest with
 * sha256sum, which lets the others take file_sha256 as their reference.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>

namespace tolvane::proxy_control {
namespace {

namespace fs = std::filesystem;

// sha256("worker bytes\n"), from sha256sum.
struct Fixture {
  // Must stay the first member: source and state are initialised from it, in declaration order.
  harness::TempDir dir;
  fs::path source = dir.path() / "agent";
  fs::path state = dir.path() / "proxy";
  std::string digest;
  Fixture() {
    harness::write_file(source, "worker bytes\n");
    digest = *file_sha256(source);
  }
};

TEST(Artifacts, DigestMatchesAnIndependentTool) {
  Fixture f;
  auto out = harness::run_program({"sha256sum", f.source.string()});
  // sha256sum prints the digest before the file name, so the first 64 characters are the digest.
  EXPECT_EQ(out.out.substr(0, 64), f.digest);
}

TEST(Artifacts, VerificationTable) {
  Fixture f;
  // The same digest in capitals, so that letter case is the only reason for refusal.
  std::string upper = f.digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string name;
    Artifact artifact;
    std::string error;  // empty: verified
  };
  // Each failing row breaks one condition. The 64 letters 'a' are well-formed hex, so that row
  // gets as far as comparing hashes; the short digest has 63 characters and stops at the form
  // check.
  const std::vector<Row> rows = {
      {"matching", {f.source, f.digest}, ""},
      {"upper-case digest", {f.source, upper}, "proxy artifact verification failed"},
      {"short digest", {f.source, f.digest.substr(1)}, "proxy artifact verification failed"},
      {"other content", {f.source, std::string(64, 'a')}, "proxy artifact verification failed"},
      {"relative path", {"agent", f.digest}, "proxy artifact verification failed"},
      {"missing file", {f.dir.path() / "none", f.digest}, "No such file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto verified = verify_artifact(row.artifact);
    if (row.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(verified) << verified.error().message;
    } else {
      ASSERT_FALSE(verified);
      // A substring is enough, as the missing-file row gives only the start of the system's text.
      EXPECT_NE(verified.error().message.find(row.error), std::string::npos) << verified.error().message;
    }
  }
}

TEST(Artifacts, CopyIsMadeOnceExecutableAndVerifiedOnEveryUse) {
  Fixture f;
  auto first = copy_and_verify_artifact({f.source, f.digest}, f.state);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, f.state / "artifacts" / f.digest / "worker.exe");
  struct stat info {};
  ASSERT_EQ(::stat(first->path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // A copy renamed over the old one would have another inode number, even with equal bytes.
  const auto inode = info.st_ino;

  auto again = copy_and_verify_artifact({f.source, f.digest}, f.state);
  ASSERT_TRUE(again);
  ASSERT_EQ(::stat(again->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, inode) << "an existing copy is reused, not replaced";
  for (const auto& entry : fs::directory_iterator(first->path.parent_path()))
    EXPECT_EQ(entry.path().filename(), "worker.exe") << "no temporary file is left";

  // A copy altered on disk is refused and not replaced.
  harness::write_file(first->path, "tampered\n");
  auto tampered = copy_and_verify_artifact({f.source, f.digest}, f.state);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "proxy artifact verification failed");
  // The altered bytes must survive the refusal, which shows that no new copy was written over
  // them.
  EXPECT_EQ(harness::read_file(first->path), "tampered\n");
}

TEST(Artifacts, SymbolicLinksInTheStateDirectoryAreRefused) {
  Fixture f;
  fs::create_directories(f.state / "artifacts" / f.digest);
  // The link leads to the genuine source with the right digest, so only the link rule can refuse
  // it.
  fs::create_symlink(f.source, f.state / "artifacts" / f.digest / "worker.exe");
  auto copied = copy_and_verify_artifact({f.source, f.digest}, f.state);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, IoError::Kind::PermissionDenied);
  EXPECT_EQ(copied.error().message, "symlink forbidden in proxy state");

  fs::create_directory_symlink(f.dir.path(), f.dir.path() / "linked");
  // The link points to an existing directory, which create_directories alone would accept.
  EXPECT_FALSE(create_proxy_state_dir(f.dir.path() / "linked"));
  // lstat fails with ENOENT because the parent is absent, and that counts as no link.
  EXPECT_TRUE(reject_symlink_in_proxy_state(f.dir.path() / "missing" / "deeper"));
  EXPECT_TRUE(create_proxy_state_dir(f.dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(f.dir.path() / "a" / "b" / "c"));
}

TEST(Artifacts, ExecutablePathIsResolved) {
  Fixture f;
  fs::create_symlink(f.source, f.dir.path() / "via-link");
  auto artifact = artifact_for_executable(f.dir.path() / "via-link");
  ASSERT_TRUE(artifact);
  // The expected side is resolved as well, since the temporary directory may itself lie behind a
  // link.
  EXPECT_EQ(artifact->path, fs::canonical(f.source));
  EXPECT_EQ(artifact->sha256, f.digest);
}

TEST(Artifacts, RecordFormsAndTheActiveFile) {
  Fixture f;
  // This path need not exist: writing a record never opens the worker file.
  const Artifact artifact{"/opt/tolvane/agent", f.digest};
  EXPECT_EQ(*write_artifact_json_compact(artifact),
            R"({"path":"/opt/tolvane/agent","sha256":")" + f.digest + "\"}");
  EXPECT_EQ(*write_artifact_json(artifact),
            "{\n  \"path\": \"/opt/tolvane/agent\",\n  \"sha256\": \"" + f.digest + "\"\n}");
  // Array elements follow the order of the field table, path and then sha256.
  auto array = artifact_from_json(R"(["/a", "b"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->path, "/a");
  EXPECT_TRUE(artifact_from_json(R"({"path":"/a","sha256":"b","extra":1})"));
  EXPECT_FALSE(artifact_from_json(R"({"path":"/a"})"));
  EXPECT_FALSE(artifact_from_json(R"({"path":"/a","path":"/b","sha256":"c"})"));
  // The byte 0xFF cannot occur in UTF-8, so the path has no JSON form.
  EXPECT_FALSE(write_artifact_json(Artifact{fs::path(std::string("/a\xff")), f.digest}));

  auto approved =
      approved_artifacts_from_json(R"({"v2":{"path":"/a","sha256":"1"},"v2":{"path":"/b","sha256":"2"}})");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->at("v2").path, "/b") << "a repeated id keeps its last value";

  // write_active_artifact expects the folder to exist already.
  fs::create_directories(f.state);
  ASSERT_TRUE(write_active_artifact(f.state, artifact));
  EXPECT_EQ(harness::read_file(f.state / "active-artifact.json"), *write_artifact_json_compact(artifact));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.state))
    ++files;
  // A single entry means that no temporary file remains beside the record.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tolvane::proxy_control
