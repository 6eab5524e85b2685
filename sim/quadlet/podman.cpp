// podman as the Linux runtime drives it: secrets, volumes, container inspect and exec; and the stand-ins'
// controls (reboot, fault rules).
#include <iostream>
#include <iterator>

#include <sys/stat.h>

#include "quadlet.hpp"
#include "wslc.hpp"

namespace tolvane::sim::quadlet {

// Defined with the systemctl code and not declared in the shared header. It must stay outside the
// anonymous namespace below, or the name would refer to a different, undefined function.
void start_boot_target();

namespace {

// A leading dash is refused because it would read as an option, and a slash because the name
// becomes one file name in the secrets directory. The loop takes unsigned char since isalnum is
// undefined for negative values.
bool is_name(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Does its own logging, because create adds to the log entry what it learned about the content. In
// both verbs the call is logged first, then faults apply, and only then is the request judged, so
// refused calls are on record too.
int secret(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[1] == "exists") {
    log_call("podman", args);
    if (auto code = apply_fault("podman", args)) return *code;
    // The answer is the exit code alone, 0 for present and 1 for absent; an invalid name counts as
    // absent.
    return is_name(args[2]) && fs::exists(secrets_dir() / args[2]) ? 0 : 1;
  }
  if (args.size() == 4 && args[1] == "create") {
    const std::string& name = args[2];
    const fs::path source = args[3];
    const bool from_stdin = args[3] == "-";
    struct stat info {};
    // A missing source is only noted here and reported after logging, so that the attempt still
    // appears in the log, with the digest of empty content.
    const bool readable = from_stdin || ::stat(source.c_str(), &info) == 0;
    std::string content;
    if (from_stdin)
      content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    else if (readable)
      content = wslc::read_text(source);
    // The log names the file's mode (or that the content came on standard input) and a digest of the
    // content, never the content.
    json extra = {{"content_sha256", wslc::sha256_hex(content)}};
    if (from_stdin) {
      extra["stdin"] = true;
    } else {
      char mode[8];
      // The mask drops the file type bits: a regular file with st_mode 0100600 is logged as
      // "0600". A source that could not be found is logged as "0000".
      std::snprintf(mode, sizeof mode, "%04o", readable ? info.st_mode & 07777 : 0);
      extra["path_mode"] = mode;
    }
    log_call("podman", args, extra);
    if (auto code = apply_fault("podman", args)) return *code;
    if (!is_name(name)) throw Failure{125, "Error: invalid secret name " + name};
    if (!readable) throw Failure{125, "Error: reading secret file: no such file"};
    bool taken = false;
    // The test for the name and the write happen in one update. A taken name keeps its old
    // content; the lambda just returns, and the error is thrown once the update is over.
    wslc::update_state([&](json&) {
      taken = fs::exists(secrets_dir() / name);
      if (taken) return;
      fs::create_directories(secrets_dir());
      wslc::write_private_file(secrets_dir() / name, content);
    });
    if (taken) throw Failure{125, "Error: " + name + ": secret name in use"};
    // The printed id is derived from the name, so the same name gives the same id on each run.
    std::cout << wslc::sha256_hex("secret:" + name).substr(0, 25) << "\n";
    return 0;
  }
  throw Failure{125, "Error: unknown secret command"};
}

// The legacy installation a test describes: podman/legacy.json, with "containers" and "images" (name or
// reference to podman's inspect record) and "volumes" (name to mountpoint). Absent: none.
json legacy_fixture() {
  const fs::path file = secrets_dir().parent_path() / "legacy.json";
  if (!fs::exists(file)) return json::object();
  return json::parse(wslc::read_text(file));
}

// The legacy record of `key` in `section`, printed as podman prints one: an array of one.
bool print_legacy(const std::string& section, const std::string& key) {
  // False means that nothing was printed, so the caller is free to try another source or to print
  // its own empty answer.
  const json fixture = legacy_fixture();
  if (!fixture.contains(section) || !fixture[section].contains(key)) return false;
  std::cout << json::array({fixture[section][key]}).dump(4) << "\n";
  return true;
}

int volume(const std::vector<std::string>& args) {
  log_call("podman", args);
  if (auto code = apply_fault("podman", args)) return *code;
  if (args.size() != 3) throw Failure{125, "Error: unknown volume command"};
  const std::string& name = args[2];
  if (args[1] == "inspect") {
    // The legacy volumes are looked up first, so on an equal name their mountpoint hides the
    // simulator's volume. Only inspect sees them; exists asks the simulator's state alone.
    const json fixture = legacy_fixture();
    if (fixture.contains("volumes") && fixture["volumes"].contains(name)) {
      std::cout << json::array(
                       {{{"Name", name}, {"Driver", "local"}, {"Mountpoint", fixture["volumes"][name]}}})
                       .dump(4)
                << "\n";
      return 0;
    }
  }
  json state = wslc::read_state();
  const bool known = state.contains("volumes") && state["volumes"].contains(name);
  if (args[1] == "exists") return known ? 0 : 1;
  if (args[1] == "create") {
    wslc::update_state([&](json& s) {
      // Creating a volume again succeeds and keeps the first creation time, so callers may repeat
      // the command.
      if (!s["volumes"].contains(name)) s["volumes"][name] = {{"created_ms", wslc::unix_ms()}};
    });
    fs::create_directories(wslc::volume_data_dir(name));
    std::cout << name << "\n";
    return 0;
  }
  if (args[1] == "inspect") {
    if (!known) {
      // An unknown object gives an empty array on standard output as well as the error, so a
      // caller that parses the output still gets valid JSON.
      std::cout << "[]\n";
      throw Failure{125, "Error: no such volume " + name};
    }
    std::cout << json::array({{{"Name", name},
                               {"Driver", "local"},
                               {"Mountpoint", wslc::volume_data_dir(name).string()}}})
                     .dump(4)
              << "\n";
    return 0;
  }
  throw Failure{125, "Error: unknown volume command"};
}

}  // namespace

// Turns each outcome into an exit code: a Failure carries its own, and another exception gives 1.
// The tests run in order, so adoption containers come before legacy ones and those before the
// simulator's.
int podman_main(const std::vector<std::string>& args) {
  try {
    require_host_root();
    // These two log and apply faults themselves; sent past the lines below, they would be logged
    // twice and could use up two fault rules.
    if (!args.empty() && args[0] == "secret") return secret(args);
    if (!args.empty() && args[0] == "volume") return volume(args);
    log_call("podman", args);
    if (auto code = apply_fault("podman", args)) return *code;
    if (auto code = adoption_check_verb(args)) return *code;
    // A name that the fixture lacks prints nothing here and falls through to the simulator's own
    // inspect further down.
    if (args.size() == 2 && args[0] == "inspect" && print_legacy("containers", args[1])) return 0;
    if (args.size() == 3 && args[0] == "image" && args[1] == "inspect") {
      if (print_legacy("images", args[2])) return 0;
      std::cout << "[]\n";
      throw Failure{125, "Error: " + args[2] + ": image not known"};
    }
    // A command inside a unit's running container, run as the container runtime runs it there (the
    // databases' own clients on their sockets).
    if (args.size() >= 3 && args[0] == "exec" && !args[1].starts_with("-")) {
      json state = wslc::read_state();
      if (!state["containers"].contains(args[1]))
        throw Failure{125,
                      "Error: no container with name or ID \"" + args[1] + "\" found: no such container"};
      return wslc::wslc_main(args);
    }
    if (args.size() == 2 && args[0] == "inspect") {
      json state = wslc::read_state();
      if (!state["containers"].contains(args[1])) {
        std::cout << "[]\n";
        throw Failure{125, "Error: no such object: \"" + args[1] + "\""};
      }
      return wslc::wslc_main({"inspect", args[1]});
    }
    throw Failure{125, "Error: unknown command for this stand-in"};
  } catch (const Failure& failure) {
    // Puts output such as "[]" out before the message, so the two keep their order when both
    // streams go to one place.
    std::cout.flush();
    std::cerr << failure.message << "\n";
    return failure.code;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

// Its calls are neither logged nor open to fault rules, so a test can set up faults without
// meeting them.
int control_main(const std::vector<std::string>& args) {
  try {
    require_host_root();
    if (args.size() == 1 && args[0] == "reboot") {
      // Every container dies at once; only what the enabled target wants comes back.
      if (int code = wslc::control_main({"reboot"}); code != 0) return code;
      start_boot_target();
      return 0;
    }
    if (args.size() == 2 && args[0] == "fault" && args[1] == "clear") {
      fs::create_directories(quadlet_state_dir());
      wslc::write_file_atomic(quadlet_state_dir() / "faults.json", "[]");
      return 0;
    }
    if (args.size() >= 2 && args[0] == "fault" && args[1] == "add") {
      json rule = json::object();
      for (size_t i = 2; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // The one flag without a value. The others take the next argument, and members not given
        // stay out of the rule, which rule_matches then treats as matching.
        if (flag == "--persistent") {
          rule["persistent"] = true;
          continue;
        }
        if (i + 1 >= args.size()) throw Failure{125, "Error: flag needs an argument: " + flag};
        const std::string v = args[++i];
        if (flag == "--program")
          rule["program"] = v;
        else if (flag == "--verb")
          rule["verb"] = v;
        else if (flag == "--name")
          rule["name"] = v;
        else if (flag == "--sleep-ms")
          rule["sleep_ms"] = std::stoll(v);
        else if (flag == "--exit-code")
          rule["exit_code"] = std::stoi(v);
        else
          throw Failure{125, "Error: unknown flag: " + flag};
      }
      fs::create_directories(quadlet_state_dir());
      // The state itself is not changed; the update only encloses the read, the append and the
      // write, as apply_fault does for the same file. New rules go last, and the first match wins,
      // so older rules are used up first.
      wslc::update_state([&](json&) {
        const fs::path path = quadlet_state_dir() / "faults.json";
        json rules = fs::exists(path) ? json::parse(wslc::read_text(path)) : json::array();
        rules.push_back(rule);
        wslc::write_file_atomic(path, rules.dump(2));
      });
      return 0;
    }
    throw Failure{125,
                  "usage: quadlet-sim reboot | fault clear | fault add --program P --verb V [--name ARG] "
                  "[--sleep-ms MS] [--exit-code N] [--persistent]"};
  } catch (const Failure& failure) {
    std::cerr << failure.message << "\n";
    return failure.code;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tolvane::sim::quadlet
