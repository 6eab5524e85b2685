#pragma once
// A local S3 stand-in for the upload tests: s3rver on 127.0.0.1 with one bucket, Debian's awscli as the
// `aws` program behind a wrapper first on PATH that records each call (its arguments, its AWS_ environment
// and the content and mode of the files it is pointed at), and python3-boto3 to read objects back.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::agent::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kBucket = "backups";
// s3rver's own account.
inline constexpr std::string_view kAccessKey = "S3RVER";
inline constexpr std::string_view kSecretKey = "S3RVER";

inline bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

class S3StandIn {
 public:
  explicit S3StandIn(const fs::path& root) : root_(root), port_(harness::free_port()) {
    fs::create_directories(root_ / "s3");
    fs::create_directories(root_ / "aws-calls");
    fs::create_directories(root_ / "aws-bin");
    fs::create_directories(root_ / "tmp");
    const fs::path wrapper = root_ / "aws-bin" / "aws";
    harness::write_file(wrapper, R"sh(#!/bin/sh
d="$TV_AWS_CALLS/$(ls "$TV_AWS_CALLS" | wc -l)"
mkdir -p "$d"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/argv"
env | grep '^AWS_' | sort > "$d/env"
for f in AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE; do
  eval p=\$$f
  if [ -n "$p" ]; then cat "$p" > "$d/$f"; stat -c %a "$p" > "$d/$f.mode"; fi
done
exec /usr/bin/aws "$@"
)sh");
    ::chmod(wrapper.c_str(), 0755);
    start();
  }

  void start() {
    server_.emplace(
        std::vector<std::string>{"s3rver", "-d", (root_ / "s3").string(), "-a", "127.0.0.1", "-p",
                                 std::to_string(port_), "-s", "--configure-bucket", std::string(kBucket)},
        root_ / "s3rver");
    EXPECT_TRUE(harness::wait_until([&] { return port_open(port_); }, std::chrono::seconds(60)));
  }
  void stop() { server_.reset(); }

  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] fs::path wrapper_dir() const { return root_ / "aws-bin"; }
  [[nodiscard]] fs::path calls_dir() const { return root_ / "aws-calls"; }
  [[nodiscard]] fs::path temp_dir() const { return root_ / "tmp"; }

  // The environment the agent runs the upload with: the wrapper first, a temporary directory of its own,
  // and never the instance metadata service.
  [[nodiscard]] std::map<std::string, std::string> environment(const std::string& path) const {
    return {{"PATH", wrapper_dir().string() + ":" + path},
            {"TV_AWS_CALLS", calls_dir().string()},
            {"TMPDIR", temp_dir().string()},
            {"AWS_EC2_METADATA_DISABLED", "true"}};
  }

  // The recorded file of call `n`, empty when it was not recorded.
  [[nodiscard]] std::string call(int n, std::string_view file) const {
    const fs::path path = calls_dir() / std::to_string(n) / std::string(file);
    return fs::exists(path) ? harness::read_file(path) : std::string();
  }

  // The object's bytes as boto3 reads them, none when it is missing.
  [[nodiscard]] std::optional<std::string> object(const std::string& key) const {
    harness::RunOptions options;
    options.env["AWS_EC2_METADATA_DISABLED"] = "true";
    auto result = harness::run_program(
        {"python3", "-c",
         "import sys, boto3\n"
         "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id='S3RVER',\n"
         "                  aws_secret_access_key='S3RVER', region_name='us-east-1')\n"
         "try:\n"
         "    body = s3.get_object(Bucket=sys.argv[2], Key=sys.argv[3])['Body'].read()\n"
         "except s3.exceptions.NoSuchKey:\n"
         "    sys.exit(3)\n"
         "sys.stdout.buffer.write(body)\n",
         endpoint(), std::string(kBucket), key},
        options);
    if (result.exit_code == 3) return std::nullopt;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

 private:
  fs::path root_;
  int port_;
  std::optional<harness::BackgroundProgram> server_;
};

}  // namespace tolvane::agent::testing
