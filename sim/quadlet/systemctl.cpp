// systemctl as the Linux runtime drives it: daemon-reload, start, stop, kill and enable of quadlet units,
// whose containers run as the wslc simulator's.
#include <algorithm>
#include <iostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quadlet.hpp"
#include "wslc.hpp"

namespace tolvane::sim::quadlet {

namespace {

// Gives the name under which units and containers are stored: "web.service" becomes "web". A bare
// ".service" is refused, as it would leave an empty name.
std::string strip_service(const std::string& unit) {
  const std::string suffix = ".service";
  if (unit.size() <= suffix.size() || unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw Failure{5, "Failed: unit " + unit + " is not a service of this host"};
  return unit.substr(0, unit.size() - suffix.size());
}

// The form kept in the simulator's state, where later commands find the unit without reading its
// file again.
json to_json(const UnitFile& unit) {
  json out = json::object();
  for (const auto& [section, keys] : unit)
    for (const auto& [key, values] : keys)
      out[section][key] = values;
  return out;
}

// An absent section or key gives an empty list, so callers can loop over optional settings without
// a test.
std::vector<std::string> values(const json& unit, const std::string& section, const std::string& key) {
  if (!unit.contains(section) || !unit[section].contains(key)) return {};
  return unit[section][key].get<std::vector<std::string>>();
}

// For settings that hold one value: the last assignment wins, and an empty string stands for none.
std::string value(const json& unit, const std::string& section, const std::string& key) {
  auto all = values(unit, section, key);
  return all.empty() ? std::string() : all.back();
}

// Replaces the loaded units, volumes and target as a whole, so a deleted file disappears from the
// state and an edited one has no effect until the next reload. All files are read before the
// update, so one that fails to read leaves the old set in place. The enabled mark is not touched.
void daemon_reload() {
  json units = json::object();
  json volumes = json::object();
  std::error_code ec;
  // With an error code passed in, a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(quadlet_unit_dir(), ec)) {
    const fs::path path = entry.path();
    if (path.extension() == ".container") {
      units[path.stem().string()] = to_json(read_unit_file(wslc::read_text(path)));
    } else if (path.extension() == ".volume") {
      UnitFile unit = read_unit_file(wslc::read_text(path));
      const auto& names = unit["[Volume]"]["VolumeName"];
      // Without a VolumeName the name follows quadlet's default: "data.volume" becomes
      // "systemd-data".
      volumes[path.stem().string()] = names.empty() ? "systemd-" + path.stem().string() : names.back();
    }
  }
  // Null marks a target that is not there; enable and the boot start both test for it.
  json target = nullptr;
  const fs::path target_path = systemd_unit_dir() / "tolvane-apps.target";
  if (fs::exists(target_path)) {
    UnitFile unit = read_unit_file(wslc::read_text(target_path));
    std::vector<std::string> wants;
    // Wants may appear on several lines and name several units on each, so all words are gathered
    // into one list.
    for (const auto& line : unit["[Unit]"]["Wants"])
      for (auto& word : unquote_words(line, false))
        wants.push_back(word);
    target = {{"wants", wants}};
  }
  wslc::update_state([&](json& state) {
    state["quadlet"]["units"] = units;
    state["quadlet"]["volumes"] = volumes;
    state["quadlet"]["target"] = target;
  });
}

json loaded_unit(const std::string& name) {
  json state = wslc::read_state();
  if (!state.contains("quadlet") || !state["quadlet"]["units"].contains(name))
    throw Failure{5, "Failed: Unit " + name + ".service not found."};
  return state["quadlet"]["units"][name];
}

// A loopback address of the container's own that no server of this host uses: the servers of containers
// of tests beside this one listen on addresses of theirs.
std::string allocate_address(const std::vector<int>& ports) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    unsigned char bytes[2];
    if (::getrandom(bytes, sizeof bytes, 0) != 2) continue;
    // Each byte is folded into 1 to 254, so 0 and 255 are left out: 253 gives 254, while 254 gives
    // 1 again.
    const std::string ip =
        "127.77." + std::to_string(1 + bytes[0] % 254) + "." + std::to_string(1 + bytes[1] % 254);
    bool taken = false;
    const json state = wslc::read_state();
    for (const auto& [name, record] : state["containers"].items()) {
      (void)name;
      // Addresses of this host's own containers are skipped even when their servers are stopped
      // and would not show up in the bind test below.
      if (record.value("ip", "") == ip) taken = true;
    }
    for (int port : ports) {
      if (taken) break;
      // A socket bound there without SO_REUSEADDR fails while another server listens on it.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
      // One port in use rules out the whole address. With an empty port list only the recorded
      // addresses are compared.
      taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
      ::close(fd);
    }
    if (!taken) return ip;
  }
  throw Failure{1, "Error: no free loopback address for a container"};
}

// Performs the few checks it recognises itself instead of running a program. Any other line counts
// as failed, so a new kind of ExecStartPre must be added here before a unit using it can start.
bool check_passes(const std::string& line) {
  const auto words = unquote_words(line, true);
  if (words.size() == 3 && words[0] == "/usr/bin/test") {
    std::error_code ec;
    // The error code turns a missing path into false, where the plain overload could throw.
    if (words[1] == "-d") return fs::is_directory(words[2], ec);
    if (words[1] == "-s") return fs::is_regular_file(words[2], ec) && fs::file_size(words[2], ec) > 0;
  }
  if (words.size() == 4 && words[0] == "/usr/bin/podman" && words[1] == "volume" && words[2] == "exists") {
    json state = wslc::read_state();
    return state.contains("volumes") && state["volumes"].contains(words[3]);
  }
  return false;
}

// Returns at least one part, even for empty text, so callers may take the first or last without a
// test. Empty parts are kept: "a,,b" gives three.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t cut = text.find(sep, start);
    parts.push_back(text.substr(start, cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return parts;
}

// "a=1,b=2" options of a Secret line after its name.
std::map<std::string, std::string> options(const std::vector<std::string>& parts) {
  std::map<std::string, std::string> out;
  // Starts at 1 to pass over the secret's name: "pw,type=env,target=KEY" gives type and target. A
  // part without an equals sign is ignored, and a repeated option keeps its last value.
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t eq = parts[i].find('=');
    if (eq != std::string::npos) out[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
  }
  return out;
}

// Turns a failing exit code into an exception, so start_unit stops at the first command that does
// not succeed.
void run_wslc(const std::vector<std::string>& args) {
  if (int code = wslc::wslc_main(args); code != 0)
    throw Failure{1, "Job failed: the container command " + args[0] + " exited with " + std::to_string(code)};
}

// Translates the loaded unit into arguments for the simulator's create command, then removes an
// old container, creates the new one, gives it an address and starts it. Nothing is removed until
// the whole unit has been translated, so an error in the unit leaves the old container in place.
void start_unit(const std::string& name) {
  const json unit = loaded_unit(name);
  json state = wslc::read_state();
  // Starting a running unit succeeds and changes nothing, even if the unit has been reloaded with
  // other settings since.
  if (state["containers"].contains(name) && wslc::container_running(state["containers"][name])) return;
  for (const auto& check : values(unit, "[Service]", "ExecStartPre"))
    if (!check_passes(check))
      throw Failure{
          1, "Job for " + name + ".service failed because the control process exited with error code."};

  const std::string image = value(unit, "[Container]", "Image");
  const json cat = wslc::catalogue();
  const auto key = wslc::catalogue_key(cat, image);
  const auto normalized = wslc::normalize_reference(image);
  if (!key || !normalized) throw Failure{1, "Error: image " + image + " is not on this host"};
  const json volume_units = state["quadlet"].value("volumes", json::object());
  // Image and network are entered before create runs, since that command names this network and is
  // told not to pull.
  wslc::update_state([&](json& s) {
    s["images"][*normalized] = *key;
    if (!s["networks"].contains("tolvane")) s["networks"]["tolvane"] = {{"created_ms", wslc::unix_ms()}};
  });

  // The container bears the unit's name, which is how stop, kill and podman's exec find it again.
  std::vector<std::string> args = {"create",         "--name", name,     "--network", "tolvane",
                                   "--stop-timeout", "-1",     "--pull", "never"};
  for (const auto& line : values(unit, "[Container]", "PodmanArgs"))
    for (const auto& word : unquote_words(line, false)) {
      for (const std::string& flag :
           {std::string("--network-alias"), std::string("--memory"), std::string("--cpus")})
        if (word.starts_with(flag + "=")) {
          args.push_back(flag);
          args.push_back(word.substr(flag.size() + 1));
        }
    }
  if (auto host = value(unit, "[Container]", "HostName"); !host.empty())
    args.insert(args.end(), {"--hostname", host});
  if (auto user = value(unit, "[Container]", "User"); !user.empty())
    args.insert(args.end(), {"--user", user});
  for (const auto& label : values(unit, "[Container]", "Label"))
    args.insert(args.end(), {"--label", label});

  // Variables and env secrets are collected as lines for a file, so their values do not appear in
  // the arguments of create.
  std::string env;
  for (const auto& line : values(unit, "[Container]", "Environment"))
    for (const auto& word : unquote_words(line, false))
      env += word + "\n";
  const fs::path mounts = quadlet_state_dir() / "mounts" / name;
  // Clears the secret files of an earlier start, so that one no longer named in the unit does not
  // remain.
  fs::remove_all(mounts);
  fs::create_directories(mounts);
  int file_index = 0;
  for (const auto& line : values(unit, "[Container]", "Secret")) {
    const auto parts = split(line, ',');
    const auto opts = options(parts);
    const fs::path stored = secrets_dir() / parts[0];
    if (!fs::exists(stored))
      throw Failure{1, "Error: no secret with name or id " + parts[0] + ": no such secret"};
    const std::string content = wslc::read_text(stored);
    // An env secret becomes a variable under its target; any other becomes a file mounted
    // read-only at its target.
    if (opts.count("type") && opts.at("type") == "env") {
      env += opts.at("target") + "=" + content + "\n";
      continue;
    }
    // Files are numbered in unit order, because the target is a path and cannot serve as a file
    // name. The mode is read as octal, 0444 if none is given, and set after the write so that the
    // umask does not narrow it.
    const fs::path file = mounts / std::to_string(file_index++);
    wslc::write_private_file(file, content);
    ::chmod(file.c_str(),
            static_cast<mode_t>(std::stoul(opts.count("mode") ? opts.at("mode") : "0444", nullptr, 8)));
    args.insert(args.end(), {"--volume", file.string() + ":" + opts.at("target") + ":ro"});
  }
  for (const auto& line : values(unit, "[Container]", "Volume")) {
    auto parts = split(line, ':');
    if (parts.size() < 2) throw Failure{1, "Error: invalid Volume line"};
    std::string source = parts[0];
    if (source.ends_with(".volume")) {
      // The suffix has 7 characters, so "data.volume" gives "data". The name comes from the loaded
      // volume units, or follows the default when none is loaded, which must agree with the rule
      // in daemon_reload.
      const std::string stem = source.substr(0, source.size() - 7);
      source = volume_units.contains(stem) ? volume_units[stem].get<std::string>() : "systemd-" + stem;
      wslc::update_state([&](json& s) {
        // An existing volume keeps its record, and its data with it, so a restarted unit finds
        // what it stored.
        if (!s["volumes"].contains(source)) s["volumes"][source] = {{"created_ms", wslc::unix_ms()}};
      });
      fs::create_directories(wslc::volume_data_dir(source));
    }
    // Only the first option counts: "data.volume:/data:ro,Z" is mounted with "ro".
    const std::string mode = parts.size() > 2 ? split(parts[2], ',')[0] : "rw";
    args.insert(args.end(), {"--volume", source + ":" + parts[1] + ":" + mode});
  }
  // The server listens on the container's ports on its own address, published or not: the published
  // ones, and those the app's labels name (the proxy reaches a slot at its address on the network).
  std::vector<int> ports;
  auto add_port = [&](const std::string& text) {
    if (text.empty()) return;
    // stoi stops at the first character that is no digit, so "8080/tcp" gives 8080. A port named
    // twice, say by PublishPort and by a label, is published once.
    const int port = std::stoi(text);
    if (port <= 0 || std::find(ports.begin(), ports.end(), port) != ports.end()) return;
    ports.push_back(port);
    // The empty field between the colons leaves the host port unspecified, so two containers with
    // the same port do not ask for the same one.
    args.insert(args.end(), {"--publish", "127.0.0.1::" + std::to_string(port)});
  };
  for (const auto& line : values(unit, "[Container]", "PublishPort"))
    add_port(split(line, ':').back());
  for (const auto& label : values(unit, "[Container]", "Label")) {
    const size_t eq = label.find('=');
    const std::string key = label.substr(0, eq);
    // These labels hold one port or a list: "tolvane.ingress-ports=80,443" adds two.
    if (key == "tolvane.readiness-port" || key == "tolvane.ingress-ports")
      for (const auto& port : split(label.substr(eq + 1), ','))
        add_port(port);
  }
  const fs::path env_file = quadlet_state_dir() / ("env-" + name);
  wslc::write_private_file(env_file, env);
  // The image ends the options; what follows it is the container's command, so any new option must
  // be added before this line.
  args.insert(args.end(), {"--env-file", env_file.string(), image});
  for (const auto& line : values(unit, "[Container]", "Exec"))
    for (const auto& word : unquote_words(line, true))
      args.push_back(word);

  // The unit's container is made afresh from the unit as loaded, as podman's generated service does.
  if (state["containers"].contains(name)) run_wslc({"remove", name});
  // The file with the environment holds secrets and is needed by create alone, so it is deleted on
  // success and on failure alike.
  try {
    run_wslc(args);
  } catch (...) {
    fs::remove(env_file);
    throw;
  }
  fs::remove(env_file);
  // Chosen after create, because the old record with its address has been replaced by then, and
  // stored before start, so that the address is on record when the server comes up.
  const std::string ip = allocate_address(ports);
  wslc::update_state([&](json& s) {
    json& record = s["containers"][name];
    record["ip"] = ip;
    record["listen_on_ip"] = true;
    // What a real host would do with these (the bridge's forwarding, ports on every address) is outside
    // this host; they are kept as loaded, for a test to see which units have them.
    record["exec_start_post"] = values(unit, "[Service]", "ExecStartPost");
    record["publish_ports"] = values(unit, "[Container]", "PublishPort");
  });
  run_wslc({"start", name});
}

// A unit that is not loaded is an error, but a loaded one without a container counts as stopped
// already.
void stop_unit(const std::string& name) {
  (void)loaded_unit(name);
  json state = wslc::read_state();
  if (!state["containers"].contains(name)) return;
  // TimeoutStopSec=infinity: as long as the container takes; the caller's deadline ends the wait.
  run_wslc({"stop", name});
}

}  // namespace

int systemctl_main(const std::vector<std::string>& args) {
  try {
    require_host_root();
    log_call("systemctl", args);
    // Comes after logging and before the arguments are looked at, so a fault can answer for any
    // command, even one not supported here.
    if (auto code = apply_fault("systemctl", args)) return *code;
    if (args.size() == 1 && args[0] == "daemon-reload") {
      daemon_reload();
      return 0;
    }
    if (args.size() == 2 && args[0] == "start") {
      start_unit(strip_service(args[1]));
      return 0;
    }
    if (args.size() == 2 && args[0] == "stop") {
      stop_unit(strip_service(args[1]));
      return 0;
    }
    if (args.size() == 4 && args[0] == "kill" && args[1] == "--kill-whom=all" &&
        args[2] == "--signal=SIGKILL") {
      // Requires a loaded unit, as stop does, but goes to the simulator's control interface
      // instead of the container command.
      const std::string name = strip_service(args[3]);
      (void)loaded_unit(name);
      return wslc::control_main({"kill", name});
    }
    if (args.size() == 2 && args[0] == "enable" && args[1] == "tolvane-apps.target") {
      bool loaded = false;
      wslc::update_state([&](json& state) {
        // Enabling needs a target that was there at the last reload; a file added since does not
        // count. The mark is set in the same update as the test, and the error is thrown after it.
        loaded = state.contains("quadlet") && !state["quadlet"]["target"].is_null();
        if (loaded) state["quadlet"]["enabled"] = true;
      });
      if (!loaded) throw Failure{1, "Failed to enable unit: Unit file tolvane-apps.target does not exist."};
      return 0;
    }
    throw Failure{1, "Unknown command verb or arguments for this stand-in."};
  } catch (const Failure& failure) {
    std::cout.flush();
    std::cerr << failure.message << "\n";
    return failure.code;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

// Used by the reboot control: the enabled target's members come back.
void start_boot_target() {
  json state = wslc::read_state();
  // Needs both the enabled mark and a loaded target, because a later reload may have dropped the
  // target while the mark stayed.
  if (!state.contains("quadlet") || !state["quadlet"].value("enabled", false) ||
      state["quadlet"]["target"].is_null())
    return;
  // Wants= is a weak dependency: a member that is missing or fails to start leaves the others to start.
  for (const auto& member : state["quadlet"]["target"]["wants"]) {
    // The name is checked inside the try as well, so a member that is no service is reported and
    // passed over like one that fails to start.
    try {
      start_unit(strip_service(member.get<std::string>()));
    } catch (const Failure& failure) {
      std::cerr << failure.message << "\n";
    }
  }
}

}  // namespace tolvane::sim::quadlet
