/*
 * Keeps the simulator's data as JSON files under one directory and finds, checks and kills the
 * processes of its containers through /proc. Changes to the state go through update_state, which
 * takes a file lock, reads the state, runs the caller's change and replaces the file by a rename;
 * plain readers can therefore do without the lock. The change must not call update_state again,
 * because the second lock would wait on the first for ever. A process is identified by its pid
 * together with its start time, and container_running combines that check with the recorded
 * status.
 */
#include "state.hpp"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/platform/host_root.hpp>

namespace tolvane::sim::wslc {

fs::path sim_dir() {
  return platform::host_root() / "wslc";
}
fs::path container_dir(const std::string& name) {
  return sim_dir() / "containers" / name;
}
fs::path valkey_socket(const std::string& name) {
  return container_dir(name) / "valkey.sock";
}
fs::path volume_data_dir(const std::string& volume) {
  return sim_dir() / "volumes" / volume / "_data";
}

// Reads until the end of the stream rather than asking for a size first, which matters for /proc
// files: they report a size of 0.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string env_value(const std::vector<std::string>& env, const std::string& key,
                      const std::string& fallback) {
  std::string found = fallback;
  // The "=" belongs to the match, so the key PG does not pick up PGDATA=x. An entry "KEY=" counts
  // as found and gives an empty text, not the fallback.
  for (const auto& entry : env)
    if (entry.starts_with(key + "=")) found = entry.substr(key.size() + 1);
  return found;
}

std::vector<std::string> stat_fields(const std::string& stat) {
  // The command name may itself hold spaces and parentheses, so only the last ')' ends it: "7 (a)
  // b) S 1" gives S and 1. The 2 skips that ')' and the space after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  std::string field;
  while (fields >> field)
    f.push_back(field);
  return f;
}

std::optional<std::string> mounted_path(const json& record, const std::string& inner) {
  std::string best_target;
  std::string best_source;
  for (const auto& volume : record["volumes"]) {
    std::string target = volume["target"];
    // The added "/" keeps a mount at /data from claiming /database. Comparing lengths makes a
    // mount at /data/sub win over /data, whatever their order in the record.
    if ((inner == target || inner.starts_with(target + "/")) && target.size() > best_target.size()) {
      best_target = target;
      std::string source = volume["source"];
      // A source that begins with '/' is a host directory; otherwise it is the name of a volume
      // kept under the simulator's directory.
      best_source = source[0] == '/' ? source : volume_data_dir(source).string();
    }
  }
  if (best_target.empty()) return std::nullopt;
  // With volume v mounted at /data, /data/a/b becomes the data directory of v followed by /a/b;
  // the mount target itself leaves an empty rest.
  return best_source + inner.substr(best_target.size());
}

namespace {

// Holds the exclusive lock for the object's lifetime; closing the descriptor releases it. The lock
// has a file of its own because state.json is replaced by a rename, which would leave a lock on
// the old file while others lock the new one.
class StateLock {
 public:
  StateLock() {
    fs::create_directories(sim_dir());
    fd_ = ::open((sim_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the state lock");
    // A signal can interrupt the wait for the lock; that is not a failure, so the wait starts
    // again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock the state");
    }
  }
  ~StateLock() { ::close(fd_); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_;
};

}  // namespace

void write_file_atomic(const fs::path& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(path.parent_path());
  // The temporary file lies in the target's directory because a rename cannot cross file systems.
  // Readers see either the old content or the new, never a part. mkostemp replaces the X's in this
  // string, so tmp holds the real name afterwards.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp);
  ::fchmod(fd, mode);
  size_t done = 0;
  // One write may take fewer bytes than asked, so the loop goes on from where the last one ended.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  // No flush to the disk: the simulator's files must outlive its processes (a simulated reboot kills
  // them all), not the machine, and the rename gives that. A flush per command made every command, and
  // every other one queued behind it on the state lock, wait on the disk of a busy machine.
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot rename " + tmp);
  }
}

void write_private_file(const fs::path& path, const std::string& bytes) {
  write_file_atomic(path, bytes, 0600);
}

// Fills in every missing section, so callers can index them without checking. Content that is not
// a JSON object counts as empty, but text that does not parse throws.
json read_state() {
  auto path = sim_dir() / "state.json";
  json state;
  if (fs::exists(path)) state = json::parse(read_text(path));
  if (!state.is_object()) state = json::object();
  for (const char* key : {"networks", "volumes", "images", "logins", "containers"})
    if (!state.contains(key)) state[key] = json::object();
  if (!state.contains("next_id")) state["next_id"] = 1;
  return state;
}

// If the change throws, nothing is written and the lock is released as the exception leaves.
void update_state(const std::function<void(json&)>& change) {
  StateLock lock;
  json state = read_state();
  const json before = state;
  change(state);
  // Most callers only look (the fault rules, a supervisor reading its record): nothing to write then.
  if (state != before || !fs::exists(sim_dir() / "state.json"))
    write_file_atomic(sim_dir() / "state.json", state.dump(2));
}

json catalogue() {
  auto path = sim_dir() / "catalogue.json";
  // A test's file replaces the built-in catalogue as a whole; the two are not merged.
  if (fs::exists(path)) return json::parse(read_text(path));
  // The images the agent's releases name in tests unless a test writes its own catalogue.
  return json::parse(R"({
    "registries": {},
    "images": {
      "docker.io/library/postgres:15": {"kind": "postgres", "version": "postgres (PostgreSQL) 15.14"},
      "docker.io/library/postgres:16": {"kind": "postgres", "version": "postgres (PostgreSQL) 16.10"},
      "docker.io/valkey/valkey:8": {"kind": "valkey", "version": "Valkey server v=8.1.1"},
      "docker.io/library/redis:7": {"kind": "valkey", "version": "Redis server v=7.0.15"},
      "registry.test/acme/app:1": {"kind": "app", "behaviour": "ready"}
    }
  })");
}

std::optional<std::string> normalize_reference(const std::string& ref) {
  if (ref.empty() || ref[0] == '-') return std::nullopt;
  for (unsigned char c : ref)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_'))
      return std::nullopt;
  std::string result;
  auto slash = ref.find('/');
  if (slash == std::string::npos) {
    result = "docker.io/library/" + ref;
  } else {
    std::string first = ref.substr(0, slash);
    // As in Docker references, a first part with a dot or a colon, or localhost, names a registry.
    // So registry.test/acme/app:1 stays as it is, valkey/valkey:8 gains docker.io/, and redis:7,
    // having no slash, was given docker.io/library/ above.
    if (first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost")
      result = ref;
    else
      result = "docker.io/" + ref;
  }
  if (result.find("//") != std::string::npos || result.back() == '/') return std::nullopt;
  return result;
}

// The key must be in the catalogue: indexing a const object with a missing key is undefined.
// Without a listed digest the hash of the key stands in, so the same key gives the same digest in
// every process.
std::string image_digest(const json& cat, const std::string& key) {
  const json& entry = cat["images"][key];
  if (entry.contains("digest")) return entry["digest"].get<std::string>();
  return "sha256:" + sha256_hex(key);
}

json image_repo_digests(const json& cat, const std::string& key) {
  const json& entry = cat["images"][key];
  // A fixture may hold anything here, to exercise the agent's reading of it.
  if (entry.contains("repo_digests")) return entry["repo_digests"];
  // Only a colon after the last slash starts a tag; in localhost:5000/app it belongs to the port
  // and stays. With no colon at all, rfind gives npos, which is larger than the slash's position,
  // and substr keeps the whole key.
  std::string repo = key.substr(0, key.rfind(':') > key.rfind('/') ? key.rfind(':') : key.size());
  return json::array({repo + "@" + image_digest(cat, key)});
}

std::optional<std::string> catalogue_key(const json& cat, const std::string& ref) {
  auto normalized = normalize_reference(ref);
  if (!normalized) return std::nullopt;
  if (cat["images"].contains(*normalized)) return *normalized;
  auto at = normalized->find("@sha256:");
  if (at == std::string::npos) return std::nullopt;
  std::string repo = normalized->substr(0, at);
  // Skips only the "@", since image_digest's derived values also begin with "sha256:".
  std::string digest = normalized->substr(at + 1);
  for (const auto& [key, entry] : cat["images"].items()) {
    (void)entry;
    std::string key_repo = key.substr(0, key.rfind(':') > key.rfind('/') ? key.rfind(':') : key.size());
    if (key_repo == repo && image_digest(cat, key) == digest) return key;
  }
  return std::nullopt;
}

std::string process_start_ticks(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 3 is the state; field 22 the start time. After ')' the first field read is number 3.
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    // A zombie or dead process still has a stat entry but counts as gone, so it gives the same
    // empty text as a missing pid.
    if (n == 3 && (field == "Z" || field == "X")) return "";
    if (n == 22) return field;
  }
  return "";
}

std::vector<std::pair<pid_t, std::string>> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> ticks;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::vector<std::string> f = stat_fields(read_text(entry.path() / "stat"));
    // A process may end during the scan and leave its text empty or short. Element 0 is field 3,
    // so f[1] is field 4, the parent, and f[19] is field 22, the start time.
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    children[static_cast<pid_t>(std::stol(f[1]))].push_back(pid);
    ticks[pid] = f[19];
  }
  std::vector<std::pair<pid_t, std::string>> tree;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    if (ticks.contains(pid)) tree.emplace_back(pid, ticks[pid]);
    for (pid_t child : children[pid])
      todo.push_back(child);
  }
  return tree;
}

void kill_tree(pid_t root) {
  // Stopped processes cannot fork or restart what is killed; then every one of them goes at once.
  auto tree = process_tree(root);
  for (const auto& [pid, t] : tree)
    ::kill(pid, SIGSTOP);
  // The second scan catches children forked between the first scan and the stop. Most processes
  // then appear twice in the list, which only repeats the signal and the wait.
  auto more = process_tree(root);
  tree.insert(tree.end(), more.begin(), more.end());
  for (const auto& [pid, t] : tree)
    ::kill(pid, SIGKILL);
  // One deadline covers the whole tree, not each process.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& [pid, t] : tree)
    while (process_alive(pid, t) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool process_alive(pid_t pid, const std::string& start_ticks) {
  if (pid <= 0) return false;
  std::string now = process_start_ticks(pid);
  // The empty check keeps a dead process from matching a record whose start time is empty too.
  return !now.empty() && now == start_ticks;
}

// The status alone can be stale, since a killed supervisor never records its exit. Missing keys
// fall back to values that mean not running.
bool container_running(const json& record) {
  return record.value("status", "") == "running" &&
         process_alive(record.value("pid", 0), record.value("pid_start", std::string()));
}

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int reserve_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);  // the descriptor stays open on purpose: see the declaration
}

}  // namespace tolvane::sim::wslc
