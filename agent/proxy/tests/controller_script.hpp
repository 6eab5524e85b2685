// A controller of the tests' own behind the real controller pipe: it answers each request as the test's
// script says and records what was sent, so a table can state the whole conversation of an exchange.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tolvane/agent/proxy/proxy_client.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>

#include "control_pipe_support.hpp"

namespace tolvane::agent::testing {

using proxy_control::Request;
using proxy_control::Response;

// The wall clock of the tests, in microseconds since the Unix epoch (whole milliseconds, as the clock has).
inline constexpr std::int64_t kClockMicros = 1'700'000'000'000'000;

inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

inline Response ok(const Request& request, json::Value result) {
  return Response{.request_id = request.request_id, .ok = true, .code = "ok", .result = std::move(result)};
}

inline Response refusal(const Request& request, std::string code) {
  return Response{.request_id = request.request_id, .ok = false, .code = std::move(code)};
}

// One line per request: its type and what the exchange numbered it with.
inline std::string summary(const Request& request) {
  using namespace proxy_control;
  std::string line(command_type(request.command));
  if (request.controller_epoch != 0 || request.operation_id != 0 || request.expected_generation != 0)
    line +=
        fmt::format(" epoch={} gen={} op={}", request.controller_epoch, request.expected_generation,
                    request.operation_id == static_cast<std::uint64_t>(kClockMicros) ? std::string("clock")
                    : request.operation_id > static_cast<std::uint64_t>(kClockMicros)
                        ? fmt::format("clock+{}", request.operation_id - kClockMicros)
                        : std::to_string(request.operation_id));
  if (request.request_id != request.operation_id) line += fmt::format(" request={}", request.request_id);
  if (const auto* acquire = std::get_if<AcquireController>(&request.command.value))
    line += fmt::format(" previous={}", acquire->previous_epoch);
  if (const auto* commit = std::get_if<CommitSnapshot>(&request.command.value))
    line += " token=" + commit->token;
  if (const auto* activate = std::get_if<ActivateWorker>(&request.command.value))
    line += " token=" + activate->token;
  if (const auto* drain = std::get_if<DrainUpstream>(&request.command.value))
    line += " " + drain->incarnation;
  if (const auto* stage = std::get_if<StageWorker>(&request.command.value)) line += " " + stage->artifact;
  return line;
}

// Answers by command type; a type the script does not name gets its usual answer: the status for `hello`
// and `get_status`, the requested epoch for `acquire_controller`, token "prep-1" for `prepare_snapshot`,
// {} for a commit, token "worker-1" for `stage_worker`, {"activated": true} for `activate_worker`, a fenced
// drain with nothing active.
class ScriptedController {
 public:
  using Answer = std::function<Response(const Request&)>;

  explicit ScriptedController(json::Value status, std::map<std::string, Answer> script = {})
      : status_(std::move(status)),
        script_(std::move(script)),
        server_(proxy_control::testing::answering([this](const Request& request) { return answer(request); }),
                {}, proxy_control::proxy_control_pipe_name()) {}

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Request> full_requests() {
    std::lock_guard lock(mutex_);
    return full_;
  }

 private:
  Response answer(const Request& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(summary(request));
      full_.push_back(request);
    }
    const std::string type(proxy_control::command_type(request.command));
    if (auto it = script_.find(type); it != script_.end()) return it->second(request);
    if (type == "hello" || type == "get_status") return ok(request, status_);
    if (type == "acquire_controller") {
      json::Object granted;
      granted.emplace("controller_epoch", json::Value(request.controller_epoch));
      return ok(request, json::Value(std::move(granted)));
    }
    if (type == "prepare_snapshot") return ok(request, parse(R"({"token":"prep-1"})"));
    if (type == "stage_worker") return ok(request, parse(R"({"token":"worker-1"})"));
    if (type == "activate_worker") return ok(request, parse(R"({"activated":true})"));
    if (type == "drain_upstream") return ok(request, parse(R"({"fenced":true,"active":0})"));
    return ok(request, parse("{}"));
  }

  json::Value status_;
  std::map<std::string, Answer> script_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<Request> full_;
  proxy_control::testing::PipeServerRun server_;
};

// A host root of its own (so the pipe is the test's) and a client of the proxy state directory in it.
class ProxyClientTest : public proxy_control::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(state_dir_);
  }

  ProxyClient client(LockPolling polling = {std::chrono::milliseconds(5),
                                            std::chrono::milliseconds(200)}) const {
    return new_proxy_client(state_dir_,
                            ProxyClientOptions{.transport = proxy_control::testing::client_options(),
                                               .lock_polling = polling,
                                               .clock = &clock_});
  }

  std::filesystem::path state_dir_ = root_.path() / "proxy";
  // Only the wall time is read from it; the lock polling of these tests is never held up, so its limit
  // never comes into play.
  platform::FakeClock clock_{kClockMicros / 1000};
};

}  // namespace tolvane::agent::testing
