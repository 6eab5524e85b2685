/*
 * Connects the operation worker to the real host. A runtime object owns the RuntimeContext and
 * answers the worker's calls by passing them on to free functions of the agent and the host
 * library. The worker entry builds that runtime, puts it into an OperationWorkerContext with the
 * configuration and the stop flag, and calls the general entry. The worker then reaches the host
 * through the OperationRuntime interface, so its loop does not depend on this class.
 */
#include <string>
#include <utility>
#include <vector>

#include <tolvane/agent/executor/wsl_operation_runtime.hpp>
#include <tolvane/agent/maintenance/postgres_refresh.hpp>
#include <tolvane/agent/maintenance/unit_actions.hpp>
#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/database_digests.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/host/firewall_rules.hpp>
#include <tolvane/host/wslc.hpp>

namespace tolvane::agent {

namespace {

using appliance::OperationJournal;
using appliance::Slot;

// The forwarding methods share their names with the free functions they call. The agent:: prefix
// is needed: without it, lookup would find the member first and not the free function.
class WslOperationRuntime final : public OperationRuntime {
 public:
  explicit WslOperationRuntime(RuntimeContext context) : context_(std::move(context)) {}

  // The reference points to the clock held by the context, so it must not be used after the
  // runtime is gone. The worker loop keeps it for its whole run, while its state owns the runtime.
  [[nodiscard]] const platform::Clock& clock() const override { return *context_.clock; }

  RuntimeResult<appliance::SlotObservation> verify_candidate_route(const Intent& intent,
                                                                   const OperationJournal& journal) override {
    return agent::verify_candidate_route(context_, intent, journal);
  }
  RuntimeResult<ActionResult> apply_runtime_actions(RolloutAction action, const Intent& intent,
                                                    const OperationJournal& journal) override {
    return agent::apply_runtime_actions(context_, action, intent, journal);
  }
  RuntimeResult<ResolvedImages> plan_release_rollout(const Intent& intent) override {
    return agent::plan_release_rollout(context_, intent);
  }
  // This call passes no context on: the check gets just the intent, the installed journal and the
  // resolved images.
  RuntimeResult<ResolvedImages> check_release_database_digests(const Intent& intent,
                                                               const OperationJournal* installed,
                                                               const ResolvedImages& resolved) override {
    return agent::check_release_database_digests(intent, installed, resolved);
  }
  RuntimeResult<bool> phase_deadline_elapsed(const OperationJournal& journal) override {
    return agent::phase_deadline_elapsed(context_, journal);
  }
  RuntimeResult<bool> active_route_published(Slot slot) override {
    return agent::active_route_published(context_, slot);
  }
  RuntimeResult<bool> refresh_active_route(const Intent& intent, Slot slot) override {
    return agent::refresh_active_route(context_, intent, slot);
  }
  RuntimeResult<void> reconcile_proxy_routes(const Intent& intent, Slot slot) override {
    return agent::reconcile_proxy_routes(context_, intent, slot);
  }
  RuntimeResult<ActionResult> run_local_unit_action(std::string_view action, std::string_view target,
                                                    std::string_view phase_word, const Intent& intent,
                                                    const OperationJournal& journal) override {
    return agent::run_local_unit_action(context_, action, target, phase_word, intent, journal);
  }
  // Unlike the other forwards, this one also hands over the store and the operation record.
  RuntimeResult<void> run_postgres_refresh_step(store::Store& store, const store::OperationRecord& operation,
                                                const Intent& intent) override {
    return agent::run_postgres_refresh_step(store, operation, intent, context_);
  }
  // The worker's 5-second pass calls this again even after a success, so it must be harmless when
  // the set already runs. The host error is cut down to its message, which is what the worker
  // logs.
  std::expected<void, std::string> start_boot_set() override {
    if (auto started = host::start_boot_set(*context_.wslc); !started)
      return std::unexpected(started.error().message);
    return {};
  }
  // Returns nothing, so the worker goes on into its loop whatever happens to the rules, short of
  // an exception. It is called once, before the first turn, so later changes to the settings are
  // not picked up from here.
  void sync_firewall_rules() override {
    const RuntimeSettings& settings = context_.settings;
    // Stays empty when there are no ingress settings; the addresses are passed on as configured
    // text, without parsing.
    std::vector<std::string> bind_addresses;
    if (settings.ingress)
      for (const auto& address : settings.ingress->bind_addresses)
        bind_addresses.push_back(address.text);
    host::sync_firewall_rules(context_.command_runner(), settings.allowed_ingress_ports,
                              settings.windows_firewall, bind_addresses);
  }

 private:
  RuntimeContext context_;
};

}  // namespace

// Takes the context by value and moves it in, so the runtime owns its copy and the caller sees
// only the interface.
std::unique_ptr<OperationRuntime> wsl_operation_runtime(RuntimeContext context) {
  return std::make_unique<WslOperationRuntime>(std::move(context));
}

// This overload differs from the general entry in taking a RuntimeContext and a separate database
// path. It blocks until the worker ends and returns that worker's result.
std::expected<void, WorkerError> operation_worker_main(RuntimeContext context, Config config,
                                                       std::filesystem::path database,
                                                       std::shared_ptr<std::atomic<bool>> stop,
                                                       ConnectionStatusHandle status) noexcept {
  // The general entry catches only what is thrown inside it. This block covers the steps before
  // it, such as copying the key and allocating the runtime, since an exception leaving a noexcept
  // function would end the process.
  try {
    // Copied out first, because the context is moved into the runtime below.
    const ClusterKey key(context.secret_naming_key);
    // The separate path replaces the one in the configuration, and the worker opens its store from
    // this field.
    config.database = std::move(database);
    // The empty sleep and spawn_backup make the worker fall back to a real thread sleep and to
    // starting a backup process with the configuration path.
    return operation_worker_main(OperationWorkerContext{
        .config = std::move(config),
        .cluster_key = key,
        .runtime = wsl_operation_runtime(std::move(context)),
        .status = std::move(status),
        .stop = std::move(stop),
        .sleep = {},
        .spawn_backup = {},
    });
  } catch (...) {
    return std::unexpected(WorkerError(WorkerError::Kind::Panicked, std::string(kWorkerPanicked)));
  }
}

}  // namespace tolvane::agent
