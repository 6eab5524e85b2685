// The recovery script on the simulated host. PowerShell cannot run here, so the stand-in carries out each
// action of windows-proxy-upgrade.ps1 itself, step for step, with the script's messages and answers:
//   sc.exe                 -> tolvane-scm (create, config, failure, failureflag, start, stop, query, delete);
//                             `sc privs` has no counterpart and is only logged
//   icacls.exe             -> the icacls stand-in
//   Get-Service / waits    -> polling `tolvane-scm query` (120 s for a stop, 60 s for a start)
//   wslc                   -> wslc on PATH (the wslc stand-in)
//   LastBootUpTime         -> the simulated boot time (tolvane-scm reboot)
//   the installer mutex    -> flock on $TOLVANE_HOST_ROOT/mutex/<name>, held while standard input is open
//
// Every sc line is logged to $TOLVANE_HOST_ROOT/powershell/sc.jsonl. The control file
// $TOLVANE_HOST_ROOT/powershell/recovery-<action>.control steers one action:
//   exit N          exit with status N before doing anything
//   output TEXT     print TEXT (verbatim) and exit 0 without doing anything
//   bytes N         print {"verified":true} padded with spaces to N bytes and exit 0 without doing anything
//   hang            sleep until killed, before doing anything
//   hang after N    do the first N changes (file writes, service and container changes), then sleep
#include "recovery.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/agent/proxy_upgrade/recovery.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/sha256.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::sim {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failure of the script: its message on standard error, exit 1.
struct ScriptFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Unwinds the whole action to the catch in run_recovery_file. Changes made before the throw are
// not rolled back, which is why the actions below are ordered so that a partly done step can be
// repeated or undone.
[[noreturn]] void fail(const std::string& message) {
  throw ScriptFailure(message);
}

fs::path powershell_dir() {
  return platform::host_path("powershell");
}

// Logging is best effort: a directory or file that cannot be made is ignored and the action goes
// on. The "e" flag closes the descriptor on exec, so the commands started later do not inherit it.
void append_line(const fs::path& file, const std::string& line) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (FILE* f = std::fopen(file.c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

std::string args_json(const std::vector<std::string>& args) {
  json::Array list;
  for (const auto& a : args)
    list.emplace_back(a);
  return json::write_compact(json::Value(std::move(list)));
}

// ---- the action's parameters ----

struct Parameters {
  std::string action;
  fs::path manifest;
  std::optional<fs::path> previous_binary;
  std::optional<fs::path> source_config;
  std::optional<fs::path> proxy_state;
  std::optional<fs::path> candidate_binary;
  std::string mutex_name = "Global\\_MSIExecute";
};

const std::vector<std::string> kActions = {
    "installer-lock", "capture",         "bootstrap", "start-services", "uninstall",   "handoff", "prepare",
    "old-stop",       "candidate-start", "verify",    "candidate-stop", "old-restore", "commit",  "cleanup",
};

// Named parameters in any case, and the others by position in their declared order.
std::optional<Parameters> parse_parameters(const std::vector<std::string>& rest, std::string& error) {
  // The order here is the positional order and the slot number used below: values[0] is the
  // action, values[1] the manifest, and so on. A new parameter needs a matching line where
  // Parameters is filled.
  static const std::vector<std::string> kNames = {
      "action", "manifest", "previousbinary", "sourceconfig", "proxystate", "candidatebinary", "mutexname"};
  std::vector<std::optional<std::string>> values(kNames.size());
  std::size_t next_position = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    std::size_t slot = kNames.size();
    // A lone "-" is too short to be a name and is taken as a positional value.
    if (arg.size() > 1 && arg[0] == '-') {
      const std::string name = platform::ascii_lowercase(arg.substr(1));
      for (std::size_t k = 0; k < kNames.size(); ++k)
        if (kNames[k] == name) slot = k;
      if (slot == kNames.size()) {
        error = "A parameter cannot be found that matches parameter name '" + arg.substr(1) + "'.";
        return std::nullopt;
      }
      if (i + 1 >= rest.size()) {
        error = "Missing an argument for parameter '" + arg.substr(1) + "'.";
        return std::nullopt;
      }
      // The next argument is consumed whatever it looks like, even if it starts with "-". A name
      // given twice keeps the later value.
      values[slot] = rest[++i];
      continue;
    }
    // Positional values skip the slots already filled by name. With "-Manifest m.json capture
    // old.exe", slot 1 is set first, "capture" goes to slot 0, and "old.exe" passes over slots 0
    // and 1 into slot 2, previousbinary.
    while (next_position < kNames.size() && values[next_position])
      ++next_position;
    if (next_position == kNames.size()) {
      error = "A positional parameter cannot be found that accepts argument '" + arg + "'.";
      return std::nullopt;
    }
    values[next_position] = arg;
  }
  if (!values[0] || !values[1]) {
    error = "Cannot process command because of one or more missing mandatory parameters: Action Manifest.";
    return std::nullopt;
  }
  // ValidateSet compares without regard to case.
  std::optional<std::string> action;
  // The spelling from kActions is kept, not the caller's, so run_action and the control file name
  // can compare plain lower-case text.
  for (const auto& a : kActions)
    if (a == platform::ascii_lowercase(*values[0])) action = a;
  if (!action) {
    error = "Cannot validate argument on parameter 'Action'. The argument \"" + *values[0] +
            "\" does not belong to the set of the script's actions.";
    return std::nullopt;
  }
  Parameters p;
  p.action = *action;
  p.manifest = *values[1];
  // The remaining parameters stay unset when not given. Each action asks for those it needs
  // through required(), so a missing one is reported only by an action that uses it.
  if (values[2]) p.previous_binary = *values[2];
  if (values[3]) p.source_config = *values[3];
  if (values[4]) p.proxy_state = *values[4];
  if (values[5]) p.candidate_binary = *values[5];
  if (values[6]) p.mutex_name = *values[6];
  return p;
}

// ---- the control file ----

struct Control {
  std::optional<std::string> output;
  std::optional<std::size_t> bytes;
  std::optional<int> hang_after;
};

// Process-wide state for the single action of this run: run_recovery_file fills g_control before
// run_action, and change_made and answer read it.
Control g_control;
int g_changes = 0;
fs::path g_script_path;  // the full path of the running script

// Counts one change of the host; with "hang after N" the Nth change is the last one made.
void change_made() {
  // Callers count after the change has succeeded, so "hang after 2" leaves exactly two changes on
  // the host. The test is >=, so 0 also stops at the first change. The pause sits in a loop
  // because it returns whenever a handled signal arrives.
  ++g_changes;
  if (g_control.hang_after && g_changes >= *g_control.hang_after) {
    for (;;)
      ::pause();
  }
}

// Prints the one line of result that the caller reads. The actions call it last, so a failure on
// the way leaves no verified answer on standard output.
void answer(const std::string& line) {
  if (g_control.output) {
    std::fwrite(g_control.output->data(), 1, g_control.output->size(), stdout);
  } else if (g_control.bytes) {
    std::string text = line;
    // One byte is kept back for the newline. {"verified":true} has 17 bytes, so "bytes 20" adds 20
    // - 17 - 1 = 2 spaces and the newline makes 20. A line already at or over N is not cut.
    if (text.size() < *g_control.bytes) text.append(*g_control.bytes - text.size() - 1, ' ');
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

// ---- building blocks ----

std::string read_bytes(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) fail(platform::os_error_text(bytes.error()) + ": " + path.string());
  return std::move(*bytes);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void write_durable(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error is dropped here because a directory that could not be made shows up as a failed
  // write just below.
  fs::create_directories(path.parent_path(), ec);
  if (auto written = platform::write_file_atomic(path, bytes, {.mode = 0644}); !written)
    fail(written.error().display());
  change_made();
}

json::Value read_json(const fs::path& path) {
  auto value = json::parse(read_bytes(path));
  if (!value) fail(value.error().display() + ": " + path.string());
  return std::move(*value);
}

void write_json(const fs::path& path, const json::Value& value) {
  write_durable(path, json::write_json_value(value));
}

// The first copy wins. A repeat with the same bytes does nothing and counts no change, so an
// interrupted action can run again; different bytes fail instead of replacing what a restore would
// depend on.
void copy_immutable(const fs::path& source, const fs::path& destination) {
  const std::string bytes = read_bytes(source);
  if (is_file(destination)) {
    if (platform::sha256_hex(read_bytes(destination)) != platform::sha256_hex(bytes))
      fail("Immutable upgrade artifact conflicts with existing recovery state");
    return;
  }
  write_durable(destination, bytes);
}

// Replaces the destination, unlike copy_immutable. Use it for live files and for saved state that
// must be refreshed.
void copy_over(const fs::path& source, const fs::path& destination) {
  write_durable(destination, read_bytes(source));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  // A file that is already gone, or cannot be removed, passes silently and is not counted as a
  // change.
  if (fs::remove(path, ec)) change_made();
}

// Throws only when the command yields no result at all. A command that ran and failed is returned
// with success false, because some callers accept certain failures.
host::CommandOutput run(const std::string& program, const std::vector<std::string>& args) {
  auto output =
      host::run_command_with_deadline(host::Command{program, args, std::nullopt}, std::nullopt, 300s);
  if (!output) fail(program + ": " + output.error().display());
  return std::move(*output);
}

// One sc.exe line, as tolvane-scm takes it.
void sc(const std::vector<std::string>& args) {
  // Logged before the command runs, so the log also holds lines that failed or were never carried
  // out. A privs line returns before change_made and so does not count towards "hang after N".
  append_line(powershell_dir() / "sc.jsonl", args_json(args));
  if (args[0] == "privs") return;  // the simulated manager has no privilege lists
  if (!run("tolvane-scm", args).success) fail("Service configuration operation failed");
  change_made();
}

void icacls(const std::vector<std::string>& args,
            const std::string& failure = "Service file ACL operation failed") {
  if (!run("icacls", args).success) fail(failure);
  change_made();
}

// The service's state word ("RUNNING", "STOPPED", ...), none when the service does not exist.
std::optional<std::string> service_state(const std::string& name) {
  const auto output = run("tolvane-scm", {"query", name});
  if (!output.success) {
    // Only 1060, no such service, means absent. Any other failure throws, so that a broken query
    // is not mistaken for a missing service and answered with a create.
    if (output.stderr_bytes.find("FAILED 1060") != std::string::npos) return std::nullopt;
    fail("Get-Service: " + std::string(platform::trim_white_space(output.stderr_bytes)));
  }
  auto status = json::parse(platform::trim_white_space(output.stdout_bytes));
  const json::Value* state = status ? status->find("state") : nullptr;
  if (state == nullptr || state->as_string() == nullptr) fail("Get-Service: unreadable service status");
  return *state->as_string();
}

void wait_for(const std::string& name, const std::string& state, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The state is checked before the clock, so there is at least one query even when the limit
    // has passed. A service that does not exist never equals the wanted state and is waited for
    // until the limit.
    if (service_state(name) == state) return;
    if (std::chrono::steady_clock::now() >= deadline)
      fail("Time out has expired and the operation has not been completed.");
    std::this_thread::sleep_for(100ms);
  }
}

// A missing service counts as stopped, so callers can name services that may not have been created
// yet. On return the service is absent or STOPPED.
void stop_observed(const std::string& name) {
  const auto state = service_state(name);
  if (state && *state != "STOPPED") {
    // A service already stopping refuses the control; the wait below observes it either way.
    if (*state != "STOP_PENDING") {
      const auto stopped = run("tolvane-scm", {"stop", name});
      // 1062 means the service was not running: it stopped between the query and the control,
      // which is the wanted result.
      if (!stopped.success && stopped.stderr_bytes.find("FAILED 1062") == std::string::npos)
        fail("Stop-Service: " + std::string(platform::trim_white_space(stopped.stderr_bytes)));
    }
    wait_for(name, "STOPPED", 120s);
    change_made();
  }
  // Asks once more after the wait, so a service that was started again in the meantime is reported
  // instead of being taken as stopped.
  const auto after = service_state(name);
  if (after && *after != "STOPPED") fail("Service stop not observed");
}

// A service already RUNNING is left alone: it is not restarted and keeps the command line it was
// started with. Callers that need a new command line to take hold must stop it first.
void start_observed(const std::string& name) {
  const auto state = service_state(name);
  if (!state) fail("Cannot find any service with service name '" + name + "'.");
  if (*state != "RUNNING") {
    const auto started = run("tolvane-scm", {"start", name});
    // 1056: already running (it started meanwhile).
    if (!started.success && started.stderr_bytes.find("FAILED 1056") == std::string::npos)
      fail("Start-Service: " + std::string(platform::trim_white_space(started.stderr_bytes)));
    change_made();
  }
  wait_for(name, "RUNNING", 60s);
}

bool running(const std::string& name) {
  // A missing service gives an empty optional, which differs from "RUNNING", so it counts as not
  // running.
  return service_state(name) == std::optional<std::string>("RUNNING");
}

// Both paths are quoted so that spaces do not split them, as in "/opt/a b/agent" service
// "/etc/agent.json". The quotes are part of the stored command line.
std::string command_line(const fs::path& executable, const std::string& role, const fs::path& path) {
  return "\"" + executable.string() + "\" " + role + " \"" + path.string() + "\"";
}

void ensure_service(const std::string& name, const std::string& line,
                    const std::string& account = "LocalSystem") {
  // Works for a first run and a repeat alike: an existing service is reconfigured in place,
  // neither stopped nor deleted. It makes three counted changes, and always sets automatic start,
  // which also reverses the demand start that cleanup gives to TolvaneIngressFallback.
  const std::string verb = service_state(name) ? "config" : "create";
  sc({verb, name, "binPath=", line, "start=", "auto", "obj=", account});
  // The first two failures restart the service after 5 seconds, later ones after 30 seconds
  // (delays are in milliseconds). The failure count starts again after 86400 seconds, one day,
  // without a failure.
  sc({"failure", name, "reset=", "86400", "actions=", "restart/5000/restart/5000/restart/30000"});
  // With the flag set, the restart actions also apply when the service stops itself with an error
  // code, not only when its process dies.
  sc({"failureflag", name, "1"});
}

// Well-known SIDs are used because the account names differ between Windows languages. (OI)(CI)
// passes the full control on to the files and directories below.
constexpr const char* kSystemSid = "*S-1-5-18:(OI)(CI)F";
constexpr const char* kAdministratorsSid = "*S-1-5-32-544:(OI)(CI)F";
constexpr const char* kProxyAccount = "NT SERVICE\\TolvaneProxy";

void ensure_proxy(const fs::path& executable, const fs::path& state) {
  std::error_code ec;
  fs::create_directories(state, ec);
  // The service comes before the ACLs: the NT SERVICE account belongs to the service, and the
  // grants below name it. A full pass makes five counted changes, three from ensure_service and
  // two from icacls.
  ensure_service("TolvaneProxy", command_line(executable, "proxy-service", state), kProxyAccount);
  sc({"privs", "TolvaneProxy", "SeChangeNotifyPrivilege"});
  // Removing inheritance leaves the state directory to the three accounts granted here.
  icacls({state.string(), "/inheritance:r", "/grant:r", kSystemSid, kAdministratorsSid,
          std::string(kProxyAccount) + ":(OI)(CI)F"});
  // Inheritance stays on for the program file, and the proxy account gets read and execute only,
  // so it can run the program but not replace it.
  icacls({executable.string(), "/grant:r", std::string(kProxyAccount) + ":RX"});
}

void install_maintenance(const fs::path& executable, const fs::path& configuration) {
  // The stop is needed because start_observed leaves a running service alone; without it the old
  // process would carry on with its former executable and configuration.
  stop_observed("TolvaneIngressUpgrade");
  ensure_service("TolvaneIngressUpgrade",
                 command_line(executable, "proxy-maintenance-service", configuration));
  start_observed("TolvaneIngressUpgrade");
}

void ensure_fallback(const fs::path& executable, const fs::path& manifest) {
  // Registers the service without starting it. prepare and old_restore start it; otherwise its
  // automatic start brings it up at the next boot.
  ensure_service("TolvaneIngressFallback",
                 command_line(executable, "proxy-upgrade-fallback-service", manifest));
}

// The first element of `wslc inspect`, none when the inspection fails.
std::optional<json::Value> legacy_container() {
  const auto output = run("wslc", {"inspect", "--type", "container", "traefik"});
  if (!output.success) return std::nullopt;
  auto parsed = json::parse(output.stdout_bytes);
  // Output that is not JSON, not an array or empty is treated like a failed inspection. verify
  // accepts that as no old container, while legacy_lifecycle reports it as a failure.
  if (!parsed || parsed->as_array() == nullptr || parsed->as_array()->empty()) return std::nullopt;
  return (*parsed->as_array())[0];
}

bool container_running(const json::Value& container) {
  const json::Value* state = container.find("State");
  // A missing State or Running member counts as not running.
  const json::Value* flag = state ? state->find("Running") : nullptr;
  return flag != nullptr && flag->as_bool() == std::optional<bool>(true);
}

void legacy_lifecycle(const std::string& operation) {
  if (!run("wslc", {"inspect", "--type", "container", "traefik"}).success) {
    // Stopping a container that does not exist is already done; starting one is an error, since
    // there is nothing to restore.
    if (operation == "stop") return;
    fail("Previous Traefik container missing");
  }
  if (!run("wslc", {operation, "traefik"}).success) fail("Traefik lifecycle operation failed");
  change_made();
  const auto container = legacy_container();
  // The exit status of wslc is not enough, so the container is inspected again. After "stop" the
  // expected value is false and a container still running fails; after "start" it is true and a
  // stopped one fails.
  if (!container || container_running(*container) != (operation == "start"))
    fail("Traefik lifecycle postcondition not observed");
}

// ---- the preparation ----

struct Prep {
  fs::path source_config;
  fs::path previous_config;
  fs::path candidate_binary;
  fs::path candidate_config;
  fs::path proxy_state_dir;
};

fs::path member_path(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  if (member == nullptr || member->as_string() == nullptr)
    fail("The property '" + std::string(key) + "' cannot be found on this object.");
  return fs::path(*member->as_string());
}

Prep read_preparation(const fs::path& manifest) {
  const json::Value value = read_json(manifest);
  return Prep{member_path(value, "source_config"), member_path(value, "previous_config"),
              member_path(value, "candidate_binary"), member_path(value, "candidate_config"),
              member_path(value, "proxy_state_dir")};
}

fs::path previous_state_dir(const Prep& p) {
  // Read from the preserved configuration, not from source_config, because commit overwrites
  // source_config with the candidate's and the old state directory must still be found afterwards.
  return member_path(read_json(p.previous_config), "state_dir");
}

fs::path limits_beside(const fs::path& configuration) {
  return configuration.parent_path() / "limits.json";
}

// ---- the actions ----

struct Context {
  Parameters params;
  // The manifest's directory. The three paths below are derived from it, so every call about one
  // upgrade must name the same manifest to see the same markers and saved files.
  fs::path dir;
  // Exists while an attempt is open. start_services leaves the agent and proxy unstarted while it
  // is there, prepare refuses to work without it, and cleanup removes it last.
  fs::path pending;
  fs::path allow_new;
  fs::path previous;
};

void write_markers(const Context& c, const fs::path& state) {
  write_durable(c.pending, agent::kMarkerBytes);
  write_durable(state / "upgrade-pending", agent::kMarkerBytes);
}

// Takes traefik out of the old agent's boot state, keeping copies for old_restore. Both commit and
// cleanup call it, so it must cope with work already done.
void retire_legacy_boot_entry(const Context& c, const Prep& p) {
  const fs::path state_dir = previous_state_dir(p);
  const fs::path definition = state_dir / "wslc" / "definitions" / "traefik.json";
  if (is_file(definition)) {
    // The copy comes before the removal, so a stop between the two loses nothing: the next run
    // finds an identical copy and goes on to remove the definition.
    copy_immutable(definition, c.previous / "traefik-container-definition.json");
    std::error_code ec;
    // A false result without an error code means the file had already gone, which is fine.
    if (!fs::remove(definition, ec) && ec) fail(ec.message() + ": " + definition.string());
    change_made();
  }
  const fs::path boot = state_dir / "wslc" / "boot.json";
  if (is_file(boot)) {
    const fs::path saved = c.previous / "boot.json";
    // An existing copy is kept and not compared. On a second call boot.json has already lost its
    // traefik entry, and copy_immutable would fail on the difference.
    if (!is_file(saved)) copy_immutable(boot, saved);
    const json::Value members = read_json(boot);
    // Accepts a list, a single value or null and always writes a list. ["traefik","web"] becomes
    // ["web"], a bare "web" becomes ["web"], and a bare "traefik" or null becomes [].
    json::Array kept;
    if (const json::Array* list = members.as_array()) {
      for (const auto& member : *list)
        if (!(member.as_string() && *member.as_string() == "traefik")) kept.push_back(member);
    } else if (!(members.as_string() && *members.as_string() == "traefik") && !members.is_null()) {
      kept.push_back(members);
    }
    write_json(boot, json::Value(std::move(kept)));
  }
}

const fs::path& required(const std::optional<fs::path>& value, const char* name) {
  // An empty value is treated like a missing one, so an empty path never reaches the file
  // operations.
  if (!value || value->empty())
    fail(std::string("The variable '$") + name + "' cannot be retrieved because it has not been set.");
  return *value;
}

int installer_lock(const Context& c) {
  std::string name = c.params.mutex_name;
  // Separators would make the name a path, so they are replaced: Global\_MSIExecute becomes the
  // file name Global__MSIExecute.
  for (char& ch : name)
    if (ch == '\\' || ch == '/') ch = '_';
  const fs::path dir = platform::host_path("mutex");
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto lock = platform::FileLock::try_acquire(dir / name);
  // The attempt does not wait. Status 75 tells the caller that the lock was not obtained, apart
  // from the 1 used for script failures.
  if (!lock) return 75;
  std::printf("locked\n");
  // Without the flush the line could sit in the buffer of a pipe, and the caller would wait for it
  // while this process waits for the caller.
  std::fflush(stdout);
  // Held until the caller delivers a line or closes our input.
  char ch = 0;
  while (::read(0, &ch, 1) == 1 && ch != '\n') {
  }
  return 0;
}

void capture(const Context& c) {
  const fs::path& source = required(c.params.source_config, "SourceConfig");
  // This and the next check answer before anything on the host is touched: a missing configuration
  // means a fresh install, and one without a traefik member has nothing to take over.
  if (!is_file(source)) return answer(R"({"verified":true,"fresh_install":true})");
  const json::Value config = read_json(source);
  if (config.find("traefik") == nullptr) return answer(R"({"verified":true,"legacy":false})");
  std::error_code ec;
  fs::create_directories(c.dir, ec);
  // The directory is closed to other accounts before the programs and configurations are copied
  // into it.
  icacls({c.dir.string(), "/inheritance:r", "/grant:r", kSystemSid, kAdministratorsSid},
         "Recovery directory ACL failed");
  fs::create_directories(c.previous, ec);
  fs::create_directories(c.dir / "candidate", ec);
  const fs::path previous_binary = c.previous / "tolvane-agent.exe";
  const fs::path previous_config = c.previous / "agent.json";
  // These copies are what old_restore goes back to. A repeated capture passes only while the
  // sources still have the same bytes.
  copy_immutable(required(c.params.previous_binary, "PreviousBinary"), previous_binary);
  copy_immutable(source, previous_config);
  // A copy made by a durable write keeps the mode of a new file; the preserved program must run from it.
  fs::permissions(previous_binary, fs::perms::owner_exec, fs::perm_options::add, ec);
  // Proves that the saved program really runs before any service or marker is changed.
  if (!run(previous_binary.string(), {"--version"}).success)
    fail("Preserved controller cannot execute; working installation retained");
  for (const char* name : {"limits.json", "traefik.json"}) {
    const fs::path file = source.parent_path() / name;
    if (is_file(file)) copy_immutable(file, c.previous / name);
  }
  const fs::path& candidate = required(c.params.candidate_binary, "CandidateBinary");
  if (!is_file(candidate)) fail("Candidate bootstrap must be durably staged first");
  const fs::path& state = required(c.params.proxy_state, "ProxyState");
  // An existing manifest is kept as it is, so a repeated capture does not replace the paths and
  // hashes recorded the first time.
  if (!is_file(c.params.manifest)) {
    const char* root = std::getenv("SystemRoot");
    agent::Preparation preparation;
    preparation.source_config = source;
    preparation.previous_binary = previous_binary;
    // The hashes are taken from the preserved copies, so they describe the files a restore would
    // use and not a source that may change later.
    preparation.previous_binary_sha256 = platform::sha256_hex(read_bytes(previous_binary));
    preparation.previous_config = previous_config;
    preparation.previous_config_sha256 = platform::sha256_hex(read_bytes(previous_config));
    preparation.candidate_binary = candidate;
    preparation.candidate_binary_sha256 = platform::sha256_hex(read_bytes(candidate));
    preparation.candidate_config = candidate.parent_path() / "agent.json";
    preparation.proxy_state_dir = state;
    preparation.platform_helper =
        fs::path(root != nullptr ? root : "") / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    preparation.platform_arguments = agent::recovery_script_arguments(g_script_path);
    auto text = agent::encode_preparation(preparation);
    if (!text) fail(text.error().display());
    write_durable(c.params.manifest, *text);
  }
  // Follows the manifest, because the service's command line names that file.
  ensure_fallback(candidate, c.params.manifest);
  fs::create_directories(state, ec);
  // Both markers are on disk before the proxy is configured and TolvaneIngressUpgrade is started,
  // so that service never starts here without a pending attempt recorded.
  write_durable(state / "upgrade-pending", agent::kMarkerBytes);
  write_durable(c.pending, agent::kMarkerBytes);
  ensure_proxy(candidate, state);
  install_maintenance(candidate, source);
  answer(R"({"verified":true,"legacy":true})");
}

void start_services(const Context& c) {
  const fs::path& candidate = required(c.params.candidate_binary, "CandidateBinary");
  ensure_proxy(candidate, required(c.params.proxy_state, "ProxyState"));
  install_maintenance(candidate, required(c.params.source_config, "SourceConfig"));
  // While an attempt is pending the upgrade owns the services.
  if (!is_file(c.pending)) {
    // TolvaneAgent is not created here. It must already be registered, or start_observed fails for
    // it.
    sc({"failureflag", "TolvaneAgent", "1"});
    start_observed("TolvaneProxy");
    start_observed("TolvaneAgent");
  }
  answer(R"({"verified":true})");
}

void uninstall() {
  // All four are stopped before the first deletion. Missing services pass both loops, so a repeat
  // succeeds. TolvaneAgent is stopped but not deleted.
  for (const char* name : {"TolvaneIngressUpgrade", "TolvaneIngressFallback", "TolvaneAgent", "TolvaneProxy"})
    stop_observed(name);
  for (const char* name : {"TolvaneIngressUpgrade", "TolvaneIngressFallback", "TolvaneProxy"})
    if (service_state(name)) sc({"delete", name});
  answer(R"({"verified":true})");
}

void prepare(const Context& c, const Prep& p) {
  if (!is_file(c.pending)) fail("Durable pending ownership required");
  ensure_fallback(p.candidate_binary, c.params.manifest);
  // The fallback is started only when neither the agent nor the proxy runs, so it does not join a
  // service that is already up.
  if (!running("TolvaneAgent") && !running("TolvaneProxy")) start_observed("TolvaneIngressFallback");
  ensure_proxy(p.candidate_binary, p.proxy_state_dir);
  answer(R"({"verified":true})");
}

void handoff(const Prep& p) {
  // Unlike install_maintenance this does not stop or start the service: a running process
  // continues, and the candidate's command line applies from its next start.
  ensure_service("TolvaneIngressUpgrade",
                 command_line(p.candidate_binary, "proxy-maintenance-service", p.source_config));
  answer(R"({"verified":true})");
}

void old_stop(const Context& c, const Prep& p) {
  stop_observed("TolvaneAgent");
  stop_observed("TolvaneIngressFallback");
  const fs::path boot = previous_state_dir(p) / "wslc" / "boot.json";
  // Refreshes the saved list once the agent has stopped, replacing the one from an earlier
  // attempt. retire_legacy_boot_entry later finds this copy and keeps it.
  if (is_file(boot)) copy_over(boot, c.previous / "boot.json");
  legacy_lifecycle("stop");
  answer(R"({"verified":true})");
}

void candidate_start(const Context& c, const Prep& p) {
  stop_observed("TolvaneIngressFallback");
  const std::string ticks = boot_ticks_text();
  // Checked before either allowance is written, since an allowance without a boot could not be
  // matched to one.
  if (ticks.empty()) fail("Get-CimInstance: the boot time of the host is unknown");
  // The boot as a string of digits: the start-up gate compares it with the text PowerShell prints.
  const json::Value allowance(json::Object{{"boot_id", json::Value(ticks)}});
  // Both allowances are written before the proxy starts. If the fallback was already stopped these
  // are changes 1 and 2 and the start is 3, so "hang after 2" leaves the permission in place with
  // the proxy not yet started.
  write_json(p.proxy_state_dir / "upgrade-allow.json", allowance);
  write_json(c.allow_new, allowance);
  start_observed("TolvaneProxy");
  answer(R"({"verified":true})");
}

void verify() {
  // Only looks and changes nothing. The proxy must run and the old container must not; a container
  // that is missing passes.
  if (!running("TolvaneProxy")) fail("Candidate service unavailable");
  if (const auto container = legacy_container(); container && container_running(*container))
    fail("Duplicate old ingress owner");
  answer(R"({"verified":true})");
}

void candidate_stop(const Context& c, const Prep& p) {
  stop_observed("TolvaneAgent");
  stop_observed("TolvaneProxy");
  stop_observed("TolvaneIngressFallback");
  // The allowances go only after the services have stopped. The pending markers stay, so the
  // attempt is still open for a restore.
  remove_quietly(p.proxy_state_dir / "upgrade-allow.json");
  remove_quietly(c.allow_new);
  answer(R"({"verified":true})");
}

void old_restore(const Context& c, const Prep& p) {
  // The markers come first, so a restore cut short after this point is still seen as pending.
  write_markers(c, p.proxy_state_dir);
  copy_over(p.previous_config, p.source_config);
  if (const fs::path limits = limits_beside(p.previous_config); is_file(limits))
    copy_over(limits, limits_beside(p.source_config));
  const fs::path state_dir = previous_state_dir(p);
  // This copy exists only if retire_legacy_boot_entry saved one. Otherwise the definition was
  // never removed and there is nothing to put back.
  if (const fs::path definition = c.previous / "traefik-container-definition.json"; is_file(definition))
    copy_over(definition, state_dir / "wslc" / "definitions" / "traefik.json");
  if (const fs::path boot = c.previous / "boot.json"; is_file(boot))
    copy_over(boot, state_dir / "wslc" / "boot.json");
  // The container is started after its definition and boot list are back. TolvaneAgent is not
  // started by this action.
  legacy_lifecycle("start");
  start_observed("TolvaneIngressFallback");
  answer(R"({"verified":true})");
}

void commit(const Context& c, const Prep& p) {
  // Relies on the preserved configuration for the old state directory, so it gives the same result
  // when cleanup repeats it after source_config has been replaced below.
  retire_legacy_boot_entry(c, p);
  copy_over(p.candidate_config, p.source_config);
  if (const fs::path limits = limits_beside(p.candidate_config); is_file(limits))
    copy_over(limits, limits_beside(p.source_config));
  ensure_service("TolvaneAgent", command_line(p.candidate_binary, "service", p.source_config));
  // An agent that still runs is not restarted, so the new command line and configuration depend on
  // old_stop having stopped it earlier.
  start_observed("TolvaneAgent");
  answer(R"({"verified":true})");
}

// Removing pending reopens admission of control-plane work: nothing that can fail follows it.
void cleanup(const Context& c, const Prep& p) {
  stop_observed("TolvaneIngressFallback");
  // From here on the fallback no longer starts with the host, only on request.
  sc({"config", "TolvaneIngressFallback", "start=", "demand"});
  retire_legacy_boot_entry(c, p);
  remove_quietly(p.proxy_state_dir / "upgrade-pending");
  remove_quietly(p.proxy_state_dir / "upgrade-allow.json");
  remove_quietly(c.allow_new);
  std::error_code ec;
  // run_action has just seen this file, so a removal that finds nothing means something else took
  // it meanwhile, and that is reported as a failure.
  if (!fs::remove(c.pending, ec))
    fail(ec ? ec.message() + ": " + c.pending.string() : "pending marker vanished");
  answer(R"({"verified":true})");
}

int run_action(const Context& c) {
  const std::string& action = c.params.action;
  // Answers with "locked" and its own status instead of a JSON line, so it returns directly.
  if (action == "installer-lock") return installer_lock(c);
  if (action == "capture") {
    capture(c);
  } else if (action == "bootstrap" || action == "start-services") {
    start_services(c);
  } else if (action == "uninstall") {
    uninstall();
  } else if (action == "cleanup" && !is_file(c.pending)) {
    // The upgrade is already finished; a repeated cleanup is harmless.
    answer(R"({"verified":true})");
  } else {
    // The actions from here on need the manifest that capture wrote. The branches above must not
    // read it: capture may run before it exists, and the others take their paths from parameters
    // or need none.
    const Prep p = read_preparation(c.params.manifest);
    if (action == "handoff") handoff(p);
    if (action == "prepare") prepare(c, p);
    if (action == "old-stop") old_stop(c, p);
    if (action == "candidate-start") candidate_start(c, p);
    if (action == "verify") verify();
    if (action == "candidate-stop") candidate_stop(c, p);
    if (action == "old-restore") old_restore(c, p);
    if (action == "commit") commit(c, p);
    if (action == "cleanup") cleanup(c, p);
  }
  return 0;
}

}  // namespace

bool is_recovery_file_call(const std::vector<std::string>& args) {
  // The five switches must stand in exactly this order and case, and the sixth argument is the
  // script path that run_recovery_file reads as args[5].
  return args.size() >= 6 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" &&
         args[2] == "-ExecutionPolicy" && args[3] == "Bypass" && args[4] == "-File";
}

int run_recovery_file(const std::vector<std::string>& args) {
  const fs::path script = args[5];
  std::string error;
  // A parse error is kept and reported only after the script itself has been checked, so the logs
  // below also record calls that are refused.
  const auto params = parse_parameters(std::vector<std::string>(args.begin() + 6, args.end()), error);
  append_line(powershell_dir() / "calls.jsonl",
              "{\"script\":" + json::string_text("recovery-" + (params ? params->action : std::string())) +
                  ",\"args\":" + args_json(args) + "}");
  // Beside it, the script's directory and its permission bits: a script run with full rights must sit
  // where no other account can replace it.
  struct stat dir_stat {};
  // The mode is written as a decimal number: 0755 appears as 493 and 0700 as 448. A directory that
  // cannot be read gives null.
  const std::string dir_mode = ::stat(script.parent_path().c_str(), &dir_stat) == 0
                                   ? std::to_string(dir_stat.st_mode & 07777)
                                   : std::string("null");
  append_line(powershell_dir() / "script-dirs.jsonl",
              "{\"action\":" + json::string_text(params ? params->action : std::string()) + ",\"dir\":" +
                  json::string_text(script.parent_path().string()) + ",\"mode\":" + dir_mode + "}");
  // Only the agent's own script is carried out: a copy with other bytes is not the program it claims.
  auto bytes = platform::read_whole_file(script);
  if (!bytes) {
    std::fprintf(stderr, "The argument '%s' to the -File parameter does not exist.\n", script.c_str());
    return 1;
  }
  if (*bytes != agent::recovery_script_text()) {
    std::fprintf(stderr, "powershell stand-in: %s is not the agent's recovery script\n", script.c_str());
    return 1;
  }
  if (!params) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (auto control =
          platform::read_whole_file(powershell_dir() / ("recovery-" + params->action + ".control"))) {
    const std::string text(platform::trim_white_space(*control));
    // The number starts after the five characters of "exit ", so "exit 3" returns 3.
    if (text.starts_with("exit ")) return std::atoi(text.c_str() + 5);
    // Matches the whole text only, so "hang after 2" falls through to the line for counted hangs.
    if (text == "hang") {
      for (;;)
        ::pause();
    }
    if (text.starts_with("hang after ")) g_control.hang_after = std::atoi(text.c_str() + 11);
    if (text.starts_with("bytes ")) g_control.bytes = std::strtoull(text.c_str() + 6, nullptr, 10);
    // The output is verbatim: the rest of the file after "output ", untrimmed.
    if (control->starts_with("output ")) g_control.output = control->substr(7);
  }
  // For these two settings the run ends here, before any path is derived or any action begins. The
  // text passed in is used only for "bytes".
  if (g_control.output || g_control.bytes) {
    answer(R"({"verified":true})");
    return 0;
  }
  std::error_code ec;
  // Made absolute because capture stores it in the manifest, where it must hold for later runs
  // from another working directory.
  g_script_path = fs::absolute(script, ec);
  Context context;
  context.params = *params;
  context.dir = params->manifest.parent_path();
  context.pending = context.dir / "pending";
  context.allow_new = context.dir / "allow-new.json";
  context.previous = context.dir / "previous";
  try {
    return run_action(context);
  } catch (const ScriptFailure& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    // Both handlers give exit status 1 with the message on standard error, so an error from the
    // standard library looks to the caller like a failure of the script.
    return 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}

}  // namespace tolvane::sim
