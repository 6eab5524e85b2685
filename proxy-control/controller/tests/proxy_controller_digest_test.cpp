// The content digest of an operation against python3: the request's own JSON text, its command and
// expected generation taken from it, written with sorted keys and hashed with hashlib.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/proxy-control/controller/controller.hpp>

namespace tolvane::proxy_control {
namespace {

// Reads one request per line and prints one digest per line. Compact separators and
// ensure_ascii=False matter: added spaces or escaped non-ASCII letters would change the hashed
// bytes.
const char* const kOracle = R"(
import hashlib, json, sys
for line in sys.stdin:
    request = json.loads(line)
    content = {"command": request["command"], "expected_generation": request["expected_generation"]}
    text = json.dumps(content, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)";

TEST(ProxyControllerDigest, ContentDigestMatchesPython) {
  // Holds a non-ASCII letter, newlines, a quote and a backslash, so that a difference in escaping
  // shows up in the digest.
  const json::Value snapshot = *json::parse(
      R"({"generation":3,"listeners":[{"address":"127.0.0.1:8443","kind":"public"}],"http":[],)"
      R"("certificates":[{"hostname":"\u00e4pp.test","cert_pem":"-----BEGIN\nX\n","key_pem":"k\"\\"}]})");
  // One request for each command that run_mutation handles. The largest 64-bit generation would
  // lose digits if it passed through a double, and the strings add an empty value, a tab and a
  // control character.
  const std::vector<Request> requests = {
      {.operation_id = 1, .expected_generation = 0, .command = Command{PrepareSnapshot{"d1", snapshot}}},
      {.operation_id = 2, .expected_generation = 7, .command = Command{CommitSnapshot{"5-1-d1"}}},
      {.operation_id = 3,
       .expected_generation = 18446744073709551615u,
       .command = Command{AbortPrepared{""}}},
      {.operation_id = 4, .command = Command{DrainUpstream{"app-a-\u00f6\t1"}}},
      {.operation_id = 5, .command = Command{StageWorker{"next"}}},
      {.operation_id = 6, .command = Command{ActivateWorker{"tok/\x01"}}},
  };
  std::string input;
  std::string ours;
  for (const Request& request : requests) {
    // Both texts are built in the same order, so the outputs compare line by line. The request's
    // JSON has to stay on one line, as the script splits its input at newlines.
    input += write_request_json(request) + "\n";
    ours += operation_content_digest(request) + "\n";
  }
  harness::RunOptions options;
  options.input = input;
  auto python = harness::run_program({"python3", "-c", kOracle}, options);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, ours);

  // What the digest leaves out: ids, epochs and versions.
  Request other = requests[1];
  other.operation_id = 99;
  other.request_id = 42;
  other.controller_epoch = 8;
  EXPECT_EQ(operation_content_digest(other), operation_content_digest(requests[1]));
  // Going from 7 to 8 must change the digest, since the expected generation is part of the
  // content.
  other.expected_generation += 1;
  EXPECT_NE(operation_content_digest(other), operation_content_digest(requests[1]));
}

}  // namespace
}  // namespace tolvane::proxy_control
