/*
 * Gathers what container operations share into one client object, and passes that object by const
 * reference to free functions that inspect, create, start, stop and describe containers. The
 * client carries the working directory, the command timeout, the slot ports, a clock and a command
 * runner, plus a small mutable state guarded by a mutex. Functions that take a bare directory
 * instead of the client work on stored files without access to that state. Results travel as
 * `std::expected`; where an optional is nested inside, absence is an answer of its own and not a
 * failure. The boot pass depends on the state of the client it is given, so stops and boot passes
 * must go through the same client to see each other's records.
 */
#pragma once
// The agent's side of the wslc container program: the client handle, the stored definitions and the
// create and start procedure, every other container operation, and the boot set.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/appliance/descriptor.hpp>
#include <tolvane/host/command.hpp>
#include <tolvane/host/definition.hpp>
#include <tolvane/host/error.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/platform/clock.hpp>

namespace tolvane::host {

inline constexpr std::string_view kWslcProgram = "wslc";
inline constexpr std::string_view kContainerNetwork = "tolvane";
inline constexpr std::string_view kTransferMountTarget = "/run/tolvane-transfer";
inline constexpr std::string_view kDefinitionLabel = "tolvane.definition";
// 604800 s is 7 × 86400 s, one week. Converted to the nanoseconds that deadlines use here it is
// about 6.05e14, well within a signed 64-bit count.
inline constexpr std::chrono::seconds kStopDeadline{604800};

// The waiting record of one container in the boot set. The time is a monotonic clock point, so it
// must be compared with the same clock's monotonic reading and not with wall-clock time, which can
// jump.
struct BootBackoff {
  platform::Clock::Monotonic retry_at;
  // Starts at zero, so growing it by multiplication alone would leave it at zero; the first wait
  // needs a starting value.
  std::chrono::nanoseconds delay{0};
};

// The handle of the container backend. Each user makes its own; the sets in `state` live only as long as
// the handle.
class WslcClient {
 public:
  // The directory and the port map are taken by value and moved in, so a caller can hand over its
  // own without a copy. The clock is kept by address: it must outlive the client, and a temporary
  // passed here would dangle as soon as the constructing expression ends.
  WslcClient(std::filesystem::path wslc_dir, std::chrono::nanoseconds timeout,
             std::map<std::string, std::uint16_t> slot_ports,
             const platform::Clock& clock = platform::system_clock())
      : wslc_dir_(std::move(wslc_dir)),
        timeout_(timeout),
        slot_ports_(std::move(slot_ports)),
        clock_(&clock) {}
  // A copy would have its own state, and a stop recorded in one would be unknown to the other.
  // Declaring the copy operations also leaves the class without move operations, which is why the
  // factory hands out a `unique_ptr`.
  WslcClient(const WslcClient&) = delete;
  WslcClient& operator=(const WslcClient&) = delete;

  // This and the other accessors that return references point into the client, so the results must
  // not be kept beyond its lifetime.
  [[nodiscard]] const std::filesystem::path& wslc_dir() const { return wslc_dir_; }
  [[nodiscard]] std::chrono::nanoseconds timeout() const { return timeout_; }
  [[nodiscard]] const std::map<std::string, std::uint16_t>& slot_ports() const { return slot_ports_; }
  [[nodiscard]] const SystemCommandRunner& runner() const { return runner_; }
  // The pointer is taken from a reference in the constructor and not reassigned in this class, so
  // it needs no null check.
  [[nodiscard]] const platform::Clock& clock() const { return *clock_; }

  // Both collections are keyed by container name. They are held in memory, so a new client starts
  // with no held containers and no pending waits.
  struct State {
    std::set<std::string> held_stopped;  // stopped through the agent; the boot set leaves them down
    std::map<std::string, BootBackoff> boot_backoff;
  };
  // Held only while `held_stopped` or `boot_backoff` is read or changed, never while a command runs.
  template <class F>
  auto with_state(F&& f) const {
    // `std::mutex` is not recursive: calling `with_state` again from inside `f` on the same client
    // would lock it twice on one thread, which is undefined and usually hangs. Keep `f` short and
    // free of calls that might come back here.
    std::lock_guard lock(mutex_);
    // The plain `auto` return type drops references, so if `f` returns a reference to
    // `held_stopped` the caller receives a copy, made before the lock is released. Pointers,
    // iterators and views into the state are not protected this way and must not be returned.
    return f(state_);
  }

 private:
  std::filesystem::path wslc_dir_;
  std::chrono::nanoseconds timeout_;
  std::map<std::string, std::uint16_t> slot_ports_;
  // Not owned. A pointer is used for storage although the constructor takes a reference.
  const platform::Clock* clock_;
  SystemCommandRunner runner_;
  // Mutable, together with `state_`, so that functions holding a const client can still lock and
  // record stops or waits.
  mutable std::mutex mutex_;
  mutable State state_;
};

// `<state_dir>/wslc`; `slot_probe_ports` are the loopback readiness ports of app-a and app-b. Creates
// nothing.
[[nodiscard]] std::unique_ptr<WslcClient> new_wslc_client(
    const std::filesystem::path& state_dir, std::array<std::uint16_t, 2> slot_probe_ports,
    std::chrono::nanoseconds timeout, const platform::Clock& clock = platform::system_clock());

// ---- running commands and inspecting -----------------------------------------------------------------

// The output whatever the exit code.
[[nodiscard]] std::expected<CommandOutput, HostError> run_wslc(const WslcClient& client,
                                                               const std::vector<std::string>& args);
// An unsuccessful exit becomes kind other with `command_failure_text`.
[[nodiscard]] std::expected<CommandOutput, HostError> run_wslc_strict(const WslcClient& client,
                                                                      const std::vector<std::string>& args);
// None when wslc does not know the container (any unsuccessful inspect).
[[nodiscard]] std::expected<std::optional<ContainerInspect>, HostError> inspect_container(
    const WslcClient& client, std::string_view name);

// ---- definitions ---------------------------------------------------------------------------------------

[[nodiscard]] std::filesystem::path definition_path(const std::filesystem::path& wslc_dir,
                                                    std::string_view name);
[[nodiscard]] std::filesystem::path secret_path(const std::filesystem::path& wslc_dir, std::string_view name);
// Three outcomes to tell apart: an error, a success holding no definition, and a success holding
// one. Testing the outer result alone does not show that a definition is there.
[[nodiscard]] std::expected<std::optional<Definition>, HostError> read_definition(const WslcClient& client,
                                                                                  std::string_view name);
// The result has no empty form, so here a definition that is absent has to arrive as an error.
[[nodiscard]] std::expected<Definition, HostError> require_definition(const WslcClient& client,
                                                                      std::string_view name);
[[nodiscard]] std::expected<void, HostError> write_definition(const std::filesystem::path& wslc_dir,
                                                              const Definition& definition);
[[nodiscard]] std::expected<Definition, HostError> build_definition(const WslcClient& client,
                                                                    const appliance::ContainerSpec& spec);
[[nodiscard]] std::expected<void, HostError> create_container(const WslcClient& client,
                                                              const Definition& definition,
                                                              std::string_view digest);
// Takes just a name, so settings for the start have to come from what was stored earlier and not
// from the caller.
[[nodiscard]] std::expected<void, HostError> start_from_definition(const WslcClient& client,
                                                                   std::string_view name);
// Removes environment files left in `staging/` by a run that ended mid-create; for the agent's start-up,
// when no create runs.
[[nodiscard]] std::expected<void, HostError> remove_staging_leftovers(const std::filesystem::path& wslc_dir);

// ---- the command set -----------------------------------------------------------------------------------

struct Credential {
  std::string server;
  std::string username;
  std::string password;  // reaches wslc only on standard input
};

// The optional figures keep "not known" apart from a measured zero; a reader that substitutes 0
// loses that difference.
struct ContainerStats {
  std::optional<std::uint64_t> memory_bytes;
  std::optional<double> cpu_cores;
  // The default is the JSON literal null, so the text is valid JSON even when nothing was
  // assigned. Whatever replaces it must be complete JSON too, not a bare word.
  std::string pids_json = "null";  // the "PIDs" member as the program wrote it, in compact JSON
  // {"memory_bytes":…,"cpu_cores":…,"pids":…}
  [[nodiscard]] std::string to_json() const;
};

struct Mount {
  std::string source;
  std::string target;
  // Read-only unless set, so a mount whose mode was not filled in does not grant writing by
  // accident.
  bool writable = false;
  friend bool operator==(const Mount&, const Mount&) = default;
};

// Has a field for the names of environment variables but none for their values, so a description
// can be passed on without carrying them. Keep that property when adding members.
struct ManagedContainerDescription {
  std::string image;
  std::vector<std::string> environment_names;
  std::vector<std::string> secrets;
  std::vector<Mount> mounts;
  bool running = false;
  std::map<std::uint16_t, std::vector<PortBinding>> ports;
  [[nodiscard]] std::string to_json() const;
};

// With `std::expected<bool, …>`, `if (result)` asks whether the call succeeded, not whether the
// answer is true. A volume reported as absent is a success holding false, so check for the error
// first and then read `*result`. The same holds for the other functions here that return an
// expected bool.
[[nodiscard]] std::expected<bool, HostError> inspect_volume(const WslcClient& client, std::string_view name);
[[nodiscard]] std::expected<void, HostError> ensure_volume(const WslcClient& client, std::string_view name);
[[nodiscard]] std::expected<void, HostError> ensure_network(const WslcClient& client);
[[nodiscard]] std::expected<bool, HostError> image_exists(const WslcClient& client, std::string_view image);
[[nodiscard]] std::expected<std::vector<std::string>, HostError> image_repo_digests(const WslcClient& client,
                                                                                    std::string_view image);
[[nodiscard]] std::expected<void, HostError> pull_image(const WslcClient& client, std::string_view image,
                                                        const std::optional<Credential>& credential);
[[nodiscard]] std::expected<CommandOutput, HostError> run_oneshot_container(
    const WslcClient& client, std::string_view image, std::string_view entry_program,
    const std::vector<std::string>& args);
// An omitted deadline is passed as `nullopt`, which is distinct from a deadline of zero.
[[nodiscard]] std::expected<CommandOutput, HostError> exec_in_container(
    const WslcClient& client, std::string_view name, const std::vector<std::string>& args,
    std::optional<std::chrono::nanoseconds> deadline = std::nullopt);
// Unlike `exec_in_container`, the deadline has no default, so each caller must choose one. The
// source is plain text because it names a path inside the container, while the destination is a
// path of the host.
[[nodiscard]] std::expected<CommandOutput, HostError> copy_from_container(
    const WslcClient& client, std::string_view name, std::string_view source,
    const std::filesystem::path& destination, std::chrono::nanoseconds deadline);
[[nodiscard]] std::expected<CommandOutput, HostError> container_logs(const WslcClient& client,
                                                                     std::string_view unit,
                                                                     std::uint32_t tail);
[[nodiscard]] std::expected<ContainerStats, HostError> container_stats(const WslcClient& client,
                                                                       std::string_view unit);
[[nodiscard]] std::expected<ManagedContainerDescription, HostError> describe_managed_container(
    const WslcClient& client, std::string_view unit);
[[nodiscard]] std::expected<void, HostError> stop_container(const WslcClient& client, std::string_view name);
[[nodiscard]] std::expected<void, HostError> interrupt_container(const WslcClient& client,
                                                                 std::string_view name);
[[nodiscard]] std::expected<void, HostError> start_unit(const WslcClient& client, std::string_view name);
[[nodiscard]] std::expected<void, HostError> remove_unit(const WslcClient& client, std::string_view name);
[[nodiscard]] std::expected<void, HostError> put_secret(const std::filesystem::path& wslc_dir,
                                                        std::string_view name, std::string_view value);
[[nodiscard]] std::expected<bool, HostError> secret_exists(const std::filesystem::path& wslc_dir,
                                                           std::string_view name);
[[nodiscard]] std::expected<void, HostError> write_boot_set(const WslcClient& client,
                                                            const std::vector<std::string>& names);
[[nodiscard]] std::expected<bool, HostError> definition_exists(const WslcClient& client,
                                                               std::string_view name);
[[nodiscard]] std::expected<std::string, HostError> stored_image(const WslcClient& client,
                                                                 std::string_view name);
// Two layers to unwrap: the outer one carries an error, and the inner optional adds a third answer
// beside match and mismatch. Folding the empty case into false would make it look like a mismatch.
[[nodiscard]] std::expected<std::optional<bool>, HostError> definition_matches(
    const WslcClient& client, const appliance::ContainerSpec& spec);
[[nodiscard]] std::expected<void, HostError> create_and_store_definition(
    const WslcClient& client, const appliance::ContainerSpec& spec);
[[nodiscard]] std::expected<void, HostError> set_definition_image(const WslcClient& client,
                                                                  std::string_view name,
                                                                  std::string_view image);
// Without a value, `swap_bytes` says that no swap figure was given, which is not the same as a
// figure of 0.
[[nodiscard]] std::expected<bool, HostError> set_memory_limit(const WslcClient& client, std::string_view name,
                                                              std::uint64_t memory_bytes,
                                                              std::optional<std::uint64_t> swap_bytes);
// Returns an optional where `loopback_readiness_address` returns an expected, so the reason for
// having no address cannot be reported here. Use the other function where a running container
// without a loopback binding must be told from a stopped one.
[[nodiscard]] std::optional<SocketAddress> slot_readiness_address(const ContainerInspect& inspect,
                                                                  std::uint16_t readiness_port);

// ---- boot set ------------------------------------------------------------------------------------------

// One pass: every member of the boot set that is down and not backing off is started from its definition.
[[nodiscard]] std::expected<void, HostError> start_boot_set(const WslcClient& client);

// The image repository digests of an inspect record's "RepoDigests" member, pinned and normalised.
// (Declared with the JSON reader's value; none when the member is absent.)
[[nodiscard]] std::expected<std::vector<std::string>, HostError> repo_digest_references(
    const json::Value* repo_digests);

}  // namespace tolvane::host
