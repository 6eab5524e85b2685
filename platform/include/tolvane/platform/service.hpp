#pragma once
// The service control manager's client side, on the simulated host.
//
// `tolvane-scm` (sim/scm) keeps the service table under $TOLVANE_HOST_ROOT/scm/services/, one file per
// service, and starts each service with $TOLVANE_SCM_CONTROL naming a Unix socket of its own. A service
// process connects its dispatcher there, receives control codes, answers with its handler's result and
// reports its status. This header gives:
// - the dispatcher side a service host uses (start dispatcher, register handler, report status), with the
//   behaviour of the product's host: a process started by hand has no manager to connect to and fails;
// - the queries of the table: a service's status and process, and "the pid of the running service NAME"
//   for owner checks, which holds only while that very process (pid and start time) is alive;
// - the record format of the table and the lines that travel on the control socket, shared with
//   tolvane-scm so both ends read and write them one way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tolvane::platform {

inline constexpr std::string_view kScmControlVariable = "TOLVANE_SCM_CONTROL";

// Service states, controls and flags, with the product host's numbers.
namespace service_state {
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kContinuePending = 5;
inline constexpr std::uint32_t kPausePending = 6;
inline constexpr std::uint32_t kPaused = 7;
}  // namespace service_state

namespace service_control {
inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kPause = 2;
inline constexpr std::uint32_t kContinue = 3;
inline constexpr std::uint32_t kInterrogate = 4;
inline constexpr std::uint32_t kShutdown = 5;
inline constexpr std::uint32_t kParamChange = 6;
}  // namespace service_control

namespace service_accept {
inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kPauseContinue = 2;
inline constexpr std::uint32_t kShutdown = 4;
inline constexpr std::uint32_t kParamChange = 8;
}  // namespace service_accept

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

// "STOPPED", "RUNNING", ...; "UNKNOWN" for other numbers.
[[nodiscard]] std::string_view service_state_name(std::uint32_t state);

// The host's error numbers for the failures this layer reports.
namespace service_error_code {
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kInvalidServiceControl = 1052;
inline constexpr std::uint32_t kRequestTimeout = 1053;
inline constexpr std::uint32_t kAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDisabled = 1058;
inline constexpr std::uint32_t kDoesNotExist = 1060;
inline constexpr std::uint32_t kCannotAcceptControl = 1061;
inline constexpr std::uint32_t kNotActive = 1062;
inline constexpr std::uint32_t kFailedControllerConnect = 1063;
inline constexpr std::uint32_t kProcessAborted = 1067;
inline constexpr std::uint32_t kMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kNotInExe = 1083;
}  // namespace service_error_code

struct ServiceError {
  std::uint32_t code = 0;  // one of service_error_code, or an errno for failures of the system
  std::string message;

  [[nodiscard]] std::string display() const { return message; }
};

// The error of `code` with the host's text, e.g. "The specified service does not exist as an installed
// service. (os error 1060)".
[[nodiscard]] ServiceError service_error(std::uint32_t code);

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = service_state::kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;  // milliseconds
};

// ---- Dispatcher side (inside a service process) ----

using ServiceMain = std::function<void(std::vector<std::string> arguments)>;
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// Connects this process to the service control manager as the service `name` and, once the manager starts
// it, runs `main` on a thread of its own with the service name as its one argument. Control codes are
// handed to the registered handler on the calling thread. Returns when `main` has returned. A process that
// the manager did not start fails at once (failed_controller_connect).
[[nodiscard]] std::expected<void, ServiceError> start_service_ctrl_dispatcher(std::string_view name,
                                                                              ServiceMain main);

class ServiceStatusHandle {
 public:
  ServiceStatusHandle() = default;

 private:
  friend std::expected<ServiceStatusHandle, ServiceError> register_service_ctrl_handler(
      std::string_view, ServiceControlHandler);
  friend std::expected<void, ServiceError> set_service_status(ServiceStatusHandle, const ServiceStatus&);
  explicit ServiceStatusHandle(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Registers the control handler of the running service `name`; only inside `main` of the dispatcher.
[[nodiscard]] std::expected<ServiceStatusHandle, ServiceError> register_service_ctrl_handler(
    std::string_view name, ServiceControlHandler handler);
// Reports the service's status to the manager. Safe from any thread.
[[nodiscard]] std::expected<void, ServiceError> set_service_status(ServiceStatusHandle handle,
                                                                   const ServiceStatus& status);

// ---- The service table ----

struct FailureAction {
  enum class Type { None, Restart, Reboot, Run };
  Type type = Type::None;
  std::uint32_t delay_ms = 0;
};

struct ServiceRecord {
  std::string name;
  std::string command;                // the command line text the manager starts
  std::string start_type = "demand";  // "auto", "demand" or "disabled" ("boot"/"system" count as auto)
  std::string account = "LocalSystem";
  std::uint32_t failure_reset_seconds = 0;
  std::vector<FailureAction> failure_actions;
  bool failure_flag = false;  // a stop with a non-zero exit code counts as a failure
  ServiceStatus status;
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // the process's start time in clock ticks after boot (/proc/PID/stat)
  std::uint32_t failure_count = 0;
  std::int64_t last_failure_ms = 0;  // wall clock of the last counted failure
  bool delete_pending = false;
};

// Names are compared without regard to ASCII case, as the host does.
[[nodiscard]] std::expected<void, ServiceError> validate_service_name(std::string_view name);
[[nodiscard]] std::filesystem::path service_table_directory();
[[nodiscard]] std::filesystem::path service_record_path(std::string_view name);
[[nodiscard]] std::string format_service_record(const ServiceRecord& record);
[[nodiscard]] std::expected<ServiceRecord, ServiceError> parse_service_record(std::string_view text);
// does_not_exist when the service is not in the table.
[[nodiscard]] std::expected<ServiceRecord, ServiceError> read_service_record(std::string_view name);

// "restart/5000/restart/5000/none/0" and back.
[[nodiscard]] std::expected<std::vector<FailureAction>, ServiceError> parse_failure_actions(
    std::string_view text);
[[nodiscard]] std::string format_failure_actions(const std::vector<FailureAction>& actions);

struct ServiceProcessStatus {
  ServiceStatus status;
  pid_t pid = 0;
};

// The service's current status and process id, as the table holds it.
[[nodiscard]] std::expected<ServiceProcessStatus, ServiceError> query_service_status(std::string_view name);

// The process id of service `name` when it is RUNNING and its recorded process is still the one alive
// under that id (same start time); none in every other case, failures included.
[[nodiscard]] std::optional<std::uint32_t> running_service_pid(std::string_view name);

// Start time of a live process in clock ticks after boot, none when there is no such process.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(pid_t pid);

// ---- Lines on the control socket ----
// service -> manager: "hello NAME PID", "status TYPE STATE ACCEPTED WIN32 SPECIFIC CHECKPOINT WAIT_HINT",
//                     "result CODE RC"
// manager -> service: "start", "control CODE", "refused RC"
namespace scm_line {
[[nodiscard]] std::string status(const ServiceStatus& status);
[[nodiscard]] std::optional<ServiceStatus> parse_status(std::string_view fields);
}  // namespace scm_line

}  // namespace tolvane::platform
