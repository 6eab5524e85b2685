#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/service.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::platform {
namespace {

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ')
      ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ')
      ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lines from a socket; what follows the last complete line stays buffered.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its newline; none at the end of the stream or on an error.
  std::optional<std::string> next(int timeout_ms) {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd entry{fd_, POLLIN, 0};
      int ready = ::poll(&entry, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      if (!read_more()) return std::nullopt;
    }
  }
  // Reads what is there now; false at the end of the stream or on an error.
  bool read_more() {
    char chunk[512];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> take_line() {
    auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

 private:
  int fd_;
  std::string buffer_;
};

// The one dispatcher of this process, as on the product's host.
struct Dispatcher {
  std::mutex mutex;
  int fd = -1;
  std::string name;
  ServiceControlHandler handler;
  std::uint64_t handle_id = 0;
  std::uint64_t next_handle = 0;
  bool active = false;
};

Dispatcher& dispatcher() {
  static Dispatcher instance;
  return instance;
}

}  // namespace

std::string_view service_state_name(std::uint32_t state) {
  switch (state) {
    case service_state::kStopped:
      return "STOPPED";
    case service_state::kStartPending:
      return "START_PENDING";
    case service_state::kStopPending:
      return "STOP_PENDING";
    case service_state::kRunning:
      return "RUNNING";
    case service_state::kContinuePending:
      return "CONTINUE_PENDING";
    case service_state::kPausePending:
      return "PAUSE_PENDING";
    case service_state::kPaused:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

ServiceError service_error(std::uint32_t code) {
  std::string_view text;
  switch (code) {
    case service_error_code::kInvalidHandle:
      text = "The handle is invalid.";
      break;
    case service_error_code::kInvalidParameter:
      text = "The parameter is incorrect.";
      break;
    case service_error_code::kInvalidName:
      text = "The filename, directory name, or volume label syntax is incorrect.";
      break;
    case service_error_code::kInvalidServiceControl:
      text = "The requested control is not valid for this service.";
      break;
    case service_error_code::kRequestTimeout:
      text = "The service did not respond to the start or control request in a timely fashion.";
      break;
    case service_error_code::kAlreadyRunning:
      text = "An instance of the service is already running.";
      break;
    case service_error_code::kServiceDisabled:
      text =
          "The service cannot be started, either because it is disabled or because it has no enabled devices "
          "associated with it.";
      break;
    case service_error_code::kDoesNotExist:
      text = "The specified service does not exist as an installed service.";
      break;
    case service_error_code::kCannotAcceptControl:
      text = "The service cannot accept control messages at this time.";
      break;
    case service_error_code::kNotActive:
      text = "The service has not been started.";
      break;
    case service_error_code::kFailedControllerConnect:
      text = "The service process could not connect to the service controller.";
      break;
    case service_error_code::kProcessAborted:
      text = "The process terminated unexpectedly.";
      break;
    case service_error_code::kMarkedForDelete:
      text = "The specified service has been marked for deletion.";
      break;
    case service_error_code::kServiceExists:
      text = "The specified service already exists.";
      break;
    case service_error_code::kNotInExe:
      text =
          "The executable program that this service is configured to run in does not implement the service.";
      break;
    default:
      return ServiceError{code, os_error_text(static_cast<int>(code))};
  }
  return ServiceError{code, fmt::format("{} (os error {})", text, code)};
}

// ---- Dispatcher ----

std::expected<void, ServiceError> start_service_ctrl_dispatcher(std::string_view name, ServiceMain main) {
  const char* control = std::getenv(std::string(kScmControlVariable).c_str());
  if (control == nullptr || *control == '\0') {
    return std::unexpected(service_error(service_error_code::kFailedControllerConnect));
  }
  if (auto valid = validate_service_name(name); !valid) return std::unexpected(valid.error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(control) >= sizeof address.sun_path) {
    return std::unexpected(service_error(service_error_code::kFailedControllerConnect));
  }
  std::strcpy(address.sun_path, control);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(service_error(service_error_code::kFailedControllerConnect));
  }
  if (!write_all(fd.get(), fmt::format("hello {} {}\n", name, ::getpid()))) {
    return std::unexpected(service_error(service_error_code::kFailedControllerConnect));
  }
  LineReader reader(fd.get());
  auto answer = reader.next(30'000);
  if (!answer) return std::unexpected(service_error(service_error_code::kFailedControllerConnect));
  if (answer->starts_with("refused ")) {
    auto code = parse_number<std::uint32_t>(std::string_view(*answer).substr(8));
    return std::unexpected(service_error(code.value_or(service_error_code::kFailedControllerConnect)));
  }
  if (*answer != "start") return std::unexpected(service_error(service_error_code::kFailedControllerConnect));

  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (d.active) return std::unexpected(service_error(service_error_code::kAlreadyRunning));
    d.fd = fd.get();
    d.name = std::string(name);
    d.handler = nullptr;
    d.handle_id = 0;
    d.active = true;
  }
  UniqueFd done(::eventfd(0, EFD_CLOEXEC));
  if (!done) {
    std::lock_guard lock(d.mutex);
    d.active = false;
    d.fd = -1;
    return std::unexpected(ServiceError{static_cast<std::uint32_t>(errno), os_error_text(errno)});
  }
  std::thread service_thread(
      [&main, &done, arguments = std::vector<std::string>{std::string(name)}]() mutable {
        main(std::move(arguments));
        const std::uint64_t one = 1;
        (void)!::write(done.get(), &one, sizeof one);
      });

  // Controls arrive on this thread, as the product's dispatcher delivers them; it stays here until the
  // service's main has returned.
  bool manager_connected = true;
  for (;;) {
    pollfd entries[2] = {{done.get(), POLLIN, 0},
                         {fd.get(), static_cast<short>(manager_connected ? POLLIN : 0), 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[0].revents & POLLIN) break;
    if (entries[1].revents == 0) continue;
    if (!reader.read_more()) {
      manager_connected = false;  // the manager is gone; the service runs on until it ends
      continue;
    }
    while (auto line = reader.take_line()) {
      if (!line->starts_with("control ")) continue;
      auto code = parse_number<std::uint32_t>(std::string_view(*line).substr(8));
      if (!code) continue;
      ServiceControlHandler handler;
      {
        std::lock_guard lock(d.mutex);
        handler = d.handler;
      }
      const std::uint32_t result = handler ? handler(*code) : service_error_code::kCannotAcceptControl;
      std::lock_guard lock(d.mutex);
      (void)write_all(fd.get(), fmt::format("result {} {}\n", *code, result));
    }
  }
  service_thread.join();
  std::lock_guard lock(d.mutex);
  d.active = false;
  d.fd = -1;
  d.handler = nullptr;
  d.handle_id = 0;
  return {};
}

std::expected<ServiceStatusHandle, ServiceError> register_service_ctrl_handler(
    std::string_view name, ServiceControlHandler handler) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (!d.active || !ascii_iequals(name, d.name)) {
    return std::unexpected(service_error(service_error_code::kDoesNotExist));
  }
  d.handler = std::move(handler);
  d.handle_id = ++d.next_handle;
  return ServiceStatusHandle(d.handle_id);
}

std::expected<void, ServiceError> set_service_status(ServiceStatusHandle handle,
                                                     const ServiceStatus& status) {
  if (status.current_state < service_state::kStopped || status.current_state > service_state::kPaused) {
    return std::unexpected(service_error(service_error_code::kInvalidParameter));
  }
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (!d.active || handle.id_ == 0 || handle.id_ != d.handle_id) {
    return std::unexpected(service_error(service_error_code::kInvalidHandle));
  }
  if (!write_all(d.fd, scm_line::status(status) + "\n")) {
    return std::unexpected(ServiceError{static_cast<std::uint32_t>(errno), os_error_text(errno)});
  }
  return {};
}

// ---- Table ----

std::expected<void, ServiceError> validate_service_name(std::string_view name) {
  const bool bad = name.empty() || name.size() > 256 || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\\\0\n\r ", 6)) != std::string_view::npos;
  if (bad) return std::unexpected(service_error(service_error_code::kInvalidName));
  return {};
}

std::filesystem::path service_table_directory() {
  return host_root() / "scm" / "services";
}

std::filesystem::path service_record_path(std::string_view name) {
  return service_table_directory() / ascii_lowercase(name);
}

std::expected<std::vector<FailureAction>, ServiceError> parse_failure_actions(std::string_view text) {
  std::vector<FailureAction> actions;
  if (text.empty()) return actions;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    parts.push_back(
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() % 2 != 0) return std::unexpected(service_error(service_error_code::kInvalidParameter));
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    FailureAction action;
    const auto type = parts[i];
    if (type == "restart") {
      action.type = FailureAction::Type::Restart;
    } else if (type == "reboot") {
      action.type = FailureAction::Type::Reboot;
    } else if (type == "run") {
      action.type = FailureAction::Type::Run;
    } else if (type == "none" || type.empty()) {
      action.type = FailureAction::Type::None;
    } else {
      return std::unexpected(service_error(service_error_code::kInvalidParameter));
    }
    auto delay = parse_number<std::uint32_t>(parts[i + 1]);
    if (!delay) return std::unexpected(service_error(service_error_code::kInvalidParameter));
    action.delay_ms = *delay;
    actions.push_back(action);
  }
  return actions;
}

std::string format_failure_actions(const std::vector<FailureAction>& actions) {
  std::string text;
  for (const auto& action : actions) {
    if (!text.empty()) text += '/';
    switch (action.type) {
      case FailureAction::Type::None:
        text += "none";
        break;
      case FailureAction::Type::Restart:
        text += "restart";
        break;
      case FailureAction::Type::Reboot:
        text += "reboot";
        break;
      case FailureAction::Type::Run:
        text += "run";
        break;
    }
    text += fmt::format("/{}", action.delay_ms);
  }
  return text;
}

std::string format_service_record(const ServiceRecord& r) {
  const auto& s = r.status;
  return fmt::format(
      "name={}\ncommand={}\nstart={}\naccount={}\nfailure_reset={}\nfailure_actions={}\nfailure_flag={}\n"
      "type={}\nstate={}\ncontrols_accepted={}\nwin32_exit_code={}\nservice_exit_code={}\ncheckpoint={}\n"
      "wait_hint={}\npid={}\nstart_time={}\nfailure_count={}\nlast_failure_ms={}\ndelete_pending={}\n",
      r.name, r.command, r.start_type, r.account, r.failure_reset_seconds,
      format_failure_actions(r.failure_actions), r.failure_flag ? 1 : 0, s.service_type, s.current_state,
      s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code, s.checkpoint, s.wait_hint, r.pid,
      r.start_time, r.failure_count, r.last_failure_ms, r.delete_pending ? 1 : 0);
}

std::expected<ServiceRecord, ServiceError> parse_service_record(std::string_view text) {
  ServiceRecord r;
  auto bad = [] { return std::unexpected(service_error(service_error_code::kInvalidParameter)); };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return bad();
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    auto u32 = [&](std::uint32_t& out) {
      auto n = parse_number<std::uint32_t>(value);
      if (n) out = *n;
      return n.has_value();
    };
    bool ok = true;
    if (key == "name") {
      r.name = value;
    } else if (key == "command") {
      r.command = value;
    } else if (key == "start") {
      r.start_type = value;
    } else if (key == "account") {
      r.account = value;
    } else if (key == "failure_reset") {
      ok = u32(r.failure_reset_seconds);
    } else if (key == "failure_actions") {
      auto actions = parse_failure_actions(value);
      ok = actions.has_value();
      if (ok) r.failure_actions = std::move(*actions);
    } else if (key == "failure_flag") {
      r.failure_flag = value == "1";
    } else if (key == "type") {
      ok = u32(r.status.service_type);
    } else if (key == "state") {
      ok = u32(r.status.current_state);
    } else if (key == "controls_accepted") {
      ok = u32(r.status.controls_accepted);
    } else if (key == "win32_exit_code") {
      ok = u32(r.status.win32_exit_code);
    } else if (key == "service_exit_code") {
      ok = u32(r.status.service_specific_exit_code);
    } else if (key == "checkpoint") {
      ok = u32(r.status.checkpoint);
    } else if (key == "wait_hint") {
      ok = u32(r.status.wait_hint);
    } else if (key == "pid") {
      auto n = parse_number<pid_t>(value);
      ok = n.has_value();
      if (ok) r.pid = *n;
    } else if (key == "start_time") {
      auto n = parse_number<std::uint64_t>(value);
      ok = n.has_value();
      if (ok) r.start_time = *n;
    } else if (key == "failure_count") {
      ok = u32(r.failure_count);
    } else if (key == "last_failure_ms") {
      auto n = parse_number<std::int64_t>(value);
      ok = n.has_value();
      if (ok) r.last_failure_ms = *n;
    } else if (key == "delete_pending") {
      r.delete_pending = value == "1";
    }
    // Unknown keys are skipped, so an older reader keeps working on a newer table.
    if (!ok) return bad();
  }
  if (r.name.empty()) return bad();
  return r;
}

std::expected<ServiceRecord, ServiceError> read_service_record(std::string_view name) {
  if (auto valid = validate_service_name(name); !valid) return std::unexpected(valid.error());
  std::ifstream in(service_record_path(name), std::ios::binary);
  if (!in) return std::unexpected(service_error(service_error_code::kDoesNotExist));
  std::ostringstream text;
  text << in.rdbuf();
  return parse_service_record(text.str());
}

std::expected<ServiceProcessStatus, ServiceError> query_service_status(std::string_view name) {
  auto record = read_service_record(name);
  if (!record) return std::unexpected(record.error());
  return ServiceProcessStatus{record->status, record->pid};
}

std::optional<std::uint32_t> running_service_pid(std::string_view name) {
  auto record = read_service_record(name);
  if (!record || record->status.current_state != service_state::kRunning || record->pid <= 0)
    return std::nullopt;
  // A recorded pid alone could name a new, unrelated process once the service's own has gone.
  auto started = process_start_time(record->pid);
  if (!started || *started != record->start_time) return std::nullopt;
  return static_cast<std::uint32_t>(record->pid);
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  // The command name in parentheses may hold spaces and ')': fields start after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = split_words(std::string_view(text).substr(close + 1));
  // fields[0] is the state (field 3 of the file), start time is field 22.
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;  // exited, not yet reaped
  return parse_number<std::uint64_t>(fields[19]);
}

namespace scm_line {

std::string status(const ServiceStatus& s) {
  return fmt::format("status {} {} {} {} {} {} {}", s.service_type, s.current_state, s.controls_accepted,
                     s.win32_exit_code, s.service_specific_exit_code, s.checkpoint, s.wait_hint);
}

std::optional<ServiceStatus> parse_status(std::string_view fields) {
  auto words = split_words(fields);
  if (words.size() != 7) return std::nullopt;
  std::uint32_t values[7];
  for (std::size_t i = 0; i < 7; ++i) {
    auto n = parse_number<std::uint32_t>(words[i]);
    if (!n) return std::nullopt;
    values[i] = *n;
  }
  return ServiceStatus{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}

}  // namespace scm_line

}  // namespace tolvane::platform
