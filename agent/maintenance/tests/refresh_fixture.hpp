#pragma once
// A simulated appliance with an installed release in a real state.db, and the driver of a refresh
// operation: admission, one step at a time as the operation worker takes them, and the store read back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/maintenance/postgres_refresh.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/database_digests.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/store/queue.hpp>

#include "maintenance_fixture.hpp"

namespace tolvane::agent::testing {

using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;

// Admits one control-plane operation and gives its id.
inline std::int64_t admit(store::Store& store, const std::string& appliance, const std::string& command) {
  store::AdmissionRequest request;
  request.appliance = appliance;
  request.command = command;
  request.correlation = "corr-" + command;
  request.identity = Bytes(32, 0x11);
  request.descriptor = Bytes{0x01};
  auto admitted = store::accept_operation(store, request);
  EXPECT_TRUE(admitted) << admitted.error().display();
  return admitted ? admitted->operation : 0;
}

inline std::optional<store::OperationRecord> operation(store::Store& store, const std::string& appliance,
                                                       const std::string& command) {
  auto found = store::operation_by_command(store, appliance, command);
  EXPECT_TRUE(found) << found.error().display();
  return found ? *found : std::nullopt;
}

inline OperationJournal journal_of(const store::OperationRecord& record) {
  auto journal = journal_of_operation(record);
  EXPECT_TRUE(journal) << journal.error().display();
  return journal ? *journal : OperationJournal{};
}

class RefreshHost : public DatabaseHost {
 protected:
  void SetUp() override {
    DatabaseHost::SetUp();
    auto opened = store::open_store(root_.path() / "state.db", store::kDefaultCapacity);
    ASSERT_TRUE(opened) << opened.error().display();
    store_.emplace(std::move(*opened));
  }

  // The first release installed by the runtime's start-candidate and await-ready, recorded as the
  // completed operation whose journal names its pinned images.
  void install() {
    OperationJournal journal;
    journal.initial = true;
    journal.revision = release_.revision;
    journal.rollout = appliance::Rollout{Slot::B, Slot::A, Phase::Starting};
    journal.phase_started_unix_ms = static_cast<std::uint64_t>(clock_.wall_ms());
    auto started = start_candidate(context_, release_, journal);
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(harness::wait_until(
        [&] {
          auto ready = await_candidate_ready(context_, release_, journal);
          return ready && *ready == ActionResult::Done;
        },
        60s));
    ASSERT_TRUE(postgres_answers());
    journal.operation_id = admit(*store_, appliance(), "release-1");
    journal.rollout.phase = Phase::Completed;
    journal.resolved_images = {{"app", release_.app->image},
                               {"postgres", release_.databases["postgres"].image},
                               {"valkey", release_.databases["valkey"].image}};
    const std::string text = serialize_journal(journal);
    ASSERT_TRUE(store::finish_operation(*store_, journal.operation_id, true, store::bytes_of(text)));
  }

  [[nodiscard]] std::string appliance() const { return release_.appliance; }

  // A refresh release as the control plane states it: tags, the new PostgreSQL image, the flag.
  static Intent refresh_release(std::string postgres_image) {
    Intent intent = release_intent();
    intent.revision = "rel-2";
    intent.postgres_refresh = true;
    intent.databases["postgres"].image = std::move(postgres_image);
    return intent;
  }

  // One step of the oldest unfinished operation; its phase word afterwards.
  std::string step(const Intent& intent) {
    auto active = store::active_operation(*store_);
    EXPECT_TRUE(active && *active);
    if (!active || !*active) return "";
    const std::string command = (*active)->command;
    auto stepped = run_postgres_refresh_step(*store_, **active, intent, context_);
    EXPECT_TRUE(stepped) << stepped.error().display();
    return operation(*store_, appliance(), command)->phase;
  }

  // Steps until the operation is finished; the phase words it went through, each once.
  std::vector<std::string> run_to_end(const Intent& intent, const std::string& command) {
    std::vector<std::string> words;
    EXPECT_TRUE(harness::wait_until(
        [&] {
          const std::string word = step(intent);
          if (words.empty() || words.back() != word) words.push_back(word);
          return store::is_finished_phase(operation(*store_, appliance(), command)->phase);
        },
        120s))
        << ::testing::PrintToString(words);
    return words;
  }

  [[nodiscard]] std::optional<std::string> running_image(std::string_view name) const {
    auto inspected = host::inspect_container(*context_.wslc, name);
    if (!inspected || !*inspected || !(*inspected)->running) return std::nullopt;
    return (*inspected)->image;
  }

  std::optional<store::Store> store_;
};

}  // namespace tolvane::agent::testing
