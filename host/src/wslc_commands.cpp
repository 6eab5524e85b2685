// The wslc operations beyond create and start: volumes, the network, images and pulls, one-shot runs,
// exec and copy, logs and statistics, stop, interrupt, start and remove of units, secrets, the boot file and
// edits of stored definitions.

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/image_reference.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/text.hpp>

#include "file_io.hpp"

namespace tolvane::host {

namespace fs = std::filesystem;

namespace {

// Drives wslc for single operations and edits the files it depends on below the client's wslc
// directory. Queries read either the success of an inspect command or its JSON, while changes to a
// definition rewrite its file and leave the container as it is until the next start.
// stop_container, start_unit and remove_unit also share the held_stopped and boot_backoff marks in
// the client's state: stopping sets the first, starting and removing clear both. Logs, statistics
// and descriptions accept only a fixed set of unit names, tested before any command is run.
HostError json_error(const json::Error& error) {
  return HostError::other(error.display());
}

// An exact, case-sensitive comparison, used as an allow list for unit names.
bool one_of(std::string_view unit, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (unit == name) return true;
  return false;
}

}  // namespace

// Takes the bare name and adds the prefix itself: "data" is looked up as "tolvane-data". Any
// refusal by wslc reads as an absent volume.
std::expected<bool, HostError> inspect_volume(const WslcClient& client, std::string_view name) {
  auto output = run_wslc(client, {"inspect", "--type", "volume", "tolvane-" + std::string(name)});
  if (!output) return std::unexpected(output.error());
  return output->success;
}

// Can be called repeatedly: an existing volume is left as it is. The name is validated before it
// becomes part of a command.
std::expected<void, HostError> ensure_volume(const WslcClient& client, std::string_view name) {
  if (!is_valid_unit_name(name)) return std::unexpected(invalid_input_error("invalid volume"));
  auto exists = inspect_volume(client, name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  auto created = run_wslc_strict(client, {"volume", "create", "tolvane-" + std::string(name)});
  if (!created) return std::unexpected(created.error());
  return {};
}

// build_definition attaches each container to this network, so it has to exist before such a
// container is created.
std::expected<void, HostError> ensure_network(const WslcClient& client) {
  auto inspected = run_wslc(client, {"network", "inspect", std::string(kContainerNetwork)});
  if (!inspected) return std::unexpected(inspected.error());
  if (inspected->success) return {};
  auto created = run_wslc_strict(client, {"network", "create", std::string(kContainerNetwork)});
  if (!created) return std::unexpected(created.error());
  return {};
}

// Looks only at images already present and reads any refusal as absence. Containers are created
// and one-shot runs made with "--pull never", so this answer tells whether pull_image is needed
// first.
std::expected<bool, HostError> image_exists(const WslcClient& client, std::string_view image) {
  auto output = run_wslc(client, {"image", "inspect", std::string(image)});
  if (!output) return std::unexpected(output.error());
  return output->success;
}

// A null pointer or a value that is not an array gives an empty list, and elements that are not
// strings or lack the marker are skipped. A repository that cannot be normalized, however, fails
// the whole call.
std::expected<std::vector<std::string>, HostError> repo_digest_references(const json::Value* repo_digests) {
  std::vector<std::string> references;
  const json::Array* array = repo_digests != nullptr ? repo_digests->as_array() : nullptr;
  if (array == nullptr) return references;
  static constexpr std::string_view kMarker = "@sha256:";
  for (const auto& element : *array) {
    const std::string* text = element.as_string();
    if (text == nullptr) continue;
    auto at = text->find(kMarker);
    if (at == std::string::npos) continue;
    // Only the repository before the marker is normalized; the digest after it is copied
    // unchanged. For "app@sha256:12ab" the normalized form of "app" is followed by "@sha256:12ab".
    auto repository = normalize_image_reference(std::string_view(*text).substr(0, at));
    if (!repository) return std::unexpected(repository.error());
    references.push_back(*repository + std::string(kMarker) + text->substr(at + kMarker.size()));
  }
  return references;
}

// Unlike image_exists, this treats an image that cannot be inspected as an error. An image that is
// present but carries no repository digests gives an empty list.
std::expected<std::vector<std::string>, HostError> image_repo_digests(const WslcClient& client,
                                                                      std::string_view image) {
  auto output = run_wslc_strict(client, {"image", "inspect", std::string(image)});
  if (!output) return std::unexpected(output.error());
  auto value = json::parse(output->stdout_bytes);
  if (!value) return std::unexpected(json_error(value.error()));
  const json::Array* array = value->as_array();
  if (array == nullptr || array->empty()) return std::vector<std::string>();
  // The inspect command answers with an array, and since one image was asked for, only the first
  // element is read. The emptiness test above must come before front().
  return repo_digest_references(array->front().find("RepoDigests"));
}

// Without a credential this is a single pull. With one it logs in, pulls and logs out again, so
// the login does not outlast the call; a failed login returns before any pull is tried.
std::expected<void, HostError> pull_image(const WslcClient& client, std::string_view image,
                                          const std::optional<Credential>& credential) {
  if (!credential) {
    auto pulled = run_wslc_strict(client, {"pull", std::string(image)});
    if (!pulled) return std::unexpected(pulled.error());
    return {};
  }
  // The password goes through standard input and so does not appear among the command's arguments.
  // run_wslc has no way to pass input, hence the direct use of the runner.
  auto login = client.runner().run_command_with_input(
      kWslcProgram, {"login", "--username", credential->username, "--password-stdin", credential->server},
      credential->password, client.timeout());
  if (!login) return std::unexpected(login.error());
  // The failure names the verb only: the username stays out of error texts.
  if (!login->success)
    return std::unexpected(HostError::other(command_failure_text({"login"}, login->stderr_bytes)));
  // The result is kept aside and examined only after the logout, so a failed pull logs out too.
  // The outcome of the logout is dropped, and the caller gets the pull's own error.
  auto pulled = run_wslc_strict(client, {"pull", std::string(image)});
  (void)run_wslc(client, {"logout", credential->server});
  if (!pulled) return std::unexpected(pulled.error());
  return {};
}

// Runs entry_program in place of the image's own entry point, with args after the image name so
// that they reach the program. The container has no network and is deleted when it exits. A
// failing program is not turned into an error: callers must look at success.
std::expected<CommandOutput, HostError> run_oneshot_container(const WslcClient& client,
                                                              std::string_view image,
                                                              std::string_view entry_program,
                                                              const std::vector<std::string>& args) {
  std::vector<std::string> full = {"run",
                                   "--rm",
                                   "--network",
                                   "none",
                                   "--pull",
                                   "never",
                                   "--entrypoint",
                                   std::string(entry_program),
                                   std::string(image)};
  full.insert(full.end(), args.begin(), args.end());
  return run_wslc(client, full);
}

// The arguments are handed over one by one, with no shell to expand them. Without a deadline the
// client's timeout applies, and a failing command comes back as an output with success false.
std::expected<CommandOutput, HostError> exec_in_container(const WslcClient& client, std::string_view name,
                                                          const std::vector<std::string>& args,
                                                          std::optional<std::chrono::nanoseconds> deadline) {
  std::vector<std::string> full = {"exec", std::string(name)};
  full.insert(full.end(), args.begin(), args.end());
  return client.runner().run_command(kWslcProgram, full, deadline.value_or(client.timeout()));
}

// Copies in two steps: cp inside the container writes into the mounted transfer directory, then
// the host moves the file from its side of that mount to the destination. The container must
// therefore be running, contain a cp program and have been created with the transfer mount.
std::expected<CommandOutput, HostError> copy_from_container(const WslcClient& client, std::string_view name,
                                                            std::string_view source,
                                                            const fs::path& destination,
                                                            std::chrono::nanoseconds deadline) {
  // The destination's last component also names the intermediate file, in the container path as
  // well as the host path, so it has to pass the unit name rule. A destination ending in a slash
  // has an empty last component and is refused.
  std::string file_name = destination.filename().string();
  if (file_name.empty() || !platform::valid_utf8(file_name) || !is_valid_unit_name(file_name))
    return std::unexpected(invalid_input_error("invalid copy destination"));
  auto output = client.runner().run_command(kWslcProgram,
                                            {"exec", std::string(name), "cp", std::string(source),
                                             std::string(kTransferMountTarget) + "/" + file_name},
                                            deadline);
  // When cp fails its output is returned as it is, so the caller sees the message from the
  // container, and the destination is not touched.
  if (!output || !output->success) return output;
  fs::path transferred = client.wslc_dir() / "transfer" / std::string(name) / file_name;
  std::error_code ec;
  fs::rename(transferred, destination, ec);
  // Any rename error leads here, not only a move between file systems. If the transfer file is
  // missing, for example, the copy fails as well and its error is the one reported.
  if (ec) {
    // Another file system: copy, then delete the transfer file.
    std::error_code copy_ec;
    // Overwriting keeps the fallback in line with rename, which also replaces an existing
    // destination file.
    fs::copy_file(transferred, destination, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) return std::unexpected(HostError::from_errno(copy_ec.value()));
    fs::remove(transferred, copy_ec);
    if (copy_ec) return std::unexpected(HostError::from_errno(copy_ec.value()));
  }
  return output;
}

// For the container units wslc does the tailing. The agent's log is an ordinary file, so the same
// result is put together here and wrapped as a successful output.
std::expected<CommandOutput, HostError> container_logs(const WslcClient& client, std::string_view unit,
                                                       std::uint32_t tail) {
  // The tail is limited to 1 through 2000, both included.
  if (tail < 1 || tail > 2000 || !one_of(unit, {"postgres", "redis", "app-a", "app-b", "agent"}))
    return std::unexpected(invalid_input_error("invalid log request"));
  if (unit != "agent")
    return run_wslc_strict(client,
                           {"logs", "--timestamps", "--tail", std::to_string(tail), std::string(unit)});
  // The client's directory is the "wslc" folder inside the state directory, so its parent is where
  // agent.log lies.
  fs::path state_dir = client.wslc_dir().parent_path();
  if (state_dir.empty() || !client.wslc_dir().has_parent_path())
    return std::unexpected(invalid_input_error("state directory missing"));
  auto text = read_file_if_exists(state_dir / "agent.log");
  if (!text) return std::unexpected(text.error());
  // Bytes that are not UTF-8 go on as they are: the caller's cleaning shows them as replacement
  // characters, and one such byte must not hide the whole log until it rotates.
  std::string content = text->value_or("");
  // The entries are views into content, which must stay alive and unchanged until the output has
  // been joined.
  std::vector<std::string_view> lines;
  std::string_view rest(content);
  // A final newline does not produce an extra empty line: "a\r\nb\n" gives "a" and "b", with the
  // carriage return dropped. If the text does not end in a newline, the remainder is taken as the
  // last line.
  while (!rest.empty()) {
    auto cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out;
  // With 5 lines and a tail of 2, first is 3 and the lines at index 3 and 4 are kept. The
  // comparison comes before the subtraction because the unsigned difference would wrap when there
  // are fewer lines than asked for.
  size_t first = lines.size() > tail ? lines.size() - tail : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  if (!out.empty()) out += '\n';
  return CommandOutput{std::move(out), "", true};
}

// Absent measurements are written as null so that the keys are always there. pids_json is inserted
// verbatim and must therefore already be valid JSON, which container_stats ensures by serializing
// a parsed value.
std::string ContainerStats::to_json() const {
  std::string out = "{\"memory_bytes\":";
  out += memory_bytes ? std::to_string(*memory_bytes) : "null";
  out += ",\"cpu_cores\":";
  if (cpu_cores)
    json::append_double(out, *cpu_cores);
  else
    out += "null";
  out += ",\"pids\":" + pids_json + "}";
  return out;
}

// Fails when the command fails or its output is not JSON. A memory or CPU field that is missing or
// not a string leaves just that measurement empty.
std::expected<ContainerStats, HostError> container_stats(const WslcClient& client, std::string_view unit) {
  if (!one_of(unit, {"postgres", "redis", "app-a", "app-b"}))
    return std::unexpected(invalid_input_error("invalid metrics unit"));
  auto output = run_wslc_strict(client, {"stats", "--format", "json", std::string(unit)});
  if (!output) return std::unexpected(output.error());
  auto value = json::parse(output->stdout_bytes);
  if (!value) return std::unexpected(json_error(value.error()));
  ContainerStats stats;
  if (const json::Value* mem = value->find("MemUsage"); mem != nullptr && mem->as_string() != nullptr) {
    std::string_view text = *mem->as_string();
    // The field holds usage and limit, as in "120MiB / 2GiB", and only the part before the slash
    // is parsed. Without a slash, find returns npos and the whole text is used.
    stats.memory_bytes = parse_size_with_unit(platform::trim_white_space(text.substr(0, text.find('/'))));
  }
  if (const json::Value* cpu = value->find("CPUPerc"); cpu != nullptr && cpu->as_string() != nullptr) {
    std::string text = *cpu->as_string();
    while (!text.empty() && text.back() == '%')
      text.pop_back();
    // The character test comes first because strtod alone would also accept words such as "nan"
    // and "inf", or hexadecimal numbers.
    bool plain = !text.empty();
    for (char c : text)
      plain = plain && ((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-');
    char* end = nullptr;
    double number = plain ? std::strtod(text.c_str(), &end) : 0;
    // Comparing end with the end of the text rejects strings like "1-2", of which strtod reads
    // only the start. The percentage is relative to one core, so "150%" is stored as 1.5.
    if (plain && end == text.c_str() + text.size()) stats.cpu_cores = number / 100.0;
  }
  // The value is kept in whatever JSON type it arrived, number or string, and passed through to
  // the output.
  if (const json::Value* pids = value->find("PIDs")) stats.pids_json = json::write_compact(*pids);
  return stats;
}

// Lists the names of environment variables and secrets but none of their values. The parts are
// first gathered in an object and then written out key by key in a fixed order.
std::string ManagedContainerDescription::to_json() const {
  json::Object object;
  object["image"] = json::Value(image);
  json::Array names;
  for (const auto& name : environment_names)
    names.emplace_back(name);
  object["environment_names"] = json::Value(std::move(names));
  json::Array secret_names;
  for (const auto& secret : secrets)
    secret_names.emplace_back(secret);
  object["secrets"] = json::Value(std::move(secret_names));
  json::Array mount_values;
  for (const auto& mount : mounts) {
    json::Object m;
    m["source"] = json::Value(mount.source);
    m["target"] = json::Value(mount.target);
    m["writable"] = json::Value(mount.writable);
    mount_values.emplace_back(std::move(m));
  }
  object["mounts"] = json::Value(std::move(mount_values));
  object["running"] = json::Value(running);
  // JSON keys must be strings, so the port number is converted. Each port leads to a list of
  // two-element arrays of host address and host port.
  json::Object port_values;
  for (const auto& [port, bindings] : ports) {
    json::Array list;
    for (const auto& binding : bindings)
      list.emplace_back(json::Array{json::Value(binding.host_ip), json::Value(binding.host_port)});
    port_values[std::to_string(port)] = json::Value(std::move(list));
  }
  object["ports"] = json::Value(std::move(port_values));
  // Keys in the order of the description, not the free object's byte order.
  std::string out = "{";
  // Only the keys listed here reach the output, so a field added to the object above has to be
  // added to this list too.
  const char* order[] = {"image", "environment_names", "secrets", "mounts", "running", "ports"};
  for (size_t i = 0; i < std::size(order); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, order[i]);
    out += ':';
    json::append_compact(out, object[order[i]]);
  }
  out += '}';
  return out;
}

// Combines the stored definition with the live state. A unit without a definition is an error, but
// one that is defined and has no container still gets a description, with the running flag and
// ports left at their defaults.
std::expected<ManagedContainerDescription, HostError> describe_managed_container(const WslcClient& client,
                                                                                 std::string_view unit) {
  if (!one_of(unit, {"postgres", "redis", "app-a", "app-b"}))
    return std::unexpected(invalid_input_error("unknown managed container"));
  auto definition = require_definition(client, unit);
  if (!definition) return std::unexpected(definition.error());
  auto inspect = inspect_container(client, unit);
  if (!inspect) return std::unexpected(inspect.error());
  ManagedContainerDescription description;
  description.image = definition->image;
  for (const auto& [name, value] : definition->env)
    description.environment_names.push_back(name);
  // A variable filled from a secret appears twice: its own name among the environment names, and
  // the name of the secret in the list of secrets.
  for (const auto& [name, secret] : definition->env_secrets) {
    description.environment_names.push_back(name);
    description.secrets.push_back(secret);
  }
  const auto& options = definition->options;
  // The options are a flat list in which each "--volume" is followed by its value. The bound i + 1
  // keeps the read of that value inside the list.
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] != "--volume") continue;
    const std::string& value = options[i + 1];
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t cut = value.find(':', start);
      parts.push_back(value.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
    // "tolvane-data:/data:ro" splits into source, target and mode, and is reported as not
    // writable. Entries that do not give exactly three parts are left out, as is the transfer
    // mount that build_definition adds to each container for internal use.
    if (parts.size() != 3 || parts[1] == kTransferMountTarget) continue;
    description.mounts.push_back(Mount{parts[0], parts[1], parts[2] == "rw"});
  }
  if (*inspect) {
    description.running = (*inspect)->running;
    description.ports = (*inspect)->ports;
  }
  return description;
}

// The unit is marked as held before anything else, so the mark stands even when there is no
// container or the stop fails. It stays until start_unit or remove_unit clears it. A container
// that is absent or not running counts as stopped.
std::expected<void, HostError> stop_container(const WslcClient& client, std::string_view name) {
  client.with_state([&](WslcClient::State& state) { state.held_stopped.insert(std::string(name)); });
  auto inspect = inspect_container(client, name);
  if (!inspect) return std::unexpected(inspect.error());
  if (!*inspect || !(*inspect)->running) return {};
  // Stopping has a deadline of its own in place of the client's general timeout.
  auto output = client.runner().run_command(kWslcProgram, {"stop", std::string(name)}, kStopDeadline);
  if (!output) return std::unexpected(output.error());
  if (!output->success) return std::unexpected(HostError::other("wslc stop failed (output withheld)"));
  return {};
}

// Sends SIGINT to process 1 of the container through a shell, so the image must contain sh. It
// does not wait for the process to end and, unlike stop_container, does not mark the unit as held.
// A container that is absent or not running counts as success.
std::expected<void, HostError> interrupt_container(const WslcClient& client, std::string_view name) {
  auto inspect = inspect_container(client, name);
  if (!inspect) return std::unexpected(inspect.error());
  if (!*inspect || !(*inspect)->running) return {};
  auto output = run_wslc(client, {"exec", std::string(name), "sh", "-c", "kill -INT 1"});
  if (!output) return std::unexpected(output.error());
  if (output->success) return {};
  // The exec fails when the process ended meanwhile and took the exec with it: that is the goal reached.
  auto again = inspect_container(client, name);
  if (!again) return std::unexpected(again.error());
  if (!*again || !(*again)->running) return {};
  return std::unexpected(HostError::other("wslc interrupt failed (output withheld)"));
}

// The marks are cleared before the start is tried, so they are gone even if it fails.
std::expected<void, HostError> start_unit(const WslcClient& client, std::string_view name) {
  client.with_state([&](WslcClient::State& state) {
    state.held_stopped.erase(std::string(name));
    state.boot_backoff.erase(std::string(name));
  });
  return start_from_definition(client, name);
}

// The definition is deleted only after the container is gone. If a step fails, the definition is
// still there and the call can be repeated; with the definition deleted first, a repeat would
// return early and leave the container behind. An undefined unit is already removed and counts as
// success.
std::expected<void, HostError> remove_unit(const WslcClient& client, std::string_view name) {
  auto definition = read_definition(client, name);
  if (!definition) return std::unexpected(definition.error());
  if (!*definition) return {};
  if (auto stopped = stop_container(client, name); !stopped) return stopped;
  // Looks again because the unit may be defined without having a container, in which case there is
  // only the definition to delete.
  auto inspect = inspect_container(client, name);
  if (!inspect) return std::unexpected(inspect.error());
  if (*inspect) {
    auto removed = run_wslc_strict(client, {"remove", std::string(name)});
    if (!removed) return std::unexpected(removed.error());
  }
  std::error_code ec;
  // fs::remove returns false with no error code when the file was already gone, so ENOENT is
  // supplied for that case.
  if (!fs::remove(definition_path(client.wslc_dir(), name), ec))
    return std::unexpected(HostError::from_errno(ec ? ec.value() : ENOENT));
  // This also takes back the held mark that stop_container set a few steps before.
  client.with_state([&](WslcClient::State& state) {
    state.held_stopped.erase(std::string(name));
    state.boot_backoff.erase(std::string(name));
  });
  return {};
}

// Stores a new secret and refuses to replace an existing one. The ban on a leading dash comes on
// top of the unit name rule.
std::expected<void, HostError> put_secret(const fs::path& wslc_dir, std::string_view name,
                                          std::string_view value) {
  if (!is_valid_unit_name(name) || name.front() == '-')
    return std::unexpected(invalid_input_error("invalid secret name"));
  fs::path path = secret_path(wslc_dir, name);
  std::error_code ec;
  // symlink_status does not follow links, so even a link with a missing target counts as an
  // existing secret and is not written over.
  bool exists = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(HostError::from_errno(ec.value()));
  if (exists) return std::unexpected(invalid_input_error("secret already exists"));
  // Secret values live owner-only in an owner-only directory.
  return write_file_atomic(path, value, true);
}

// An invalid name is answered with false rather than an error, since put_secret would not store
// anything under it.
std::expected<bool, HostError> secret_exists(const fs::path& wslc_dir, std::string_view name) {
  if (!is_valid_unit_name(name)) return false;
  std::error_code ec;
  bool exists = fs::exists(fs::symlink_status(secret_path(wslc_dir, name), ec));
  // A missing file can also show up as an error code and is the normal negative answer; other
  // codes mean the question could not be settled.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(HostError::from_errno(ec.value()));
  return exists;
}

std::expected<void, HostError> write_boot_set(const WslcClient& client,
                                              const std::vector<std::string>& names) {
  json::Array array;
  for (const auto& name : names) {
    if (!is_valid_unit_name(name)) return std::unexpected(invalid_input_error("invalid boot member"));
    array.emplace_back(name);
  }
  return write_file_atomic(client.wslc_dir() / "boot.json",
                           json::write_compact(json::Value(std::move(array))));
}

// A definition that is there but cannot be read gives an error, not true.
std::expected<bool, HostError> definition_exists(const WslcClient& client, std::string_view name) {
  auto definition = read_definition(client, name);
  if (!definition) return std::unexpected(definition.error());
  return definition->has_value();
}

// This is the image the next create will use. After set_definition_image it can differ from the
// one an existing container was made from.
std::expected<std::string, HostError> stored_image(const WslcClient& client, std::string_view name) {
  auto definition = require_definition(client, name);
  if (!definition) return std::unexpected(definition.error());
  return definition->image;
}

// Three answers are possible: empty when nothing is stored, true when the spec builds the same
// definition, false when it differs. The container itself is not consulted.
std::expected<std::optional<bool>, HostError> definition_matches(const WslcClient& client,
                                                                 const appliance::ContainerSpec& spec) {
  auto built = build_definition(client, spec);
  if (!built) return std::unexpected(built.error());
  auto stored = read_definition(client, spec.name);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<bool>();
  return std::optional<bool>(**stored == *built);
}

// Writes the definition without comparing it with an earlier one of the same name. No container is
// made here; that happens when the unit is started.
std::expected<void, HostError> create_and_store_definition(const WslcClient& client,
                                                           const appliance::ContainerSpec& spec) {
  auto built = build_definition(client, spec);
  if (!built) return std::unexpected(built.error());
  return write_definition(client.wslc_dir(), *built);
}

// Neither checks nor pulls the image. Since create runs with "--pull never", the image must be
// present before the next start that has to create the container.
std::expected<void, HostError> set_definition_image(const WslcClient& client, std::string_view name,
                                                    std::string_view image) {
  auto definition = require_definition(client, name);
  if (!definition) return std::unexpected(definition.error());
  definition->image = std::string(image);
  return write_definition(client.wslc_dir(), *definition);
}

// True means the stored definition was changed, false that there is none or that it already had
// this limit. An existing container keeps its old limit: a stopped one is replaced at the next
// start, while a running one makes start_from_definition fail until it is stopped.
std::expected<bool, HostError> set_memory_limit(const WslcClient& client, std::string_view name,
                                                std::uint64_t memory_bytes,
                                                std::optional<std::uint64_t> swap_bytes) {
  if (swap_bytes) return std::unexpected(invalid_input_error("explicit swap limits require Podman"));
  if (memory_bytes == 0) return std::unexpected(invalid_input_error("memory limit must be positive"));
  auto definition = read_definition(client, name);
  if (!definition) return std::unexpected(definition.error());
  if (!*definition) return false;
  auto& options = (*definition)->options;
  std::vector<size_t> positions;
  for (size_t i = 0; i < options.size(); ++i)
    if (options[i] == "--memory") positions.push_back(i);
  // With no match there is nothing to change, and with several it would be unclear which value
  // counts, so both are refused.
  if (positions.size() != 1) return std::unexpected(invalid_input_error("expected one memory definition"));
  size_t at = positions.front() + 1;
  if (at >= options.size()) return std::unexpected(invalid_input_error("memory value missing"));
  std::string_view stored = options[at];
  std::string_view digits = stored.starts_with('+') ? stored.substr(1) : stored;
  // UINT64_MAX has 20 digits, so longer texts cannot be valid apart from leading zeros. Any 20
  // digits fit in the 128-bit value, so the sum cannot overflow before the range test:
  // 18446744073709551616 is read correctly and then rejected for being one too large.
  bool valid = !digits.empty() && digits.size() <= 20;
  unsigned __int128 value = 0;
  for (char c : digits) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || value > UINT64_MAX) return std::unexpected(invalid_input_error("invalid memory definition"));
  std::string text = std::to_string(memory_bytes);
  // The comparison is between texts, not numbers: a stored "+1024" differs from "1024", so it is
  // rewritten in plain form and reported as a change.
  if (text == stored) return false;
  options[at] = text;
  if (auto written = write_definition(client.wslc_dir(), **definition); !written)
    return std::unexpected(written.error());
  return true;
}

// Drops the reason for a failed lookup: the caller learns only whether there is an address for the
// readiness port.
std::optional<SocketAddress> slot_readiness_address(const ContainerInspect& inspect,
                                                    std::uint16_t readiness_port) {
  auto address = loopback_readiness_address(inspect, readiness_port);
  if (!address) return std::nullopt;
  return *address;
}

}  // namespace tolvane::host
