/*
 * Turns a console action into a request, sends it on a fresh channel and folds the outcome into
 * one result. The two builders decide what an action is: the first to return a value picks the
 * call, and if neither does, nothing is sent. The operation builder also serves the journal, so it
 * must give the same action and target for the same input. A result that is ok may still carry a
 * refusal, so its text has to be read as well.
 */
#include <chrono>

#include <unistd.h>

#include <tolvane/console/client/submit.hpp>
#include <tolvane/console/lib/redact.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::console {

namespace client = local_api::client;

// The pid separates consoles running side by side, the clock separates requests of one console. A
// second call gives a new id, so a retry must use the stored one.
std::string new_request_id() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return "console-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

std::optional<local_api::OperationRequest> build_operation_request(const ConsoleAction& action,
                                                                   std::string_view request_id) {
  local_api::OperationRequest request;
  request.request_id = std::string(request_id);
  switch (action.kind) {
    case ConsoleAction::Kind::ReplaceApp:
      request.action = "replace-app";
      request.target = "app";
      return request;
    // The target is taken from the action unchecked, whereas replace-app and backup have fixed
    // ones.
    case ConsoleAction::Kind::Restart:
      request.action = "restart";
      request.target = action.text;
      return request;
    case ConsoleAction::Kind::Backup:
      request.action = "backup";
      request.target = "postgres";
      return request;
    case ConsoleAction::Kind::NetworkConfig:
      request.action = "network-config";
      request.target = action.text;
      return request;
    default:
      return std::nullopt;
  }
}

std::optional<local_api::SetupRequest> build_setup_request(const ConsoleAction& action) {
  if (action.kind != ConsoleAction::Kind::Enrol) return std::nullopt;
  local_api::SetupRequest request;
  request.token = action.join_token;
  request.bootstrap_endpoint = action.bootstrap_endpoint;
  request.endpoint = action.zor_endpoint;
  request.dns_ip = action.dns_ip;
  return request;
}

SubmissionResult submit_request(std::string_view endpoint, std::string_view request_id,
                                const ConsoleAction& action, bool setup,
                                const client::ChannelOptions& options) {
  SubmissionResult result;
  // The flag is only passed through to the result; which call is made depends on the action alone.
  result.setup = setup;
  auto channel = client::ControlClient::connect(endpoint, options);
  if (!channel) {
    result.text = channel.error().display();
    return result;
  }
  const bool network = action.kind == ConsoleAction::Kind::NetworkConfig;
  client::CallResult<local_api::Document> reply;
  if (auto operation = build_operation_request(action, request_id)) {
    reply = channel->operate(*operation);
  } else if (auto setup_request = build_setup_request(action)) {
    reply = channel->setup(*setup_request);
  } else {
    // Nothing to send counts as ok with an empty text, though only after the connection has
    // succeeded.
    result.ok = true;
    return result;
  }
  if (reply) {
    // The call has succeeded by now, so a reply that is not valid JSON keeps ok true and is shown
    // as a default JSON value.
    auto value = json::parse(reply->json);
    result.ok = true;
    result.text = json::write_compact(value ? redact_json(std::move(*value)) : json::Value());
    return result;
  }
  const auto& status = reply.error();
  // The agent refusing a network change is an answer the editor shows, not an uncertain outcome.
  if (network && (status.code == 3 || status.code == 9 || status.code == 12)) {
    // A refusal with the message "busy" becomes {"rejected":"busy"} with ok true. The same status
    // for any other action falls through to the failure below.
    json::Object rejected;
    rejected.emplace("rejected", json::Value(status.message));
    result.ok = true;
    result.text = json::write_compact(json::Value(std::move(rejected)));
    return result;
  }
  result.text = status.message.empty() ? status.display() : status.message;
  return result;
}

}  // namespace tolvane::console
