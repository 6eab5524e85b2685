// Every rollout action is safe to run again after the process running it was killed at any point: a driver
// process runs one action from a configuration file and a journal file, is held inside each wslc verb it
// uses (the simulator's sleeping fault) and inside its exchange with the proxy controller (the proxy service
// stopped with SIGSTOP), and is killed there; once the hold is gone the action runs again until it is done,
// and the host has converged: one container per unit, each running container created from its stored
// definition, the phase's boot set, and no secret or volume beyond what the definitions name.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/host/definition.hpp>
#include <tolvane/store/secrets.hpp>
#include <tolvane/store/store.hpp>

#include "action_driver.hpp"
#include "proxy_service_fixture.hpp"

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using appliance::OperationJournal;
using appliance::Phase;
using appliance::Slot;

// The wslc verbs the rollout actions use, as the simulator's fault rules name them (the pull step's image,
// login and pull verbs come before the actions).
const std::vector<std::string> kVerbs = {"inspect", "network", "volume", "create",
                                         "start",   "stop",    "remove", "exec"};

class Interruption : public testing::ServedHost {
 protected:
  void SetUp() override {
    testing::ServedHost::SetUp();
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < key_.size(); ++i)
      key_[i] = static_cast<std::uint8_t>(0x40 + i);
    // The limits the driver's context brings the stored definitions in line with, here too.
    context_.settings.memory_budget = testing::write_driver_host(config_path_, root_.path(), state_dir_,
                                                                 proxy_dir_, ports_, slot_ports_, key_);
  }
  void TearDown() override {
    (void)sim({"wslc-sim", "fault", "clear"});
    testing::ServedHost::TearDown();
  }

  struct Step {
    RolloutAction action;
    OperationJournal journal;
    std::string revision;
    bool valkey;
  };
  [[nodiscard]] std::vector<std::string> driver_argv(const Step& step) const {
    harness::write_file(journal_path_, appliance::serialize_operation_journal(step.journal));
    return {TOLVANE_ACTION_DRIVER_BIN,
            config_path_.string(),
            testing::kDriverCluster,
            testing::hex_of(key_),
            journal_path_.string(),
            std::to_string(static_cast<int>(step.action)),
            std::to_string(ports_.public_port),
            step.revision,
            step.valkey ? "1" : "0"};
  }
  // One run of the driver to its end: what it printed.
  std::string drive(const Step& step) const {
    auto run = harness::run_program(driver_argv(step));
    return run.out + (run.exit_code == 0 ? "" : run.err);
  }
  [[nodiscard]] std::size_t fault_rules() const {
    auto rules = json::parse(harness::read_stand_in_file(root_.path(), "wslc/faults.json"));
    return rules && rules->as_array() ? rules->as_array()->size() : 0;
  }
  // The verbs whose rules are still waiting.
  [[nodiscard]] std::set<std::string> waiting_verbs() const {
    std::set<std::string> out;
    auto rules = json::parse(harness::read_stand_in_file(root_.path(), "wslc/faults.json"));
    if (rules && rules->as_array())
      for (const json::Value& rule : *rules->as_array())
        out.insert(*rule.find("verb")->as_string());
    return out;
  }
  [[nodiscard]] bool controller_lock_held() const {
    auto lock = lock_controller_client(proxy_dir_, LockPolling{.interval = 1ms, .limit = 0ms});
    return !lock.has_value();
  }

  // Holds the driver in each verb in turn (the first call of that verb), kills it there, and once no verb
  // is left to hold, runs the action again until it is done; the proxy exchange is held the same way when
  // the action has one. Gives the verbs it was held in.
  std::vector<std::string> interrupt_everywhere(const Step& step, bool proxy_exchange) {
    std::vector<std::string> held;
    std::set<std::string> remaining(kVerbs.begin(), kVerbs.end());
    for (int run = 0; run < 40; ++run) {
      // The rules as `wslc-sim fault add --verb VERB --sleep-ms` writes them, in one go: no wslc runs now.
      json::Array rules;
      for (const std::string& verb : remaining) {
        json::Object rule;
        rule["verb"] = verb;
        rule["sleep_ms"] = json::Value(std::uint64_t{600000});
        rules.emplace_back(std::move(rule));
      }
      harness::write_stand_in_file(root_.path(), "wslc/faults.json", json::write_compact(json::Value(rules)));
      harness::BackgroundProgram driver(driver_argv(step), root_.path() / "driver");
      EXPECT_TRUE(harness::wait_until(
          [&] { return testing::process_ended(driver.pid()) || fault_rules() < remaining.size(); }, 60s));
      if (fault_rules() == remaining.size()) {
        (void)driver.wait();
        break;
      }
      const std::set<std::string> waiting = waiting_verbs();
      for (const std::string& verb : remaining)
        if (!waiting.contains(verb)) held.push_back(verb);
      testing::kill_with_children(driver);
      remaining = waiting;
    }
    EXPECT_EQ(sim({"wslc-sim", "fault", "clear"}).exit_code, 0);

    if (proxy_exchange) {
      // Stopped, the controller answers nothing: the driver waits inside the exchange, holding the lock.
      service_->pause();
      harness::BackgroundProgram driver(driver_argv(step), root_.path() / "driver");
      const bool exchanging = harness::wait_until([&] { return controller_lock_held(); }, 60s);
      testing::kill_with_children(driver);
      service_->resume();
      EXPECT_TRUE(exchanging) << "the driver never reached the proxy exchange";
      if (exchanging) held.emplace_back("proxy exchange");
    }

    std::string last;
    EXPECT_TRUE(harness::wait_until([&] { return (last = drive(step)) != "not-yet\n"; }, 60s));
    EXPECT_EQ(last, "done\n") << "action " << static_cast<int>(step.action);
    return held;
  }

  // The host after a finished action: exactly `units` exist, each running one created from its stored
  // definition; the boot set of `rollout`; volumes and secrets only those the definitions name.
  void expect_converged(const std::set<std::string>& units, const appliance::Rollout& rollout,
                        const Databases& databases, bool force_release_view, const std::string& label) {
    auto state = json::parse(harness::read_stand_in_file(root_.path(), "wslc/state.json"));
    ASSERT_TRUE(state) << label;
    std::set<std::string> containers;
    if (const json::Value* all = state->find("containers"); all && all->as_object())
      for (const auto& [name, record] : *all->as_object())
        containers.insert(name);
    EXPECT_EQ(containers, units) << label;
    std::string definitions;
    for (const std::string& unit : units) {
      auto inspected = host::inspect_container(*context_.wslc, unit);
      ASSERT_TRUE(inspected && *inspected) << label << " " << unit;
      auto definition = host::read_definition(*context_.wslc, unit);
      ASSERT_TRUE(definition && *definition) << label << " " << unit;
      definitions += harness::read_file(host::definition_path(wslc_dir(), unit));
      if (!(*inspected)->running) continue;
      auto digest = host::definition_digest(**definition);
      ASSERT_TRUE(digest);
      const auto label_value = (*inspected)->labels.find(std::string(host::kDefinitionLabel));
      ASSERT_NE(label_value, (*inspected)->labels.end()) << label << " " << unit;
      EXPECT_EQ(label_value->second, *digest) << label << " " << unit;
    }
    bool redis_defined = units.contains("redis");
    std::string boot = "[";
    for (const std::string& name : rollout_boot_set(rollout, databases, redis_defined && !force_release_view))
      boot += (boot.size() > 1 ? ",\"" : "\"") + name + "\"";
    EXPECT_EQ(harness::read_file(wslc_dir() / "boot.json"), boot + "]") << label;

    std::set<std::string> volumes;
    if (const json::Value* all = state->find("volumes"); all && all->as_object())
      for (const auto& [name, record] : *all->as_object())
        volumes.insert(name);
    EXPECT_EQ(volumes, (std::set<std::string>{"tolvane-postgres", "tolvane-redis", "tolvane-shopdata"}))
        << label;
    // Content secrets are named by their values: a rerun makes none beyond those some definition names, and
    // those the earlier releases' definitions named.
    static const std::regex kSecret("tolvane-[0-9a-f]{64}");
    std::set<std::string> named(seen_secrets_);
    for (std::sregex_iterator it(definitions.begin(), definitions.end(), kSecret), end; it != end; ++it)
      named.insert(it->str());
    for (const auto& entry : fs::directory_iterator(wslc_dir() / "secrets")) {
      EXPECT_TRUE(named.contains(entry.path().filename().string()))
          << label << ": secret " << entry.path().filename();
      seen_secrets_.insert(entry.path().filename().string());
    }
  }

  fs::path config_path_ = root_.path() / "agent.json";
  fs::path journal_path_ = root_.path() / "journal.json";
  std::array<std::uint8_t, 32> key_{};
  std::set<std::string> seen_secrets_;
};

// The three releases' actions in the order the operation step runs them: the first and second rollouts
// whole, and a release after the first that fails after its start.
class InterruptedRollouts : public Interruption {
 protected:
  struct Row {
    const char* name;
    Step step;
    bool proxy_exchange;
    std::set<std::string> units;
    bool force_release_view;
  };

  [[nodiscard]] OperationJournal journal_now(Slot active, Slot candidate, bool initial, Phase phase) const {
    OperationJournal out = journal(active, candidate, initial, phase);
    // The driver's clock is the host's.
    out.phase_started_unix_ms = static_cast<std::uint64_t>(platform::system_clock().wall_ms());
    return out;
  }
  [[nodiscard]] std::vector<Row> rows() const {
    auto journal = [&](Slot active, Slot candidate, bool initial, Phase phase) {
      return journal_now(active, candidate, initial, phase);
    };
    const std::set<std::string> first_units = {"postgres", "redis", "app-a"};
    const std::set<std::string> both_slots = {"postgres", "redis", "app-a", "app-b"};
    const std::vector<Row> rows = {
        {"first start",
         {RolloutAction::StartCandidate, journal(Slot::B, Slot::A, true, Phase::Starting), "rel-1", true},
         false,
         first_units,
         false},
        {"first ready",
         {RolloutAction::AwaitReady, journal(Slot::B, Slot::A, true, Phase::WaitingReady), "rel-1", true},
         false,
         first_units,
         false},
        {"first switch",
         {RolloutAction::SwitchIngress, journal(Slot::B, Slot::A, true, Phase::Switching), "rel-1", true},
         true,
         first_units,
         false},
        {"first retire",
         {RolloutAction::RetireOld, journal(Slot::B, Slot::A, true, Phase::RetiringOld), "rel-1", true},
         false,
         first_units,
         true},
        {"second start",
         {RolloutAction::StartCandidate, journal(Slot::A, Slot::B, false, Phase::Starting), "rel-2", true},
         false,
         both_slots,
         false},
        {"second ready",
         {RolloutAction::AwaitReady, journal(Slot::A, Slot::B, false, Phase::WaitingReady), "rel-2", true},
         false,
         both_slots,
         false},
        {"second switch",
         {RolloutAction::SwitchIngress, journal(Slot::A, Slot::B, false, Phase::Switching), "rel-2", true},
         true,
         both_slots,
         false},
        {"second retire",
         {RolloutAction::RetireOld, journal(Slot::A, Slot::B, false, Phase::RetiringOld), "rel-2", true},
         true,
         both_slots,
         true},
        // After the first, a release that fails after its start: the candidate is removed, Valkey still
        // defined.
        {"third start",
         {RolloutAction::StartCandidate, journal(Slot::A, Slot::B, false, Phase::Starting), "rel-3", false},
         false,
         both_slots,
         false},
        {"third removed",
         {RolloutAction::RemoveCandidate, journal(Slot::A, Slot::B, false, Phase::CleaningCandidate), "rel-3",
          false},
         false,
         both_slots,
         false},
    };
    return rows;
  }

  // The rows before `prepared` run here without interruption, then the rows from `first` to `last` in the
  // driver, interrupted everywhere.
  void interrupt_rows(std::size_t prepared, std::size_t first, std::size_t last) {
    const std::vector<Row> all = rows();
    for (std::size_t i = 0; i < prepared; ++i) {
      // Here the context's own clock decides.
      OperationJournal here = all[i].step.journal;
      here.phase_started_unix_ms = static_cast<std::uint64_t>(clock_.wall_ms());
      ASSERT_TRUE(run_until_done(
          all[i].step.action,
          testing::routed_release(ports_.public_port, all[i].step.revision, all[i].step.valkey), here))
          << all[i].name;
    }
    if (fs::exists(wslc_dir() / "secrets"))
      for (const auto& entry : fs::directory_iterator(wslc_dir() / "secrets"))
        seen_secrets_.insert(entry.path().filename().string());
    const Databases with_valkey = testing::routed_release(0, "", true).databases;
    const Databases without_valkey = testing::routed_release(0, "", false).databases;
    for (std::size_t i = first; i < last; ++i) {
      const Row& row = all[i];
      const std::vector<std::string> held = interrupt_everywhere(row.step, row.proxy_exchange);
      // A first rollout's retirement writes only the boot set: it has no wslc verb to be held in.
      if (row.name != std::string_view("first retire")) {
        EXPECT_FALSE(held.empty()) << row.name;
      }
      std::string list;
      for (const std::string& verb : held)
        list += " " + verb;
      std::printf("%s: held in%s\n", row.name, list.c_str());
      appliance::Rollout rollout = row.step.journal.rollout;
      if (row.step.action == RolloutAction::RetireOld) rollout.phase = Phase::Completed;
      if (row.step.action == RolloutAction::RemoveCandidate) rollout.phase = Phase::Failed;
      expect_converged(row.units, rollout, row.step.valkey ? with_valkey : without_valkey,
                       row.force_release_view, row.name);
      if (HasFailure()) return;
    }
  }
};

// Each test interrupts a few actions, after running the ones before them here, so that no test runs long.
TEST_F(InterruptedRollouts, TheFirstReleaseStarts) {
  interrupt_rows(0, 0, 1);
}

TEST_F(InterruptedRollouts, TheFirstReleaseIsVerifiedAndCompleted) {
  interrupt_rows(1, 1, 4);
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-a");
}

TEST_F(InterruptedRollouts, TheSecondReleaseStarts) {
  interrupt_rows(4, 4, 5);
}

TEST_F(InterruptedRollouts, TheSecondReleaseSwitchesAndDrainsTheFirst) {
  interrupt_rows(5, 5, 8);
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-b");
}

TEST_F(InterruptedRollouts, AFailedReleaseIsRemovedAfterItsStart) {
  interrupt_rows(4, 8, 10);
  // The failed candidate never took the ingress.
  EXPECT_EQ(testing::curl_slot(ports_.public_url()), "200 app-a");
}

}  // namespace
}  // namespace tolvane::agent
