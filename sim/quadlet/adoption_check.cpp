// The adoption's verification container and network as podman runs them: `run -d` starts a real
// PostgreSQL on the data directory of the legacy volume, on a loopback TCP port of its own; `run --rm
// --entrypoint=psql` is the real psql with PGPASSWORD from the podman secret, reaching that server by the
// container's name. Both keep passwords out of every argument list.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quadlet.hpp"

namespace tolvane::sim::quadlet {
namespace {

const fs::path kPostgresBin = "/usr/lib/postgresql/15/bin";

// Read from disk at each call. A missing file, or one with no "volumes", gives an empty object, so
// run_detached reports the volume as unknown.
json legacy_volumes() {
  const fs::path file = secrets_dir().parent_path() / "legacy.json";
  if (!fs::exists(file)) return json::object();
  json fixture = json::parse(wslc::read_text(file));
  return fixture.value("volumes", json::object());
}

// Both run verbs read their secrets while they parse flags, so a missing secret ends the call
// before a server or psql starts.
std::string secret_content(const std::string& name) {
  if (!fs::exists(secrets_dir() / name)) throw Failure{125, "Error: no secret with name or id " + name};
  return wslc::read_text(secrets_dir() / name);
}

// "NAME,type=env,target=KEY" as (name, key).
std::pair<std::string, std::string> secret_spec(const std::string& spec) {
  // The marker is 17 characters long, so "pw,type=env,target=PGPASSWORD" has its comma at 2 and
  // the key begins at 19. The options are accepted in just this order and spelling.
  const auto comma = spec.find(",type=env,target=");
  if (comma == std::string::npos) throw Failure{125, "Error: unsupported secret option " + spec};
  return {spec.substr(0, comma), spec.substr(comma + 17)};
}

// Indexing creates the levels that are absent, so callers can ask contains() of a section that was
// never written. On a copy from read_state these additions stay in the copy; inside update_state
// the reference edits the state itself.
json& checks(json& state, const char* section) {
  return state["quadlet"]["adoption_check"][section];
}

// The port in the zeroed address is 0, which makes the kernel choose an unused one at bind;
// getsockname then reads the choice back in network byte order.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Signal 0 only tests that the process exists, and a zombie still passes that test. The state
// letter in /proc/PID/stat settles it: in "71 (postgres) Z 1" it stands two characters after the
// closing parenthesis. The search runs from the end because a command name may itself hold a
// parenthesis.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Parses the flags, finds the host directory behind PGDATA, reserves the name in the state and
// only then forks the server. The process id goes into the record afterwards, for the stop verb to
// signal.
int run_detached(const std::vector<std::string>& args) {
  std::string name, network;
  json labels = json::object();
  std::map<std::string, std::string> env;
  std::vector<std::pair<std::string, std::string>> volumes;  // host path, target
  size_t i = 2;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& flag = args[i];
    if (flag.starts_with("--network=")) {
      network = flag.substr(10);
      continue;
    }
    // Apart from --network=, each flag takes the next argument as its value, so one at the end of
    // the list is an error.
    if (i + 1 >= args.size()) throw Failure{125, "Error: flag needs an argument: " + flag};
    const std::string& value = args[++i];
    if (flag == "--name") {
      name = value;
    } else if (flag == "--label") {
      const auto eq = value.find('=');
      labels[value.substr(0, eq)] = eq == std::string::npos ? "" : value.substr(eq + 1);
    } else if (flag == "--secret") {
      auto [secret, key] = secret_spec(value);
      env[key] = secret_content(secret);
    } else if (flag == "--volume") {
      // The target lies between the first and the last colon: "old:/data:ro" gives "/data". With a
      // single colon the length wraps round to npos, so "old:/data" gives "/data" too.
      const auto first = value.find(':');
      const auto last = value.rfind(':');
      std::string source = value.substr(0, first);
      // A source that starts with a slash is a host path already; any other is a legacy volume's
      // name and is replaced by its mountpoint.
      if (!source.starts_with("/")) {
        json known = legacy_volumes();
        if (!known.contains(source)) throw Failure{125, "Error: no such volume: " + source};
        source = known[source].get<std::string>();
      }
      volumes.emplace_back(source, value.substr(first + 1, last - first - 1));
    } else if (flag != "--user") {
      throw Failure{125, "Error: unknown flag " + flag};
    }
  }
  if (i >= args.size() || name.empty()) throw Failure{125, "Error: run needs an image and --name"};
  // PGDATA is the one variable used here; the other secrets need only exist, and their values are
  // not handed to the server.
  const std::string pgdata = env.contains("PGDATA") ? env["PGDATA"] : "/var/lib/postgresql/data";
  fs::path data;
  size_t best = 0;
  // The longest target that holds PGDATA wins, as a nested mount hides the outer one. With PGDATA
  // "/var/lib/postgresql/data/pg" and a volume on "/var/lib/postgresql/data", the rest "/pg"
  // becomes "pg" below the source. Its leading slash must go, since joining an absolute path would
  // discard the source.
  for (const auto& [source, target] : volumes)
    if ((pgdata == target || pgdata.starts_with(target + "/")) && target.size() >= best) {
      best = target.size();
      std::string rest = pgdata.substr(target.size());
      while (rest.starts_with("/"))
        rest.erase(0, 1);
      data = rest.empty() ? fs::path(source) : fs::path(source) / rest;
    }
  if (data.empty()) throw Failure{125, "Error: the stand-in needs the PGDATA volume"};
  const uint16_t port = free_port();
  // Holds the server's Unix socket (-k), so it is given to the postgres account, which must be
  // able to write there.
  const fs::path run = quadlet_state_dir() / (name + ".run");
  fs::create_directories(run);
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) throw Failure{125, "Error: no postgres account"};
  (void)::chown(run.c_str(), pw->pw_uid, pw->pw_gid);
  bool taken = false;
  // The name is tested and entered in one update, before the fork, so a name in use starts no
  // second server. The record already carries the port that psql will need.
  wslc::update_state([&](json& state) {
    taken = checks(state, "containers").contains(name);
    if (!taken)
      checks(state, "containers")[name] = {{"labels", labels}, {"network", network}, {"port", port}};
  });
  if (taken) throw Failure{125, "Error: the container name \"" + name + "\" is already in use"};
  const std::string log = (quadlet_state_dir() / (name + ".log")).string();
  const std::string port_text = std::to_string(port);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // Opened before the change of user, while the process can still write in the state directory.
    // The descriptors close at exec, but their copies on 0, 1 and 2 stay open.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The group goes first, because a process that has given up root may no longer change it.
    // PostgreSQL refuses to run as root, so a failure here ends the child.
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
    const std::string program = (kPostgresBin / "postgres").string();
    ::execl(program.c_str(), program.c_str(), "-D", data.c_str(), "-k", run.c_str(), "-c",
            "listen_addresses=127.0.0.1", "-c", "fsync=off", "-p", port_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  wslc::update_state([&](json& state) { checks(state, "containers")[name]["pid"] = pid; });
  std::cout << wslc::sha256_hex("check:" + name).substr(0, 64) << "\n";
  return 0;
}

// Replaces this process with psql, so its exit, output and error are the probe's own.
int run_psql(const std::vector<std::string>& args) {
  // The whole environment psql gets: this PATH and what the flags add. Nothing is inherited from
  // the caller, and passwords travel here instead of in the arguments.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  size_t i = 2;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& flag = args[i];
    if (flag.starts_with("--env=")) {
      env.push_back(flag.substr(6));
    } else if (flag == "--secret" && i + 1 < args.size()) {
      auto [secret, key] = secret_spec(args[++i]);
      env.push_back(key + "=" + secret_content(secret));
    } else if (!flag.starts_with("--network=") && flag != "--entrypoint=psql") {
      throw Failure{125, "Error: unknown flag " + flag};
    }
  }
  ++i;  // the image
  std::vector<std::string> psql = {(kPostgresBin / "psql").string()};
  json state = wslc::read_state();
  for (; i < args.size(); ++i) {
    if (args[i] == "-h" && i + 1 < args.size()) {
      const json& known = checks(state, "containers");
      if (!known.contains(args[i + 1])) {
        std::cerr << "psql: error: could not translate host name \"" << args[i + 1] << "\" to address\n";
        return 2;
      }
      psql.insert(psql.end(),
                  {"-h", "127.0.0.1", "-p", std::to_string(known[args[i + 1]]["port"].get<int>())});
      ++i;
      continue;
    }
    psql.push_back(args[i]);
  }
  // These pointers lead into the strings of psql and env, so neither vector may change before
  // execve. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : psql)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // Text still buffered would be lost when execve replaces the process.
  std::cout.flush();
  ::execve(argv[0], argv.data(), envp.data());
  throw Failure{127, "Error: psql not found"};
}

}  // namespace

// The verbs above, or none when `args` is not one of them.
std::optional<int> adoption_check_verb(const std::vector<std::string>& args) {
  // A result of none lets podman_main go on to its other commands, so the verbs here answer only
  // for names they know or for shapes that are theirs alone.
  if (args.size() >= 2 && args[0] == "run" && args[1] == "-d") return run_detached(args);
  if (args.size() >= 2 && args[0] == "run" && args[1] == "--rm") return run_psql(args);
  if (args.size() == 3 && args[0] == "container" && args[1] == "inspect") {
    json state = wslc::read_state();
    const json& known = checks(state, "containers");
    if (!known.contains(args[2])) {
      std::cout << "[]\n";
      throw Failure{125, "Error: no such container " + args[2]};
    }
    std::cout
        << json::array({{{"Name", args[2]}, {"Config", {{"Labels", known[args[2]]["labels"]}}}}}).dump(4)
        << "\n";
    return 0;
  }
  if (args.size() == 3 && (args[0] == "stop" || args[0] == "rm")) {
    json state = wslc::read_state();
    const json& known = checks(state, "containers");
    if (!known.contains(args[args.size() - 1])) return std::nullopt;
    const std::string name = args.back();
    if (args[0] == "stop") {
      // SIGINT asks PostgreSQL for a fast shutdown. An earlier call started the server, so it is
      // no child to wait for and its end is found by polling, with no time limit. The record
      // stays, and the name with it, until rm.
      const pid_t pid = known[name].value("pid", 0);
      if (pid > 0 && alive(pid)) {
        ::kill(pid, SIGINT);
        while (alive(pid))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return 0;
    }
    return std::nullopt;
  }
  if (args.size() == 2 && args[0] == "rm") {
    bool removed = false;
    wslc::update_state([&](json& state) { removed = checks(state, "containers").erase(args[1]) > 0; });
    if (!removed) return std::nullopt;
    std::cout << args[1] << "\n";
    return 0;
  }
  if (args.size() >= 3 && args[0] == "network") {
    const std::string& name = args.back();
    json state = wslc::read_state();
    const bool known = checks(state, "networks").contains(name);
    if (args[1] == "inspect" && args.size() == 3) {
      if (!known) {
        std::cout << "[]\n";
        throw Failure{125, "Error: network " + name + ": unable to find network"};
      }
      std::cout
          << json::array({{{"name", name}, {"labels", checks(state, "networks")[name]["labels"]}}}).dump(4)
          << "\n";
      return 0;
    }
    if (args[1] == "create") {
      json labels = json::object();
      for (size_t i = 2; i + 1 < args.size(); ++i)
        if (args[i] == "--label") {
          // Cut at the first equals sign, so "a=b=c" stores "b=c" under "a"; a label without one
          // gets an empty value.
          const auto eq = args[i + 1].find('=');
          labels[args[i + 1].substr(0, eq)] = eq == std::string::npos ? "" : args[i + 1].substr(eq + 1);
        }
      if (known) throw Failure{125, "Error: network name " + name + " already used"};
      wslc::update_state([&](json& s) { checks(s, "networks")[name] = {{"labels", labels}}; });
      std::cout << name << "\n";
      return 0;
    }
    if (args[1] == "rm" && args.size() == 3) {
      if (!known) throw Failure{125, "Error: unable to find network with name or ID " + name};
      wslc::update_state([&](json& s) { checks(s, "networks").erase(name); });
      std::cout << name << "\n";
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::sim::quadlet
