#pragma once
// The agent's own units for an adopted installation: the Linux runtime context built from the configuration
// and the legacy identity, the operation journal the runtime's actions record into, and the steps of the
// phases that bring the databases, the app slot and the ingress up and finish the admitted operation.

#include <expected>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>
#include <tolvane/agent/runtime/linux_runtime.hpp>
#include <tolvane/appliance/journal.hpp>

namespace tolvane::agent {

// podman and systemctl with 120 s each, probes of 3 s, a phase deadline of 180 s, the app's CPU at 2000
// thousandths, the legacy cluster key (exactly 32 bytes) naming the secrets, the legacy database password,
// and the proxy controller of the configuration's proxy state directory.
[[nodiscard]] std::expected<LinuxRuntime, AdoptionError> prepare_adopted_runtime(const Config& config,
                                                                                 const Manifest& manifest);

// A fresh journal of the adopted release's first rollout (slot A, nothing before it), stamped now.
[[nodiscard]] appliance::OperationJournal adoption_operation_journal(const Intent& intent);

// Whether a readiness step is done: Ready moves the adoption on, NotReady waits and asks again.
enum class StepReadiness { Ready, NotReady };

// The PostgreSQL and Valkey units installed, then both databases asked once (5 s each) whether they answer.
[[nodiscard]] std::expected<StepReadiness, AdoptionError> bring_up_databases(const Config& config,
                                                                             const Manifest& manifest,
                                                                             const Intent& intent);
// The app slot's unit written and started unless its container already runs this release, then its
// readiness.
[[nodiscard]] std::expected<StepReadiness, AdoptionError> bring_up_app(const Config& config,
                                                                       const Manifest& manifest,
                                                                       const Intent& intent);
// The ingress switched to the app slot and its identity confirmed through the probe listener.
[[nodiscard]] std::expected<StepReadiness, AdoptionError> bring_up_ingress(const Config& config,
                                                                           const Manifest& manifest,
                                                                           const Intent& intent);
// The boot selection written, then the admitted operation finished as completed (once).
[[nodiscard]] std::expected<StepReadiness, AdoptionError> commit_adoption(const Config& config,
                                                                          const Manifest& manifest,
                                                                          const Intent& intent);

}  // namespace tolvane::agent
