#pragma once
// Shared pieces of the simulator: its directories, the locked state file, the image catalogue, processes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <tolvane/platform/sha256.hpp>

namespace tolvane::sim::wslc {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

fs::path sim_dir();  // $TOLVANE_HOST_ROOT/wslc
fs::path container_dir(const std::string& name);
// The socket a valkey container's server listens on.
fs::path valkey_socket(const std::string& name);
fs::path volume_data_dir(const std::string& volume);

// The whole file; an empty text when it cannot be read.
std::string read_text(const fs::path& path);
// Where a path inside a container lies on this host when one of the record's volumes holds it (the
// longest mount target wins); none when no volume does.
std::optional<std::string> mounted_path(const json& record, const std::string& inner);

// The value of `key` in environment entries "KEY=value" (the last entry wins), or `fallback`.
std::string env_value(const std::vector<std::string>& env, const std::string& key,
                      const std::string& fallback);
// The fields of a /proc/PID/stat text after the command name: element 0 is field 3, the state. None when
// the text holds no command name.
std::vector<std::string> stat_fields(const std::string& stat);

// A failure that ends the command: its exit code and the message printed as the last stderr line.
struct Failure {
  int code;
  std::string message;
};

// Reads the state; a missing file is the empty state.
json read_state();
// Runs `change` on the state under the exclusive lock and writes the result atomically.
void update_state(const std::function<void(json&)>& change);
void write_file_atomic(const fs::path& path, const std::string& bytes, mode_t mode = 0644);

// The image catalogue fixture: $TOLVANE_HOST_ROOT/wslc/catalogue.json, or a built-in one.
json catalogue();
// The image reference rule of the agent: bare names gain docker.io/library/, others docker.io/.
std::optional<std::string> normalize_reference(const std::string& ref);
// Finds the catalogue key of a reference (tagged or pinned by digest); none when unknown.
std::optional<std::string> catalogue_key(const json& catalogue, const std::string& ref);
std::string image_digest(const json& catalogue, const std::string& key);
json image_repo_digests(const json& catalogue, const std::string& key);

// Whether the process `pid` that started at `start_ticks` still runs (not a zombie, not a reused pid).
bool process_alive(pid_t pid, const std::string& start_ticks);
std::string process_start_ticks(pid_t pid);
// The live processes descended from `root` (its children, theirs, ...), with their start ticks; `root`
// itself first when it lives.
std::vector<std::pair<pid_t, std::string>> process_tree(pid_t root);
// Stops the whole tree, kills every process of it and waits (at most 10 s) until all are gone.
void kill_tree(pid_t root);
// A container record counts as running when its state says so and its supervisor lives.
bool container_running(const json& record);

using platform::sha256_hex;
long long unix_ms();
// A TCP port on 127.0.0.1 for a container's published port, held from here on: bound with SO_REUSEADDR
// and never listening, on a descriptor that is inherited (not close-on-exec). The container's supervisor
// and its program inherit it from `start`, so no other program can take the port before the program
// (which binds with SO_REUSEADDR, as servers do) listens on it; it goes with the container's processes.
int reserve_port();
// Secure file creation for the simulator's copies of environment files.
void write_private_file(const fs::path& path, const std::string& bytes);

}  // namespace tolvane::sim::wslc
