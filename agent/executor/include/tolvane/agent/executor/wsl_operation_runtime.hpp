#pragma once
// The operation runtime of a Windows appliance: the wslc runtime context behind the executor's interface.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>

#include <tolvane/agent/executor/operation_runtime.hpp>
#include <tolvane/agent/executor/operation_worker.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/connection_status.hpp>
#include <tolvane/agent/runtime/context.hpp>

namespace tolvane::agent {

// Takes the context for the worker's whole life; its gates and clients live in it.
[[nodiscard]] std::unique_ptr<OperationRuntime> wsl_operation_runtime(RuntimeContext context);

// The worker thread's body as the run task starts it on a Windows appliance: its own store on `database`,
// the intents opened with the runtime's cluster key (the key that also names its content secrets).
[[nodiscard]] std::expected<void, WorkerError> operation_worker_main(RuntimeContext context, Config config,
                                                                     std::filesystem::path database,
                                                                     std::shared_ptr<std::atomic<bool>> stop,
                                                                     ConnectionStatusHandle status) noexcept;

}  // namespace tolvane::agent
