// Submissions against a scripted agent: the request each action becomes (read back by protoc), the
// reply's redaction, and which refusals are answers.
#include <gtest/gtest.h>

#include <tolvane/console/client/submit.hpp>
#include <tolvane/harness/harness.hpp>

#include "console_server.hpp"

namespace tolvane::console {
namespace {

using testing::ConsoleServerTest;
namespace la = local_api;
using K = ConsoleAction::Kind;

// Pipes the raw request bytes into protoc, which reads them by the schema in control.proto, so the
// expected texts do not lean on the client's own encoder. protoc prints a field the schema lacks
// under its bare number, so a stray field also breaks the comparison. A failed run is recorded
// with protoc's error output and the test goes on.
std::string protoc_decode(const std::string& type, const std::string& bytes) {
  auto result =
      harness::run_program({TOLVANE_PROTOC, "--decode=" + type, std::string("-I") + TOLVANE_LOCAL_PROTO_ROOT,
                            std::string("-I") + TOLVANE_PROTOBUF_INCLUDE, "tolvane/local/v1/control.proto"},
                           {.input = bytes});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

class ConsoleSubmit : public ConsoleServerTest {};

TEST_F(ConsoleSubmit, ActionsBecomeTheirRequests) {
  // The scripted members are not in key order, while the results expected below are: the client
  // parses a reply and writes it out again rather than passing the bytes through.
  server_->answer(la::kOperatePath, document(R"({"operation_id":7,"duplicate":false,"request_id":"r"})"));
  server_->answer(la::kSetupPath, document(R"({"state":"pending","join_token":"abc"})"));
  start();
  auto enrol = ConsoleAction::of(K::Enrol);
  enrol.join_token = "tok";
  enrol.dns_ip = "10.0.0.53";
  enrol.zor_endpoint = "https://zor.example:443";
  enrol.bootstrap_endpoint = "https://boot.example";
  struct Row {
    ConsoleAction action;
    std::string type;
    std::string decoded;
  };
  // Targets do not always come from the caller: a backup drops its argument and names postgres,
  // and replace-app names app without being given one. The network change travels whole, as JSON
  // text inside the target.
  const Row rows[] = {
      {ConsoleAction::of(K::ReplaceApp), "tolvane.local.v1.OperationRequest",
       "request_id: \"console-req-1\"\naction: \"replace-app\"\ntarget: \"app\"\n"},
      {ConsoleAction::of(K::Restart, "redis"), "tolvane.local.v1.OperationRequest",
       "request_id: \"console-req-1\"\naction: \"restart\"\ntarget: \"redis\"\n"},
      {ConsoleAction::of(K::Backup, "ignored"), "tolvane.local.v1.OperationRequest",
       "request_id: \"console-req-1\"\naction: \"backup\"\ntarget: \"postgres\"\n"},
      {ConsoleAction::of(K::NetworkConfig, R"({"revision":"r1"})"), "tolvane.local.v1.OperationRequest",
       "request_id: \"console-req-1\"\naction: \"network-config\"\ntarget: "
       "\"{\\\"revision\\\":\\\"r1\\\"}\"\n"},
      // Fields 1, 2, 3 and 7 only, and no request id.
      {enrol, "tolvane.local.v1.SetupRequest",
       "token: \"tok\"\nbootstrap_endpoint: \"https://boot.example\"\nendpoint: \"https://zor.example:443\"\n"
       "dns_ip: \"10.0.0.53\"\n"},
  };
  for (const auto& row : rows) {
    const bool setup = row.action.kind == K::Enrol;
    // The enrol row is handed the same request id as the others, so its decoded text proves that
    // the id is left out of a setup request.
    auto result = submit_request(endpoint_, "console-req-1", row.action, setup);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.setup, setup);
    EXPECT_EQ(result.text, setup ? R"({"join_token":"[redacted]","state":"pending"})"
                                 : R"({"duplicate":false,"operation_id":7,"request_id":"r"})");
    const auto calls = server_->calls();
    // Fatal on purpose, since calls.back() on an empty list is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(protoc_decode(row.type, calls.back().request), row.decoded);
  }
  // Refresh and Quit must succeed without reaching the agent, which only the unchanged call count
  // can show.
  const auto before = server_->calls().size();
  for (const auto kind : {K::Refresh, K::Quit}) {
    auto result = submit_request(endpoint_, "console-req-1", ConsoleAction::of(kind), false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, "");
  }
  EXPECT_EQ(server_->calls().size(), before);
}

TEST_F(ConsoleSubmit, RefusalsOfANetworkChangeAreAnswers) {
  struct Row {
    ConsoleAction action;
    la::Status status;
    bool ok;
    std::string text;
  };
  const std::string changed = "configuration changed; refresh and review your changes";
  // The same code is judged by action: FailedPrecondition is an answer for a network change,
  // wrapped as {"rejected": message}, but an error for replace-app, whose message stays bare.
  // AlreadyExists and Internal remain errors even for a network change.
  const Row rows[] = {
      {ConsoleAction::of(K::NetworkConfig, "{}"),
       {la::StatusCode::FailedPrecondition, changed},
       true,
       R"({"rejected":"configuration changed; refresh and review your changes"})"},
      {ConsoleAction::of(K::NetworkConfig, "{}"),
       {la::StatusCode::InvalidArgument, "invalid network settings"},
       true,
       R"({"rejected":"invalid network settings"})"},
      {ConsoleAction::of(K::NetworkConfig, "{}"),
       {la::StatusCode::Unimplemented, "x"},
       true,
       R"({"rejected":"x"})"},
      {ConsoleAction::of(K::ReplaceApp), {la::StatusCode::FailedPrecondition, changed}, false, changed},
      {ConsoleAction::of(K::NetworkConfig, "{}"),
       {la::StatusCode::AlreadyExists, "conflict"},
       false,
       "conflict"},
      {ConsoleAction::of(K::NetworkConfig, "{}"), {la::StatusCode::Internal, "boom"}, false, "boom"},
      {ConsoleAction::of(K::Backup),
       {la::StatusCode::ResourceExhausted, ""},
       false,
       "code: 'Some resource has been exhausted'"},
  };
  for (const auto& row : rows) {
    auto server = std::make_unique<la::testing::ScriptedServer>(endpoint_);
    // The fixture's server must be gone before the new one starts on the same endpoint. From the
    // second row on this does nothing, and each row's server ends with its loop pass.
    server_.reset();
    server->answer(la::kOperatePath, std::unexpected(row.status));
    ASSERT_EQ(server->start(), "");
    auto result = submit_request(endpoint_, new_request_id(), row.action, false);
    EXPECT_EQ(result.ok, row.ok) << row.text;
    EXPECT_EQ(result.text, row.text);
  }
}

// The agent did answer, so an unreadable body does not turn the submission into a failure; the
// text becomes JSON null.
TEST_F(ConsoleSubmit, AReplyThatIsNoJsonIsNull) {
  server_->answer(la::kOperatePath, document("not json"));
  start();
  auto result = submit_request(endpoint_, "console-req-2", ConsoleAction::of(K::Backup), false);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "null");
}

TEST_F(ConsoleSubmit, NoAgentIsAnErrorWithinOneOpen) {
  server_.reset();
  // A steady clock keeps the limit immune to wall-clock changes. The second covers the whole call,
  // so waiting or retrying for longer fails the test.
  const auto start = std::chrono::steady_clock::now();
  auto result = submit_request(endpoint_, "console-req-3", ConsoleAction::of(K::Backup), false);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "local management transport: transport error");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ConsoleRequestId, FitsTheAgentsRule) {
  const auto id = new_request_id();
  EXPECT_TRUE(id.starts_with("console-" + std::to_string(::getpid()) + "-")) << id;
  // The prefix "console-" already has 8 characters, so the upper bound and the character check
  // below are the ones that can catch a badly built id.
  EXPECT_GE(id.size(), 8u);
  EXPECT_LE(id.size(), 128u);
  // The cast matters because isalnum is undefined for negative char values.
  for (const char c : id)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
}

}  // namespace
}  // namespace tolvane::console
