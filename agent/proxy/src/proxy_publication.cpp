#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/agent/proxy/proxy_publication.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/proxy-control/lib/state.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::agent {
namespace {

using proxy_control::Command;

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

const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* value = object.find(key);
  return value == nullptr ? kNull : *value;
}

// A missing key counts as null, so two missing keys are equal.
bool same(const json::Value& a, std::string_view a_key, const json::Value& b, std::string_view b_key) {
  return member(a, a_key) == member(b, b_key);
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  return member(object, key).as_string();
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
  auto file = lock_controller_client(client.state_dir(), client.options().lock_polling);
  if (!file) return std::unexpected(std::move(file.error()));
  return ExchangeLocks{std::move(*guard), std::move(*file)};
}

std::expected<json::Value, IoError> get_status(const ProxyClient& client) {
  return call_proxy_controller(client, 0, 0, 0, Command{proxy_control::GetStatus{}});
}

// The prepare and commit of a snapshot value under an acquired controller.
std::expected<void, IoError> prepare_and_commit(const ProxyClient& client, const AcquiredController& acquired,
                                                std::string digest, json::Value snapshot) {
  auto prepared =
      call_proxy_controller(client, acquired.epoch, acquired.expected_generation, acquired.next_operation_id,
                            Command{proxy_control::PrepareSnapshot{std::move(digest), std::move(snapshot)}});
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const std::string* token = text_member(*prepared, "token");
  if (token == nullptr) return std::unexpected(other(refusal::kMissingToken));
  auto committed =
      call_proxy_controller(client, acquired.epoch, acquired.expected_generation,
                            acquired.next_operation_id + 1, Command{proxy_control::CommitSnapshot{*token}});
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

// Nothing half done: recovery complete and no snapshot prepared.
bool settled(const json::Value& status) {
  return member(status, "recovery_health").is_null() && member(status, "prepared_token").is_null();
}

// A `drained` list of strings without `incarnation`; a missing list passes when `missing_passes`.
bool not_drained(const json::Value& state, const std::string& incarnation, bool missing_passes) {
  const json::Value* drained = state.find("drained");
  if (drained == nullptr) return missing_passes;
  const json::Array* list = drained->as_array();
  if (list == nullptr) return false;
  return std::all_of(list->begin(), list->end(), [&](const json::Value& entry) {
    return entry.as_string() != nullptr && *entry.as_string() != incarnation;
  });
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

}  // namespace

std::expected<json::Value, IoError> read_proxy_applied_state(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / proxy_control::kStateFileName;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return std::unexpected(proxy_control::os_io_error(errno));
  if (!S_ISREG(own.st_mode) || static_cast<std::uint64_t>(own.st_size) > proxy_control::kStateFileLimit)
    return std::unexpected(other(refusal::kInvalidStateFile));
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(other(refusal::kInvalidStateFile));
    return std::unexpected(proxy_control::os_io_error(errno));
  }
  // The file may have grown since its size was read: the limit holds for what is read, and one byte more
  // tells that it was passed.
  constexpr std::size_t kReadLimit = proxy_control::kStateFileLimit + 1;
  std::string content;
  std::size_t have = 0;
  while (have < kReadLimit) {
    content.resize(std::min(kReadLimit, std::max<std::size_t>(have * 2, 64 * 1024)));
    const ssize_t n = ::read(fd.get(), content.data() + have, content.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(proxy_control::os_io_error(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  content.resize(have);
  if (content.size() > proxy_control::kStateFileLimit)
    return std::unexpected(other(refusal::kInvalidStateFile));
  return parse_text(content);
}

std::expected<void, IoError> publish_proxy_snapshot(const ProxyClient& client, std::string_view snapshot) {
  auto guard = client.lock().lock(refusal::kPublicationPoisoned);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto value = parse_text(snapshot);
  if (!value) return std::unexpected(std::move(value.error()));
  std::string digest = proxy::snapshot_digest(*value);
  auto file = lock_controller_client(client.state_dir(), client.options().lock_polling);
  if (!file) return std::unexpected(std::move(file.error()));

  auto status = get_status(client);
  if (!status) return std::unexpected(std::move(status.error()));
  const std::string* served = text_member(*status, "digest");
  if (served != nullptr && *served == digest &&
      same(*status, "active_generation", *status, "accepted_generation"))
    return {};
  auto acquired = acquire_proxy_controller(client);
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  return prepare_and_commit(client, *acquired, std::move(digest), std::move(*value));
}

std::expected<bool, IoError> proxy_publication_current(const ProxyClient& client, std::string_view slot,
                                                       std::string_view listener) {
  auto locks = lock_exchange(client, refusal::kPublicationPoisoned);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const ExchangeLocks held = std::move(*locks);
  auto state = read_proxy_applied_state(client.state_dir());
  if (!state) return std::unexpected(std::move(state.error()));
  const json::Value& snapshot_value = member(*state, "snapshot");
  auto snapshot = proxy::snapshot_from_value(snapshot_value);
  if (!snapshot) return std::unexpected(proxy_control::json_io_error(snapshot.error()));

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
  if (!not_drained(*state, incarnation, true)) return false;

  const std::string digest = proxy::snapshot_digest(snapshot_value);
  auto status = get_status(client);
  if (!status) return std::unexpected(std::move(status.error()));
  const json::Value& worker = member(member(member(*status, "runtime"), "current"), "status");
  const json::Value& listeners = member(worker, "listeners");
  const json::Array* reported = listeners.as_array();
  const bool healthy =
      reported != nullptr && std::any_of(reported->begin(), reported->end(), [&](const json::Value& entry) {
        const std::string* address = text_member(entry, "address");
        return address != nullptr && *address == listener && member(entry, "healthy") == json::Value(true);
      });
  if (!healthy) return false;
  const std::string* file_digest = text_member(*state, "digest");
  const std::string* served = text_member(*status, "digest");
  if (file_digest == nullptr || *file_digest != digest || served == nullptr || *served != digest)
    return false;
  if (!same(*status, "accepted_generation", *state, "accepted_generation") ||
      !same(*status, "active_generation", *status, "accepted_generation"))
    return false;
  if (!settled(*status)) return false;
  return member(worker, "accepting") == json::Value(true);
}

std::expected<bool, IoError> switch_proxy_targets(const ProxyClient& client,
                                                  std::string_view desired_snapshot) {
  auto locks = lock_exchange(client, refusal::kPublicationPoisoned);
  if (!locks) return std::unexpected(std::move(locks.error()));
  const ExchangeLocks held = std::move(*locks);
  auto state = read_proxy_applied_state(client.state_dir());
  if (!state) return std::unexpected(std::move(state.error()));
  const json::Value& applied = member(*state, "snapshot");
  const std::string applied_digest = proxy::snapshot_digest(applied);
  auto desired = parse_text(desired_snapshot);
  if (!desired) return std::unexpected(std::move(desired.error()));

  const std::string* incarnation = text_member(member(member(*desired, "probe"), "target"), "incarnation");
  if (incarnation == nullptr) return false;
  if (!member(*state, "drained").is_null() && !not_drained(*state, *incarnation, false)) return false;
  auto retargeted = retarget_snapshot(applied, *desired);
  if (!retargeted) return std::unexpected(std::move(retargeted.error()));
  if (!*retargeted) return false;

  // The controller must serve exactly the file's snapshot, settled, both before and at the acquisition.
  auto status = get_status(client);
  if (!status) return std::unexpected(std::move(status.error()));
  const std::string* file_digest = text_member(*state, "digest");
  const std::string* served = text_member(*status, "digest");
  if (file_digest == nullptr || *file_digest != applied_digest || served == nullptr ||
      *served != applied_digest || !same(*status, "accepted_generation", *state, "accepted_generation") ||
      !same(*status, "active_generation", *status, "accepted_generation") || !settled(*status))
    return false;

  auto acquired = acquire_proxy_controller(client);
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  const json::Value& hello = acquired->hello;
  const std::string* hello_digest = text_member(hello, "digest");
  const json::Value generation(acquired->expected_generation);
  if (hello_digest == nullptr || *hello_digest != applied_digest ||
      member(hello, "accepted_generation") != generation ||
      member(hello, "active_generation") != generation || !settled(hello))
    return false;

  std::string digest = proxy::snapshot_digest(**retargeted);
  if (auto done = prepare_and_commit(client, *acquired, std::move(digest), std::move(**retargeted)); !done)
    return std::unexpected(std::move(done.error()));
  return true;
}

std::expected<std::optional<json::Value>, IoError> retarget_snapshot(const json::Value& applied,
                                                                     const json::Value& desired) {
  auto a = proxy::snapshot_from_value(applied);
  if (!a) return std::unexpected(proxy_control::json_io_error(a.error()));
  auto d = proxy::snapshot_from_value(desired);
  if (!d) return std::unexpected(proxy_control::json_io_error(d.error()));
  const std::optional<json::Value> none;
  if (!a->probe || !d->probe || a->probe->slot != d->probe->slot || a->probe->target.incarnation.empty() ||
      d->probe->target.incarnation.empty() || a->probe->target == d->probe->target)
    return none;
  const std::string& slot = a->probe->slot;
  const std::string& from = a->probe->target.incarnation;
  const std::string& to = d->probe->target.incarnation;
  // A route of the slot on a third incarnation means the slot is already half moved.
  auto stray = [&](const auto& route) { return route.slot == slot && route.target.incarnation != from; };
  if (std::any_of(a->http.begin(), a->http.end(), stray) || std::any_of(a->tcp.begin(), a->tcp.end(), stray))
    return none;

  proxy::Snapshot retargeted = *a;
  retargeted.probe->target = d->probe->target;
  if (!retarget_routes(retargeted.http, d->http, from, to) ||
      !retarget_routes(retargeted.tcp, d->tcp, from, to))
    return none;
  json::Value copy = applied;
  if (!patch_targets(copy, retargeted)) copy = proxy::snapshot_to_value(retargeted);
  return std::optional<json::Value>(std::move(copy));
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
  const auto fenced = member(*answer, "fenced").as_bool();
  if (!fenced) return std::unexpected(other(refusal::kInvalidFence));
  const json::Value& active = member(*answer, "active");
  if (active.type() != json::Value::Type::U64) return std::unexpected(other(refusal::kInvalidCount));
  return DrainResult{.active = *active.as_u64(), .fenced = *fenced};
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
  const std::string* token = text_member(*staged, "token");
  if (token == nullptr) return std::unexpected(other(refusal::kMissingWorkerToken));
  return call_proxy_controller(client, acquired->epoch, acquired->expected_generation,
                               acquired->next_operation_id + 1,
                               Command{proxy_control::ActivateWorker{*token}});
}

}  // namespace tolvane::agent
