#include <memory>
#include <string>

#include <tolvane/agent/control/operate.hpp>
#include <tolvane/agent/executor/operation_step.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/network_config/network_settings.hpp>
#include <tolvane/local-api/messages.hpp>
#include <tolvane/store/store.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::agent {
namespace {

using local_api::Status;
using local_api::StatusCode;

std::unexpected<Status> status(StatusCode code, std::string_view message) {
  return std::unexpected(Status{code, std::string(message)});
}

// The refusals of the request as sent and of what is installed carry their own texts; a stored record
// that does not open or seal, and every store failure but the two the caller can act on, are ours.
std::unexpected<Status> admission_status(const OperatorAdmissionError& error) {
  using Check = OperatorAdmissionError::Check;
  if (const auto* stored = error.store_error()) {
    if (stored->kind() == store::StoreError::Kind::Conflict)
      return status(StatusCode::AlreadyExists, kRequestConflictMessage);
    if (stored->kind() == store::StoreError::Kind::QueueFull)
      return status(StatusCode::FailedPrecondition, kOperationActiveMessage);
    return std::unexpected(report_local_failure(error.display()));
  }
  const auto* refused = error.appliance_error();
  if ((error.check() == Check::Request || error.check() == Check::InstalledState) &&
      refused->kind() == appliance::ApplianceError::Kind::Invalid)
    return status(StatusCode::InvalidArgument, refused->message());
  return std::unexpected(report_local_failure(error.display()));
}

StatusCode settings_code(SettingsStatus::Code code) {
  switch (code) {
    case SettingsStatus::Code::InvalidArgument:
      return StatusCode::InvalidArgument;
    case SettingsStatus::Code::FailedPrecondition:
      return StatusCode::FailedPrecondition;
    case SettingsStatus::Code::Internal:
      break;
  }
  return StatusCode::Internal;
}

}  // namespace

BodyResult admit_local_operation(const ControlState& state, std::string_view request_id,
                                 std::string_view action, std::string_view target) {
  auto config = clone_shared_status(state);
  if (!config) return std::unexpected(std::move(config.error()));
  // Whatever keeps the bundle from loading, the appliance cannot act on a request yet.
  auto bundle = zor_client::load_credential_bundle(config->credentials);
  if (!bundle) return status(StatusCode::FailedPrecondition, kNotEnrolledMessage);
  auto store = store::open_store(config->database, 64);
  if (!store) return std::unexpected(report_local_failure(store.error().display()));
  auto key = get_cluster_key(bundle->cluster_secret_key);
  if (!key) return std::unexpected(report_local_failure(key.error().display()));
  auto admitted = admit_operator_request(*store, *key, config->appliance, request_id, action, target);
  if (!admitted) return admission_status(admitted.error());
  json::Object answer;
  answer["duplicate"] = admitted->existing;
  answer["operation_id"] = admitted->operation;
  answer["request_id"] = std::string(request_id);
  return json::Value(std::move(answer));
}

BodyResult apply_network_change(const ControlState& state, std::string_view target) {
  auto config = clone_shared_status(state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto applied = apply_network_settings(*config, target);
  if (!applied) return status(settings_code(applied.error().code), applied.error().message);
  return std::move(*applied);
}

local_api::Method operate_method(ControlState state, BlockingPoster post) {
  local_api::Method method{std::string(local_api::kOperatePath), {}};
  method.watched = [state, post](std::string bytes, local_api::ReplySink reply, local_api::CallWatch watch) {
    auto request = local_api::decode<local_api::OperationRequest>(bytes);
    if (!request) {
      reply(std::unexpected(Status{StatusCode::Internal, request.error().display()}));
      return;
    }
    if (request->action != kNetworkConfigAction) {
      run_permitted_body(
          state, post,
          [request = std::move(*request)](const ControlState& s) {
            return admit_local_operation(s, request.request_id, request.action, request.target);
          },
          std::move(reply));
      return;
    }
    // The lock comes on the thread that let it go, perhaps a Setup's or the run task's: the rest runs as a
    // job of the pool, which ends quickly whether it applies the change or is refused.
    state.setup_lock->lock_async([state, post, target = std::move(request->target), reply = std::move(reply),
                                  watch](SetupLock::Guard guard) mutable {
      // Nobody waits for an answer any more: the lock goes on to the next holder, nothing is applied.
      if (watch.ended()) return;
      auto held = std::make_shared<SetupLock::Guard>(std::move(guard));
      // The lock is held by the body until it has ended, so a change never overlaps a Setup that starts
      // while the client has already given up on it.
      run_permitted_body(
          state, post,
          [held, target = std::move(target)](const ControlState& s) mutable {
            auto result = apply_network_change(s, target);
            held.reset();
            return result;
          },
          [held, reply = std::move(reply)](local_api::Reply answer) mutable {
            // A refused permit answers here without the body: the lock is let go first.
            held.reset();
            reply(std::move(answer));
          });
    });
  };
  // Callers that do not watch the call: it counts as waiting until answered.
  method.handler = [watched = method.watched](std::string bytes, local_api::ReplySink reply) {
    watched(std::move(bytes), std::move(reply), local_api::CallWatch{});
  };
  return method;
}

}  // namespace tolvane::agent
