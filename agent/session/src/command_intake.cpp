/*
 * Turns one downstream message into its upstream answer. A command is described for the log,
 * handed to apply_release and answered with an operation id or a fixed refusal. A status query is
 * answered from the cached report or, without one, through collect_app_statuses, which opens the
 * stored intent and holds it in WipedIntent so that its secrets are overwritten on return. Other
 * payloads are refused, and refusals carry one of the fixed texts rather than the underlying
 * error.
 */
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <tolvane/agent/session/command_intake.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-proto/command.hpp>

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;
using tolvane::v1::CommandEnvelope;
using tolvane::v1::DownstreamMessage;
using tolvane::v1::UpstreamMessage;

// The two overloads let WipedIntent wipe text and byte members with the same call.
void cleanse(std::string& text) {
  platform::wipe_string(text);
}
void cleanse(Bytes& bytes) {
  platform::wipe_bytes(bytes.data(), bytes.size());
}

// An opened intent holds registry passwords, inline files and TLS keys in the clear; its bytes are
// overwritten before the memory goes back to the allocator.
struct WipedIntent {
  // The destructor body runs before this member is destroyed, so the buffers are still owned while
  // they are overwritten. A new secret field in Intent needs its own line there, and copies taken
  // out of the intent are not reached.
  std::expected<Intent, ApplianceError> opened;
  ~WipedIntent() {
    // A failed opening holds an error and no intent to wipe.
    if (!opened) return;
    Intent& intent = *opened;
    for (auto& [name, credential] : intent.registries)
      cleanse(credential.password);
    for (auto& [name, database] : intent.databases)
      for (auto& [key, value] : database.config)
        cleanse(value);
    for (auto& [hostname, domain] : intent.domains)
      cleanse(domain.tls);
    if (intent.app) {
      if (intent.app->registry) cleanse(intent.app->registry->password);
      for (auto& [key, value] : intent.app->env)
        cleanse(value);
      for (auto& [path, file] : intent.app->files)
        cleanse(file.content);
    }
  }
};

// The appliance a command names: its message's `appliance_name`, for exactly the kinds that have one.
std::optional<std::string> named_appliance(const CommandEnvelope& envelope) {
  // The set member is found by reflection, so a new command kind with a string `appliance_name` is
  // picked up without a change here.
  const auto* oneof = envelope.GetDescriptor()->FindOneofByName("command");
  if (oneof == nullptr) return std::nullopt;
  const auto* reflection = envelope.GetReflection();
  const auto* member = reflection->GetOneofFieldDescriptor(envelope, oneof);
  // There is no member when the envelope's command is unset, and no message type when the member
  // is a scalar.
  if (member == nullptr || member->message_type() == nullptr) return std::nullopt;
  const auto& command = reflection->GetMessage(envelope, member);
  // The type must be checked before GetString, because protobuf treats reflection access with the
  // wrong type as a fatal error.
  const auto* field = command.GetDescriptor()->FindFieldByName("appliance_name");
  if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING)
    return std::nullopt;
  return command.GetReflection()->GetString(command, field);
}

UpstreamMessage command_answer(std::string_view correlation, std::string_view command_id, bool accepted,
                               std::string_view message) {
  UpstreamMessage answer;
  answer.set_correlation_id(std::string(correlation));
  auto* result = answer.mutable_command_result();
  result->set_command_id(std::string(command_id));
  result->set_accepted(accepted);
  result->set_message(std::string(message));
  return answer;
}

UpstreamMessage query_refusal(std::string_view correlation, std::string_view error) {
  UpstreamMessage answer;
  answer.set_correlation_id(std::string(correlation));
  answer.mutable_query_result()->set_ok(false);
  answer.mutable_query_result()->set_error(std::string(error));
  return answer;
}

UpstreamMessage admit(store::Store& store, const ClusterKey& key, std::string_view appliance,
                      const DownstreamMessage& message, const ReleaseChecks& checks) {
  const CommandEnvelope& envelope = message.command();
  const std::string text = describe_command(envelope);
  // The result is the operation id on success. The description is made beforehand because both log
  // lines use it.
  auto admitted = apply_release(store, key, appliance, message.correlation_id(), envelope, checks);
  if (!admitted) {
    platform::log_message(fmt::format("command rejected: {} for this appliance {}: {}", text, appliance,
                                      admitted.error().display()));
    return command_answer(message.correlation_id(), envelope.id(), false, kCommandRejectedText);
  }
  platform::log_message(fmt::format("command accepted: {} as operation {}", text, *admitted));
  UpstreamMessage answer = command_answer(message.correlation_id(), envelope.id(), true, "");
  // Filled for every accepted command, whatever its kind; the id travels as decimal text, such as
  // "42".
  answer.mutable_command_result()->mutable_submit_release()->set_operation_id(std::to_string(*admitted));
  return answer;
}

UpstreamMessage answer_query(store::Store& store, const ClusterKey& key, std::string_view appliance,
                             const DownstreamMessage& message, const tolvane::v1::StatusReport* cached) {
  if (!message.query().has_get_status())
    return query_refusal(message.correlation_id(), kUnsupportedQueryText);
  google::protobuf::RepeatedPtrField<tolvane::v1::AppStatus> apps;
  if (cached != nullptr) {
    // A copy, because the session's report is const and the list may be cleared below.
    apps = cached->apps();
  } else {
    // The node id is left empty because just the application list of this report is used.
    auto report = collect_app_statuses(store, key, appliance, "");
    // The reason stays local: the control plane only learns that the state could not be read.
    if (!report) return query_refusal(message.correlation_id(), kStateUnavailableText);
    apps = report->apps();
  }
  const std::string& named = message.query().get_status().appliance_name();
  // A query naming another appliance succeeds with an empty list instead of being refused; one
  // that names none gets this appliance's list.
  if (!named.empty() && named != appliance) apps.Clear();
  UpstreamMessage answer;
  answer.set_correlation_id(message.correlation_id());
  answer.mutable_query_result()->set_ok(true);
  *answer.mutable_query_result()->mutable_status()->mutable_apps() = std::move(apps);
  return answer;
}

}  // namespace

UpstreamMessage handle_command(store::Store& store, const ClusterKey& key, std::string_view appliance,
                               const DownstreamMessage& message, const tolvane::v1::StatusReport* cached,
                               const ReleaseChecks& checks) {
  switch (message.payload_case()) {
    case DownstreamMessage::kCommand:
      return admit(store, key, appliance, message, checks);
    case DownstreamMessage::kQuery:
      return answer_query(store, key, appliance, message, cached);
    // Also reached when no payload is set. There is no envelope to take an id from, so the command
    // id is empty and the correlation id alone ties the answer to the message.
    default:
      return command_answer(message.correlation_id(), "", false, kUnsupportedDownstreamText);
  }
}

std::string describe_command(const CommandEnvelope& envelope) {
  std::string text = fmt::format("{} {}", zor_proto::command_kind_word(envelope), envelope.id());
  if (auto named = named_appliance(envelope)) text += " for appliance " + *named;
  if (envelope.has_submit_release()) {
    text += " [";
    bool first = true;
    // Nested commands go through this same function, so a release inside a release gets brackets
    // of its own: KIND r1 [KIND a for appliance x, KIND b].
    for (const CommandEnvelope& nested : envelope.submit_release().commands()) {
      if (!first) text += ", ";
      first = false;
      text += describe_command(nested);
    }
    text += "]";
  }
  return text;
}

std::expected<tolvane::v1::StatusReport, ApplianceError> collect_app_statuses(store::Store& store,
                                                                              const ClusterKey& key,
                                                                              std::string_view appliance,
                                                                              std::string_view node_id) {
  tolvane::v1::StatusReport report;
  if (!node_id.empty()) report.add_nodes()->set_node_id(std::string(node_id));
  auto descriptor = store::latest_intent_descriptor(store, appliance);
  if (!descriptor) {
    return std::unexpected(
        ApplianceError::store({descriptor.error().display(), descriptor.error().display()}));
  }
  // No accepted intent is not an error: the report goes back with its node entry, if one was asked
  // for, and no application.
  if (!*descriptor) return report;
  // Must outlive `accepted`, which refers into it. The wipe runs on each return below, the error
  // returns included.
  const WipedIntent holder{open_sealed_intent(key, appliance, **descriptor)};
  if (!holder.opened) return std::unexpected(holder.opened.error());
  const Intent& accepted = *holder.opened;
  if (!accepted.app) return std::unexpected(ApplianceError::invalid("accepted app missing"));

  // Names and the image reference are all that is copied from the intent, so the report carries
  // none of the values WipedIntent overwrites.
  auto* app = report.add_apps();
  app->mutable_app()->set_appliance_name(std::string(appliance));
  app->mutable_app()->set_app_name(std::string(appliance));
  auto* service = app->add_services();
  service->mutable_service()->set_app_name(accepted.app_name);
  service->mutable_service()->set_appliance_name(std::string(appliance));
  service->mutable_service()->set_field_3(accepted.app_name);
  // One service with one instance: probe_slot_readiness refills the slots of the first instance,
  // so it has to be created here.
  auto* spec = service->add_instances()->mutable_spec();
  // For app_name "shop" and an app named "web" the path is "shop/web".
  spec->set_service_path(accepted.app_name + "/" + accepted.app->name);
  spec->set_app_name(accepted.app_name);
  spec->set_service_name(accepted.app->name);
  spec->set_image(accepted.app->image);
  // A constant, not a value read from the intent.
  spec->set_replicas(1);
  return report;
}

}  // namespace tolvane::agent
