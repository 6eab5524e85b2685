// The Linux runtime's host operations: podman and systemctl through the command runner, unit files
// through the atomic writer.
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tolvane/agent/runtime/apply.hpp>
#include <tolvane/agent/runtime/linux_runtime.hpp>
#include <tolvane/agent/runtime/release_units.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/file_io.hpp>
#include <tolvane/host/quadlet.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

namespace fs = std::filesystem;
using appliance::ContainerSpec;

namespace {

// Marks the one line of a unit file that set_unit_memory_limit may rewrite. The number must follow
// directly, then a space and any further podman arguments.
constexpr std::string_view kMemoryPrefix = "PodmanArgs=--memory=";
constexpr std::string_view kSwapWord = "--memory-swap=";

// The result converts to the std::expected of whichever function returns it, so one helper serves
// functions with different value types.
std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

// Quadlet generates NAME.service from NAME.container. This and container_unit_path must therefore
// be given the same bare name, such as app-a.
std::string service_of(std::string_view name) {
  return std::string(name) + ".service";
}

fs::path container_unit_path(const PodmanRuntime& podman, std::string_view name) {
  return podman.quadlet_dir / (std::string(name) + ".container");
}

// The command with the host's own error kinds kept, so a stop that ran out of time can be told apart.
std::expected<host::CommandOutput, host::HostError> run_host(const PodmanRuntime& podman,
                                                             std::string_view program,
                                                             const std::vector<std::string>& args) {
  // Two kinds of failure leave this function. An error from the runner itself, such as a timeout,
  // keeps its kind, while a command that ran and exited with failure becomes a general error.
  auto output = podman.command_runner().run_command(program, args, podman.command_timeout);
  if (!output) return std::unexpected(std::move(output.error()));
  // Output of a failed podman or systemctl can hold a unit's values; it stays out of every error.
  if (!output->success)
    return std::unexpected(host::HostError::other("host command failed (output withheld)"));
  return output;
}

std::expected<void, ApplianceError> lift(std::expected<void, host::HostError> done) {
  if (!done) return std::unexpected(host_failure(done.error()));
  return {};
}

// Turns the host error into an ApplianceError, which suits callers that treat failures alike.
// retire_app_slot calls run_host for its first stop instead, because it must recognise a timeout.
std::expected<void, ApplianceError> systemctl(const PodmanRuntime& podman, std::vector<std::string> args) {
  auto done = run_host(podman, "systemctl", args);
  if (!done) return std::unexpected(host_failure(done.error()));
  return {};
}

}  // namespace

// The fallback runner is a function-local static, so the reference stays valid for the life of the
// program. A runner that was set takes its place, and its reference is good only as long as that
// runner.
const host::CommandRunner& PodmanRuntime::command_runner() const {
  static const host::SystemCommandRunner kSystemRunner;
  return runner != nullptr ? *runner : kSystemRunner;
}

// A returned output belongs to a command that exited with success, so callers can parse it without
// testing for that again.
std::expected<host::CommandOutput, ApplianceError> run_host_command(const PodmanRuntime& podman,
                                                                    std::string_view program,
                                                                    const std::vector<std::string>& args) {
  auto output = run_host(podman, program, args);
  if (!output) return std::unexpected(host_failure(output.error()));
  return std::move(*output);
}

std::expected<void, ApplianceError> systemctl_unit(const PodmanRuntime& podman, std::string_view verb,
                                                   std::string_view name) {
  return systemctl(podman, {std::string(verb), service_of(name)});
}

// Has to run after unit files are written or removed and before a start. Quadlet's generator runs
// during the reload and makes the services from the files.
std::expected<void, ApplianceError> daemon_reload(const PodmanRuntime& podman) {
  return systemctl(podman, {"daemon-reload"});
}

// Looks at the file on disk only. A true result does not say that systemd has loaded the unit or
// that its container runs.
std::expected<bool, ApplianceError> unit_file_exists(const PodmanRuntime& podman, std::string_view name) {
  auto exists = host::path_exists(container_unit_path(podman, name));
  if (!exists) return std::unexpected(host_failure(exists.error()));
  return *exists;
}

// Writes the unit but neither reloads nor starts it, so several units can share one reload.
// Rendering comes first, so a spec that cannot be rendered leaves the existing file as it was.
std::expected<void, ApplianceError> install_container_unit(const PodmanRuntime& podman,
                                                           const ContainerSpec& spec) {
  auto text = host::render_quadlet_container(spec);
  if (!text) return std::unexpected(host_failure(text.error()));
  return lift(host::write_file_atomic(container_unit_path(podman, spec.name), *text));
}

std::expected<void, ApplianceError> install_volume_unit(const PodmanRuntime& podman, std::string_view name) {
  auto text = host::render_volume_unit(name);
  if (!text) return std::unexpected(host_failure(text.error()));
  return lift(host::write_file_atomic(podman.quadlet_dir / (std::string(name) + ".volume"), *text));
}

// The text is a constant, so writing it on each rollout leaves the same file behind.
std::expected<void, ApplianceError> install_network_unit(const fs::path& quadlet_dir) {
  return lift(
      host::write_file_atomic(quadlet_dir / std::string(host::kNetworkUnitFile), host::kNetworkUnitText));
}

// Stops the service, deletes its file and reloads. The reload also runs if the file is already
// gone, so a repeated call after an interruption between delete and reload completes the removal.
std::expected<void, ApplianceError> remove_container_unit(const PodmanRuntime& podman,
                                                          std::string_view name) {
  auto exists = unit_file_exists(podman, name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    // The stop must come first: once the file is deleted and systemd reloaded, the generated
    // service is no longer there to be stopped by name.
    if (auto stopped = systemctl_unit(podman, "stop", name); !stopped) return stopped;
    std::error_code ec;
    // fs::remove returns false without an error code when the file does not exist. Only a false
    // with a code set is a failure, so a file that vanished in the meantime is accepted.
    if (!fs::remove(container_unit_path(podman, name), ec) && ec)
      return std::unexpected(host_failure(host::HostError::from_errno(ec.value())));
  }
  return daemon_reload(podman);
}

// Compares the parsed sections, not the raw text. Values under one key are compared in order.
// Stored text that cannot be parsed is reported as Differs and not as an error, so the caller
// treats it like any other changed unit.
std::expected<UnitComparison, ApplianceError> container_unit_matches(const PodmanRuntime& podman,
                                                                     const ContainerSpec& spec) {
  auto stored_text = host::read_file_if_exists(container_unit_path(podman, spec.name));
  if (!stored_text) return std::unexpected(host_failure(stored_text.error()));
  if (!*stored_text) return UnitComparison::Absent;
  auto rendered_text = host::render_quadlet_container(spec);
  if (!rendered_text) return std::unexpected(host_failure(rendered_text.error()));
  if (!platform::valid_utf8(**stored_text)) return UnitComparison::Differs;
  auto stored = host::parse_unit_sections(**stored_text);
  auto rendered = host::parse_unit_sections(*rendered_text);
  if (!stored || !rendered) return UnitComparison::Differs;

  // An older unit names its network alias on a line of its own; it is the same unit as the current form.
  const std::pair<std::string, std::string> alias_key{"[Container]", "NetworkAlias"};
  if (auto alias = stored->find(alias_key); alias != stored->end()) {
    // Only a single alias equal to the unit's own name counts as the older form. A different or
    // additional alias is a real difference.
    if (alias->second != std::vector<std::string>{spec.name}) return UnitComparison::Differs;
    stored->erase(alias);
    // Rewrites the parsed copy, not the file. For postgres, the alias line is dropped and
    // --network-alias=postgres goes in front of the existing PodmanArgs values. The front matters
    // because the values are compared in order. If there was no PodmanArgs key, this creates it.
    auto& args = (*stored)[{"[Container]", "PodmanArgs"}];
    args.insert(args.begin(), "--network-alias=" + spec.name);
  }
  // The start checks follow the host's legacy paths, which may move; they never make a unit differ, unless
  // the rendering has none and the stored unit still has some.
  const std::pair<std::string, std::string> checks_key{"[Service]", "ExecStartPre"};
  if (auto checks = rendered->find(checks_key); checks != rendered->end())
    (*stored)[checks_key] = checks->second;
  return *stored == *rendered ? UnitComparison::Same : UnitComparison::Differs;
}

// Rewrites the memory line of an installed unit and leaves the other lines as they are. Returns
// true only if the file was changed, which tells the caller that a reload is due; a unit that is
// not installed gives false. The swap argument is the amount on top of memory, and leaving it out
// removes the swap limit from the line.
std::expected<bool, ApplianceError> set_unit_memory_limit(const PodmanRuntime& podman, std::string_view name,
                                                          std::uint64_t memory,
                                                          std::optional<std::uint64_t> swap) {
  if (memory == 0) return refuse("memory limit must be positive");
  const fs::path path = container_unit_path(podman, name);
  auto read = host::read_file_if_exists(path);
  if (!read) return std::unexpected(host_failure(read.error()));
  if (!*read) return false;
  const std::string& text = **read;

  std::vector<std::string> lines;
  // The position moves past each newline, so a final newline adds no empty last line, and text
  // without one still yields its last line.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The line count stands for not found, since no index can equal it. That lets the loop notice a
  // second match as well as none.
  std::size_t found = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(kMemoryPrefix)) continue;
    if (found != lines.size()) return refuse("expected one memory definition");
    found = i;
  }
  if (found == lines.size()) return refuse("expected one memory definition");
  const std::string_view definition = std::string_view(lines[found]).substr(kMemoryPrefix.size());
  const std::size_t space = definition.find(' ');
  // The amount must be a plain decimal followed by a space. A value such as 512m is refused, as is
  // a line that ends right after the number, so an unfamiliar format is not overwritten.
  if (space == std::string_view::npos ||
      !platform::parse_unsigned_decimal(definition.substr(0, space),
                                        std::numeric_limits<std::uint64_t>::max()))
    return refuse("invalid memory definition");

  std::vector<std::string> words;
  std::string_view rest = definition.substr(space + 1);
  while (!rest.empty()) {
    std::size_t start = 0;
    // white_space_at gives the length of the white space at a position, or zero if there is none,
    // so the skip advances by that length and not by one byte.
    while (start < rest.size() && platform::white_space_at(rest, start) > 0)
      start += platform::white_space_at(rest, start);
    rest.remove_prefix(start);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && platform::white_space_at(rest, end) == 0)
      ++end;
    // Drops each old swap limit and keeps the other arguments in their order. The new limit is
    // added after them, so repeated runs do not pile up.
    if (!rest.substr(0, end).starts_with(kSwapWord)) words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (swap) {
    // Subtracts from the maximum because the sum itself could wrap round and pass as a small
    // limit.
    if (*swap > std::numeric_limits<std::uint64_t>::max() - memory) return refuse("swap limit overflow");
    // podman takes memory and swap together here. With 536870912 bytes of memory and 268435456 of
    // swap, the word becomes --memory-swap=805306368. A swap of zero makes both limits equal,
    // which allows no swap.
    words.push_back(fmt::format("{}{}", kSwapWord, memory + *swap));
  }
  // With no words left the line still ends in a space after the number, which is what the format
  // check above needs on the next run.
  lines[found] = fmt::format("{}{} {}", kMemoryPrefix, memory, fmt::join(words, " "));

  std::string updated;
  for (const auto& line : lines) {
    updated += line;
    updated += '\n';
  }
  // Skipping the write for identical text spares the caller a reload. Arguments are joined by
  // single spaces and the last line gains a newline, so a file that differed only in those
  // respects counts as changed once.
  if (updated == text) return false;
  if (auto written = lift(host::write_file_atomic(path, updated)); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

std::expected<std::string, ApplianceError> volume_mountpoint(const PodmanRuntime& podman,
                                                             std::string_view volume) {
  auto output = run_host_command(podman, "podman", {"volume", "inspect", std::string(volume)});
  if (!output) return std::unexpected(std::move(output.error()));
  auto document = json::parse(output->stdout_bytes);
  if (!document) return std::unexpected(ApplianceError::json(std::move(document.error())));
  const json::Value* record = &*document;
  // podman prints an array of records, of which the first is used, though a bare object is
  // accepted too. An empty array leads to the same error as a record without a mountpoint.
  if (const auto* array = document->as_array()) record = array->empty() ? nullptr : &array->front();
  const json::Value* mountpoint = record != nullptr ? record->find("Mountpoint") : nullptr;
  if (mountpoint == nullptr || mountpoint->as_string() == nullptr) return refuse("volume mountpoint absent");
  return *mountpoint->as_string();
}

// Runs the command directly, not through run_host, because a failing exit status is the answer no
// here and not an error. Only a command that could not be run to its end is an error.
std::expected<bool, ApplianceError> podman_secret_exists(const PodmanRuntime& podman, std::string_view name) {
  auto output = podman.command_runner().run_command("podman", {"secret", "exists", std::string(name)},
                                                    podman.command_timeout);
  if (!output) return std::unexpected(host_failure(output.error()));
  return output->success;
}

std::expected<void, ApplianceError> create_podman_secret(const PodmanRuntime& podman, std::string_view name,
                                                         std::string_view content) {
  // The name becomes a command argument, and a leading dash would make podman read it as an
  // option.
  if (!host::is_valid_unit_name(name) || name.starts_with('-')) return refuse("invalid secret name");
  // podman reads the value from its standard input ("-"): it is never in an argument, and never in a file,
  // which an agent killed while podman runs would leave behind on disk.
  auto created = podman.command_runner().run_command_with_input(
      "podman", {"secret", "create", std::string(name), "-"}, content, podman.command_timeout);
  if (!created) return std::unexpected(host_failure(created.error()));
  if (!created->success)
    return std::unexpected(host_failure(host::HostError::other("host command failed (output withheld)")));
  return {};
}

// The name is derived from the naming key and the content, so equal content finds the secret
// already stored and changed content gets a new name. An existing secret is thus used without
// reading or replacing it, and repeated builds of a unit yield the same text.
std::expected<std::string, ApplianceError> ensure_podman_secret(const LinuxRuntime& context,
                                                                std::string_view content) {
  std::string name = content_secret_name(context.secret_naming_key, content);
  // A full name has 72 characters, of which 64 are the SHA-256 digest in hex. The length is how a
  // failed digest is noticed, before a shortened name could be used for different contents.
  if (name.size() != 8 + 64) return std::unexpected(ApplianceError::host("SHA-256 unavailable"));
  auto exists = podman_secret_exists(context.podman, name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists)
    if (auto created = create_podman_secret(context.podman, name, content); !created)
      return std::unexpected(std::move(created.error()));
  return name;
}

// No value means that podman inspect exited with failure, which is how it reports a container that
// does not exist. A timeout or output that cannot be parsed is an error instead, so callers must
// handle both levels.
std::expected<std::optional<host::ContainerInspect>, ApplianceError> inspect_podman_container(
    const PodmanRuntime& podman, std::string_view name) {
  auto output =
      podman.command_runner().run_command("podman", {"inspect", std::string(name)}, podman.command_timeout);
  if (!output) return std::unexpected(host_failure(output.error()));
  if (!output->success) return std::optional<host::ContainerInspect>();
  auto parsed = host::parse_container_inspect(output->stdout_bytes, "tolvane");
  if (!parsed) return std::unexpected(host_failure(parsed.error()));
  return std::optional<host::ContainerInspect>(std::move(*parsed));
}

// Stops an app slot, by force if the graceful stop runs out of time. Because it may kill
// processes, it accepts only the two app slot names, which keeps a database unit from being killed
// by a wrong argument.
std::expected<void, ApplianceError> retire_app_slot(const PodmanRuntime& podman, std::string_view name) {
  if (name != "app-a" && name != "app-b") return refuse("retirement requires an app slot");
  auto stopped = run_host(podman, "systemctl", {"stop", service_of(name)});
  if (stopped) return {};
  // Only a timeout leads on to the kill. Another failure gives no sign that the app is hanging, so
  // it is returned as it is.
  if (stopped.error().kind != host::HostError::Kind::TimedOut)
    return std::unexpected(host_failure(stopped.error()));
  std::fputs(fmt::format("retiring {}: graceful stop timed out; terminating app service\n", name).c_str(),
             stderr);
  // The signal goes to all processes of the service, including children that would survive if the
  // main process alone were killed.
  if (auto killed = systemctl(podman, {"kill", "--kill-whom=all", "--signal=SIGKILL", service_of(name)});
      !killed)
    return killed;
  // The kill alone does not settle the unit's state, and systemd may restart a killed service if
  // the unit says so. This stop leaves it stopped and supplies the final result.
  return systemctl_unit(podman, "stop", name);
}

// Writes the target that lists the units to start at boot, then reloads and enables it. The reload
// must come between, so that systemd enables the target as just written. It also loads other unit
// files written before the call, which install_app_slot_unit relies on.
std::expected<void, ApplianceError> install_boot_unit(const PodmanRuntime& podman,
                                                      const std::vector<std::string>& members) {
  auto text = host::render_boot_unit(members);
  if (!text) return std::unexpected(host_failure(text.error()));
  if (auto written =
          lift(host::write_file_atomic(podman.systemd_dir / std::string(host::kBootTargetFile), *text));
      !written)
    return written;
  if (auto reloaded = daemon_reload(podman); !reloaded) return reloaded;
  return systemctl(podman, {"enable", std::string(host::kBootTargetFile)});
}

// Computes the boot set from the rollout's phase and slots, so callers choose the phase before
// calling. The flag matters only if the intent has no Valkey: a redis unit still on disk then
// stays in the set, because the release before may need it.
std::expected<void, ApplianceError> write_rollout_boot_set(const LinuxRuntime& context,
                                                           const appliance::Rollout& rollout,
                                                           const Databases& databases,
                                                           bool keep_leftover_redis) {
  bool leftover_redis = false;
  if (keep_leftover_redis && !databases.contains("valkey")) {
    auto exists = unit_file_exists(context.podman, "redis");
    if (!exists) return std::unexpected(std::move(exists.error()));
    leftover_redis = *exists;
  }
  return install_boot_unit(context.podman, rollout_boot_set(rollout, databases, leftover_redis));
}

// Starts what is not running and leaves running databases alone, so a repeated call does not
// interrupt them. The units must already be loaded by a reload.
std::expected<void, ApplianceError> ensure_database_units_running(const LinuxRuntime& context,
                                                                  const Databases& databases) {
  for (std::string_view unit : {"postgres", "redis"}) {
    // Leaving the loop is enough because redis is the last entry. A unit added after it would be
    // skipped as well.
    if (unit == "redis" && !databases.contains("valkey")) break;
    auto inspected = inspect_podman_container(context.podman, unit);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    if (*inspected && (*inspected)->running) continue;
    if (auto started = systemctl_unit(context.podman, "start", unit); !started) return started;
  }
  return {};
}

// Checks the settings before it changes anything, then brings the memory limits of installed
// database units in line with the budget. The databases are not restarted here, so a running
// container keeps its old limit until its next start. The clock is borrowed and must outlive the
// returned runtime, while the proxy client is shared and may be null.
std::expected<LinuxRuntime, ApplianceError> open_linux_runtime(PodmanRuntime podman, RuntimeSettings settings,
                                                               std::string postgres_password,
                                                               SecretNamingKey secret_naming_key,
                                                               std::shared_ptr<const ProxyClient> proxy,
                                                               host::ProbeClient probe,
                                                               const platform::Clock& clock) {
  // Refers into settings, so settings must not be moved from until the last use of the budget.
  const MemoryBudget& budget = settings.memory_budget;
  // The Valkey size is absent from this check on purpose of the branch below, where zero means
  // that the host runs without it.
  if (postgres_password.empty() || budget.app_bytes == 0 || budget.postgres_bytes == 0 ||
      budget.proxy_bytes == 0 || settings.app_cpu_millis == 0)
    return refuse("runtime credentials and limits required");
  if (!is_private_probe_url(settings.route_probe_url) || !settings.state_dir.is_absolute())
    return refuse("private loopback probe and absolute state directory required");
  auto recorded = load_ingress_ports(settings.state_dir);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Ports recorded in the state directory are added to the configured ones, so a port already
  // recorded stays allowed even if the settings no longer list it.
  settings.allowed_ingress_ports.insert(recorded->begin(), recorded->end());

  auto postgres =
      set_unit_memory_limit(podman, "postgres", budget.postgres_bytes, budget.postgres_swap_bytes);
  if (!postgres) return std::unexpected(std::move(postgres.error()));
  bool changed = *postgres;
  if (budget.valkey_bytes != 0) {
    auto redis = set_unit_memory_limit(podman, "redis", budget.valkey_bytes, budget.valkey_swap_bytes);
    if (!redis) return std::unexpected(std::move(redis.error()));
    changed = changed || *redis;
  } else {
    auto exists = unit_file_exists(podman, "redis");
    if (!exists) return std::unexpected(std::move(exists.error()));
    // A zero budget gives no limit to write for a unit that is still installed. It is removed by
    // retire_old, after a release without Valkey.
    if (*exists) return refuse("valkey_mib 0 requires the Valkey unit to be retired first");
  }
  // Both units are covered by one reload, which is skipped if neither file changed.
  if (changed)
    if (auto reloaded = daemon_reload(podman); !reloaded) return std::unexpected(std::move(reloaded.error()));

  LinuxRuntime context;
  context.settings = std::move(settings);
  context.proxy = std::move(proxy);
  context.podman = std::move(podman);
  context.postgres_password = std::move(postgres_password);
  context.secret_naming_key = secret_naming_key;
  context.probe = probe;
  context.clock = &clock;
  return context;
}

}  // namespace tolvane::agent
