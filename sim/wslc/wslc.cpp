// The verbs of the wslc simulator. Every verb checks its exact argument grammar first (unknown flags exit
// 125) and reports a failure as a non-zero exit with a meaningful last line on standard error.

#include "wslc.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/platform/process.hpp>

#include "state.hpp"

namespace tolvane::sim::wslc {

namespace {

using namespace std::chrono_literals;

// Set by a matching fault rule with "empty_copy": an `exec … cp` then leaves an empty file at its
// destination and succeeds.
bool empty_copy = false;

// Throws instead of returning a code, so a check can end the command from any depth, including
// inside an update_state callback. wslc_main catches the Failure, prints the message on standard
// error and exits with the code.
[[noreturn]] void fail(int code, const std::string& message) {
  throw Failure{code, message};
}
// Code 125 is not reserved for grammar errors: create and run also pass it to fail, for example
// when the image is not present locally.
[[noreturn]] void usage(const std::string& message) {
  fail(125, message);
}

// Flags of one verb: name to whether it takes a value. Parsing stops at the first operand.
struct Parsed {
  // Kept in command-line order with repeats, which is what lets value pick the last one and values
  // return them all. A flag that takes no value is stored with an empty text.
  std::vector<std::pair<std::string, std::string>> flags;
  // Everything from the first non-flag word on, including later words that start with a dash.
  std::vector<std::string> operands;
  [[nodiscard]] bool has(const std::string& flag) const {
    for (const auto& [name, value] : flags)
      if (name == flag) return true;
    return false;
  }
  // The last occurrence wins: "--name a --name b" gives b. The fallback applies only when the flag
  // is absent; a flag given with an empty value returns that empty value.
  [[nodiscard]] std::string value(const std::string& flag, const std::string& fallback = "") const {
    std::string found = fallback;
    for (const auto& [name, value] : flags)
      if (name == flag) found = value;
    return found;
  }
  [[nodiscard]] std::vector<std::string> values(const std::string& flag) const {
    std::vector<std::string> found;
    for (const auto& [name, value] : flags)
      if (name == flag) found.push_back(value);
    return found;
  }
};

// Index from is the first word after the verb and any subcommand: 1 for "stop web", 2 for "volume
// create data". Stopping at the first operand lets create and run hand flags behind the image name
// to the container's command untouched.
Parsed parse(const std::vector<std::string>& args, size_t from, const std::map<std::string, bool>& known,
             const std::string& verb) {
  Parsed parsed;
  size_t i = from;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty word counts as an operand, since both are shorter than two
    // characters.
    if (arg.size() < 2 || arg[0] != '-') break;
    // The whole word must match a known name, so "--name=web" is an unknown flag; the value has to
    // be the next word.
    auto it = known.find(arg);
    if (it == known.end()) usage("Error: unknown flag: " + arg + " for \"wslc " + verb + "\"");
    if (it->second) {
      if (i + 1 >= args.size()) usage("Error: flag needs an argument: " + arg);
      // The increment steps over the value, so it is not parsed as a flag itself. A value may
      // start with a dash, which "--stop-timeout -1" relies on.
      parsed.flags.emplace_back(arg, args[++i]);
    } else {
      parsed.flags.emplace_back(arg, "");
    }
  }
  parsed.operands.assign(args.begin() + static_cast<long>(i), args.end());
  return parsed;
}

// Flags written after the name count as operands here: "logs web --tail 5" has three and is
// refused, while "logs --tail 5 web" has one.
void expect_operands(const Parsed& parsed, size_t count, const std::string& verb) {
  if (parsed.operands.size() != count)
    usage("Error: \"wslc " + verb + "\" requires exactly " + std::to_string(count) + " argument" +
          (count == 1 ? "" : "s"));
}

// Returns a reference into the caller's state, valid only while that state lives and the entry is
// not erased. The contains check must come first, because operator[] on a mutable json object
// would add a null entry for an unknown name.
json& require_container(json& state, const std::string& name) {
  if (!state["containers"].contains(name)) fail(1, "Error: no such container: " + name);
  return state["containers"][name];
}

// Uses binary units with trailing zeros dropped: 1536 gives "1.5KiB", 268435456 gives "256MiB" and
// 0 gives "0B". Four significant digits are enough to print a KiB or MiB value up to 1023 without
// an exponent.
std::string format_bytes(double bytes) {
  char buf[64];
  if (bytes >= 1024.0 * 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.3gGiB", bytes / (1024.0 * 1024 * 1024));
  else if (bytes >= 1024.0 * 1024)
    std::snprintf(buf, sizeof buf, "%.4gMiB", bytes / (1024.0 * 1024));
  else if (bytes >= 1024.0)
    std::snprintf(buf, sizeof buf, "%.4gKiB", bytes / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.0fB", bytes);
  return buf;
}

// ---- inspect -------------------------------------------------------------------------------------------

json container_document(const std::string& name, const json& record) {
  // Whether the container runs is asked anew through container_running, not taken from the stored
  // status. A record can still say "running" after its process has gone, and such a container is
  // reported as exited below.
  bool running = container_running(record);
  std::string status = record.value("status", "created");
  if (status == "running" && !running) status = "exited";
  json ports = json::object();
  // Each published container port gets a key even when the container is stopped, with an empty
  // list as its value. Two publishes of the same container port share one key and add two entries
  // to its list.
  for (const auto& publish : record["publish"]) {
    std::string key = std::to_string(publish["container_port"].get<int>()) + "/tcp";
    if (!ports.contains(key)) ports[key] = json::array();
    if (running)
      ports[key].push_back(
          {{"HostIp", publish["host_ip"]}, {"HostPort", std::to_string(publish["host_port"].get<int>())}});
  }
  json mounts = json::array();
  for (const auto& volume : record["volumes"])
    mounts.push_back(
        {{"Source", volume["source"]}, {"Destination", volume["target"]}, {"RW", volume["mode"] == "rw"}});
  // The record is const, so plain [] needs the key to exist; verb_create writes those keys, and
  // optional ones go through value() with a default. The exit code is 0 while running, else the
  // stored one; without a stored one, an exited container shows 137 and a created one shows 0.
  return json{
      {"Id", record["id"]},
      {"Name", name},
      {"Created", record["created_ms"]},
      {"State",
       {{"Status", status},
        {"Running", running},
        {"Pid", running ? record.value("pid", 0) : 0},
        {"ExitCode", running ? 0 : record.value("exit_code", status == "exited" ? 137 : 0)}}},
      {"Config",
       {{"Image", record["image"]},
        {"Labels", record["labels"]},
        {"Hostname", record.value("hostname", name)},
        {"User", record.value("user", "")},
        {"Cmd", record["command"]}}},
      {"HostConfig", {{"Memory", record.value("memory", 0LL)}, {"NanoCpus", record.value("nano_cpus", 0LL)}}},
      {"Mounts", mounts},
      {"NetworkSettings",
       {{"Networks",
         {{record.value("network", "tolvane"),
           {{"IPAddress", record["ip"]}, {"Aliases", record["aliases"]}}}}},
        {"Ports", ports}}},
  };
}

int verb_inspect(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1, {{"--type", true}}, "inspect");
  expect_operands(parsed, 1, "inspect");
  std::string type = parsed.value("--type", "container");
  const std::string& name = parsed.operands[0];
  json state = read_state();
  if (type == "container") {
    if (!state["containers"].contains(name)) {
      // The empty array goes to standard output before the failure, so a caller that parses the
      // output still gets valid JSON beside the non-zero exit.
      std::cout << "[]\n";
      fail(1, "Error: no such container: " + name);
    }
    std::cout << json::array({container_document(name, state["containers"][name])}).dump(4) << "\n";
    return 0;
  }
  if (type == "volume") {
    if (!state["volumes"].contains(name)) {
      std::cout << "[]\n";
      fail(1, "Error: no such volume: " + name);
    }
    std::cout << json::array(
                     {{{"Name", name}, {"Driver", "local"}, {"Mountpoint", volume_data_dir(name).string()}}})
                     .dump(4)
              << "\n";
    return 0;
  }
  // No return follows because usage does not return.
  usage("Error: invalid --type: " + type + " (container or volume)");
}

// ---- volumes, networks, images, registries ------------------------------------------------------------

int verb_volume(const std::vector<std::string>& args) {
  if (args.size() < 2) usage("Error: \"wslc volume\" requires a subcommand");
  if (args[1] != "create") usage("Error: unknown command \"" + args[1] + "\" for \"wslc volume\"");
  auto parsed = parse(args, 2, {}, "volume create");
  expect_operands(parsed, 1, "volume create");
  const std::string name = parsed.operands[0];
  // Creating a volume that exists is a success: the first creation time stays and the name is
  // printed again. This differs from network create, which fails on a duplicate.
  update_state([&](json& state) {
    if (!state["volumes"].contains(name)) state["volumes"][name] = {{"created_ms", unix_ms()}};
  });
  // Leaves an existing directory and its data alone, so repeating the command does not empty a
  // volume.
  fs::create_directories(volume_data_dir(name));
  std::cout << name << "\n";
  return 0;
}

int verb_network(const std::vector<std::string>& args) {
  if (args.size() < 2) usage("Error: \"wslc network\" requires a subcommand");
  const std::string sub = args[1];
  if (sub != "inspect" && sub != "create")
    usage("Error: unknown command \"" + sub + "\" for \"wslc network\"");
  auto parsed = parse(args, 2, {}, "network " + sub);
  expect_operands(parsed, 1, "network " + sub);
  const std::string name = parsed.operands[0];
  if (sub == "inspect") {
    json state = read_state();
    if (!state["networks"].contains(name)) {
      std::cout << "[]\n";
      fail(1, "Error: network " + name + " not found");
    }
    std::cout << json::array({{{"Name", name}, {"Driver", "bridge"}}}).dump(4) << "\n";
    return 0;
  }
  // The result is carried out of the callback and judged afterwards, so a duplicate leaves the
  // update normally and fails only then.
  bool existed = false;
  update_state([&](json& state) {
    existed = state["networks"].contains(name);
    if (!existed) state["networks"][name] = {{"created_ms", unix_ms()}};
  });
  if (existed) fail(1, "Error: network with name " + name + " already exists");
  // Derived from the name alone, so the same network name gives the same id every time.
  std::cout << sha256_hex("network:" + name) << "\n";
  return 0;
}

// The locally present image for a reference, as its catalogue key.
std::optional<std::string> local_image(const json& state, const json& cat, const std::string& ref) {
  // Compares catalogue keys, not the texts the user typed: an image pulled under one reference is
  // also found under another that resolves to the same key. An image the catalogue knows but
  // nobody pulled gives nullopt.
  auto key = catalogue_key(cat, ref);
  if (!key) return std::nullopt;
  for (const auto& [pulled, pulled_key] : state["images"].items()) {
    (void)pulled;
    if (pulled_key == *key) return key;
  }
  return std::nullopt;
}

int verb_image(const std::vector<std::string>& args) {
  if (args.size() < 2) usage("Error: \"wslc image\" requires a subcommand");
  if (args[1] != "inspect") usage("Error: unknown command \"" + args[1] + "\" for \"wslc image\"");
  auto parsed = parse(args, 2, {}, "image inspect");
  expect_operands(parsed, 1, "image inspect");
  json cat = catalogue();
  auto key = local_image(read_state(), cat, parsed.operands[0]);
  if (!key) {
    std::cout << "[]\n";
    fail(1, "Error: no such image: " + parsed.operands[0]);
  }
  json tags = json::array();
  // A key that pins a digest carries no tag, so the tag list stays empty for it.
  if (key->find("@sha256:") == std::string::npos) tags.push_back(*key);
  std::cout << json::array({{{"Id", image_digest(cat, *key)},
                             {"RepoTags", tags},
                             {"RepoDigests", image_repo_digests(cat, *key)},
                             {"Config", {{"Labels", cat["images"][*key].value("labels", json::object())}}}}})
                   .dump(4)
            << "\n";
  return 0;
}

// Expects a normalized reference: "host:5000/app:1" gives "host:5000". Without a slash, the whole
// text is returned.
std::string registry_of(const std::string& normalized) {
  return normalized.substr(0, normalized.find('/'));
}

std::string server_key(std::string server) {
  for (const char* scheme : {"https://", "http://"})
    if (server.starts_with(scheme)) server = server.substr(std::strlen(scheme));
  while (!server.empty() && server.back() == '/')
    server.pop_back();
  return server;
}

// The input is the standard input that wslc_main has already read. The grammar demands
// --password-stdin, so the password does not appear among the arguments that log_call records.
int verb_login(const std::vector<std::string>& args, const std::string& input) {
  auto parsed = parse(args, 1, {{"--username", true}, {"--password-stdin", false}}, "login");
  expect_operands(parsed, 1, "login");
  if (!parsed.has("--username") || !parsed.has("--password-stdin"))
    usage("Error: login needs --username and --password-stdin");
  std::string password = input;
  // Removes one line end only, so "pw" followed by a newline matches "pw" while other trailing
  // characters stay part of the password.
  if (password.ends_with("\n")) password.pop_back();
  std::string server = server_key(parsed.operands[0]);
  json cat = catalogue();
  if (!cat["registries"].contains(server)) fail(1, "Error: cannot reach registry " + server);
  const json& registry = cat["registries"][server];
  if (registry.value("username", "") != parsed.value("--username") ||
      registry.value("password", "") != password)
    fail(1, "Error: unauthorized: incorrect username or password");
  // Stores the user name but not the password; pull later checks only that an entry for the
  // registry exists.
  update_state([&](json& state) { state["logins"][server] = parsed.value("--username"); });
  std::cout << "Login Succeeded\n";
  return 0;
}

int verb_logout(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1, {}, "logout");
  expect_operands(parsed, 1, "logout");
  std::string server = server_key(parsed.operands[0]);
  // Records whether there was a login before the erase, since the message depends on it. Logging
  // out without a login changes nothing and still exits 0.
  bool was = false;
  update_state([&](json& state) {
    was = state["logins"].contains(server);
    state["logins"].erase(server);
  });
  std::cout << (was ? "Removed login credentials for " + server : "Not logged in to " + server) << "\n";
  return 0;
}

int verb_pull(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1, {}, "pull");
  expect_operands(parsed, 1, "pull");
  const std::string ref = parsed.operands[0];
  auto normalized = normalize_reference(ref);
  if (!normalized) fail(1, "Error: invalid reference format: " + ref);
  json cat = catalogue();
  auto key = catalogue_key(cat, ref);
  std::string registry = registry_of(*normalized);
  json state = read_state();
  // The login check comes before the unknown-image check, so without a login even a missing image
  // reports "unauthorized". A registry that the catalogue does not list needs no login.
  if (cat["registries"].contains(registry) && !state["logins"].contains(registry))
    fail(1, "Error: unauthorized: authentication required for " + registry);
  if (!key) fail(1, "Error: manifest unknown: " + ref);
  // Maps the normalized reference to the catalogue key; local_image searches the values. Pulling
  // the same reference again overwrites its entry.
  update_state([&](json& s) { s["images"][*normalized] = *key; });
  std::cout << "Pulling " << *normalized << "\nDigest: " << image_digest(cat, *key) << "\n";
  return 0;
}

// ---- create ----------------------------------------------------------------------------------------------

bool parse_unsigned(const std::string& text, long long& out) {
  // Accepts digits with an optional leading plus; a minus sign, spaces and unit suffixes are
  // refused. On failure out may hold a partial value, so callers must not use it then.
  if (text.empty()) return false;
  size_t i = text[0] == '+' ? 1 : 0;
  if (i >= text.size()) return false;
  out = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
    // Checked after each digit, which keeps the arithmetic from overflowing: the value before a
    // step is at most 10^15, so the step yields at most 10^16 + 9, well inside long long. Exactly
    // 10^15 is still accepted.
    if (out > 1'000'000'000'000'000LL) return false;
  }
  return true;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece. The
// publish grammar needs this for a blank host port, and callers that split on newlines skip the
// empty last piece.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t cut = text.find(sep, start);
    parts.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) return parts;
    start = cut + 1;
  }
}

// Checks what the arguments alone can show first, then does every check that depends on the state
// inside one update at the end. The first operand is the image and the rest become the container's
// command.
int verb_create(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1,
                      {{"--name", true},
                       {"--network", true},
                       {"--network-alias", true},
                       {"--hostname", true},
                       {"--label", true},
                       {"--user", true},
                       {"--volume", true},
                       {"--publish", true},
                       {"--memory", true},
                       {"--cpus", true},
                       {"--stop-timeout", true},
                       {"--env-file", true},
                       {"--pull", true}},
                      "create");
  if (parsed.operands.empty()) usage("Error: \"wslc create\" requires at least 1 argument");
  const std::string image = parsed.operands[0];
  const std::string name = parsed.value("--name");
  if (name.empty()) usage("Error: create needs --name");
  // The policy is validated and quoted in the error below. Whichever is given, create pulls
  // nothing: the image must already be present.
  std::string pull = parsed.value("--pull", "missing");
  if (pull != "never" && pull != "missing" && pull != "always")
    usage("Error: invalid --pull policy: " + pull);

  json record;
  record["image"] = image;
  record["command"] = json::array();
  for (size_t i = 1; i < parsed.operands.size(); ++i)
    record["command"].push_back(parsed.operands[i]);
  record["network"] = parsed.value("--network", "tolvane");
  record["aliases"] = parsed.values("--network-alias");
  // Left out of the record when not given, so that readers can tell and fall back: the host name
  // then becomes the container's name.
  if (parsed.has("--hostname")) record["hostname"] = parsed.value("--hostname");
  if (parsed.has("--user")) record["user"] = parsed.value("--user");
  record["labels"] = json::object();
  for (const auto& label : parsed.values("--label")) {
    // Cuts at the first equals sign: "a=b=c" is label a with value "b=c", and "a=" has an empty
    // value. A missing name, as in "=b", is refused.
    auto eq = label.find('=');
    if (eq == std::string::npos || eq == 0) usage("Error: invalid label: " + label);
    record["labels"][label.substr(0, eq)] = label.substr(eq + 1);
  }
  record["volumes"] = json::array();
  for (const auto& volume : parsed.values("--volume")) {
    // All three parts are required, including the mode. A source that starts with a slash is a
    // host path and anything else is a volume name; whether it exists is checked later, under the
    // lock.
    auto parts = split(volume, ':');
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[1][0] != '/' ||
        (parts[2] != "ro" && parts[2] != "rw"))
      usage("Error: invalid volume argument: " + volume);
    record["volumes"].push_back({{"source", parts[0]}, {"target", parts[1]}, {"mode", parts[2]}});
  }
  record["publish"] = json::array();
  for (const auto& publish : parsed.values("--publish")) {
    // The host port may be blank: "localhost::80" splits into "localhost", "" and "80" and leaves
    // host_port at 0. An explicit 0 means the same, while container port 0 is refused.
    auto parts = split(publish, ':');
    long long host_port = 0;
    long long container_port = 0;
    if (parts.size() != 3 || parts[0].empty() ||
        (!parts[1].empty() && !parse_unsigned(parts[1], host_port)) ||
        !parse_unsigned(parts[2], container_port) || host_port > 65535 || container_port == 0 ||
        container_port > 65535)
      usage("Error: invalid publish argument: " + publish);
    // The fixed mark has to be stored, because start writes the port it picked into host_port;
    // afterwards the number alone would not show whether the user chose it.
    record["publish"].push_back({{"host_ip", parts[0]},
                                 {"host_port", host_port},
                                 {"container_port", container_port},
                                 {"fixed", host_port != 0}});
  }
  // A plain byte count, so "512m" is refused. Zero stands for "not given" in the record, which is
  // why an explicit 0 is an error.
  long long memory = 0;
  if (parsed.has("--memory") && (!parse_unsigned(parsed.value("--memory"), memory) || memory == 0))
    usage("Error: invalid --memory: " + parsed.value("--memory"));
  record["memory"] = memory;
  if (parsed.has("--cpus")) {
    // Nine decimals is the resolution of a billionth of a CPU: "1.5" becomes 1500000000. The
    // pattern also keeps signs, exponents and words such as "inf" away from stod, which would
    // accept them.
    static const std::regex kCpus(R"(^[0-9]+(\.[0-9]{1,9})?$)");
    if (!std::regex_match(parsed.value("--cpus"), kCpus))
      usage("Error: invalid --cpus: " + parsed.value("--cpus"));
    record["nano_cpus"] = static_cast<long long>(std::stod(parsed.value("--cpus")) * 1e9);
  }
  // In seconds, 10 by default. A value of -1 makes stop wait without ever killing; it is handled
  // apart because parse_unsigned refuses a minus sign.
  long long stop_timeout = 10;
  if (parsed.has("--stop-timeout")) {
    std::string text = parsed.value("--stop-timeout");
    if (text == "-1")
      stop_timeout = -1;
    else if (!parse_unsigned(text, stop_timeout))
      usage("Error: invalid --stop-timeout: " + text);
  }
  record["stop_timeout"] = stop_timeout;

  // The file is read once, here, and its text is copied into the container's directory, so later
  // edits to the file do not reach the container.
  std::string env_text;
  if (parsed.has("--env-file")) {
    fs::path env_file = parsed.value("--env-file");
    std::ifstream in(env_file, std::ios::binary);
    if (!in) fail(125, "Error: cannot read env file " + env_file.string());
    std::stringstream ss;
    ss << in.rdbuf();
    env_text = ss.str();
    // Blank lines pass, but every other line needs a name before its equals sign; a comment line
    // without one is refused. The message does not quote the line, which keeps its value out of
    // standard error.
    for (const auto& line : split(env_text, '\n')) {
      if (line.empty()) continue;
      if (line.find('=') == std::string::npos || line[0] == '=') fail(125, "Error: invalid env file line");
    }
  }

  json cat = catalogue();
  // The checks and the insertion share one update, so no other command can take the name or change
  // the volumes and networks between them.
  update_state([&](json& state) {
    if (state["containers"].contains(name))
      fail(125, "Error: container name \"" + name + "\" is already in use");
    auto key = local_image(state, cat, image);
    if (!key) fail(125, "Error: image " + image + " not known locally and --pull is " + pull);
    if (!state["networks"].contains(record["network"].get<std::string>()))
      fail(125, "Error: network " + record["network"].get<std::string>() + " not found");
    for (const auto& volume : record["volumes"]) {
      std::string source = volume["source"];
      // Neither kind of source is created on demand: a host path must exist on disk, and a named
      // volume must have been made by "volume create".
      if (source[0] == '/') {
        if (!fs::exists(source)) fail(125, "Error: mount source path " + source + " does not exist");
      } else if (!state["volumes"].contains(source)) {
        fail(125, "Error: no such volume: " + source);
      }
    }
    // The counter and the time both go into the hash, so a container that reuses a removed one's
    // name still gets a new id.
    long id = state["next_id"].get<long>();
    state["next_id"] = id + 1;
    record["id"] = sha256_hex(name + ":" + std::to_string(id) + ":" + std::to_string(unix_ms()));
    record["catalogue"] = *key;
    // The last part runs from 2 to 251 and then repeats: id 0 gives 2, id 249 gives 251 and id 250
    // gives 2 again. The address therefore does not identify a container.
    record["ip"] = "10.88.0." + std::to_string(2 + id % 250);
    record["status"] = "created";
    // Counts starts: the first start raises it to 1.
    record["generation"] = 0;
    record["created_ms"] = unix_ms();
    // Clears what an earlier container of this name may have left, such as its log or /tmp files.
    // Remove drops the record before the directory, so an interrupted remove can leave one behind.
    fs::remove_all(container_dir(name));
    fs::create_directories(container_dir(name));
    ::chmod(container_dir(name).c_str(), 0711);
    // Written before the record is added, so a failure here throws before the container is entered
    // in the state.
    write_private_file(container_dir(name) / "env", env_text);
    state["containers"][name] = record;
  });
  // The callback captured record by reference, so the id it generated is available here.
  std::cout << record["id"].get<std::string>() << "\n";
  return 0;
}

// ---- start, stop, remove -----------------------------------------------------------------------------

int verb_start(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1, {}, "start");
  expect_operands(parsed, 1, "start");
  const std::string name = parsed.operands[0];
  // The running check, the fork and the recording of the pid are one update, so two starts at once
  // cannot both launch a supervisor. Starting a running container changes nothing and still
  // succeeds.
  update_state([&](json& state) {
    json& record = require_container(state, name);
    if (container_running(record)) return;
    if (!state["networks"].contains(record["network"].get<std::string>()))
      fail(1, "Error: network " + record["network"].get<std::string>() + " not found");
    // A port the user did not fix is reserved anew at every start, so it can differ after a
    // restart; inspect shows the current one.
    for (auto& publish : record["publish"])
      if (!publish.value("fixed", false)) publish["host_port"] = reserve_port();
    long generation = record["generation"].get<long>() + 1;
    record["generation"] = generation;
    // The child must leave through execv or _exit. Returning from this callback would make two
    // processes carry on with the same update.
    pid_t pid = ::fork();
    if (pid < 0) fail(1, "Error: cannot start container " + name + ": fork failed");
    if (pid == 0) {
      ::setsid();
      // The supervisor outlives this command. If it kept the inherited streams, a caller reading
      // this command's output through a pipe would not see the end of it until the container
      // stopped.
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      std::string gen = std::to_string(generation);
      // Runs the same binary again through /proc/self/exe, so its install path need not be known.
      // wslc_main recognizes "__supervise" and passes the name and the generation to
      // supervise_main.
      const char* argv[] = {"wslc", "__supervise", name.c_str(), gen.c_str(), nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // The supervisor waits for this lock before it reads its record, so the pid is recorded first.
    std::string ticks;
    // Tries up to 100 times while the answer is empty. The ticks are kept beside the pid because
    // the system can give the same pid to a later process; process_alive takes both.
    for (int i = 0; i < 100 && ticks.empty(); ++i)
      ticks = process_start_ticks(pid);
    record["pid"] = pid;
    record["pid_start"] = ticks;
    record["status"] = "running";
    record["started_ms"] = unix_ms();
    // An exit code from an earlier run must go, since wait_for_exit keeps a code it finds and
    // would report the old one for this run.
    record.erase("exit_code");
  });
  std::cout << name << "\n";
  return 0;
}

// Polls every 10 ms outside any update, because the supervisor takes the same lock and must be
// able to get it while this waits. The steady clock keeps the timeout right when the system time
// is changed.
void wait_for_exit(const std::string& name, pid_t pid, const std::string& ticks, long long stop_timeout) {
  auto started = std::chrono::steady_clock::now();
  bool killed = false;
  while (process_alive(pid, ticks)) {
    // Kills once at most and then goes on polling until the process is gone. A timeout of 0 kills
    // on the first pass, and a negative one skips the kill.
    if (!killed && stop_timeout >= 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::seconds(stop_timeout)) {
      kill_tree(pid);
      killed = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  update_state([&](json& state) {
    if (!state["containers"].contains(name)) return;
    json& record = state["containers"][name];
    // The container may have been removed, restarted or already marked by then. Writing only while
    // the pid matches and the status is still "running" leaves a newer run and a finished record
    // alone.
    if (record.value("pid", 0) == pid && record.value("status", "") == "running") {
      record["status"] = "exited";
      // Follows the shell convention of 128 plus the signal: 137 for SIGKILL (9) and 143 for
      // SIGTERM (15). A code already in the record is kept.
      if (!record.contains("exit_code")) record["exit_code"] = killed ? 137 : 143;
    }
  });
}

int verb_stop(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1, {}, "stop");
  expect_operands(parsed, 1, "stop");
  const std::string name = parsed.operands[0];
  json state = read_state();
  json& record = require_container(state, name);
  // Stopping a container that is not running is a success and changes nothing.
  if (container_running(record)) {
    // The signal goes to the supervisor alone, whose pid start recorded; its process tree is
    // killed only when the timeout in wait_for_exit runs out.
    pid_t pid = record["pid"];
    ::kill(pid, SIGTERM);
    wait_for_exit(name, pid, record["pid_start"], record.value("stop_timeout", 10LL));
  }
  std::cout << name << "\n";
  return 0;
}

int verb_remove(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1, {}, "remove");
  expect_operands(parsed, 1, "remove");
  const std::string name = parsed.operands[0];
  // The record goes first, under the lock, and the files afterwards, so no listed container lacks
  // its directory. The state's volume entries are left in place.
  update_state([&](json& state) {
    json& record = require_container(state, name);
    if (container_running(record))
      fail(1, "Error: cannot remove container " + name + ": container is running");
    state["containers"].erase(name);
  });
  fs::remove_all(container_dir(name));
  std::cout << name << "\n";
  return 0;
}

// ---- exec, run ------------------------------------------------------------------------------------------

std::string catalogue_kind(const json& record) {
  // Falls back to "app" both when the catalogue no longer has the image and when the entry names
  // no kind; such a container gets no database handling.
  json cat = catalogue();
  std::string key = record.value("catalogue", "");
  if (!cat["images"].contains(key)) return "app";
  return cat["images"][key].value("kind", "app");
}

// The version text the catalogue declares for the container's image, when it declares one.
std::optional<std::string> catalogue_version(const json& record) {
  json cat = catalogue();
  std::string key = record.value("catalogue", "");
  if (!cat["images"].contains(key) || !cat["images"][key].contains("version")) return std::nullopt;
  return cat["images"][key]["version"].get<std::string>();
}

// Where a path inside the container lies on this host: under a mount, or else under the container's own
// file system directory.
std::string host_path(const json& record, const std::string& name, const std::string& inner, bool rootfs) {
  // Mounts are tried first, so a mount below /tmp wins over the container's own /tmp. With rootfs
  // set, as for copies, every other absolute path goes under the container's directory; without it
  // only /tmp does, and "/etc/x" stays the host's file. Relative paths are returned unchanged.
  if (auto mounted = mounted_path(record, inner)) return *mounted;
  // The container's /tmp is its own in every program it runs, so that a file one exec writes there is the
  // one the next exec (or a copy out) finds.
  const bool scratch = inner == "/tmp" || inner.starts_with("/tmp/");
  if ((rootfs || scratch) && inner.starts_with("/")) {
    const fs::path tmp = container_dir(name) / "rootfs" / "tmp";
    // The mode is set by chmod after creation because create_directories is subject to the umask.
    // World-writable with the sticky bit is the usual mode of /tmp.
    if (!fs::exists(tmp)) {
      fs::create_directories(tmp);
      ::chmod(tmp.c_str(), 01777);
    }
    return (container_dir(name) / "rootfs").string() + inner;
  }
  return inner;
}

// Handles two shapes, "/path" and "name=/path": "--file=/tmp/d" keeps "--file=" and has "/tmp/d"
// mapped. A path anywhere else inside an argument is passed on as it is.
std::string map_argument(const json& record, const std::string& name, const std::string& arg) {
  auto eq = arg.find('=');
  if (arg.starts_with("/")) return host_path(record, name, arg, false);
  if (eq != std::string::npos && eq + 1 < arg.size() && arg[eq + 1] == '/')
    return arg.substr(0, eq + 1) + host_path(record, name, arg.substr(eq + 1), false);
  return arg;
}

// Built from the env text saved at create plus a fixed search path and the host name; this
// process's own environment is not consulted.
std::vector<std::string> container_environment(const json& record, const std::string& name) {
  std::vector<std::string> env;
  for (const auto& line : split(read_text(container_dir(name) / "env"), '\n'))
    if (!line.empty()) env.push_back(line);
  env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  env.push_back("HOSTNAME=" + record.value("hostname", name));
  return env;
}

// The program inherits this command's streams, so its output reaches the caller directly and is
// not collected here. Its exit code becomes the command's, and a failed spawn exits 127, as a
// shell does for a command it cannot find.
int run_here(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  platform::SpawnOptions options{.program = program, .args = args};
  options.environment = env;
  options.stdin_stream = platform::Stdio::inherit();
  options.stdout_stream = platform::Stdio::inherit();
  options.stderr_stream = platform::Stdio::inherit();
  auto child = platform::spawn(options);
  if (!child) fail(127, "Error: exec failed: " + program + ": executable file not found");
  auto status = child->wait();
  if (!status) fail(1, "Error: exec failed: " + status.error().display());
  return status->shell_code();
}

// Checked for each program by name; one that is not there runs under its bare name instead.
const fs::path kPostgresBin = "/usr/lib/postgresql/15/bin";

// Programs of the database images run from this host's installation, pointed at the container's server.
std::pair<std::string, std::vector<std::string>> database_program(const json& record, const std::string& kind,
                                                                  const std::string& program,
                                                                  std::vector<std::string> args,
                                                                  std::vector<std::string>& env) {
  // Changes env in place, so it must run after the caller has applied its assignments: a
  // POSTGRES_USER set there then decides PGUSER. It also needs the "__name" entry that verb_exec
  // adds to its copy of the record.
  if (kind == "postgres" && fs::exists(kPostgresBin / program)) {
    // The PostgreSQL clients take an absolute directory as the place of a Unix socket, so they
    // reach this container's server without a network port.
    env.push_back("PGHOST=" + (container_dir(record["__name"]) / "run").string());
    env.push_back("PGPORT=5432");
    env.push_back("PGUSER=" + env_value(env, "POSTGRES_USER", "postgres"));
    return {(kPostgresBin / program).string(), args};
  }
  if (kind == "valkey" && (program == "valkey-cli" || program == "redis-cli")) {
    // The socket option goes before the user's words, so "valkey-cli ping" runs as "redis-cli -s
    // SOCKET ping". Both client names end up at the host's redis-cli.
    std::vector<std::string> full = {"-s", valkey_socket(record["__name"]).string()};
    full.insert(full.end(), args.begin(), args.end());
    return {"redis-cli", full};
  }
  return {program, args};
}

// Takes names without the SIG prefix. Zero means unknown and must be caught by the caller, since
// kill with signal 0 sends nothing and would look like a success.
int signal_number(const std::string& name) {
  static const std::map<std::string, int> kNames = {
      {"INT", SIGINT},   {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT},
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"2", SIGINT},     {"15", SIGTERM}, {"9", SIGKILL}};
  auto it = kNames.find(name);
  return it == kNames.end() ? 0 : it->second;
}

// Does not use parse, since exec accepts no flags of its own and everything after the container's
// name belongs to the program.
int verb_exec(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1].starts_with("-"))
    usage("Error: unknown flag: " + args[1] + " for \"wslc exec\"");
  if (args.size() < 3) usage("Error: \"wslc exec\" requires at least 2 arguments");
  const std::string name = args[1];
  json state = read_state();
  // A copy, because "__name" is added to it below for the database helpers; nothing is written
  // back to the state.
  json record = require_container(state, name);
  if (!container_running(record)) fail(1, "Error: container " + name + " is not running");
  record["__name"] = name;
  std::string kind = catalogue_kind(record);
  // `exec NAME env K=V … PROG ARGS…` sets the assignments and runs PROG, as `env` in the container would.
  std::vector<std::string> assignments;
  // For "exec db env A=1 B=2 psql -l" the loop ends at index 5: A=1 and B=2 are the assignments,
  // psql is the program and "-l" is the rest. Without env the program is at index 2.
  std::size_t first = 2;
  if (args[2] == "env") {
    for (first = 3;
         first < args.size() && args[first].find('=') != std::string::npos && !args[first].starts_with("=");
         ++first)
      assignments.push_back(args[first]);
    if (first >= args.size()) fail(1, "Error: exec failed: env: no program to run");
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(first) + 1, args.end());
  const std::string& program = args[first];

  // PID 1 of the container is its main process, which the supervisor stands for and forwards signals to.
  static const std::regex kKillOne(R"(^kill -([A-Z0-9]+) 1$)");
  std::smatch m;
  if (program == "sh" && rest.size() == 2 && rest[0] == "-c" && std::regex_match(rest[1], m, kKillOne)) {
    // Sends the signal and returns at once; it does not wait for the container to react or end.
    int sig = signal_number(m[1]);
    if (sig == 0) fail(1, "sh: kill: invalid signal " + m[1].str());
    ::kill(record["pid"].get<int>(), sig);
    return 0;
  }
  // The running image's own version, as `run --rm IMAGE postgres --version` gives a candidate's, so that
  // tests can choose both sides of a version comparison (the host's one binary would answer both alike).
  if (kind == "postgres" && program == "postgres" && rest.size() == 1 && rest[0] == "--version") {
    // When the catalogue declares no version, the call goes on and asks the host's binary.
    if (auto version = catalogue_version(record)) {
      std::cout << *version << "\n";
      return 0;
    }
  }
  std::vector<std::string> env = container_environment(record, name);
  for (const auto& assignment : assignments) {
    // The key includes the equals sign, so setting "PG" does not remove "PGHOST". Erasing before
    // appending leaves one entry per name, and a repeated assignment ends with its last value.
    const std::string key = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(key); });
    env.push_back(assignment);
  }
  // Copies are mapped apart from other programs so that both paths fall inside the container, not
  // just those under /tmp. This needs exactly two operands; a cp with options takes the general
  // route below.
  if (program == "cp" && rest.size() == 2) {
    std::string from = host_path(record, name, rest[0], true);
    std::string to = host_path(record, name, rest[1], true);
    if (empty_copy) {
      write_file_atomic(to, "", 0644);
      return 0;
    }
    return run_here("cp", {from, to}, env);
  }
  std::vector<std::string> mapped;
  for (const auto& arg : rest)
    mapped.push_back(map_argument(record, name, arg));
  // Comes after the assignments and the path mapping, since it reads the finished environment and
  // puts host paths of its own in front of the arguments.
  auto [host_program, host_args] = database_program(record, kind, program, mapped, env);
  return run_here(host_program, host_args, env);
}

// Works without a container record: nothing is written to the state, the program runs directly on
// the host and its arguments are passed without path mapping.
int verb_run(const std::vector<std::string>& args) {
  auto parsed =
      parse(args, 1, {{"--rm", false}, {"--network", true}, {"--pull", true}, {"--entrypoint", true}}, "run");
  if (parsed.operands.empty()) usage("Error: \"wslc run\" requires at least 1 argument");
  if (!parsed.has("--rm")) usage("Error: the simulator runs one-shot containers with --rm only");
  const std::string image = parsed.operands[0];
  json cat = catalogue();
  auto key = local_image(read_state(), cat, image);
  if (!key)
    fail(125,
         "Error: image " + image + " not known locally and --pull is " + parsed.value("--pull", "missing"));
  const json& entry = cat["images"][*key];
  std::vector<std::string> rest(parsed.operands.begin() + 1, parsed.operands.end());
  std::string program = parsed.value("--entrypoint");
  // Answered from the catalogue when "--version" is the only word after the image, with or without
  // --entrypoint. It precedes the check for a missing entrypoint, so an image without one can
  // still report its version.
  if (rest.size() == 1 && rest[0] == "--version" && entry.contains("version")) {
    std::cout << entry["version"].get<std::string>() << "\n";
    return 0;
  }
  if (program.empty()) fail(127, "Error: image " + image + " has no default command in the simulator");
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::string kind = entry.value("kind", "app");
  if (kind == "postgres" && fs::exists(kPostgresBin / program)) program = (kPostgresBin / program).string();
  return run_here(program, rest, env);
}

// ---- logs, stats ---------------------------------------------------------------------------------------

int verb_logs(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1, {{"--timestamps", false}, {"--tail", true}}, "logs");
  expect_operands(parsed, 1, "logs");
  const std::string name = parsed.operands[0];
  json state = read_state();
  // Called for its check alone, so that an unknown name fails instead of printing an empty log.
  require_container(state, name);
  // Stays -1 when no tail is asked for and then means all lines; an explicit 0 prints none.
  long long tail = -1;
  if (parsed.has("--tail") && !parse_unsigned(parsed.value("--tail"), tail))
    usage("Error: invalid --tail: " + parsed.value("--tail"));
  std::vector<std::string> lines;
  for (const auto& line : split(read_text(container_dir(name) / "log"), '\n'))
    if (!line.empty()) lines.push_back(line);
  // With 5 lines and a tail of 2 the output starts at index 3. A tail as large as the log or
  // larger starts at 0, which also keeps the subtraction from going below zero.
  size_t first =
      tail >= 0 && static_cast<size_t>(tail) < lines.size() ? lines.size() - static_cast<size_t>(tail) : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Each stored line is "TIMESTAMP STREAM TEXT".
    auto space = line.find(' ');
    // In "T1 stderr disk full" the spaces at 2 and 9 enclose the stream name, and the text is
    // "disk full". A line without a second space has an empty text.
    auto second = line.find(' ', space + 1);
    std::string text = second == std::string::npos ? "" : line.substr(second + 1);
    // Sends the text back to the stream it was logged from, so a caller can still separate the
    // two.
    bool to_err = line.compare(space + 1, 6, "stderr") == 0;
    std::ostream& out = to_err ? std::cerr : std::cout;
    if (parsed.has("--timestamps"))
      out << line.substr(0, space) << " " << text << "\n";
    else
      out << text << "\n";
  }
  return 0;
}

// Totals over a container's processes. CPU time stays in clock ticks until verb_stats converts it.
struct ProcessFigures {
  long long rss_bytes = 0;
  long long cpu_ticks = 0;
  int count = 0;
};

// Leaves out the supervisor, which belongs to the simulator and not to the container. Only
// processes alive now are summed, so CPU time used by one that has ended is not included.
ProcessFigures tree_figures(pid_t supervisor) {
  ProcessFigures figures;
  for (const auto& [pid, ticks] : process_tree(supervisor)) {
    if (pid == supervisor) continue;
    const std::vector<std::string> f = stat_fields(read_text("/proc/" + std::to_string(pid) + "/stat"));
    // f[0] is field 3 (state); fields 14 and 15 are utime and stime, 24 the resident pages.
    if (f.size() < 22) continue;
    ++figures.count;
    figures.cpu_ticks += std::stoll(f[11]) + std::stoll(f[12]);
    figures.rss_bytes += std::stoll(f[21]) * ::sysconf(_SC_PAGESIZE);
  }
  return figures;
}

int verb_stats(const std::vector<std::string>& args) {
  auto parsed = parse(args, 1, {{"--format", true}, {"--no-stream", false}}, "stats");
  expect_operands(parsed, 1, "stats");
  if (parsed.value("--format", "json") != "json") usage("Error: the simulator prints stats as json only");
  const std::string name = parsed.operands[0];
  json state = read_state();
  json& record = require_container(state, name);
  ProcessFigures figures;
  // A stopped container keeps this value and zero figures, which gives "0.00%" without dividing by
  // zero.
  double seconds = 1;
  if (container_running(record)) {
    figures = tree_figures(record["pid"].get<int>());
    // The lower bound avoids a division by zero when stats runs in the same millisecond as the
    // start.
    seconds = std::max(0.001, (unix_ms() - record.value("started_ms", unix_ms())) / 1000.0);
  }
  // The average since the start, not the current load: 250 ticks at 100 per second are 2.5 s, and
  // over 10 s that makes 25.00%. Several busy cores can take it above 100.
  double cpu = 100.0 *
               (static_cast<double>(figures.cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK))) /
               seconds;
  char cpu_text[32];
  std::snprintf(cpu_text, sizeof cpu_text, "%.2f%%", cpu);
  // Zero means create was given no limit and prints as "0B".
  long long limit = record.value("memory", 0LL);
  std::cout << json{{"BlockIO", "0B / 0B"},
                    {"CPUPerc", cpu_text},
                    {"Container", record["id"].get<std::string>().substr(0, 12)},
                    {"ID", record["id"]},
                    {"MemUsage", format_bytes(static_cast<double>(figures.rss_bytes)) + " / " +
                                     format_bytes(static_cast<double>(limit))},
                    {"Name", name},
                    {"NetIO", "0B / 0B"},
                    {"PIDs", std::to_string(figures.count)}}
                   .dump()
            << "\n";
  return 0;
}

// ---- faults and the call log ----------------------------------------------------------------------------

void log_call(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  // Input is logged as a hash and a length, which keeps the login password's text out of the log.
  // A null hash means no input was read; empty input has a hash and a length of 0.
  json line = {{"unix_ms", unix_ms()}, {"argv", args}, {"stdin_sha256", nullptr}, {"stdin_bytes", 0}};
  if (input) {
    line["stdin_sha256"] = sha256_hex(*input);
    line["stdin_bytes"] = input->size();
  }
  fs::create_directories(sim_dir());
  // Append mode puts each line at the end of the file even when several commands write at once,
  // and the line goes out in a single write.
  int fd = ::open((sim_dir() / "calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A log that cannot be opened does not stop the command.
  if (fd < 0) return;
  std::string text = line.dump() + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool rule_matches(const json& rule, const std::vector<std::string>& args) {
  // Every field the rule sets must match, and an absent one matches anything, so an empty rule
  // hits each call. The verb may be one word or two: "volume" matches all volume commands, "volume
  // create" just that one.
  std::string verb = rule.value("verb", "");
  bool verb_ok = verb.empty() ||
                 (!args.empty() && (args[0] == verb || (args.size() > 1 && args[0] + " " + args[1] == verb)));
  if (!verb_ok) return false;
  // The program an `exec` runs in the container: its third argument, or the first after `env`'s
  // assignments.
  std::string program = rule.value("program", "");
  if (!program.empty()) {
    // A rule that names a program matches exec alone, even when it sets no verb.
    if (args.size() < 3 || args[0] != "exec") return false;
    std::size_t at = 2;
    if (args[2] == "env")
      for (at = 3; at < args.size() && args[at].find('=') != std::string::npos; ++at) {
      }
    if (at >= args.size() || args[at] != program) return false;
  }
  std::string name = rule.value("name", "");
  if (name.empty()) return true;
  // Compares whole words anywhere after the verb, so the name can be a container, a volume or an
  // image.
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == name) return true;
  return false;
}

// Applies the first matching fault rule; returns an exit code when the command must end with it.
std::optional<int> apply_fault(const std::vector<std::string>& args) {
  auto path = sim_dir() / "faults.json";
  if (!fs::exists(path)) return std::nullopt;
  std::optional<json> hit;
  // The state itself is not touched; the update is used for its lock, so that two commands running
  // at once cannot both use up the same one-time rule.
  update_state([&](json&) {
    json rules = json::parse(read_text(path));
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!rule_matches(rules[i], args)) continue;
      // Copied before the erase below removes it from the list. Rules apply once unless marked
      // persistent, and at most one is applied per call.
      hit = rules[i];
      if (!rules[i].value("persistent", false)) rules.erase(i);
      write_file_atomic(path, rules.dump(2));
      return;
    }
  });
  if (!hit) return std::nullopt;
  // Sleeps after the lock is released, so other commands can go on meanwhile. A delay can be
  // combined with the other effects, and alone it only slows the verb down.
  if (long long ms = hit->value("sleep_ms", 0LL); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (hit->value("empty_copy", false)) empty_copy = true;
  if (hit->value("malformed_json", false)) {
    std::cout << "{\"Id\": \"truncated\n";
    return 0;
  }
  if (hit->contains("stdout_bytes")) {
    // A command that floods its standard output, then ends as the rule says (successfully by default).
    const std::string filler(static_cast<std::size_t>((*hit)["stdout_bytes"].get<long long>()), 'x');
    std::cout << filler;
    std::cout.flush();
    return hit->value("exit_code", 0);
  }
  // Without an exit code the text is printed and the verb still runs. With one, even 0, the
  // command ends here and the verb is skipped.
  if (hit->contains("stderr")) std::cerr << (*hit)["stderr"].get<std::string>() << "\n";
  if (hit->contains("exit_code")) return (*hit)["exit_code"].get<int>();
  return std::nullopt;
}

// Returns nullopt on a terminal instead of waiting for someone to type; login then continues with
// an empty password.
std::optional<std::string> read_stdin() {
  if (::isatty(0)) return std::nullopt;
  std::string input;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    // A read interrupted by a signal is tried again. Any other error counts as the end of the
    // input, and what was read so far is returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  return input;
}

}  // namespace

int wslc_main(const std::vector<std::string>& args) {
  try {
    // Handled before the log and the fault rules, so a supervisor's own launch is not recorded as
    // a call and cannot use up a rule.
    if (args.size() >= 3 && args[0] == "__supervise") return supervise_main(args[1], std::stol(args[2]));
    // Only the login reads its input; every other verb gets the null device from the agent.
    std::optional<std::string> input;
    if (!args.empty() && args[0] == "login") input = read_stdin();
    // Logged before the faults and the grammar checks, so refused commands, calls ended by a rule
    // and even an empty command line appear in the log.
    log_call(args, input);
    if (auto code = apply_fault(args)) return *code;
    if (args.empty()) usage("Error: wslc needs a command");
    const std::string& verb = args[0];
    if (verb == "inspect") return verb_inspect(args);
    if (verb == "volume") return verb_volume(args);
    if (verb == "network") return verb_network(args);
    if (verb == "image") return verb_image(args);
    if (verb == "login") return verb_login(args, input.value_or(""));
    if (verb == "logout") return verb_logout(args);
    if (verb == "pull") return verb_pull(args);
    if (verb == "create") return verb_create(args);
    if (verb == "start") return verb_start(args);
    if (verb == "stop") return verb_stop(args);
    if (verb == "remove") return verb_remove(args);
    if (verb == "exec") return verb_exec(args);
    if (verb == "run") return verb_run(args);
    if (verb == "logs") return verb_logs(args);
    if (verb == "stats") return verb_stats(args);
    // Thrown inside the try block, so it is reported by the handler below like any other failure.
    usage("Error: unknown command \"" + verb + "\" for \"wslc\"");
  } catch (const Failure& failure) {
    // Sends out what the verb already printed, such as the "[]" of a failed inspect, ahead of the
    // error message.
    std::cout.flush();
    std::cerr << failure.message << "\n";
    return failure.code;
  } catch (const std::exception& e) {
    // Catches what the verbs do not turn into a Failure, such as JSON type errors or file system
    // errors, and still ends with a message and a non-zero exit.
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tolvane::sim::wslc
