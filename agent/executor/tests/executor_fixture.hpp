/*
 * Lets a test drive the executor one step at a time and look at what it asked and what it stored.
 * A test admits or installs intents, may write a journal in a chosen phase, sets the answers of
 * the scripted runtime and then calls step(), which runs on the same store, key and runtime the
 * helpers use. Afterwards it reads the recorded calls and loads the operation again from the
 * store. An operation must be admitted before a journal can be put on it, since the journal is
 * written under the id that admission returned.
 */
#pragma once
// A runtime that answers as a test scripts it and records what the executor asked, and a real state.db
// with sealed intents, installed releases and operations standing in a chosen phase.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/executor/operation_runtime.hpp>
#include <tolvane/agent/executor/operation_step.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent::testing {

using appliance::ApplianceError;
using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;
using appliance::SlotObservation;

inline constexpr std::string_view kAppliance = "shop-1";

// Repeats one character 64 times, the length of a SHA-256 in hex, so pin("postgres", 'b') is
// "postgres@sha256:" and 64 b's. The digit should be a hex character to look like a digest.
inline std::string pin(std::string_view repository, char digit) {
  return std::string(repository) + "@sha256:" + std::string(64, digit);
}

// `digit` changes the app's digest only; postgres keeps 'b' and valkey 'c'. Two releases built
// here can thus differ in their app and still agree on the database digests.
inline ResolvedImages resolved_for(bool valkey, char digit = 'a') {
  ResolvedImages images{{"app", pin("registry.test/shop", digit)}, {"postgres", pin("postgres", 'b')}};
  if (valkey) images.emplace("valkey", pin("valkey", 'c'));
  return images;
}

// The images are tags, not digests, so a test can tell whether the executor pinned them. The
// parameter is moved away first, which is why the app's tag is built from intent.revision: "r2"
// gives "registry.test/shop:r2".
inline Intent release_intent(std::string revision, bool valkey = false) {
  Intent intent = new_intent(std::string(kAppliance));
  intent.revision = std::move(revision);
  intent.app_name = "shop";
  App app;
  app.name = "web";
  app.image = "registry.test/shop:" + intent.revision;
  app.readiness_port = 8080;
  intent.app = app;
  intent.databases["postgres"] = Database{"postgres", "postgres:16", "16", {}};
  if (valkey) intent.databases["valkey"] = Database{"valkey", "valkey:8", "8", {}};
  return intent;
}

// Every answer is a field the test sets; every call is recorded in order as one line.
class ScriptedRuntime final : public OperationRuntime {
 public:
  // The default start is exactly 1,000 ms after the phase start that journal_in() writes. Time
  // stands still until a test advances clock_.
  explicit ScriptedRuntime(std::int64_t wall_ms = 1'700'000'000'000) : clock_(wall_ms) {}

  [[nodiscard]] const platform::Clock& clock() const override { return clock_; }

  RuntimeResult<SlotObservation> verify_candidate_route(const Intent& intent,
                                                        const OperationJournal& /*journal*/) override {
    calls.push_back("observe");
    intents.push_back(intent);
    return observation;
  }
  // The action is kept twice: by name in `calls`, where its order among the other calls shows, and
  // as a value in `actions`, which tests compare without the observations in between.
  RuntimeResult<ActionResult> apply_runtime_actions(RolloutAction action, const Intent& intent,
                                                    const OperationJournal& /*journal*/) override {
    calls.push_back(std::string(rollout_action_name(action)));
    actions.push_back(action);
    intents.push_back(intent);
    return action_answer;
  }
  RuntimeResult<ResolvedImages> plan_release_rollout(const Intent& intent) override {
    calls.push_back("plan");
    intents.push_back(intent);
    return plan_answer;
  }
  // The recorded line tells whether an installed journal was handed in. On success the images come
  // back as they were given, so what the plan answered is what reaches the journal.
  RuntimeResult<ResolvedImages> check_release_database_digests(const Intent& /*intent*/,
                                                               const OperationJournal* installed,
                                                               const ResolvedImages& resolved) override {
    calls.push_back(installed ? "digests installed" : "digests first");
    if (!digest_answer) return std::unexpected(digest_answer.error());
    return resolved;
  }
  RuntimeResult<bool> phase_deadline_elapsed(const OperationJournal& /*journal*/) override {
    calls.push_back("deadline");
    return deadline;
  }
  RuntimeResult<bool> active_route_published(Slot slot) override {
    calls.push_back("published " + std::string(appliance::slot_name(slot)));
    return published;
  }
  RuntimeResult<bool> refresh_active_route(const Intent& intent, Slot slot) override {
    calls.push_back("refresh " + std::string(appliance::slot_name(slot)) + " " + intent.revision);
    return refreshed;
  }
  RuntimeResult<void> reconcile_proxy_routes(const Intent& intent, Slot slot) override {
    calls.push_back("routes " + std::string(appliance::slot_name(slot)) + " " + intent.revision);
    return routes;
  }
  // on_local runs before the answer is read, so a hook that sets local_answer changes the result
  // of this same call.
  RuntimeResult<ActionResult> run_local_unit_action(std::string_view action, std::string_view target,
                                                    std::string_view phase_word, const Intent& intent,
                                                    const OperationJournal& /*journal*/) override {
    calls.push_back("local " + std::string(action) + " " + std::string(target) + " " +
                    std::string(phase_word));
    intents.push_back(intent);
    if (on_local) on_local();
    return local_answer;
  }
  RuntimeResult<void> run_postgres_refresh_step(store::Store& /*store*/,
                                                const store::OperationRecord& operation,
                                                const Intent& /*intent*/) override {
    calls.push_back("refresh-step " + operation.phase);
    return refresh_step;
  }
  // The call is recorded and the hook has run before the throw, so both can be checked even when
  // the boot fails with an exception.
  std::expected<void, std::string> start_boot_set() override {
    calls.push_back("boot");
    if (on_boot) on_boot();
    if (throw_on_boot) throw std::runtime_error("scripted failure");
    return boot;
  }
  void sync_firewall_rules() override { calls.push_back("firewall"); }

  platform::FakeClock clock_;
  // The defaults let every call succeed, and the yes-or-no answers are no. A test sets only what
  // its case is about.
  RuntimeResult<SlotObservation> observation = SlotObservation{};
  RuntimeResult<ActionResult> action_answer = ActionResult::Done;
  RuntimeResult<ResolvedImages> plan_answer = resolved_for(false);
  RuntimeResult<void> digest_answer;
  RuntimeResult<bool> deadline = false;
  RuntimeResult<bool> published = false;
  RuntimeResult<bool> refreshed = false;
  RuntimeResult<void> routes;
  RuntimeResult<ActionResult> local_answer = ActionResult::Done;
  RuntimeResult<void> refresh_step;
  std::expected<void, std::string> boot;
  bool throw_on_boot = false;
  std::function<void()> on_boot;
  std::function<void()> on_local;

  std::vector<std::string> calls;
  std::vector<RolloutAction> actions;
  // Filled by the observation, the rollout actions, the plan and the local unit actions. The last
  // element is the intent of the latest of those calls; the route and refresh calls leave no
  // intent here.
  std::vector<Intent> intents;
};

// The key is the same for each appliance, and the same key_ seals the intents in admit() and is
// passed to step().
inline ClusterKey test_key() {
  std::array<std::uint8_t, kClusterKeySize> bytes{};
  bytes.fill(7);
  return ClusterKey(bytes);
}

// Copies the bytes into a container of its own, because the view refers to the caller's text.
inline store::Bytes bytes_of_text(std::string_view text) {
  auto view = store::bytes_of(text);
  return {view.begin(), view.end()};
}

// A real state.db under a fresh directory, with helpers that put operations where a test needs them; a
// table test makes one per row.
class TestAppliance {
 public:
  // Opened on first use and then kept, so the helpers and the step work on one store.
  store::Store& db() {
    if (!store_) {
      auto opened = store::open_store(dir_.path() / "state.db", store::kDefaultCapacity);
      EXPECT_TRUE(opened) << opened.error().display();
      store_.emplace(std::move(*opened));
    }
    return *store_;
  }

  // Commands are numbered cmd-1, cmd-2 and so on, and record() counts through the same names to
  // find an operation. A refused admission fails the test and returns 0.
  std::int64_t admit(const Intent& intent) {
    const std::string command = "cmd-" + std::to_string(++count_);
    auto sealed = seal_intent(key_, kAppliance, intent);
    EXPECT_TRUE(sealed);
    store::AdmissionRequest request{std::string(kAppliance), command, "c-" + command, bytes_of_text(command),
                                    std::move(*sealed)};
    auto admission = store::accept_operation(db(), request);
    EXPECT_TRUE(admission) << admission.error().display();
    return admission ? admission->operation : 0;
  }

  // A completed release: its journal's rollout Completed with `serving` as the candidate.
  std::int64_t install(const Intent& intent, Slot serving = Slot::A, bool valkey = false,
                       std::optional<appliance::PostgresMaintenanceState> postgres = std::nullopt) {
    const std::int64_t id = admit(intent);
    OperationJournal journal;
    journal.operation_id = id;
    journal.revision = intent.revision;
    // The rollout lists the active slot, the candidate and the phase. Serving from A is therefore
    // {B, A, Completed}: the release was the candidate and has taken over.
    journal.rollout = {appliance::other_slot(serving), serving, Phase::Completed};
    journal.resolved_images = resolved_for(valkey);
    journal.postgres = std::move(postgres);
    const std::string text = serialize_journal(journal);
    EXPECT_TRUE(store::finish_operation(db(), id, true, store::bytes_of(text)));
    return id;
  }

  // Writes `journal` with its rollout's phase word onto operation `id`.
  void stand(std::int64_t id, OperationJournal& journal) {
    // The id is written into the caller's journal as well. A failing assertion below leaves only
    // this helper; the test itself goes on.
    journal.operation_id = id;
    ASSERT_TRUE(persist_operation_journal(db(), id, journal));
  }

  // The journal of a rollout that stands in `phase`: slots from the installed state (initial: B active).
  OperationJournal journal_in(Phase phase, bool initial, std::string revision = "r2") {
    // The app digest 'd' differs from the 'a' of an installed release. The phase start is not
    // zero, because a waiting phase without one spends its first step on setting it.
    OperationJournal journal;
    journal.revision = std::move(revision);
    journal.initial = initial;
    journal.rollout =
        initial ? appliance::Rollout{Slot::B, Slot::A, phase} : appliance::Rollout{Slot::A, Slot::B, phase};
    journal.phase_started_unix_ms = 1'699'999'999'000;
    journal.resolved_images = resolved_for(false, 'd');
    return journal;
  }

  // The store is asked by command, not by id, so each command this fixture knows is tried: first
  // the numbered ones, then the operator requests. A request missing from local_requests_ is not
  // found; that fails the test and returns an empty record.
  store::OperationRecord record(std::int64_t id) {
    for (int n = 1; n <= count_; ++n) {
      auto found = store::operation_by_command(db(), kAppliance, "cmd-" + std::to_string(n));
      if (found && *found && (*found)->id == id) return **found;
    }
    for (const auto& request : local_requests_) {
      auto found =
          store::operation_by_command(db(), kAppliance, std::string(store::kLocalCommandPrefix) + request);
      if (found && *found && (*found)->id == id) return **found;
    }
    ADD_FAILURE() << "no operation " << id;
    return {};
  }

  // Reads the stored journal, not the one a test holds in memory. If it can't be parsed the test
  // fails and goes on with a default journal.
  OperationJournal journal_of(std::int64_t id) {
    auto parsed = parse_journal(record(id).journal);
    EXPECT_TRUE(parsed) << parsed.error().display();
    return parsed.value_or(OperationJournal{});
  }

  std::expected<void, ApplianceError> step() { return agent::run_operation_step(db(), key_, runtime_); }

  // Declared before the store, so it is destroyed after it: the database is closed before its
  // directory object goes away.
  harness::TempDir dir_;
  ClusterKey key_ = test_key();
  ScriptedRuntime runtime_;
  std::optional<store::Store> store_;
  std::vector<std::string> local_requests_;
  int count_ = 0;
};

}  // namespace tolvane::agent::testing
