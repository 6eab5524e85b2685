/*
 * Carries out controller requests against one State, held in memory and written to a state file,
 * and against the supervisor that runs the workers. A request enters through the handler, has its
 * version checked and then holds the controller's lock until it is answered. Status reads change
 * nothing, and acquiring raises the epoch. The other commands take the mutation path: check the
 * epoch, replay a recorded answer for a known operation id, check the expected generation, then
 * run, record and write. A new snapshot takes two operations: a prepare that yields a token and a
 * commit that presents it.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <unistd.h>

#include <tolvane/platform/log.hpp>
#include <tolvane/proxy-control/controller/controller.hpp>
#include <tolvane/proxy-control/lib/results.hpp>
#include <tolvane/proxy-control/state/state_file.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::proxy_control {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

using Answer = std::expected<Response, IoError>;

// A key given twice keeps its last value. The members are copied, since an initializer list hands
// out const elements.
json::Value object_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members)
    object.insert_or_assign(key, value);
  return json::Value(std::move(object));
}

Response ok_response(const Request& request, json::Value result) {
  return Response{kControllerMajor,        kControllerMinor, request.request_id, true,
                  std::string(codes::kOk), std::move(result)};
}

// A refusal is still an answer, not an IoError: one that comes out of run_mutation is recorded
// like a success, so a retry of that operation id gets the same refusal back.
Response refusal(const Request& request, std::string_view code, json::Value result = json::Value()) {
  return Response{kControllerMajor,  kControllerMinor, request.request_id, false,
                  std::string(code), std::move(result)};
}

// Writes the whole state as it stands in memory. The change is already made by then, so the caller
// has to decide what a failed write leaves behind.
std::expected<void, IoError> persist(const ProxyController& controller) {
  return write_controller_state(controller.state_dir / kStateFileName, controller.state);
}

json::Value activated_result(const State& state) {
  return result_to_value(
      ActivatedResult{.active_generation = state.active_generation,
                      .digest = state.digest ? Lenient<std::string>(*state.digest) : Lenient<std::string>()});
}

// A recorded "activation_pending" for the generation that is still the accepted one, with its snapshot.
bool pending_activation_applies(const Response& recorded, const State& state) {
  // Once a later commit has moved the accepted generation on, say from 4 to 5, a pending answer
  // recorded for 4 no longer applies and is replayed as it was recorded, without activating
  // anything.
  if (recorded.code != codes::kActivationPending || !state.snapshot) return false;
  auto pending = result_from_value<PendingActivation>(recorded.result);
  return pending && pending->accepted_generation == state.accepted_generation;
}

// The snapshot of `value`, whose digest is `digest`, decoded once: prepare decodes what it checks, and the
// commit and every activation after it use that decoding. None when it is no snapshot.
const proxy::Snapshot* decoded_snapshot(ProxyController& controller, const std::string& digest,
                                        const json::Value& value) {
  // The cache is matched by digest alone and the value is not compared, so the caller must pass
  // the digest that belongs to the value; prepare verifies that pair before it calls.
  if (!controller.decoded || controller.decoded->digest != digest) {
    // Cleared before decoding, so a value that fails to decode leaves an empty cache and not the
    // decoding of another digest.
    controller.decoded.reset();
    auto snapshot = proxy::snapshot_from_value(value);
    if (!snapshot) return nullptr;
    controller.decoded = DecodedSnapshot{digest, std::move(*snapshot)};
  }
  // The pointer leads into the cache and ends with the next call for a different digest. Callers
  // use it across co_await, which relies on the controller's lock keeping other requests out
  // meanwhile.
  return &controller.decoded->snapshot;
}

// Finishes a commit that was recorded but not activated. If activation fails again, the recorded
// pending answer goes back unchanged and the stored outcome stays pending, so a further retry can
// try once more.
awaitable<Answer> replay_pending_activation(ProxyController& controller, const Request& request,
                                            const std::string& digest, Response recorded) {
  State& state = controller.state;
  if (state.active_generation != state.accepted_generation) {
    if (auto activated = co_await activate_committed_snapshot(controller); !activated) co_return recorded;
  }
  state.active_generation = state.accepted_generation;
  state.recovery_health.reset();
  Response done = ok_response(request, activated_result(state));
  // Replaces the pending outcome under the same operation id and digest, so the next retry is
  // answered with success and does not activate again.
  state.outcomes[request.operation_id] = Outcome{digest, done};
  if (auto written = persist(controller); !written) co_return std::unexpected(std::move(written.error()));
  co_return done;
}

// Checks the digest, the decoding and then the supervisor's verdict, and stores the prepared entry
// last: a refusal leaves an earlier prepared entry in place, while a success replaces it and makes
// its token unknown to commit.
awaitable<Answer> prepare(ProxyController& controller, const Request& request,
                          const PrepareSnapshot& command) {
  if (proxy::snapshot_digest(command.snapshot) != command.digest)
    co_return refusal(request, codes::kDigestMismatch);
  // Why the snapshot was refused is not passed on: it may carry secrets.
  const proxy::Snapshot* snapshot = decoded_snapshot(controller, command.digest, command.snapshot);
  if (snapshot == nullptr) co_return refusal(request, codes::kSnapshotInvalid);
  if (auto checked = co_await prepare_snapshot_check(controller.supervisor, *snapshot); !checked)
    co_return refusal(request, codes::kSnapshotInvalid);
  // Epoch 5, operation 1 and digest d1 give "5-1-d1". The operation id keeps two prepares of the
  // same snapshot apart.
  std::string token = fmt::format("{}-{}-{}", controller.state.epoch, request.operation_id, command.digest);
  // The token is copied here because the next statement moves it into the answer.
  controller.state.prepared = Prepared{token, command.digest, command.snapshot};
  co_return ok_response(request, result_to_value(PreparedResult{.token = std::move(token)}));
}

// Works in two steps: the accepted generation advances and is written with a pending outcome, then
// the workers are activated and the active generation follows. The final answer replaces the
// pending outcome in mutate, which also writes it.
awaitable<Answer> commit(ProxyController& controller, const Request& request, const CommitSnapshot& command,
                         const std::string& digest) {
  State& state = controller.state;
  // A token works for one commit, as the prepared entry is cleared below. A retry of the same
  // operation does not come here, because mutate finds its outcome first.
  if (!state.prepared || state.prepared->token != command.token)
    co_return refusal(request, codes::kTokenUnknown);
  // Taken before the first change, so a failed write brings back the prepared entry and the old
  // generation and drops the pending outcome; a retry can then commit with the same token.
  State backup = state;
  // At 18446744073709551615 the increment would wrap to 0. This is returned as an error and not as
  // a refusal, so it is not recorded as the operation's outcome.
  if (state.accepted_generation == std::numeric_limits<std::uint64_t>::max())
    co_return std::unexpected(
        IoError{IoError::Kind::InvalidData, std::string(messages::kGenerationOverflowed), 0});
  ++state.accepted_generation;
  state.digest = state.prepared->digest;
  // A JSON null is stored as no snapshot, the form that activation and the pending check test for.
  state.snapshot =
      state.prepared->snapshot.is_null() ? std::nullopt : std::optional(state.prepared->snapshot);
  state.prepared.reset();
  // Recorded and written before any worker is told, so a crash or a failed activation leaves a commit
  // that a retry completes rather than one that is lost.
  const Response pending =
      refusal(request, codes::kActivationPending,
              result_to_value(PendingActivation{.accepted_generation = state.accepted_generation}));
  state.outcomes[request.operation_id] = Outcome{digest, pending};
  if (auto written = persist(controller); !written) {
    state = std::move(backup);
    co_return std::unexpected(std::move(written.error()));
  }
  if (auto activated = co_await activate_committed_snapshot(controller); !activated) {
    // The commit stands and its retry completes it; the reason this activation failed is told only here.
    platform::log_message(fmt::format("proxy activation of generation {} failed: {}",
                                      state.accepted_generation, activated.error().display()));
    // To mutate this is an ordinary answer: it is recorded again, and a retry leads to
    // replay_pending_activation.
    co_return pending;
  }
  state.active_generation = state.accepted_generation;
  state.recovery_health.reset();
  co_return ok_response(request, activated_result(state));
}

// Picks the operation by command type and leaves recording and writing its outcome to mutate;
// commit alone also writes by itself, before activation. The command pointers lead into the
// request, which must outlive the awaits.
awaitable<Answer> run_mutation(ProxyController& controller, const Request& request,
                               const std::string& digest) {
  State& state = controller.state;
  const auto& command = request.command.value;
  if (const auto* p = std::get_if<PrepareSnapshot>(&command))
    co_return co_await prepare(controller, request, *p);
  if (const auto* c = std::get_if<CommitSnapshot>(&command))
    co_return co_await commit(controller, request, *c, digest);
  // An abort whose token does not match changes nothing and is still answered with ok, so aborting
  // twice gives no error.
  if (const auto* a = std::get_if<AbortPrepared>(&command)) {
    if (state.prepared && state.prepared->token == a->token) {
      co_await release_reserved_listeners(controller.supervisor);
      state.prepared.reset();
    }
    co_return ok_response(request, json::Value());
  }
  if (const auto* d = std::get_if<DrainUpstream>(&command)) {
    // The length is counted in bytes, and exactly kMaxIncarnationBytes is still accepted.
    if (d->incarnation.empty() || d->incarnation.size() > kMaxIncarnationBytes)
      co_return refusal(request, codes::kInvalidIncarnation);
    auto drained = co_await drain_upstream(controller.supervisor, d->incarnation);
    if (!drained) co_return refusal(request, codes::kDrainFailed);
    // Remembered only after the drain succeeded. activate_committed_snapshot drains the members of
    // this set again before it hands a snapshot to the workers.
    state.drained.insert(d->incarnation);
    co_return ok_response(request, result_to_value(*drained));
  }
  if (const auto* s = std::get_if<StageWorker>(&command)) {
    auto staged = co_await stage_worker(controller.supervisor, s->artifact);
    // The supervisor's reason is dropped and the refusal is recorded, so another attempt at
    // staging needs a new operation id.
    if (!staged) co_return refusal(request, codes::kStageFailed);
    co_return ok_response(request, result_to_value(*staged));
  }
  // std::get throws for another alternative. It relies on apply_controller_command having answered
  // the status commands, the watch and the acquire before this point.
  const auto& activate = std::get<ActivateWorker>(command);
  auto activated = co_await activate_worker(controller.supervisor, activate.token);
  if (!activated) co_return refusal(request, codes::kActivationFailed);
  co_return ok_response(request, result_to_value(*activated));
}

// The order of the checks matters. A commit that took the generation from 3 to 4 is retried with 3
// still expected, so its recorded outcome must be found before the generation is compared, or the
// retry would end as a conflict.
awaitable<Answer> mutate(ProxyController& controller, const Request& request) {
  State& state = controller.state;
  // Epoch 0 is refused even when the request names 0 too: a controller must have been acquired
  // first.
  if (request.controller_epoch != state.epoch || state.epoch == 0)
    co_return refusal(request, codes::kControllerFenced);
  const std::string digest = operation_content_digest(request);
  if (auto it = state.outcomes.find(request.operation_id); it != state.outcomes.end()) {
    // The same operation id with another command or expected generation is a different operation,
    // not a retry.
    if (it->second.digest != digest) co_return refusal(request, codes::kContentMismatch);
    Response recorded = it->second.response;
    // The recorded answer carries the first attempt's request id; the retry must get its own.
    recorded.request_id = request.request_id;
    if (pending_activation_applies(recorded, state))
      co_return co_await replay_pending_activation(controller, request, digest, std::move(recorded));
    co_return recorded;
  }
  // Outcomes up to this id have been discarded, so it can't be told whether the operation ran.
  // Refusing it avoids running it twice.
  if (request.operation_id <= state.retired_operation) co_return refusal(request, codes::kOperationRetired);
  if (request.expected_generation != state.accepted_generation)
    co_return refusal(request, codes::kGenerationConflict);

  State backup = state;
  auto response = co_await run_mutation(controller, request, digest);
  // Nothing is recorded for an error, so a retry runs the operation afresh; commit has already
  // restored its own changes where it made them.
  if (!response) co_return response;
  // Recorded refusals advance the sequence too, so a watcher sees them as a change.
  ++state.sequence;
  state.outcomes[request.operation_id] = Outcome{digest, *response};
  // The outcomes are ordered by operation id, so the lowest id goes first, whenever it ran. With a
  // limit of 3 and ids 5, 6, 7 and 8, id 5 is dropped and becomes the retired mark; std::max keeps
  // that mark from moving back.
  while (state.outcomes.size() > kOutcomeLimit) {
    auto oldest = state.outcomes.begin();
    state.retired_operation = std::max(state.retired_operation, oldest->first);
    state.outcomes.erase(oldest);
  }
  if (auto written = persist(controller); !written) {
    // A commit, a staging and an activation have changed what runs: their outcome stays in memory, so a
    // retry replays it instead of running the operation again (a second staging would be refused and
    // leave a staged worker nobody knows; a second activation would report a swap that happened as
    // failed). The next write that succeeds persists it. Every other mutation is undone.
    const bool keep = std::holds_alternative<CommitSnapshot>(request.command.value) ||
                      std::holds_alternative<StageWorker>(request.command.value) ||
                      std::holds_alternative<ActivateWorker>(request.command.value);
    if (!keep) {
      // Reached by a prepare, an abort or a drain. The recorded outcome and the sequence go back
      // with the rest, so a retry runs the operation again.
      state = std::move(backup);
      co_await release_reserved_listeners(controller.supervisor);
    }
    co_return std::unexpected(std::move(written.error()));
  }
  co_return response;
}

// Compares and swaps the epoch: with 4 in force, a request naming 4 as previous and 5 as its own
// wins, and a second one that also names 4 is then refused. No outcome is recorded under the
// operation id.
awaitable<Answer> acquire(ProxyController& controller, const Request& request,
                          const AcquireController& command) {
  State& state = controller.state;
  if (command.previous_epoch != state.epoch || request.controller_epoch <= command.previous_epoch)
    co_return refusal(request, codes::kControllerFenced);
  state.epoch = request.controller_epoch;
  ++state.sequence;
  if (auto written = persist(controller); !written) co_return std::unexpected(std::move(written.error()));
  ControllerStatus status = co_await build_controller_status(controller);
  co_return ok_response(request, result_to_value(status));
}

}  // namespace

std::expected<std::string, IoError> make_boot_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Process 412 at five seconds after the epoch gives "412-5000000000"; the time tells apart two
  // runs that got the same process id.
  if (nanoseconds < 0)
    return std::unexpected(IoError{IoError::Kind::Other, "system clock before the Unix epoch", 0});
  return fmt::format("{}-{}", ::getpid(), nanoseconds);
}

// Request id, operation id, epoch and version are left out, so a retry sent with a new request id
// or under a later epoch still matches its recorded outcome.
std::string operation_content_digest(const Request& request) {
  return proxy::snapshot_digest(
      object_of({{"command", command_to_value(request.command)},
                 {"expected_generation", json::Value(request.expected_generation)}}));
}

awaitable<ControllerStatus> build_controller_status(ProxyController& controller) {
  RuntimeStatus runtime = co_await runtime_status(controller.supervisor);
  const State& state = controller.state;
  // With no outcome left, the retired mark is the highest id known to have been used.
  const std::uint64_t highest =
      state.outcomes.empty() ? state.retired_operation : state.outcomes.rbegin()->first;
  co_return ControllerStatus{
      .accepted_generation = state.accepted_generation,
      .active_generation = state.active_generation,
      .boot_id = controller.boot_id,
      .controller_epoch = state.epoch,
      .digest = state.digest ? Lenient<std::string>(*state.digest) : Lenient<std::string>(),
      .highest_operation = highest,
      .prepared_token = state.prepared ? Lenient<std::string>(state.prepared->token) : Lenient<std::string>(),
      .recovery_health = state.recovery_health.value_or(json::Value()),
      .retired_operation = state.retired_operation,
      .runtime = std::move(runtime),
      .sequence = state.sequence,
  };
}

// Leaves the active generation alone; the callers set it once this succeeds.
awaitable<std::expected<void, IoError>> activate_committed_snapshot(ProxyController& controller) {
  const State& state = controller.state;
  const proxy::Snapshot* snapshot =
      state.snapshot && state.digest ? decoded_snapshot(controller, *state.digest, *state.snapshot) : nullptr;
  if (snapshot == nullptr)
    co_return std::unexpected(IoError{IoError::Kind::InvalidData, "committed proxy snapshot unreadable", 0});
  // Drained incarnations stay fenced in whatever workers the activation starts.
  const std::set<std::string> drained = controller.state.drained;
  for (const std::string& incarnation : drained) {
    // A failed drain stops here, before the workers are given the snapshot.
    auto done = co_await drain_upstream(controller.supervisor, incarnation);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return co_await apply_snapshot_to_workers(controller.supervisor, controller.state.accepted_generation,
                                               *snapshot);
}

awaitable<Answer> apply_controller_command(std::shared_ptr<ProxyController> controller, Request request) {
  if (request.major != kControllerMajor || request.minor != kControllerMinor)
    co_return refusal(request, codes::kUnsupportedVersion);
  // Held across the awaits until the answer is ready. The backups that mutate and commit restore
  // depend on it: without the lock, a restore could wipe out another request's change. Status
  // requests wait for a running mutation as well.
  auto guard = co_await controller->lock.lock();
  const auto& command = request.command.value;
  if (std::holds_alternative<Hello>(command) || std::holds_alternative<GetStatus>(command) ||
      std::holds_alternative<GetDrainStatus>(command)) {
    ControllerStatus status = co_await build_controller_status(*controller);
    co_return ok_response(request, result_to_value(status));
  }
  if (const auto* watch = std::get_if<WatchStatus>(&command)) {
    ControllerStatus status = co_await build_controller_status(*controller);
    status.full_snapshot = true;
    // Answers at once and does not wait for a change. The test is for inequality, so a client
    // whose number is ahead of the current sequence is also told that something changed.
    status.changed = watch->after_sequence != controller->state.sequence;
    co_return ok_response(request, result_to_value(status));
  }
  if (const auto* a = std::get_if<AcquireController>(&command))
    co_return co_await acquire(*controller, request, *a);
  co_return co_await mutate(*controller, request);
}

awaitable<Answer> run_controller_request(Request request, std::shared_ptr<ProxyController> controller) {
  co_return co_await apply_controller_command(std::move(controller), std::move(request));
}

RequestHandler controller_request_handler(std::shared_ptr<ProxyController> controller) {
  // A plain lambda, not a coroutine: it passes the request and a shared pointer as arguments,
  // which the coroutine's frame then owns. The running operation thus does not depend on the
  // lambda's captures staying alive.
  return [controller = std::move(controller)](Request request) {
    return run_controller_request(std::move(request), controller);
  };
}

}  // namespace tolvane::proxy_control
