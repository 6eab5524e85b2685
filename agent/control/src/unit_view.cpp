/*
 * Turns the managed containers into JSON rows and derives from them a view per unit with
 * readiness, serving slot, role, statistics and metrics history. The rows come first: a refresh
 * takes names, running flags, identities and configuration from them and goes back to the host for
 * the public route, readiness and statistics. The view is kept in a UnitCache and rebuilt only
 * when the last refresh is old enough; calls in between get a copy of the stored one, even if
 * their rows are newer.
 */
#include <utility>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/unit_view.hpp>
#include <tolvane/appliance/journal.hpp>

namespace tolvane::agent {

namespace {

constexpr std::string_view kReadinessPortLabel = "tolvane.readiness-port";
// Only these labels are copied into a row; a container's other labels are left out. The readiness
// port is named separately because readiness_address looks it up too.
constexpr std::string_view kRowLabels[] = {"tolvane.release", "tolvane.incarnation", kReadinessPortLabel};

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

bool is_app_slot(std::string_view name) {
  return name.size() >= 4 && name.starts_with("app-");
}

// A clock set before 1970 gives 0. Casting directly would turn -1 into 18446744073709551615, a
// time far in the future.
std::uint64_t unix_ms(const platform::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  return found != nullptr ? *found : json::Value(nullptr);
}

// Whether a running app slot answers its readiness probe: null when it cannot be asked.
json::Value slot_readiness(const host::WslcClient& client, const host::ProbeClient& probe,
                           std::string_view name) {
  auto inspect = host::inspect_container(client, name);
  // A failed inspection and a missing container both end as null, which keeps "could not be asked"
  // apart from false, "asked and not ready".
  if (!inspect || !*inspect) return nullptr;
  auto address = readiness_address(**inspect);
  if (!address) return nullptr;
  auto head = probe_readyz(probe, *address);
  if (!head) return nullptr;
  // Any status outside 200 to 299 is a definite false: 204 is ready, 302 and 503 are not.
  return head->status >= 200 && head->status <= 299;
}

// The slot the public route names, when it answers at all.
std::optional<std::string> serving_slot(const host::ProbeClient& probe, const std::string& url) {
  if (url.empty()) return std::nullopt;
  auto head = host::probe_head(probe, url);
  if (!head || head->status < 200 || head->status > 299) return std::nullopt;
  return slot_header(*head);
}

json::Value refresh_units(UnitCache::State& state, const platform::Clock& clock, const Config& config,
                          const host::WslcClient& client, const host::ProbeClient& probe,
                          const json::Array& rows, const json::Value& pending) {
  // Asked once per refresh, before the loop, so that all units are judged against the same answer.
  const std::optional<std::string> serving = serving_slot(probe, config.route_probe_url);
  const json::Value* phase = pending.find("phase");
  json::Object units;
  for (const json::Value& row : rows) {
    const json::Value* name_value = row.find("name");
    const std::string name = name_value != nullptr && name_value->as_string() ? *name_value->as_string() : "";
    const json::Value* running_value = row.find("running");
    // A row whose inspection failed has no "running" member and is treated as stopped here, so it
    // is neither probed nor sampled.
    const bool running = running_value != nullptr && running_value->as_bool().value_or(false);

    json::Value ready = nullptr;
    if (is_app_slot(name) && running) ready = slot_readiness(client, probe, name);
    // Stays null when the unit is not running or its statistics cannot be fetched or parsed; the
    // history is still updated with that null.
    json::Value sample = nullptr;
    if (running) {
      if (auto stats = host::container_stats(client, name)) {
        if (auto parsed = json::parse(stats->to_json())) sample = std::move(*parsed);
      }
    }
    const bool is_serving = is_app_slot(name) && serving && *serving == name;

    // A named null gives row_config something to refer to without a copy. It has to live as long
    // as that reference, so it cannot be a temporary.
    const json::Value no_config;
    const json::Value* config_value = row.find("config");
    const json::Value& row_config = config_value != nullptr ? *config_value : no_config;
    json::Object observed;
    // Copies the member itself, not the local flag, so null (unknown) stays distinct from false
    // (stopped).
    observed.emplace("running", running_value != nullptr ? *running_value : json::Value(nullptr));
    observed.emplace("ready", std::move(ready));
    observed.emplace("serving", is_serving);
    // When the container could not be described, its configuration holds only a "state" member and
    // these four come out as null.
    for (std::string_view key : {"started_at", "exit_code", "oom_killed", "restart_count"})
      observed.emplace(std::string(key), member_or_null(row_config, key));
    observed.emplace("operation_phase", phase != nullptr ? *phase : json::Value(nullptr));
    observed.emplace(
        "role",
        journal_view(name, serving ? std::optional<std::string_view>(*serving) : std::nullopt, pending));

    // A missing container has no "identity" and a container without an id has a null one; both are
    // filed under "absent".
    const json::Value* identity_value = row.find("identity");
    const std::string identity =
        identity_value != nullptr && identity_value->as_string() ? *identity_value->as_string() : "absent";
    units[name] =
        update_unit_metrics_history(state.histories, config.state_dir, name, identity, std::move(sample),
                                    json::Value(std::move(observed)), unix_ms(clock));
  }
  return units;
}

}  // namespace

bool UnitCache::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

// No earlier refresh means due. The limit is inclusive: a view exactly kUnitRefreshInterval old is
// rebuilt. The monotonic clock keeps changes of the wall time out of the decision.
bool unit_refresh_due(const std::optional<platform::Clock::Monotonic>& refreshed_at,
                      platform::Clock::Monotonic now) {
  return !refreshed_at || now - *refreshed_at >= kUnitRefreshInterval;
}

bool redis_container_exists(const host::WslcClient& client, std::string_view unit) {
  // Other units count as existing without being looked up, so they get a row even when their
  // container is missing.
  if (unit != "redis") return true;
  auto definition = host::read_definition(client, unit);
  // A failed lookup also counts as existing, so the row stays and can show the problem. Only a
  // successful lookup that finds no definition drops it.
  return !definition || definition->has_value();
}

// A row has one of three shapes: "state" and "error" when inspection fails, "running" false alone
// when there is no container, and the full set otherwise. Readers have to allow for missing
// members.
json::Value build_snapshot_rows(const host::WslcClient& client, std::string_view unit) {
  json::Object row;
  row.emplace("name", unit);
  auto inspect = host::inspect_container(client, unit);
  if (!inspect) {
    row.emplace("state", "unknown");
    row.emplace("error", "runtime inspection unavailable");
    return row;
  }
  if (!*inspect) {
    row.emplace("running", false);
    return row;
  }
  const host::ContainerInspect& found = **inspect;
  row.emplace("identity", text_or_null(found.id));
  row.emplace("running", found.running);
  row.emplace("image", text_or_null(found.image));
  row.emplace("address", text_or_null(found.ip_address));
  json::Object labels;
  for (std::string_view name : kRowLabels)
    if (auto it = found.labels.find(std::string(name)); it != found.labels.end())
      labels.emplace(it->first, it->second);
  row.emplace("labels", std::move(labels));
  // Stands unless the description is both fetched and parsed; a failure there leaves the rest of
  // the row intact.
  json::Value config = json::Object{{"state", "unavailable"}};
  if (auto described = host::describe_managed_container(client, unit)) {
    if (auto parsed = json::parse(described->to_json())) config = std::move(*parsed);
  }
  row.emplace("config", std::move(config));
  return row;
}

json::Array build_container_rows(const host::WslcClient& client) {
  json::Array rows;
  for (std::string_view unit : kManagedUnits)
    if (redis_container_exists(client, unit)) rows.push_back(build_snapshot_rows(client, unit));
  return rows;
}

std::optional<std::string> slot_header(const host::ProbeHead& head) {
  if (!head.slot) return std::nullopt;
  // Admits tab and printable ASCII. Bytes above 0x7f fail whether char is signed (negative, below
  // 0x20) or unsigned (above 0x7e). One bad character rejects the whole value instead of being cut
  // out.
  for (char c : *head.slot)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return head.slot;
}

// A missing label, an unreadable port and an address that cannot be worked out all give none,
// which slot_readiness turns into null.
std::optional<platform::SocketAddress> readiness_address(const host::ContainerInspect& inspect) {
  auto label = inspect.labels.find(std::string(kReadinessPortLabel));
  if (label == inspect.labels.end()) return std::nullopt;
  auto port = host::parse_port_text(label->second);
  if (!port) return std::nullopt;
  auto address = host::loopback_readiness_address(inspect, *port);
  if (!address || !*address) return std::nullopt;
  return **address;
}

std::expected<host::ProbeHead, host::HostError> probe_readyz(const host::ProbeClient& client,
                                                             const platform::SocketAddress& address) {
  return host::probe_head(client, "http://" + address.to_string() + "/readyz");
}

std::string_view journal_view(std::string_view unit, std::optional<std::string_view> serving,
                              const json::Value& pending) {
  return appliance::unit_slot_role(unit, serving, pending);
}

std::expected<json::Value, local_api::Status> build_unit_view(UnitCache& cache, const Config& config,
                                                              const host::WslcClient& client,
                                                              const json::Array& rows,
                                                              const json::Value& pending,
                                                              const FailureReporter& report) {
  const platform::Clock& clock = cache.clock();
  using Outcome = std::expected<json::Value, std::string>;
  // The refresh, with its probes, runs inside with_state, and the result holds two layers: the
  // outer one tells whether the state could be entered, the inner one whether the refresh worked.
  auto outcome = cache.with_state([&](UnitCache::State& state) -> Outcome {
    if (unit_refresh_due(state.refreshed_at, clock.monotonic())) {
      auto probe = host::build_probe_client(kUnitProbeTimeout);
      // Returns before anything is stored, so the old view and its time stay as they were and the
      // next call tries again.
      if (!probe) return std::unexpected("unit view: " + probe.error().display());
      json::Value units = refresh_units(state, clock, config, client, *probe, rows, pending);
      state.units = std::move(units);
      // The clock is read again after the refresh, so the interval counts from its end: one that
      // starts at 100 s and takes 3 s is stamped 103 s.
      state.refreshed_at = clock.monotonic();
    }
    return state.units;
  });
  if (!outcome) return std::unexpected(report(kPoisonedLockMessage));
  if (!*outcome) return std::unexpected(report(outcome->error()));
  return std::move(**outcome);
}

}  // namespace tolvane::agent
