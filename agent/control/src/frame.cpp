/*
 * Builds the method table of the local API and runs the bodies of its Snapshot, Metrics and Logs
 * calls. Such a call is decoded first, then needs a permit, then becomes a job that computes the
 * answer, frees the permit and replies. Setup and Operate bring their own handlers, and Hello
 * answers directly.
 */
#include <exception>
#include <memory>

#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/control/local_logs.hpp>
#include <tolvane/agent/control/local_metrics.hpp>
#include <tolvane/agent/control/operate.hpp>
#include <tolvane/agent/control/setup.hpp>
#include <tolvane/agent/control/snapshot.hpp>
#include <tolvane/platform/log.hpp>

namespace tolvane::agent {
namespace {

using local_api::Status;
using local_api::StatusCode;

}  // namespace

// The cause goes to the log and the returned status carries the fixed text, so a caller can pass
// the status on without exposing internal detail.
Status report_local_failure(std::string_view cause) {
  platform::log_message("local operation failed: " + std::string(cause));
  return Status{StatusCode::Internal, std::string(kLocalFailureMessage)};
}

std::expected<ConsolePermits::Permit, Status> acquire_console_permit(const ControlState& state) {
  auto permit = state.console_permits->try_acquire();
  if (!permit)
    return std::unexpected(Status{StatusCode::ResourceExhausted, std::string(kPermitRefusedMessage)});
  return std::move(*permit);
}

// A refusal is answered on the calling thread and posts no job. Otherwise the job replies once,
// with the document, the status the body chose, or the internal failure.
void run_permitted_body(const ControlState& state, const BlockingPoster& post, Body body,
                        local_api::ReplySink reply) {
  auto permit = acquire_console_permit(state);
  if (!permit) {
    reply(std::unexpected(std::move(permit.error())));
    return;
  }
  // The job owns the permit: it goes back when the job is destroyed, that is once the body has ended,
  // however the call fared meanwhile.
  auto held = std::make_shared<ConsolePermits::Permit>(std::move(*permit));
  post([state, held, body = std::move(body), reply = std::move(reply)]() mutable {
    local_api::Reply answer;
    try {
      BodyResult result = body(state);
      if (result) {
        // Encoding stays inside the try block, so an exception while writing the document also
        // becomes an answer instead of leaving the call without one.
        answer = local_api::encode(local_api::Document{json::write_compact(*result)});
      } else {
        answer = std::unexpected(std::move(result.error()));
      }
    } catch (const std::exception& e) {
      answer = std::unexpected(report_local_failure(std::string("the request's work failed: ") + e.what()));
    } catch (...) {
      answer = std::unexpected(report_local_failure("the request's work failed"));
    }
    // Freed before the reply, so a client that sends its next request as soon as it has the answer
    // is not refused because of its own finished call. The reply is outside the try block, so an
    // exception from it cannot cause a second answer.
    held.reset();
    reply(std::move(answer));
  });
}

local_api::HelloReply handle_hello() {
  return local_api::HelloReply{
      "1",
      {"snapshot", "network-config", "logs-tail", "metrics", "setup", "replace-app", "restart", "backup"}};
}

// Each handler keeps its own copy of the state and the poster, so the table does not depend on the
// caller's objects. The copies share one permit pool, so the limit counts Snapshot, Metrics and
// Logs calls together.
std::vector<local_api::Method> control_methods(ControlState state, BlockingPoster post, SetupServices setup) {
  std::vector<local_api::Method> methods;
  methods.push_back(local_api::typed_method<local_api::Empty, local_api::HelloReply>(
      std::string(local_api::kHelloPath), [](local_api::Empty, auto reply) { reply(handle_hello()); }));
  methods.push_back(local_api::Method{
      std::string(local_api::kSnapshotPath), [state, post](std::string request, local_api::ReplySink reply) {
        // Decoding comes before the permit, so a malformed request takes no permit and no job. It
        // is answered with the decoder's own text and is not logged here.
        if (auto empty = local_api::decode<local_api::Empty>(request); !empty) {
          reply(std::unexpected(Status{StatusCode::Internal, empty.error().display()}));
          return;
        }
        run_permitted_body(
            state, post, [](const ControlState& s) { return build_local_snapshot(s); }, std::move(reply));
      }});
  methods.push_back(local_api::Method{
      std::string(local_api::kMetricsPath), [state, post](std::string request, local_api::ReplySink reply) {
        if (auto empty = local_api::decode<local_api::Empty>(request); !empty) {
          reply(std::unexpected(Status{StatusCode::Internal, empty.error().display()}));
          return;
        }
        run_permitted_body(
            state, post, [](const ControlState& s) { return build_metrics_document(s); }, std::move(reply));
      }});
  methods.push_back(local_api::Method{
      std::string(local_api::kLogsPath), [state, post](std::string request, local_api::ReplySink reply) {
        auto asked = local_api::decode<local_api::LogRequest>(request);
        if (!asked) {
          reply(std::unexpected(Status{StatusCode::Internal, asked.error().display()}));
          return;
        }
        run_permitted_body(
            state, post,
            [asked = std::move(*asked)](const ControlState& s) {
              return read_local_logs(s, asked.name, asked.tail);
            },
            std::move(reply));
      }});
  // `setup` is moved, as no later method needs it; the state and the poster are copied because the
  // next line uses them again.
  methods.push_back(setup_method(state, post, std::move(setup)));
  methods.push_back(operate_method(state, post));
  return methods;
}

}  // namespace tolvane::agent
