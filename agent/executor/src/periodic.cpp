/*
 * Does the worker's repeating upkeep. The 5-second pass starts the boot set and republishes the
 * proxy routes; the 30-second pass runs the backup schedule, then renews the mDNS announcements
 * and reports their status. Work that depends on the installed release reads it afresh from the
 * store, so a newly completed operation takes effect without a signal. A failed task is logged and
 * tried again on a later pass, and it does not keep the tasks after it from running. The backup
 * process, the announcer and the last mDNS error stay in the worker state between passes.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <tolvane/agent/backups/backup_schedule.hpp>
#include <tolvane/agent/executor/operation_worker.hpp>
#include <tolvane/agent/lib/store_failure.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/agent/runtime/records.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/socket_address.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

using appliance::ApplianceError;

namespace {

using Result = std::expected<void, ApplianceError>;

// The installed release: the last completed operation's intent and journal.
struct InstalledRelease {
  Intent intent;
  appliance::OperationJournal journal;
};

// There are three outcomes: an error when the store, the intent or the journal cannot be read, an
// empty optional when no operation has completed yet, and otherwise both records from the same
// operation. Callers must test the optional separately from the error.
std::expected<std::optional<InstalledRelease>, ApplianceError> installed_release(store::Store& store,
                                                                                 const ClusterKey& key,
                                                                                 std::string_view appliance) {
  auto last = store::last_completed_operation(store, appliance);
  if (!last) return std::unexpected(store_failure(last.error()));
  if (!*last) return std::optional<InstalledRelease>();
  auto intent = open_sealed_intent(key, (*last)->appliance, (*last)->descriptor);
  if (!intent) return std::unexpected(std::move(intent.error()));
  auto journal = parse_journal((*last)->journal);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return std::optional<InstalledRelease>(InstalledRelease{std::move(*intent), std::move(*journal)});
}

// Republishes the routes of the installed release to the slot that serves it, unless an operation is
// under way (it owns the routes until it finishes).
Result reconcile_installed_routes(OperationWorkerState& state) {
  auto active = store::active_operation(state.store);
  // A store that cannot tell says nothing about the routes; the republication below is harmless.
  if (active && *active) return {};
  auto installed = installed_release(state.store, state.cluster_key, state.config.appliance);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return {};
  // The revision is changed in this copy only; the stored descriptor keeps the one it was sealed
  // with.
  Intent& intent = (*installed)->intent;
  const auto& journal = (*installed)->journal;
  // After a PostgreSQL refresh the application keeps the revision that the refresh served.
  if (journal.postgres) intent.revision = journal.postgres->app_revision;
  return state.runtime->reconcile_proxy_routes(intent, journal.rollout.candidate);
}

// The hostnames of the installed release's domains marked for mDNS, lower-cased, without trailing dots.
std::set<std::string> wanted_mdns_names(const Intent& intent) {
  // Being a set, it merges hostnames that differ only in case or trailing dots: "App.local." and
  // "app.local" both become "app.local".
  std::set<std::string> names;
  for (const auto& [hostname, domain] : intent.domains) {
    if (!domain.mdns) continue;
    std::string_view name = hostname;
    while (!name.empty() && name.back() == '.')
      name.remove_suffix(1);
    names.insert(platform::ascii_lowercase(name));
  }
  return names;
}

std::vector<platform::SocketAddress> mdns_listen_addresses(const StaticConfig& ingress) {
  std::vector<platform::SocketAddress> addresses;
  for (const auto& address : ingress.bind_addresses) {
    if (auto v4 = platform::parse_ipv4(address.text)) {
      addresses.push_back(platform::SocketAddress::v4(*v4, 0));
    } else if (auto v6 = platform::parse_ipv6(address.text)) {
      addresses.push_back(platform::SocketAddress::v6(*v6, 0));
    }
  }
  if (ingress.bind_addresses.empty()) addresses.push_back(platform::SocketAddress::v4({0, 0, 0, 0}, 0));
  return addresses;
}

}  // namespace

// The set is sorted, so equal sets give equal text, and an empty set gives "{}".
std::string mdns_name_set_text(const std::set<std::string>& names) {
  std::string text = "{";
  bool first = true;
  for (const auto& name : names) {
    if (!first) text += ", ";
    first = false;
    text += platform::debug_quoted(name);
  }
  text += "}";
  return text;
}

// The two steps are independent: when the boot set fails to start, the routes are still
// republished in the same pass.
void reconcile_every_5s(OperationWorkerState& state) {
  if (auto started = state.runtime->start_boot_set(); !started)
    platform::log_message(fmt::format("{}; retrying with backoff", started.error()));
  if (!reconcile_installed_routes(state))
    platform::log_message("proxy endpoint reconciliation unavailable; retaining last applied routes");
}

void reconcile_every_30s(OperationWorkerState& state) {
  if (!reconcile_backup_schedule(state.config, state.store, state.cluster_key, state.backup_child,
                                 state.spawn_backup, state.runtime->clock()))
    platform::log_message("backup schedule reconciliation failed; preserving app availability and retrying");
  if (auto announced = reconcile_mdns(state.config, state.store, state.cluster_key, state.mdns); !announced) {
    // The error is kept in the state because the status report below reads it, and a later success
    // clears it.
    state.mdns_error = announced.error().display();
    platform::log_message(fmt::format("mDNS announcement failed: {}", *state.mdns_error));
  } else {
    state.mdns_error.reset();
  }
  if (state.status) {
    // The names are read from the announcer after the reconciliation, so the status shows what is
    // registered, not what the configuration asks for.
    const auto registered = host::registered_hostnames(state.mdns);
    const std::vector<std::string> names(registered.begin(), registered.end());
    // The view points into the error text held by the state, which does not change during this
    // call.
    state.status->record_mdns_status(
        names, state.mdns_error ? std::optional<std::string_view>(*state.mdns_error) : std::nullopt);
  }
}

// Success also covers the passes with nothing to do: a backup still running, no installed release
// or no schedule. An intent without a "postgres" database is an error instead.
std::expected<void, ApplianceError> reconcile_backup_schedule(const Config& config, store::Store& store,
                                                              const ClusterKey& key,
                                                              std::optional<platform::Child>& child,
                                                              const BackupSpawner& spawn,
                                                              const platform::Clock& clock) {
  if (child) {
    // This wait must not block, since the worker's operations and route upkeep share its loop. If
    // it fails, the child stays set, so no second backup starts before a later pass learns that
    // the first has ended.
    auto exited = child->try_wait();
    if (!exited) return std::unexpected(ApplianceError::host(exited.error().display()));
    // One backup at a time: the next due check waits until the running one has ended.
    if (!*exited) return {};
    // Only the fact that the process ended counts here; its exit status is not looked at.
    child.reset();
  }
  auto installed = installed_release(store, key, config.appliance);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return {};
  const auto postgres = (*installed)->intent.databases.find("postgres");
  if (postgres == (*installed)->intent.databases.end())
    return std::unexpected(ApplianceError::invalid("database missing"));
  auto schedule = backup_schedule_from_config(postgres->second.config);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  if (!*schedule) return {};
  auto now = now_unix_ms(clock);
  if (!now) return std::unexpected(std::move(now.error()));
  // The tick receives the start as a callback and reports its failure like its own. The child is
  // filled only once the process has started, so a failed start leaves it empty and the next pass
  // is not held back.
  auto started = backup_schedule_tick(**schedule, config.state_dir, *now, [&]() -> Result {
    auto spawned = spawn();
    if (!spawned) return std::unexpected(ApplianceError::host(spawned.error().display()));
    child.emplace(std::move(*spawned));
    return {};
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

std::expected<void, ApplianceError> reconcile_mdns(const Config& config, store::Store& store,
                                                   const ClusterKey& key, host::MdnsAnnouncer& announcer) {
  auto installed = installed_release(store, key, config.appliance);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // With no installed release this stays empty, which withdraws names announced earlier instead of
  // leaving them in place.
  std::set<std::string> wanted;
  if (*installed) wanted = wanted_mdns_names((*installed)->intent);
  // Taken before a new interface selection makes the announcer forget its registrations, so that a
  // selection emptied to nothing is logged as the withdrawal it is.
  const std::set<std::string> remembered = host::registered_hostnames(announcer);
  // Without an ingress configuration the interface selection is left as it is and the wanted names
  // are kept.
  if (config.ingress) {
    // Announcements follow the listeners: none while listening is off or no interface is chosen.
    if (!config.ingress->listen_enabled || config.ingress->mdns_interfaces.empty()) wanted.clear();
    // The selection is applied before the announcements are built, so that they are built for the
    // current interfaces.
    host::apply_mdns_set(announcer, config.ingress->mdns_interfaces, mdns_listen_addresses(*config.ingress));
  }
  if (auto built = host::build_mdns_announcements(announcer, wanted); !built)
    return std::unexpected(host_failure(built.error()));
  // Logged only on a change and only after the build succeeded. If "app.local" was registered and
  // nothing is wanted now, the line ends in "{}"; the next pass finds two empty sets and logs
  // nothing.
  if (wanted != remembered) platform::log_message("mDNS announcing " + mdns_name_set_text(wanted));
  return {};
}

}  // namespace tolvane::agent
