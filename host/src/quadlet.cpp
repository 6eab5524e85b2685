/*
 * Turns container, volume and boot descriptions into systemd and Podman Quadlet unit text, and
 * reads such text back into sections. Rendering first refuses invalid names and control
 * characters, then appends the lines in a fixed order; environment entries and command words are
 * escaped on the way instead of being refused. The preflight feeds a made-up container through the
 * same renderers and returns the resulting files by name, as a map or as JSON. Nothing here writes
 * a unit to disk or starts one.
 */
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/host/command.hpp>
#include <tolvane/host/quadlet.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::host {

namespace {

using appliance::ContainerCheck;
using appliance::ContainerSpec;
using appliance::VolumeSource;

// Turns on forwarding for the bridge of the `tolvane` network, so published ports reach the containers
// from other hosts; an interface name that is empty or unusual is refused rather than put into a sysctl key.
constexpr std::string_view kBridgeScript =
    "bridge=$(/usr/bin/podman network inspect tolvane --format '{{.NetworkInterface}}'); case \"$bridge\" in "
    "''|*[!a-zA-Z0-9_-]*) exit 1;; esac; /usr/sbin/sysctl -w \"net.ipv4.conf.$bridge.forwarding=1\"";
// Pins the length of the script, so an edit that changes it does not compile until this number is
// changed too.
static_assert(kBridgeScript.size() == 194);

// Works in one pass and does not search the inserted text again, so replacing "%" with "%%" comes
// to an end. `from` must not be empty: the search would then match at the same place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out += to;
    at = found + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

// An empty word is not plain: it has to be written as a quoted empty string, or the argument would
// vanish from the command line.
bool is_plain_exec_word(std::string_view word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_=./:@,+").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A line feed or another control character in a text that goes into a unit line as it is would end the
// line there and let the rest act as a directive of its own (systemd runs those as root).
bool holds_control(std::string_view text) {
  // Read as unsigned, so that the bytes of UTF-8 text from 0x80 up do not turn negative and count
  // as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// A Unit source "probe" becomes "probe.volume", which Quadlet resolves through the unit file of
// that name; the other kinds are written as they are.
std::string volume_source_text(const VolumeSource& source) {
  switch (source.kind) {
    case VolumeSource::Kind::Unit:
      return source.value + ".volume";
    case VolumeSource::Kind::Named:
    case VolumeSource::Kind::HostPath:
      break;
  }
  return source.value;
}

// Covers the texts that render_quadlet_container writes without quoting. Command and environment
// are left out because they go through quote_exec_argument and escape_unit_value, and the name has
// its own check. A new text field that is written raw has to be added here.
bool spec_holds_control(const ContainerSpec& spec) {
  auto any = [](std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts)
      if (holds_control(text)) return true;
    return false;
  };
  if (any({spec.description, spec.image})) return true;
  if (spec.hostname && holds_control(*spec.hostname)) return true;
  if (spec.user && holds_control(*spec.user)) return true;
  for (const auto& [key, value] : spec.labels)
    if (any({key, value})) return true;
  for (const auto& [variable, secret] : spec.secrets)
    if (any({variable, secret})) return true;
  for (const auto& file : spec.file_secrets)
    if (any({file.secret, file.target})) return true;
  for (const auto& mount : spec.mounts)
    if (any({mount.source.value, mount.target})) return true;
  for (const auto& check : spec.checks)
    if (holds_control(check.value)) return true;
  return false;
}

}  // namespace

// The result includes the surrounding quotes: the input 5%"x gives "5%%\"x".
std::string escape_unit_value(std::string_view text) {
  std::string out(text);
  // The backslash goes first, so the backslashes the later steps add are not doubled again.
  replace_all(out, "\\", "\\\\");
  replace_all(out, "\"", "\\\"");
  // systemd expands % specifiers in unit values, and a doubled one stands for a plain percent
  // sign.
  replace_all(out, "%", "%%");
  // A line feed becomes a backslash and the letter n, which keeps the value on one unit line.
  replace_all(out, "\n", "\\n");
  replace_all(out, "\r", "\\r");
  replace_all(out, "\t", "\\t");
  return "\"" + out + "\"";
}

std::string quote_exec_argument(std::string_view word) {
  if (is_plain_exec_word(word)) return std::string(word);
  std::string doubled(word);
  replace_all(doubled, "%", "%%");
  // systemd replaces $NAME in command lines before the program starts. Doubling hands the dollar
  // sign on, so that $bridge in kBridgeScript reaches the shell.
  replace_all(doubled, "$", "$$");
  return json::string_text(doubled);
}

std::expected<std::string, HostError> render_quadlet_container(const ContainerSpec& spec) {
  if (!is_valid_unit_name(spec.name)) return std::unexpected(invalid_input_error("invalid container name"));
  if (spec_holds_control(spec)) return std::unexpected(invalid_input_error("invalid container unit value"));
  // The remainder is padded to three digits: 1050 millicores give 1.050, where an unpadded 50
  // would read as 1.50.
  std::string memory_line = fmt::format("PodmanArgs=--memory={} --cpus={}.{:03}", spec.memory,
                                        spec.cpu_millicores / 1000, spec.cpu_millicores % 1000);
  // Podman takes --memory-swap as memory and swap together, while the spec holds the swap alone. A
  // swap of 0 therefore gives the same figure as --memory, which allows no swap.
  if (spec.memory_swap) {
    // Compared by subtraction, because the sum itself could wrap around to a small limit.
    if (*spec.memory_swap > std::numeric_limits<std::uint64_t>::max() - spec.memory)
      return std::unexpected(invalid_input_error("swap limit overflow"));
    memory_line += fmt::format(" --memory-swap={}", spec.memory + *spec.memory_swap);
  }

  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("[Unit]");
  line("Description=Tolvane " + spec.description);
  line("");
  line("[Container]");
  line("ContainerName=" + spec.name);
  line("Image=" + spec.image);
  // The image has to be in local storage already; the start fails if it is not.
  line("Pull=never");
  line(std::string("Network=") + std::string(kNetworkUnitFile));
  line("PodmanArgs=--network-alias=" + spec.name);
  if (spec.hostname) line("HostName=" + *spec.hostname);
  for (const auto& [key, value] : spec.labels)
    line("Label=" + key + "=" + value);
  if (spec.user) line("User=" + *spec.user);
  if (!spec.command.empty()) {
    std::string exec = "Exec=";
    for (std::size_t i = 0; i < spec.command.size(); ++i) {
      if (i > 0) exec += ' ';
      exec += quote_exec_argument(spec.command[i]);
    }
    line(exec);
  }
  for (const auto& [key, value] : spec.environment)
    line("Environment=" + escape_unit_value(key + "=" + value));
  for (const auto& [variable, secret] : spec.secrets)
    line(fmt::format("Secret={},type=env,target={}", secret, variable));
  for (const auto& file : spec.file_secrets) {
    // The mode is written in octal with four digits, so 0600 appears as 0600 and not as decimal
    // 384.
    std::string secret =
        fmt::format("Secret={},type=mount,target={},mode={:04o}", file.secret, file.target, file.mode);
    if (file.owner) secret += fmt::format(",uid={},gid={}", file.owner->first, file.owner->second);
    line(secret);
  }
  for (const auto& mount : spec.mounts)
    line(fmt::format("Volume={}:{}:{}{}", volume_source_text(mount.source), mount.target,
                     mount.read_only ? "ro" : "rw", mount.relabel ? ",z" : ""));
  // Becomes true with the first port that is open to other hosts; loopback ports alone do not need
  // the forwarding script.
  bool bridged = false;
  for (const auto& port : spec.ports) {
    if (port.loopback_only) {
      line(fmt::format("PublishPort=127.0.0.1:{0}:{0}", port.port));
    } else {
      line(fmt::format("PublishPort={0}:{0}", port.port));
      bridged = true;
    }
  }
  line(memory_line);
  line("");
  line("[Service]");
  // A failing ExecStartPre keeps the container from being started, so these checks guard against
  // missing directories, volumes and files.
  for (const auto& check : spec.checks) {
    switch (check.kind) {
      case ContainerCheck::Kind::Directory:
        line("ExecStartPre=/usr/bin/test -d " + check.value);
        break;
      case ContainerCheck::Kind::Volume:
        line("ExecStartPre=/usr/bin/podman volume exists " + check.value);
        break;
      case ContainerCheck::Kind::NonEmptyFile:
        line("ExecStartPre=/usr/bin/test -s " + check.value);
        break;
    }
  }
  if (bridged) line("ExecStartPost=/bin/sh -ec " + quote_exec_argument(kBridgeScript));
  line("Restart=always");
  // The unit's stop timeout and Podman's own (--time -1) are both lifted, so a slow container may
  // finish its shutdown. With either limit left in place it would be killed when that ran out.
  line("TimeoutStopSec=infinity");
  line("ExecStop=/usr/bin/podman stop --ignore --time -1 " + spec.name);
  // Without an [Install] section the unit is not pulled in at boot by itself.
  if (spec.enable_at_boot) {
    line("");
    line("[Install]");
    line("WantedBy=multi-user.target");
  }
  return out;
}

// The Podman volume gets a prefix that the unit file name lacks: "probe" is stored by the
// preflight as probe.volume and declares the volume tolvane-probe.
std::expected<std::string, HostError> render_volume_unit(std::string_view name) {
  if (!is_valid_unit_name(name)) return std::unexpected(invalid_input_error("invalid volume"));
  return fmt::format("[Volume]\nVolumeName=tolvane-{}\n", name);
}

// Members "a" and "b" give "Wants=a.service b.service". Wants is a weak dependency, so one member
// that fails does not hold back the others. A single invalid name refuses the whole unit.
std::expected<std::string, HostError> render_boot_unit(const std::vector<std::string>& members) {
  std::string wants;
  for (const auto& member : members) {
    if (!is_valid_unit_name(member)) return std::unexpected(invalid_input_error("invalid boot unit"));
    if (!wants.empty()) wants += ' ';
    wants += member + ".service";
  }
  return fmt::format(
      "[Unit]\nDescription=Tolvane boot selection\nWants={}\nAfter=network-online.target\n\n[Install]\n"
      "WantedBy=multi-user.target\n",
      wants);
}

// Accepts a strict subset of the unit syntax: the four sections below, blank lines and key=value
// rows. Anything else, such as a comment, a [Volume] header, a space before the equals sign or a
// key ahead of the first section, gives nullopt for the whole text.
std::optional<UnitSections> parse_unit_sections(std::string_view text) {
  UnitSections sections;
  std::optional<std::string> section;
  std::size_t at = 0;
  // When the text ends in a line feed, at equals the size once more; that yields an empty row,
  // which is skipped, and the loop then ends.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(at, end - at);
    // A carriage return is dropped only as part of a line ending; at the very end of the text it
    // stays in the value.
    if (end < text.size() && row.ends_with('\r')) row.remove_suffix(1);
    at = end + 1;
    if (row.empty()) continue;
    if (row == "[Unit]" || row == "[Service]" || row == "[Install]" || row == "[Container]") {
      section = std::string(row);
      continue;
    }
    const std::size_t equals = row.find('=');
    if (equals == std::string_view::npos || equals == 0 || !section) return std::nullopt;
    const std::string_view key = row.substr(0, equals);
    for (unsigned char c : key)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    // The split is at the first equals sign, so "Label=a=b" gives the value "a=b". Repeated keys
    // keep all their values in the order of the text.
    sections[{*section, std::string(key)}].emplace_back(row.substr(equals + 1));
  }
  return sections;
}

std::expected<std::map<std::string, std::string>, HostError> run_quadlet_preflight() {
  ContainerSpec probe;
  probe.name = "tolvane-preflight";
  probe.description = "compatibility probe";
  probe.image = "localhost/probe@sha256:" + std::string(64, 'a');
  probe.labels = {{"tolvane.probe", "true"}};
  probe.file_secrets = {appliance::SecretFile{
      .secret = "probe-file", .target = "/probe", .owner = {{1000, 1000}}, .mode = 0600}};
  probe.mounts = {appliance::VolumeMount{.source = {VolumeSource::Kind::Unit, "probe"},
                                         .target = "/data",
                                         .read_only = false,
                                         .relabel = false}};
  probe.command = {"true"};
  // Open to other hosts, so that the ExecStartPost line with the bridge script is part of the
  // sample.
  probe.ports = {appliance::PublishedPort{.port = 8080, .loopback_only = false}};
  probe.checks = {ContainerCheck{.kind = ContainerCheck::Kind::Directory, .value = "/tmp"}};
  probe.hostname = "probe";
  probe.user = "1000";
  probe.environment = {{"PROBE", "true"}};
  probe.secrets = {{"PASSWORD", "probe-secret"}};
  probe.memory = 64ull * 1024 * 1024;
  probe.cpu_millicores = 1000;
  // Zero, but set, so the swap option is rendered.
  probe.memory_swap = 0;
  probe.enable_at_boot = true;

  auto container = render_quadlet_container(probe);
  if (!container) return std::unexpected(std::move(container.error()));
  auto volume = render_volume_unit("probe");
  if (!volume) return std::unexpected(std::move(volume.error()));
  std::map<std::string, std::string> files;
  files["probe.volume"] = std::move(*volume);
  files["tolvane-preflight.container"] = std::move(*container);
  // The container's Network= line names this file, so the set would not be complete without it.
  files[std::string(kNetworkUnitFile)] = std::string(kNetworkUnitText);
  return files;
}

std::expected<std::string, HostError> quadlet_preflight_json() {
  auto files = run_quadlet_preflight();
  if (!files) return std::unexpected(std::move(files.error()));
  json::Object object;
  for (auto& [name, text] : *files)
    object.emplace(name, json::Value(std::move(text)));
  return json::write_compact(json::Value(std::move(object))) + "\n";
}

// lstat does not follow a symbolic link, so a dangling one counts as existing. Errors other than
// ENOENT, such as a denied search of a parent directory, are reported and not taken as absence.
std::expected<bool, HostError> path_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(HostError::from_errno(errno));
}

}  // namespace tolvane::host
