// The wslc client handle, container inspection, stored definitions and the create and start procedure.

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/text.hpp>

#include "file_io.hpp"

namespace tolvane::host {

namespace fs = std::filesystem;

// Turns container specs into stored definitions, and stored definitions into started wslc
// containers. build_definition flattens a spec into command options, write_definition keeps the
// result as a file below the client's wslc directory, and start_from_definition reads it back,
// tests its checks and compares its digest with the label on the existing container to decide
// whether to create, replace or just start it. The client supplies the directory, the timeout and
// the probe ports of app-a and app-b. Secret values stay out of definitions: create_container
// reads those meant for the environment at the last moment.
std::unique_ptr<WslcClient> new_wslc_client(const fs::path& state_dir,
                                            std::array<std::uint16_t, 2> slot_probe_ports,
                                            std::chrono::nanoseconds timeout, const platform::Clock& clock) {
  return std::make_unique<WslcClient>(
      state_dir / "wslc", timeout,
      std::map<std::string, std::uint16_t>{{"app-a", slot_probe_ports[0]}, {"app-b", slot_probe_ports[1]}},
      clock);
}

// An error result and an output with success false are separate outcomes. Callers must look at
// both, or use run_wslc_strict to fold the second into the first.
std::expected<CommandOutput, HostError> run_wslc(const WslcClient& client,
                                                 const std::vector<std::string>& args) {
  return client.runner().run_command(kWslcProgram, args, client.timeout());
}

// The error text is made from args as well as stderr, which is why pull_image does its login
// without this helper.
std::expected<CommandOutput, HostError> run_wslc_strict(const WslcClient& client,
                                                        const std::vector<std::string>& args) {
  auto output = run_wslc(client, args);
  if (!output) return output;
  if (!output->success)
    return std::unexpected(HostError::other(command_failure_text(args, output->stderr_bytes)));
  return output;
}

// The result has two layers: an error means no usable answer was obtained, an empty optional means
// there is no container. Callers test the outer layer before they touch the inner one.
std::expected<std::optional<ContainerInspect>, HostError> inspect_container(const WslcClient& client,
                                                                            std::string_view name) {
  auto output = run_wslc(client, {"inspect", "--type", "container", std::string(name)});
  if (!output) return std::unexpected(output.error());
  // Any refusal of the inspect reads as an absent container; a present one must parse.
  if (!output->success) return std::optional<ContainerInspect>();
  auto parsed = parse_container_inspect(output->stdout_bytes, kContainerNetwork);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<ContainerInspect>(std::move(*parsed));
}

// The name goes into the path unchecked, so it must have passed is_valid_unit_name before, as
// read_definition and build_definition see to.
fs::path definition_path(const fs::path& wslc_dir, std::string_view name) {
  return wslc_dir / "definitions" / (std::string(name) + ".json");
}

// The file holds the bare value without any wrapping, because the same file is both mounted into
// containers for file secrets and read as text for environment secrets.
fs::path secret_path(const fs::path& wslc_dir, std::string_view name) {
  return wslc_dir / "secrets" / std::string(name);
}

// A missing file gives an empty optional, while one that fails to deserialize is an error, so a
// damaged definition is not mistaken for an undefined container.
std::expected<std::optional<Definition>, HostError> read_definition(const WslcClient& client,
                                                                    std::string_view name) {
  if (!is_valid_unit_name(name)) return std::unexpected(invalid_input_error("invalid container name"));
  auto text = read_file_if_exists(definition_path(client.wslc_dir(), name));
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Definition>();
  auto definition = deserialize_definition(**text);
  if (!definition) return std::unexpected(definition.error());
  return std::optional<Definition>(std::move(*definition));
}

// For callers that cannot go on without a definition: absence, which read_definition reports as an
// empty optional, becomes an error here.
std::expected<Definition, HostError> require_definition(const WslcClient& client, std::string_view name) {
  auto definition = read_definition(client, name);
  if (!definition) return std::unexpected(definition.error());
  if (!*definition) return std::unexpected(invalid_input_error("container is not defined"));
  return std::move(**definition);
}

// The file name comes from definition.name. Storing a definition does not touch an existing
// container; the digest comparison in start_from_definition picks up the change at the next start.
std::expected<void, HostError> write_definition(const fs::path& wslc_dir, const Definition& definition) {
  auto text = serialize_definition(definition);
  if (!text) return std::unexpected(text.error());
  return write_file_atomic(definition_path(wslc_dir, definition.name), *text);
}

// create_container writes one key=value line per variable into an env file, so a line break inside
// a value would end its entry early and turn the rest into another one.
std::expected<void, HostError> check_env_value(std::string_view value) {
  // The explicit length 3 is needed: built from the bare literal, the view would end at the
  // leading NUL and the search would look for nothing.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return std::unexpected(
        invalid_input_error("multi-line environment values are unsupported by WSL containers"));
  return {};
}

namespace {

// Returns nullptr for an absent label. The pointer refers into spec, so it is valid only while
// spec lives and its labels stay unchanged.
const std::string* label_value(const appliance::ContainerSpec& spec, std::string_view key) {
  for (const auto& [k, v] : spec.labels)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

// Runs no command and writes nothing, so definition_matches can call it just to compare a spec
// with the stored definition. For that comparison the order of the options matters: appending them
// in another order here can make an unchanged spec look different.
std::expected<Definition, HostError> build_definition(const WslcClient& client,
                                                      const appliance::ContainerSpec& spec) {
  if (spec.memory_swap) return std::unexpected(invalid_input_error("explicit swap limits require Podman"));
  if (!is_valid_unit_name(spec.name)) return std::unexpected(invalid_input_error("invalid container name"));
  std::vector<std::string> options = {
      "--name", spec.name, "--network", std::string(kContainerNetwork), "--network-alias", spec.name};
  if (spec.hostname) options.insert(options.end(), {"--hostname", *spec.hostname});
  for (const auto& [key, value] : spec.labels)
    options.insert(options.end(), {"--label", key + "=" + value});
  if (spec.user) options.insert(options.end(), {"--user", *spec.user});
  for (const auto& mount : spec.mounts) {
    std::string source;
    // Unit volumes get the same prefix that ensure_volume uses when it creates them. A unit volume
    // "data" mounted read-only at /data becomes "tolvane-data:/data:ro"; named volumes and host
    // paths are passed as they stand.
    switch (mount.source.kind) {
      case appliance::VolumeSource::Kind::Unit:
        source = "tolvane-" + mount.source.value;
        break;
      case appliance::VolumeSource::Kind::Named:
      case appliance::VolumeSource::Kind::HostPath:
        source = mount.source.value;
        break;
    }
    options.insert(options.end(),
                   {"--volume", source + ":" + mount.target + ":" + (mount.read_only ? "ro" : "rw")});
  }
  // The definition records only the host path of the secret file, not its content, and the mount
  // is read-only.
  for (const auto& file : spec.file_secrets)
    options.insert(options.end(), {"--volume", secret_path(client.wslc_dir(), file.secret).string() + ":" +
                                                   file.target + ":ro"});
  // Each container gets a writable host directory of its own, through which copy_from_container
  // passes files. create_container makes the directory before the container that mounts it.
  options.insert(options.end(), {"--volume", (client.wslc_dir() / "transfer" / spec.name).string() + ":" +
                                                 std::string(kTransferMountTarget) + ":rw"});
  for (const auto& port : spec.ports)
    options.insert(options.end(),
                   {"--publish", fmt::format("{}:{}:{}", port.loopback_only ? "127.0.0.1" : "0.0.0.0",
                                             port.port, port.port)});
  const std::string* readiness = label_value(spec, "tolvane.readiness-port");
  if (auto slot = client.slot_ports().find(spec.name); slot != client.slot_ports().end()) {
    if (readiness == nullptr)
      return std::unexpected(invalid_input_error("probed container lacks a readiness port"));
    options.insert(options.end(), {"--publish", fmt::format("127.0.0.1:{}:{}", slot->second, *readiness)});
  }
  if (const std::string* ingress = label_value(spec, "tolvane.ingress-ports")) {
    size_t start = 0;
    // The exit test stands after the item is handled, so the last item, or the only one in a list
    // without commas, is processed too.
    for (;;) {
      size_t cut = ingress->find(',', start);
      std::string item = ingress->substr(start, cut == std::string::npos ? std::string::npos : cut - start);
      if (readiness == nullptr || item != *readiness) {
        auto port = parse_port_text(item);
        if (!port) return std::unexpected(invalid_input_error("invalid ingress target port"));
        if (*port == 0) return std::unexpected(invalid_input_error("zero ingress target port"));
        options.insert(options.end(), {"--publish", fmt::format("127.0.0.1::{}", *port)});
      }
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
  }
  // The fraction is padded to three digits: 1500 millicores give "1.500" and 50 give "0.050",
  // where an unpadded 50 would read as half a core. set_memory_limit later finds the memory value
  // by its "--memory" option and insists on exactly one.
  options.insert(options.end(),
                 {"--memory", std::to_string(spec.memory), "--cpus",
                  fmt::format("{}.{:03}", spec.cpu_millicores / 1000, spec.cpu_millicores % 1000),
                  "--stop-timeout", "-1"});
  // Only plain values can be tested here. Values of environment secrets are read and put through
  // the same test in create_container.
  for (const auto& [key, value] : spec.environment)
    if (auto ok = check_env_value(value); !ok) return std::unexpected(ok.error());

  Definition definition;
  definition.name = spec.name;
  definition.image = spec.image;
  definition.options = std::move(options);
  definition.env = spec.environment;
  // These pairs hold a variable name and the name of a secret, not its value.
  definition.env_secrets = spec.secrets;
  definition.command = spec.command;
  // Checks are only recorded here; start_from_definition evaluates them anew at each start.
  for (const auto& check : spec.checks) {
    switch (check.kind) {
      case appliance::ContainerCheck::Kind::Directory:
        definition.checks.push_back(Check::directory(check.value));
        break;
      case appliance::ContainerCheck::Kind::Volume:
        definition.checks.push_back(Check::volume(check.value));
        break;
      case appliance::ContainerCheck::Kind::NonEmptyFile:
        definition.checks.push_back(Check::non_empty_file(check.value));
        break;
    }
  }
  definition.boot = spec.enable_at_boot;
  return definition;
}

// A missing staging directory counts as nothing to do. Entries whose names do not begin with
// ".tmp" are left alone, and the first failed removal ends the sweep.
std::expected<void, HostError> remove_staging_leftovers(const fs::path& wslc_dir) {
  std::error_code ec;
  fs::directory_iterator it(wslc_dir / "staging", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(HostError::from_errno(ec.value()));
  }
  for (const auto& entry : it) {
    std::error_code remove_ec;
    if (entry.path().filename().string().starts_with(".tmp")) fs::remove(entry.path(), remove_ec);
    if (remove_ec) return std::unexpected(HostError::from_errno(remove_ec.value()));
  }
  return {};
}

// Creates the container but does not start it. The digest must belong to this same definition,
// because it becomes the label that later starts compare. A failure before the wslc command leaves
// no container behind, though the directories may already have been made.
std::expected<void, HostError> create_container(const WslcClient& client, const Definition& definition,
                                                std::string_view digest) {
  // The definition mounts this directory into the container, so it has to exist before the create
  // command runs.
  if (auto made = make_directories(client.wslc_dir() / "transfer" / definition.name, 0755, 0755); !made)
    return made;
  // The staging file holds secret values for the length of one create: owner-only, in an owner-only
  // directory.
  const fs::path staging = client.wslc_dir() / "staging";
  // The mode is set once more after this call, before any secret is written, so that a directory
  // which was already there also ends up owner-only.
  if (auto made = make_directories(staging, 0700, 0755); !made) return made;
  ::chmod(staging.c_str(), 0700);
  auto env_file =
      platform::TemporaryFile::create(staging);  // deleted when this returns, whatever the create did
  if (!env_file) return std::unexpected(from_file_error(env_file.error()));

  std::string lines;
  for (const auto& [key, value] : definition.env)
    lines += key + "=" + value + "\n";
  // Secrets are read at create time, so a container keeps the environment values it was created
  // with, whatever happens to the secret file afterwards.
  for (const auto& [key, secret] : definition.env_secrets) {
    auto content = read_file_if_exists(secret_path(client.wslc_dir(), secret));
    if (!content) return std::unexpected(content.error());
    // read_file_if_exists reports a missing file as an empty optional; for a secret the definition
    // names, that has to stop the create.
    if (!*content) return std::unexpected(HostError::from_errno(ENOENT));
    if (!platform::valid_utf8(**content))
      return std::unexpected(invalid_input_error("environment secret is not UTF-8"));
    if (auto ok = check_env_value(**content); !ok) return std::unexpected(ok.error());
    lines += key + "=" + **content + "\n";
  }
  if (auto written = env_file->write(lines); !written)
    return std::unexpected(from_file_error(written.error()));
  if (!platform::valid_utf8(env_file->path().string()))
    return std::unexpected(invalid_input_error("non UTF-8 environment path"));

  std::vector<std::string> args = {"create"};
  args.insert(args.end(), definition.options.begin(), definition.options.end());
  // The digest label is added here and not in build_definition, since the digest is computed from
  // the definition and cannot be part of it. The image must follow the options and precede the
  // command, as whatever comes after it is taken as the command. With "--pull never" the image
  // must already be present.
  args.insert(args.end(), {"--label", std::string(kDefinitionLabel) + "=" + std::string(digest), "--env-file",
                           env_file->path().string(), "--pull", "never", definition.image});
  args.insert(args.end(), definition.command.begin(), definition.command.end());
  auto created = run_wslc_strict(client, args);
  if (!created) return std::unexpected(created.error());
  return {};
}

namespace {

// False means the check does not hold. Directory and file tests treat system errors as false too;
// only a volume check can return an error, when wslc itself gave no result.
std::expected<bool, HostError> check_holds(const WslcClient& client, const Check& check) {
  std::error_code ec;
  // The index in each std::get belongs to the kind of its case: 0 for a directory, 1 for a volume,
  // 2 for a file. They have to be kept in step.
  switch (check.kind()) {
    case Check::Kind::Directory:
      return fs::is_directory(std::get<0>(check.value), ec);
    case Check::Kind::NonEmptyFile: {
      struct stat st {};
      return ::stat(std::get<2>(check.value).c_str(), &st) == 0 && st.st_size > 0;
    }
    case Check::Kind::Volume: {
      // The volume name is used exactly as stored, whereas inspect_volume puts a prefix before the
      // name it is given.
      auto output = run_wslc(client, {"inspect", "--type", "volume", std::get<1>(check.value)});
      if (!output) return std::unexpected(output.error());
      return output->success;
    }
  }
  return false;
}

}  // namespace

// A missing container is created and started, a stopped one with the same digest is just started,
// and a stopped one with another digest is removed and created again. A running one is left alone
// if its digest matches and is an error if not.
std::expected<void, HostError> start_from_definition(const WslcClient& client, std::string_view name) {
  auto definition = require_definition(client, name);
  if (!definition) return std::unexpected(definition.error());
  // The checks run before anything is changed, and also when the container is already running, so
  // a failed check is reported in that case as well.
  for (const auto& check : definition->checks) {
    auto holds = check_holds(client, check);
    if (!holds) return std::unexpected(holds.error());
    if (!*holds) return std::unexpected(invalid_input_error("container start precondition failed"));
  }
  auto digest = definition_digest(*definition);
  if (!digest) return std::unexpected(digest.error());
  auto inspect = inspect_container(client, name);
  if (!inspect) return std::unexpected(inspect.error());
  if (!*inspect) {
    if (auto created = create_container(client, *definition, *digest); !created) return created;
  } else {
    // A container without the label counts as different, so a stopped one that happens to bear
    // this name is replaced.
    auto label = (*inspect)->labels.find(std::string(kDefinitionLabel));
    bool matches = label != (*inspect)->labels.end() && label->second == *digest;
    if (matches) {
      if ((*inspect)->running) return {};
    } else {
      if ((*inspect)->running)
        return std::unexpected(invalid_input_error("running container differs from its definition"));
      // If the create after this removal fails, there is no container left, but the definition
      // remains and a later start tries the create again.
      auto removed = run_wslc_strict(client, {"remove", std::string(name)});
      if (!removed) return std::unexpected(removed.error());
      if (auto created = create_container(client, *definition, *digest); !created) return created;
    }
  }
  auto started = run_wslc_strict(client, {"start", std::string(name)});
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace tolvane::host
