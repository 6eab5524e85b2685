// protoc, reading the schema from the .proto sources, decodes our canonical bytes to the message we
// encoded: an oracle independent of the generated classes and of our decoder.
#include <cstdio>
#include <fstream>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tolvane/v1/channel.pb.h"
#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {
namespace {

namespace v1 = tolvane::v1;

// Owns one file under /tmp for the length of a scope: the constructor creates and fills it, the
// destructor deletes it. A copy would delete the same path a second time, so keep it a plain
// local.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& bytes) {
    // Must be a writable array, because mkstemp replaces the XXXXXX in place with the unique
    // suffix.
    char name[] = "/tmp/tv-proto.XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before protoc reads it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

std::string protoc_decode(const std::string& type, const std::string& proto, const std::string& bytes) {
  // Has to outlive pclose below, since the shell command reads its path as standard input.
  TempFile input(bytes);
  // With 2>&1 protoc's error text lands in the returned string, so a failing comparison shows why
  // protoc rejected the bytes.
  const std::string command = std::string(TOLVANE_PROTOC) + " --decode=" + type + " -I" + TOLVANE_PROTO_ROOT +
                              " -I" + TOLVANE_PROTOBUF_INCLUDE + " " + proto + " < " + input.path + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
    out.append(buf, n);
  const int status = ::pclose(pipe);
  // The added marker keeps a failed run from matching the expected text, even if protoc had
  // already printed a full message.
  if (status != 0) out += "\n(protoc failed)";
  return out;
}

v1::DownstreamMessage sample() {
  v1::DownstreamMessage m;
  m.set_correlation_id("corr-1");
  auto* envelope = m.mutable_command();
  envelope->set_id("release-7");
  auto* release = envelope->mutable_submit_release();
  release->set_appliance_name("edge");
  auto* create = release->add_commands();
  create->set_id("a");
  (*create->mutable_create_app()->mutable_labels())["zone"] = "b";
  (*create->mutable_create_app()->mutable_labels())["tier"] = "";
  create->mutable_create_app()->set_app_name("shop");
  auto* add = release->add_commands();
  add->set_id("b");
  auto* service = add->mutable_add_service();
  service->set_app_path("shop/web");
  service->set_image("registry.example/web:1");
  auto* port = service->add_ports();
  port->set_container_port(8080);
  port->set_protocol(1);
  service->set_replicas(-1);
  auto* file = service->add_files();
  file->set_mount_path("/etc/app.conf");
  // The explicit length 3 keeps the embedded zero byte; built from the bare literal, the string
  // would stop after \xFF.
  file->set_content(std::string("\xFF\x00\x01", 3));
  // Octal 0644 is 6*64 + 4*8 + 4 = 420, the decimal form the test looks for in the decoded text.
  file->set_mode(0644);
  // Calling the mutable accessor is enough to mark the submessage as present, so an empty
  // rolling_update block must survive encoding.
  service->mutable_rolling_update();
  auto* http = service->mutable_health_check()->mutable_http();
  http->set_port(8080);
  http->add_expected_statuses(200);
  http->add_expected_statuses(-3);
  service->mutable_health_check()->set_retries(2);
  auto* env = release->add_commands();
  env->set_id("c");
  (*env->mutable_set_config()->mutable_env())["PATH"] = "/bin";
  env->mutable_set_config()->set_service_path("shop/web");
  return m;
}

TEST(ProtocOracle, DecodesOurCanonicalBytes) {
  const v1::DownstreamMessage m = sample();
  std::string expected;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(m, &expected));
  const std::string decoded =
      protoc_decode("tolvane.v1.DownstreamMessage", "tolvane/v1/channel.proto", encode(m));
  // Both sides derive from sample(), so equality would still hold if a field were dropped there;
  // the literal searches below pin those values down.
  EXPECT_EQ(decoded, expected);
  // A few values whose wire form is easy to get wrong.
  for (const char* line : {"replicas: -1", "expected_statuses: -3", "mode: 420", "rolling_update {\n",
                           "    key: \"tier\"\n", "content: \"\\377\\000\\001\""})
    EXPECT_NE(decoded.find(line), std::string::npos) << line;
}

TEST(ProtocOracle, StoredRouteBytes) {
  v1::DomainHttpRoute route;
  route.set_path_prefix("/");
  route.set_service_path("shop/web");
  route.set_target_port(80);
  route.set_listen_port(-1);
  // The expected text is spelled out by hand here, so neither sample() nor TextFormat on the
  // generated class has a part in it.
  EXPECT_EQ(protoc_decode("tolvane.v1.DomainHttpRoute", "tolvane/v1/domain.proto", encode(route)),
            "path_prefix: \"/\"\nservice_path: \"shop/web\"\ntarget_port: 80\nlisten_port: -1\n");
}

}  // namespace
}  // namespace tolvane::zor_proto
