#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/proxy-control/lib/results.hpp>
#include <tolvane/proxy-control/state/state_file.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::agent {
namespace {

using proxy_control::Command;
using proxy_control::ControllerStatus;
using proxy_control::result_from_value;
using proxy_control::State;

namespace refusal {
constexpr std::string_view kPublicationPoisoned = "proxy publication lock poisoned";
constexpr std::string_view kDrainPoisoned = "proxy drain lock poisoned";
constexpr std::string_view kUpdatePoisoned = "proxy update lock poisoned";
constexpr std::string_view kInvalidStateFile = "invalid proxy state file";
constexpr std::string_view kMissingToken = "missing proxy preparation token";
constexpr std::string_view kInvalidFence = "invalid proxy drain fence";
constexpr std::string_view kInvalidCount = "invalid proxy drain count";
constexpr std::string_view kMissingWorkerToken = "missing worker token";
}  // namespace refusal

IoError other(std::string_view text) {
  return IoError{IoError::Kind::Other, std::string(text), 0};
}

std::expected<json::Value, IoError> parse_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(proxy_control::json_io_error(value.error()));
  return std::move(*value);
}

// Both locks of one exchange; members go in reverse order, so the file lock is released first.
struct ExchangeLocks {
  std::unique_ptr<ClientLock::Guard> client;
  platform::FileLock file;
};

std::expected<ExchangeLocks, IoError> lock_exchange(const ProxyClient& client,
                                                    std::string_view poisoned_text) {
  auto guard = client.lock().lock(poisoned_text);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto file =
      lock_controller_client(client.state_dir(), client.options().lock_polling, *client.options().clock);
  if (!file) return std::unexpected(std::move(file.error()));
  return ExchangeLocks{std::move(*guard), std::move(*file)};
}

// The answer of `get_status`; one that is not an object reads as a status with nothing in it, which no
// check below passes.
std::expected<ControllerStatus, IoError> get_status(const ProxyClient& client) {
  auto answer = call_proxy_controller(client, 0, 0, 0, Command{proxy_control::GetStatus{}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return result_from_value<ControllerStatus>(*answer).value_or(ControllerStatus{});
}

template <class R>
R result_of(const json::Value& answer) {
  return result_from_value<R>(answer).value_or(R{});
}

// The prepare and commit of a snapshot value under an acquired controller.
std::expected<void, IoError> prepare_and_commit(const ProxyClient& client, const AcquiredController& acquired,
                                                std::string digest, json::Value snapshot) {
  auto prepared =
      call_proxy_controller(client, acquired.epoch, acquired.expected_generation, acquired.next_operation_id,
                            Command{proxy_control::PrepareSnapshot{std::move(digest), std::move(snapshot)}});
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto token = result_of<proxy_control::PreparedResult>(*prepared).token;
  if (!token) return std::unexpected(other(refusal::kMissingToken));
  auto committed = call_proxy_controller(client, acquired.epoch, acquired.expected_generation,
                                         acquired.next_operation_id + 1,
                                         Command{proxy_control::CommitSnapshot{std::move(*token)}});
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

// Nothing half done: recovery complete and no snapshot prepared.
bool settled(const ControllerStatus& status) {
  return status.recovery_health.is_null() && !status.prepared_token;
}

// The controller serves `digest` as the file's generation, active, and the file says the same.
bool serves_file(const ControllerStatus& status, const State& state, const std::string& digest) {
  return state.digest == digest && status.digest == digest &&
         status.accepted_generation == state.accepted_generation &&
         status.active_generation == status.accepted_generation;
}

// The current worker accepts and reports the listener `listener` healthy.
bool worker_serves(const ControllerStatus& status, std::string_view listener) {
  if (!status.runtime || !status.runtime->current) return false;
  const proxy_control::WorkerReport& worker = status.runtime->current->status;
  const bool healthy =
      worker.listeners &&
      std::any_of(worker.listeners->begin(), worker.listeners->end(), [&](const auto& entry) {
        return entry && entry->address == listener && entry->healthy == true;
      });
  return healthy && worker.accepting == true;
}

// The applied snapshot of the file; a file without one has none to decode.
std::expected<proxy::Snapshot, IoError> applied_snapshot(const State& state) {
  auto snapshot = proxy::snapshot_from_value(state.snapshot.value_or(json::Value()));
  if (!snapshot) return std::unexpected(proxy_control::json_io_error(snapshot.error()));
  return std::move(*snapshot);
}

template <typename Route>
bool same_but_target(const Route& a, const Route& b) {
  Route copy = b;
  copy.target = a.target;
  return a == copy;
}

// Gives each route of A's probe incarnation the target of its first twin in D; false when one has none.
template <typename Route>
bool retarget_routes(std::vector<Route>& applied, const std::vector<Route>& desired,
                     const std::string& applied_incarnation, const std::string& desired_incarnation) {
  for (Route& route : applied) {
    if (route.target.incarnation != applied_incarnation) continue;
    auto twin = std::find_if(desired.begin(), desired.end(), [&](const Route& candidate) {
      return candidate.target.incarnation == desired_incarnation && same_but_target(route, candidate);
    });
    if (twin == desired.end()) return false;
    route.target = twin->target;
  }
  return true;
}

// The objects of a list member, or none when the list is absent; false when it or an entry is of another
// form (the array form of a record).
bool object_entries(json::Value& snapshot, std::string_view key, json::Array*& out) {
  out = nullptr;
  json::Value* list = snapshot.find(key);
  if (list == nullptr) return true;
  out = list->as_array();
  if (out == nullptr) return false;
  return std::all_of(out->begin(), out->end(),
                     [](const json::Value& entry) { return entry.as_object() != nullptr; });
}

// Writes the targets of `retargeted` into the applied value itself, so that every other byte of what the
// controller holds stays as it is; false when the value is not in the object form this needs.
bool patch_targets(json::Value& value, const proxy::Snapshot& retargeted) {
  json::Array* http = nullptr;
  json::Array* tcp = nullptr;
  json::Value* probe = value.as_object() != nullptr ? value.find("probe") : nullptr;
  if (probe == nullptr || probe->as_object() == nullptr || !object_entries(value, "http", http) ||
      !object_entries(value, "tcp", tcp))
    return false;
  if ((http ? http->size() : 0) != retargeted.http.size() || (tcp ? tcp->size() : 0) != retargeted.tcp.size())
    return false;
  (*probe)["target"] = proxy::endpoint_to_value(retargeted.probe->target);
  for (std::size_t i = 0; i < retargeted.http.size(); ++i)
    (*http)[i]["target"] = proxy::endpoint_to_value(retargeted.http[i].target);
  for (std::size_t i = 0; i < retargeted.tcp.size(); ++i)
    (*tcp)[i]["target"] = proxy::endpoint_to_value(retargeted.tcp[i].target);
  return true;
}

// The applied value `applied` (decoded as `a`) with the targets of the probe's slot and incarnation taken
// from their twins in `d`; none when no switch is possible or needed.
std::optional<json::Value> retargeted_value(const json::Value& applied, const proxy::Snapshot& a,
                                            const proxy::Snapshot& d) {
  if (!a.probe || !d.probe || a.probe->slot != d.probe->slot || a.probe->target.incarnation.empty() ||
      d.probe->target.incarnation.empty() || a.probe->target == d.probe->target)
    return std::nullopt;
  const std::string& slot = a.probe->slot;
  const std::string& from = a.probe->target.incarnation;
  const std::string& to = d.probe->target.incarnation;
  // A route of the slot on a third incarnation means the slot is already half moved.
  auto stray = [&](const auto& route) { return route.slot == slot && route.target.incarnation != from; };
  if (std::any_of(a.http.begin(), a.http.end(), stray) || std::any_of(a.tcp.begin(), a.tcp.end(), stray))
    return std::nullopt;

  proxy::Snapshot retargeted = a;
  retargeted.probe->target = d.probe->target;
  if (!retarget_routes(retargeted.http, d.http, from, to) ||
      !retarget_routes(retargeted.tcp, d.tcp, from, to))
    return std::nullopt;
  json::Value copy = applied;
  if (!patch_targets(copy, retargeted)) copy = proxy::snapshot_to_value(retargeted);
  return copy;
}

}  // namespace

std::expected<State, IoError> read_proxy_applied_state(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / proxy_control::kStateFileName;
  // The controller's own loader reads the file; what the agent refuses before it is a file the controller
  // never wrote: none at all, a link, a directory, or more than the controller would write.
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return std::unexpected(proxy_control::os_io_error(errno));
  if (!S_ISREG(own.st_mode) || static_cast<std::uint64_t>(own.st_size) > proxy_control::kStateFileLimit)
    return std::unexpected(other(refusal::kInvalidStateFile));
  auto state = proxy_control::load_controller_state(path);
  if (!state) {
    // Replaced by a link or grown past the limit since it was looked at.
    const IoError& error = state.error();
    if (error.message == proxy_control::messages::kStateTooLarge ||
        error.message == proxy_control::messages::kSymlinkForbidden || error.os_error == ELOOP)
      return std::unexpected(other(refusal::kInvalidStateFile));
    return std::unexpected(std::move(state.error()));
  }
  return std::move(*state);
}

namespace {

// Publication of the snapshot value under the client's in-process lock.
std::expected<void, IoError> publish_value(const ProxyClient& client, json::Value value) {
  std::string digest = proxy::snapshot_digest(value);
  auto file =
      lock_controller_client(client.state_dir(), client.options().lock_polling, *client.options().clock);
  if (!file) return std::unexpected(std::move(file.error()));

  auto status = get_status(client);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->digest == digest && status->active_generation == status->accepted_generation) return {};
  auto acquired = acquire_proxy_controller(client);
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  return prepare_and_commit(client, *acquired, std::move(digest), std::move(value));
}

}  // namespace

std::expected<void, IoError> publish_proxy_snapshot(const ProxyClient& client,
                                                    const proxy::Snapshot& snapshot) {
  auto guard = client.lock().lock(refusal::kPublicationPoisoned);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return publish_value(client, proxy::snapshot_to_value(snapshot));
}

std::expected<void, IoError> publish_proxy_snapshot(const ProxyClient& client, std::string_view snapshot) {
  auto guard = client.lock().lock(refusal::kPublicationPoisoned);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto value = parse_text(snapshot);
  if (!value) return std::unexpected(std::move(value.error()));
  return publish_value(client, std::move(*value));
}

std::expected<bool, IoError> proxy_publication_current(const ProxyClient& client, std::string_view slot,
                                                       std::string_view listener) {
  auto locks = lock_exchange(client, refusal::kPublicationPoisoned);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const ExchangeLocks held = std::move(*locks);
  auto state = read_proxy_applied_state(client.state_dir());
  if (!state) return std::unexpected(std::move(state.error()));
  auto snapshot = applied_snapshot(*state);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  // What the file says, before the controller is asked.
  if (!snapshot->probe || snapshot->probe->slot != slot || snapshot->probe->target.incarnation.empty())
    return false;
  const std::string& incarnation = snapshot->probe->target.incarnation;
  auto ours = [&](const auto& route) {
    return route.slot == slot && route.target.incarnation == incarnation;
  };
  if (!std::all_of(snapshot->http.begin(), snapshot->http.end(), ours) ||
      !std::all_of(snapshot->tcp.begin(), snapshot->tcp.end(), ours))
    return false;
  if (state->drained.contains(incarnation)) return false;

  const std::string digest = proxy::snapshot_digest(state->snapshot.value_or(json::Value()));
  auto status = get_status(client);
  if (!status) return std::unexpected(std::move(status.error()));
  return worker_serves(*status, listener) && serves_file(*status, *state, digest) && settled(*status);
}

namespace {

// The switch of the applied snapshot's slot to the desired snapshot's endpoints, under the in-process lock.
std::expected<bool, IoError> switch_to(const ProxyClient& client, const proxy::Snapshot& desired);

}  // namespace

std::expected<bool, IoError> switch_proxy_targets(const ProxyClient& client, const proxy::Snapshot& desired) {
  return switch_to(client, desired);
}

std::expected<bool, IoError> switch_proxy_targets(const ProxyClient& client,
                                                  std::string_view desired_snapshot) {
  auto value = parse_text(desired_snapshot);
  if (!value) return std::unexpected(std::move(value.error()));
  auto desired = proxy::snapshot_from_value(*value);
  if (!desired) return std::unexpected(proxy_control::json_io_error(desired.error()));
  return switch_to(client, *desired);
}

std::expected<std::optional<json::Value>, IoError> retarget_snapshot(const json::Value& applied,
                                                                     const json::Value& desired) {
  auto a = proxy::snapshot_from_value(applied);
  if (!a) return std::unexpected(proxy_control::json_io_error(a.error()));
  auto d = proxy::snapshot_from_value(desired);
  if (!d) return std::unexpected(proxy_control::json_io_error(d.error()));
  return retargeted_value(applied, *a, *d);
}

std::expected<DrainResult, IoError> drain_proxy_upstream(const ProxyClient& client,
                                                         std::string_view incarnation) {
  auto locks = lock_exchange(client, refusal::kDrainPoisoned);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const ExchangeLocks held = std::move(*locks);
  auto acquired = acquire_proxy_controller(client);
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  auto answer = call_proxy_controller(client, acquired->epoch, acquired->expected_generation,
                                      acquired->next_operation_id,
                                      Command{proxy_control::DrainUpstream{std::string(incarnation)}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto drained = result_of<proxy_control::DrainedResult>(*answer);
  if (!drained.fenced) return std::unexpected(other(refusal::kInvalidFence));
  if (!drained.active) return std::unexpected(other(refusal::kInvalidCount));
  return DrainResult{.active = *drained.active, .fenced = *drained.fenced};
}

std::expected<json::Value, IoError> stage_and_activate_worker(const ProxyClient& client,
                                                              std::string_view artifact) {
  auto locks = lock_exchange(client, refusal::kUpdatePoisoned);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const ExchangeLocks held = std::move(*locks);
  auto acquired = acquire_proxy_controller(client);
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  auto staged = call_proxy_controller(client, acquired->epoch, acquired->expected_generation,
                                      acquired->next_operation_id,
                                      Command{proxy_control::StageWorker{std::string(artifact)}});
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto token = result_of<proxy_control::StagedResult>(*staged).token;
  if (!token) return std::unexpected(other(refusal::kMissingWorkerToken));
  return call_proxy_controller(client, acquired->epoch, acquired->expected_generation,
                               acquired->next_operation_id + 1,
                               Command{proxy_control::ActivateWorker{std::move(*token)}});
}

namespace {

std::expected<bool, IoError> switch_to(const ProxyClient& client, const proxy::Snapshot& desired) {
  auto locks = lock_exchange(client, refusal::kPublicationPoisoned);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const ExchangeLocks held = std::move(*locks);
  auto state = read_proxy_applied_state(client.state_dir());
  if (!state) return std::unexpected(std::move(state.error()));
  const json::Value applied = state->snapshot.value_or(json::Value());
  const std::string applied_digest = proxy::snapshot_digest(applied);

  if (!desired.probe) return false;
  if (state->drained.contains(desired.probe->target.incarnation)) return false;
  auto a = applied_snapshot(*state);
  if (!a) return std::unexpected(std::move(a.error()));
  auto retargeted = retargeted_value(applied, *a, desired);
  if (!retargeted) return false;

  // The controller must serve exactly the file's snapshot, settled, both before and at the acquisition.
  auto status = get_status(client);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!serves_file(*status, *state, applied_digest) || !settled(*status)) return false;

  auto acquired = acquire_proxy_controller(client);
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  const ControllerStatus& hello = acquired->hello;
  if (hello.digest != applied_digest || hello.accepted_generation != acquired->expected_generation ||
      hello.active_generation != acquired->expected_generation || !settled(hello))
    return false;

  std::string digest = proxy::snapshot_digest(*retargeted);
  if (auto done = prepare_and_commit(client, *acquired, std::move(digest), std::move(*retargeted)); !done)
    return std::unexpected(std::move(done.error()));
  return true;
}

}  // namespace

}  // namespace tolvane::agent
