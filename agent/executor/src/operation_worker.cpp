#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <tolvane/agent/backups/backup_run.hpp>
#include <tolvane/agent/executor/operation_step.hpp>
#include <tolvane/agent/executor/operation_worker.hpp>
#include <tolvane/platform/log.hpp>

namespace tolvane::agent {

namespace {

// Whole seconds: a turn that comes 4.9 s after the last run waits for the next one.
bool interval_due(const std::optional<platform::Clock::Monotonic>& last, platform::Clock::Monotonic now,
                  std::chrono::seconds interval) {
  if (!last) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= interval;
}

void sleep_for_real(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::expected<void, WorkerError> run_worker(OperationWorkerContext& context) {
  auto store = store::open_store(context.config.database, store::kDefaultCapacity);
  if (!store) return std::unexpected(WorkerError(WorkerError::Kind::Store, store.error().display()));

  BackupSpawner spawn = std::move(context.spawn_backup);
  if (!spawn) {
    spawn = [path = context.config.config_path]() { return spawn_backup_process(path); };
  }
  OperationWorkerState state{
      .config = std::move(context.config),
      .cluster_key = context.cluster_key,
      .runtime = std::move(context.runtime),
      .status = std::move(context.status),
      .store = std::move(*store),
      .sleep = context.sleep ? std::move(context.sleep) : sleep_for_real,
      .spawn_backup = std::move(spawn),
      .last_5s = std::nullopt,
      .last_30s = std::nullopt,
      .backup_child = std::nullopt,
      .mdns = {},
      .mdns_error = std::nullopt,
  };
  state.runtime->sync_firewall_rules();
  run_operation_worker_loop(*context.stop, state);
  // A scheduled backup that still runs finishes on its own; stopping the agent must not cut it short.
  if (state.backup_child) state.backup_child->release();
  return {};
}

}  // namespace

std::expected<void, WorkerError> operation_worker_main(OperationWorkerContext context) noexcept {
  // Nothing may end the agent from this thread: whatever escapes becomes the thread's result.
  try {
    return run_worker(context);
  } catch (...) {
    return std::unexpected(WorkerError(WorkerError::Kind::Panicked, std::string(kWorkerPanicked)));
  }
}

void run_operation_worker_loop(const std::atomic<bool>& stop, OperationWorkerState& state) {
  if (stop.load()) return;
  const platform::Clock& clock = state.runtime->clock();
  for (;;) {
    // While a proxy upgrade is pending the operations wait; the periodic work goes on.
    if (!upgrade_pending_present(state.config)) {
      if (auto stepped = run_operation_step(state.store, state.cluster_key, *state.runtime); !stepped) {
        platform::log_message(fmt::format("local operation blocked: {}; inspect journal before recovery",
                                          stepped.error().display()));
      }
    }
    if (interval_due(state.last_5s, clock.monotonic(), std::chrono::seconds(5))) {
      reconcile_every_5s(state);
      state.last_5s = clock.monotonic();
    }
    if (interval_due(state.last_30s, clock.monotonic(), std::chrono::seconds(30))) {
      reconcile_every_30s(state);
      state.last_30s = clock.monotonic();
    }
    state.sleep(kWorkerTurnSleep);
    if (stop.load()) return;
  }
}

}  // namespace tolvane::agent
