// tolvane-scm: the service control manager of the simulated host (see README.md).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/platform/service.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/platform/text.hpp>

namespace fs = std::filesystem;
using namespace tolvane::platform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long the manager waits for a started process to connect its dispatcher, for a control to be
// answered, and for a process that reported STOPPED to exit; and how long a reboot waits for services.
constexpr auto kConnectTimeout = 30s;
// cmd_control() waits five seconds longer than this, so the monitor's own timeout answer reaches
// the command before the command gives up by itself.
constexpr auto kControlTimeout = 30s;
// Used on both sides: the monitor kills a process that is still there this long after it reported
// STOPPED, and start_service() keeps retrying for the same span while an old monitor is on its way
// out.
constexpr auto kExitTimeout = 30s;
// After this the monitor kills what is left of its service. cmd_reboot() waits ten seconds more,
// which leaves time for the kill to be noticed and the monitor to end.
constexpr auto kShutdownTimeout = 20s;

// Handed to finish_start(), where an empty optional means success. The code is either a
// service_error_code or an errno value from a failed system call or spawn; the waiting command
// prints both the same way.
struct Failure {
  std::uint32_t code;
};

fs::path scm_dir() {
  return host_root() / "scm";
}
// The name is lowercased, so "Spooler" and "spooler" lead to the same sockets, lock and logs.
// Monitor and commands must both build their paths here, or they would not find each other.
fs::path run_path(std::string_view name, std::string_view suffix) {
  return scm_dir() / "run" / (ascii_lowercase(name) + std::string(suffix));
}
fs::path log_path(std::string_view name, std::string_view suffix) {
  return scm_dir() / "logs" / (ascii_lowercase(name) + std::string(suffix));
}

// Wall time, because failure times are kept in the record and compared by later processes.
// Deadlines inside one process use the steady Clock instead, which a change of the system time
// does not move.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The name, start type, command and failure actions stand without quotes in the format, since
// string_text() supplies the quotes along with the escaping. The state name is quoted by the
// format itself.
std::string status_json(const ServiceRecord& r) {
  const auto& s = r.status;
  return fmt::format(
      "{{\"name\":{},\"type\":{},\"state\":\"{}\",\"state_code\":{},\"controls_accepted\":{},\"win32_exit_"
      "code\":{},"
      "\"service_exit_code\":{},\"checkpoint\":{},\"wait_hint\":{},\"pid\":{},\"start_type\":{},\"command\":{"
      "},"
      "\"failure_reset\":{},\"failure_actions\":{},\"failure_flag\":{}}}",
      tolvane::json::string_text(r.name), s.service_type, service_state_name(s.current_state),
      s.current_state, s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code, s.checkpoint,
      s.wait_hint, r.pid, tolvane::json::string_text(r.start_type), tolvane::json::string_text(r.command),
      r.failure_reset_seconds, tolvane::json::string_text(format_failure_actions(r.failure_actions)),
      r.failure_flag ? "true" : "false");
}

// ---- The table: read-modify-write under one lock, files replaced atomically ----

class TableLock {
 public:
  // Polls every 2 ms while another process holds the lock, and throws after 30 seconds. An error
  // other than Held throws at once, since waiting would not cure it. Code that already holds this
  // lock works with load() and write_record(); update() takes a lock of its own and must not be
  // called inside.
  TableLock() {
    fs::create_directories(scm_dir());
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      auto lock = FileLock::try_acquire(scm_dir() / "table.lock");
      if (lock) {
        lock_.emplace(std::move(*lock));
        return;
      }
      if (lock.error().kind != FileLockError::Kind::Held || Clock::now() > deadline) {
        throw std::runtime_error(lock.error().display());
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  // Needed by the forked child in try_start_service(), which closes its copy of the descriptor.
  [[nodiscard]] int fd() const { return lock_->fd(); }

 private:
  std::optional<FileLock> lock_;
};

// The caller holds the TableLock from reading the record until this returns; otherwise a change
// made by another process in between would be overwritten.
void write_record(const ServiceRecord& record) {
  const fs::path path = service_record_path(record.name);
  fs::create_directories(path.parent_path());
  if (auto written = write_file_atomic(path, format_service_record(record), {.mode = 0644}); !written)
    throw std::runtime_error("cannot write " + path.string() + ": " + written.error().display());
}

// Any read error comes back as nullopt, so an unreadable record counts as a missing one here.
// need() is the variant that passes the error code on to the user.
std::optional<ServiceRecord> load(std::string_view name) {
  auto record = read_service_record(name);
  if (!record) return std::nullopt;
  return *record;
}

// Updates the record of `name` under the table lock; false when it is gone.
template <typename F>
bool update(std::string_view name, F&& change) {
  // The lock covers the read, the change and the write. `change` runs inside it, so report lines
  // appended from there come in the order of the table changes, and it must not call update()
  // again.
  TableLock lock;
  auto record = load(name);
  if (!record) return false;
  change(*record);
  write_record(*record);
  return true;
}

// Appends one JSON object per line. `source` tells a status the service sent ("service") from one
// the monitor set itself ("manager"). It is put in quotes without escaping, so it has to stay a
// plain word.
void append_report(const ServiceRecord& record, std::string_view source) {
  fs::create_directories(scm_dir() / "logs");
  std::ofstream out(log_path(record.name, ".status.jsonl"), std::ios::app);
  const auto& s = record.status;
  out << fmt::format(
      "{{\"time_ms\":{},\"source\":\"{}\",\"name\":{},\"pid\":{},\"type\":{},\"state\":\"{}\",\"state_code\":"
      "{},"
      "\"controls_accepted\":{},\"win32_exit_code\":{},\"service_exit_code\":{},\"checkpoint\":{},\"wait_"
      "hint\":{}}}\n",
      wall_ms(), source, tolvane::json::string_text(record.name), record.pid, s.service_type,
      service_state_name(s.current_state), s.current_state, s.controls_accepted, s.win32_exit_code,
      s.service_specific_exit_code, s.checkpoint, s.wait_hint);
}

// ---- Command lines, split as the product's host splits them ----

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    if (i >= text.size()) break;
    std::string arg;
    bool quoted = false;
    // Blanks end an argument only outside quotes, and a quote left open runs to the end of the
    // text. A bare pair of quotes still yields an argument, an empty one, because the push after
    // this loop does not look at the length.
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      if (text[i] == '\\') {
        std::size_t slashes = 0;
        while (i < text.size() && text[i] == '\\') {
          ++slashes;
          ++i;
        }
        // Backslashes are special only in front of a quote. Two and a quote give one backslash,
        // and the quote is left for the next turn to open or close a quoted part; three and a
        // quote give one backslash and a literal quote. In C:\dir\x each backslash stays as it is.
        if (i < text.size() && text[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (text[i] == '"') {
        // A doubled quote inside a quoted part stands for one literal quote and leaves the part
        // open: "a""b" c splits into a"b and c.
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += text[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// ---- Small socket helpers ----

std::optional<UniqueFd> listen_at(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= and not >, because strcpy() also writes the terminating zero: a path as
  // long as sun_path would run one byte over.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::strcpy(address.sun_path, path.c_str());
  ::unlink(path.c_str());
  // The socket file of an earlier monitor has to be gone by now, or bind() would fail with the
  // address in use. The listener is non-blocking, so an accept after the peer has already gone
  // returns an error instead of hanging the monitor's loop. The mode is set before listen(), so no
  // connection is taken under the wider mode.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    return std::nullopt;
  }
  return fd;
}

// Returns nullopt as well when the socket file is there but nobody listens on it. Callers take
// that as a monitor that is gone or just going.
std::optional<UniqueFd> connect_to(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::strcpy(address.sun_path, path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  return fd;
}

// Loops because write() may take only part of the text. The line must not hold a newline of its
// own, since the reader at the other end splits at each one.
bool send_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    // write, not send: the start report travels on a pipe. SIGPIPE is ignored in this program.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Collects bytes from a descriptor and hands them out as whole lines. It does not own the
// descriptor, so the UniqueFd behind it has to outlive it. Bytes after the last newline stay in
// `buffer`, and an unfinished last line is never handed out.
struct Lines {
  int fd = -1;
  std::string buffer;
  // Set once the stream has ended or failed. read_start_answer() uses it to tell a closed
  // connection from a timeout, and cmd_reboot() to learn that a monitor is done.
  bool eof = false;
  // Reads what is there; false at the end of the stream.
  bool read_more() {
    pollfd entry{fd, POLLIN, 0};
    // The accepted and connected sockets are blocking, so a read with nothing there would stop the
    // whole monitor. True therefore means "not at the end", not "something was read".
    if (::poll(&entry, 1, 0) == 0) return true;  // nothing there yet
    char chunk[1024];
    ssize_t n;
    do {
      n = ::read(fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      eof = true;
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> take() {
    auto end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
  }
  // Waits up to `timeout` for one line.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Buffered lines go out before the end of the stream or the timeout is looked at, so a line
      // that came together with the close is not lost.
      if (auto line = take()) return line;
      if (eof) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd entry{fd, POLLIN, 0};
      // An interrupted poll is no error: read_more() then finds nothing, and the loop goes on with
      // the time that is left.
      if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
      if (!read_more()) {
        if (auto line = take()) return line;
        return std::nullopt;
      }
    }
  }
};

// The whole text has to be the number. "12" is taken; "12x", " 12", "+12", an empty text and a
// value too large for T are refused, and so is "-1" for an unsigned T.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Tells cmd_reboot() what to start. The other two types that apply_config() lets through, "demand"
// and "disabled", stay down after a boot.
bool is_auto_start(const std::string& start_type) {
  return start_type == "auto" || start_type == "delayed-auto" || start_type == "boot" ||
         start_type == "system";
}

// ---- The monitor: one process per started service, for as long as the service runs or waits to restart ----

class Monitor {
 public:
  // Takes over the monitor lock and the write end of the pipe on which the starting command waits.
  // Holding the lock for the object's whole life is what makes monitor_alive() true for this
  // service.
  Monitor(std::string name, FileLock lock, int report_fd)
      : name_(std::move(name)), lock_(std::move(lock)), start_reply_(report_fd) {}

  int run() {
    fs::create_directories(scm_dir() / "run");
    // Both sockets must be listening before begin_start(): the child gets the .svc path in its
    // environment and may connect as soon as it runs, and commands look for the .ctl socket.
    auto svc = listen_at(run_path(name_, ".svc"));
    auto ctl = listen_at(run_path(name_, ".ctl"));
    if (!svc || !ctl) {
      finish_start(Failure{static_cast<std::uint32_t>(errno ? errno : EINVAL)});
      mark_stopped(std::nullopt);
      return 1;
    }
    svc_ = std::move(*svc);
    ctl_ = std::move(*ctl);
    begin_start();
    while (phase_ != Phase::Done)
      step();
    ::unlink(run_path(name_, ".svc").c_str());
    ::unlink(run_path(name_, ".ctl").c_str());
    return 0;
  }

 private:
  // Starting leads to Running once the dispatcher connects, and Running to Exiting on a STOPPED
  // report. When the process is gone, child_exited() picks what follows: Delay before an automatic
  // restart, Starting again for a held start, or Done, which ends the loop in run(). In Delay no
  // child exists, and the record says STOPPED although the monitor lives.
  enum class Phase { Delay, Starting, Running, Exiting, Done };

  // Serves the first start and each restart. The record is read afresh, so a command line changed
  // by cmd_config() takes effect with the next start and leaves a running process alone. Each
  // failure answers the waiting start and ends the monitor.
  void begin_start() {
    auto record = load(name_);
    if (!record) {
      finish_start(Failure{service_error_code::kDoesNotExist});
      phase_ = Phase::Done;
      return;
    }
    auto args = split_command_line(record->command);
    if (args.empty()) {
      finish_start(Failure{2});
      mark_stopped(2);
      phase_ = Phase::Done;
      return;
    }
    fs::create_directories(scm_dir() / "logs");
    UniqueFd log(::open(log_path(name_, ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    SpawnOptions options;
    options.program = args.front();
    options.args.assign(args.begin() + 1, args.end());
    // The variable carries the path of the .svc socket to the child; that is how its dispatcher
    // finds this monitor.
    options.environment = environment_with({}, {{std::string(kScmControlVariable), run_path(name_, ".svc")}});
    // A log that cannot be opened does not keep the service from starting; its output is dropped
    // instead.
    options.stdout_stream = log ? Stdio::fd(log.get()) : Stdio::null();
    options.stderr_stream = log ? Stdio::fd(log.get()) : Stdio::null();
    auto child = spawn(options);
    if (!child) {
      const auto code =
          static_cast<std::uint32_t>(child.error().error_number ? child.error().error_number : 2);
      finish_start(Failure{code});
      mark_stopped(code);
      phase_ = Phase::Done;
      return;
    }
    child_.emplace(std::move(*child));
    // The same Monitor runs the service again after a restart, so the mark of the previous run has
    // to go. Left set, it would make a crash of the new process look like an orderly stop.
    reported_stopped_ = false;
    last_state_ = service_state::kStartPending;
    const pid_t pid = child_->pid();
    const auto started = process_start_time(pid).value_or(0);
    update(name_, [&](ServiceRecord& r) {
      // Clears exit codes, accepted controls and checkpoint of the previous run, so the table does
      // not mix them with the new process.
      r.status = ServiceStatus{};
      r.status.current_state = service_state::kStartPending;
      r.pid = pid;
      r.start_time = started;
      append_report(r, "manager");
    });
    phase_ = Phase::Starting;
    deadline_ = Clock::now() + kConnectTimeout;
  }

  // Tells whoever waits for this start how it went: "ok" once the dispatcher is connected, or the error.
  void finish_start(std::optional<Failure> failure) {
    // Each start is answered once: the descriptor is closed after the first answer, so later
    // calls, such as those child_exited() makes for a service that had long connected, do nothing.
    if (!start_reply_) return;
    (void)send_line(start_reply_.get(), failure ? fmt::format("error {}", failure->code) : std::string("ok"));
    start_reply_.reset();
  }

  // Without an exit code the one the service itself reported stays in the record. When the record
  // is gone, update() changes nothing and no report is written.
  void mark_stopped(std::optional<std::uint32_t> exit_code) {
    update(name_, [&](ServiceRecord& r) {
      r.status.current_state = service_state::kStopped;
      r.status.controls_accepted = 0;
      r.status.checkpoint = 0;
      r.status.wait_hint = 0;
      if (exit_code) r.status.win32_exit_code = *exit_code;
      r.pid = 0;
      r.start_time = 0;
      append_report(r, "manager");
    });
  }

  // One turn of the loop: wait for a command, a connection, the child's end, a line from the
  // service or the nearest deadline, then handle whatever is ready. The handlers below go by the
  // position in `entries`, so the order of the pushes matters.
  void step() {
    std::vector<pollfd> entries;
    // With a control pending no new command is accepted; it waits in the listen queue. So there is
    // one pending_control_ at a time. poll() skips entries whose descriptor is -1, which covers a
    // missing child or connection.
    entries.push_back({ctl_.get(), static_cast<short>(pending_control_ ? 0 : POLLIN), 0});
    entries.push_back({svc_.get(), POLLIN, 0});
    entries.push_back({child_ ? child_->pidfd() : -1, POLLIN, 0});
    entries.push_back({service_.valid() ? service_.get() : -1, POLLIN, 0});
    int timeout = -1;
    auto soonest = deadline_;
    if (pending_control_) soonest = std::min(soonest, control_deadline_);
    if (soonest != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
      // spin until the deadline. A deadline already past gives 0 and not a negative value, which
      // poll() would take as "wait for ever".
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count()));
    }
    if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) {
      phase_ = Phase::Done;
      return;
    }
    // The service's lines are read before the child's end is handled, so a STOPPED report that
    // arrives together with the exit still counts as an orderly stop.
    if (entries[3].revents) read_service();
    if (entries[1].revents) accept_service();
    if (entries[0].revents) accept_command();
    if (entries[2].revents) child_exited();
    // Taken after the handlers, so an answer or an exit that came in during this turn wins over a
    // deadline that passed in the same turn.
    const auto now = Clock::now();
    if (pending_control_ && now >= control_deadline_) answer_control(service_error_code::kRequestTimeout);
    if (now >= deadline_) deadline_passed();
  }

  void accept_service() {
    UniqueFd fd(::accept4(svc_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    // Only the process this monitor started may speak for the service.
    auto peer = peer_credentials(fd.get());
    // The pid must be the child's own, so a process which the child spawned in turn is refused
    // too. The other conditions allow one connection per run, and only while the monitor waits for
    // it.
    if (!peer || !child_ || peer->pid != child_->pid() || service_.valid() || phase_ != Phase::Starting)
      return;
    Lines lines{fd.get()};
    // Nothing else is handled during these up to five seconds. A connection dropped here leaves
    // the phase at Starting, so the child may connect again until deadline_ ends the start.
    auto hello = lines.next(5000ms);
    if (!hello || !hello->starts_with("hello ")) return;
    auto words = std::string_view(*hello).substr(6);
    auto name = words.substr(0, words.find(' '));
    if (ascii_lowercase(name) != ascii_lowercase(name_)) {
      (void)send_line(fd.get(), fmt::format("refused {}", service_error_code::kNotInExe));
      return;
    }
    if (!send_line(fd.get(), "start")) return;
    service_ = std::move(fd);
    // The read that brought the hello may have brought status lines as well. They are moved over
    // and handled at the end of this method, because poll() would not report bytes that have
    // already been read.
    service_lines_ = Lines{service_.get(), std::move(lines.buffer)};
    phase_ = Phase::Running;
    // Lifts the connect timeout. A running service has no time limit until it reports STOPPED or a
    // shutdown arrives.
    deadline_ = Clock::time_point::max();
    finish_start(std::nullopt);
    handle_service_lines();
  }

  void read_service() {
    // A closed connection fails the pending control but leaves the phase alone: what became of the
    // service is decided in child_exited(), when the process itself ends.
    if (!service_lines_.read_more()) {
      handle_service_lines();
      service_.reset();
      if (pending_control_) answer_control(service_error_code::kNotActive);
      return;
    }
    handle_service_lines();
  }

  void handle_service_lines() {
    while (auto line = service_lines_.take()) {
      if (line->starts_with("status ")) {
        auto status = scm_line::parse_status(std::string_view(*line).substr(7));
        if (!status) continue;
        last_state_ = status->current_state;
        update(name_, [&](ServiceRecord& r) {
          r.status = *status;
          append_report(r, "service");
        });
        if (status->current_state == service_state::kStopped) {
          reported_stopped_ = true;
          phase_ = Phase::Exiting;
          // The earlier deadline wins, so a STOPPED report during a shutdown cannot extend the
          // time the shutdown allows.
          deadline_ = std::min(deadline_, Clock::now() + kExitTimeout);
        }
      } else if (line->starts_with("result ") && pending_control_) {
        auto words = std::string_view(*line).substr(7);
        auto space = words.find(' ');
        if (space == std::string_view::npos) continue;
        auto code = number<std::uint32_t>(words.substr(0, space));
        auto rc = number<std::uint32_t>(words.substr(space + 1));
        // The line has the form "result <control> <code>". One that names a different control than
        // the pending one is dropped, such as a late answer to a control that has already timed
        // out.
        if (code && rc && *code == pending_code_) answer_control(*rc);
      }
    }
  }

  void answer_control(std::uint32_t rc) {
    if (!pending_control_) return;
    (void)send_line(pending_control_->get(), fmt::format("result {}", rc));
    pending_control_.reset();
  }

  // Which controls the manager passes on, as the product's manager does: user-defined codes always, the
  // standard ones only when the service said it accepts them.
  std::optional<std::uint32_t> refuse_control(std::uint32_t code, const ServiceRecord& r) const {
    // While the service is starting the caller is told that it cannot take a control yet; in the
    // other phases, or after the connection has closed, that it is not active.
    if (!service_.valid() || phase_ != Phase::Running) {
      return phase_ == Phase::Starting ? service_error_code::kCannotAcceptControl
                                       : service_error_code::kNotActive;
    }
    // Tested before the switch and without regard to controls_accepted: 200 passes for any running
    // service, while 300 falls through to the default and is an invalid parameter.
    if (code >= 128 && code <= 255) return std::nullopt;
    const auto accepted = r.status.controls_accepted;
    switch (code) {
      case service_control::kInterrogate:
        return std::nullopt;
      case service_control::kStop:
        // A stop is already under way, so a second one is refused whatever the service says it
        // accepts.
        if (r.status.current_state == service_state::kStopPending)
          return service_error_code::kCannotAcceptControl;
        return accepted & service_accept::kStop ? std::nullopt
                                                : std::optional(service_error_code::kInvalidServiceControl);
      case service_control::kShutdown:
        return accepted & service_accept::kShutdown
                   ? std::nullopt
                   : std::optional(service_error_code::kInvalidServiceControl);
      case service_control::kPause:
      case service_control::kContinue:
        return accepted & service_accept::kPauseContinue
                   ? std::nullopt
                   : std::optional(service_error_code::kInvalidServiceControl);
      case service_control::kParamChange:
        return accepted & service_accept::kParamChange
                   ? std::nullopt
                   : std::optional(service_error_code::kInvalidServiceControl);
      default:
        return service_error_code::kInvalidParameter;
    }
  }

  void accept_command() {
    UniqueFd fd(::accept4(ctl_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    auto peer = peer_credentials(fd.get());
    // Commands are taken from root alone. Others get no answer; the connection simply closes.
    if (!peer || peer->uid != 0) return;
    Lines lines{fd.get()};
    auto command = lines.next(2000ms);
    if (!command) return;
    if (command->starts_with("control ")) {
      auto code = number<std::uint32_t>(std::string_view(*command).substr(8));
      auto record = load(name_);
      if (!code || !record) {
        (void)send_line(fd.get(), fmt::format("result {}", service_error_code::kInvalidParameter));
        return;
      }
      if (auto refused = refuse_control(*code, *record)) {
        (void)send_line(fd.get(), fmt::format("result {}", *refused));
        return;
      }
      if (!send_line(service_.get(), fmt::format("control {}", *code))) {
        (void)send_line(fd.get(), fmt::format("result {}", service_error_code::kNotActive));
        return;
      }
      // The connection stays open until the service answers, its connection or process ends, or
      // control_deadline_ passes; answer_control() then replies and closes it. The write comes
      // first, so a control that was never delivered is not left pending.
      pending_control_ = std::move(fd);
      pending_code_ = *code;
      control_deadline_ = Clock::now() + kControlTimeout;
    } else if (*command == "start") {
      // A service that has reported STOPPED is stopped for the manager even while its process is still
      // on its way out (a sanitized program's exit can take a second): the start is held until the
      // process is gone, then it starts the service anew.
      if (phase_ == Phase::Exiting && !start_reply_.valid() && !shutting_down_) {
        start_reply_ = std::move(fd);
        start_after_exit_ = true;
        return;
      }
      if (phase_ != Phase::Delay) {
        (void)send_line(fd.get(), fmt::format("error {}", service_error_code::kAlreadyRunning));
        return;
      }
      // In Delay a manual start does not wait for the rest of the delay: it takes the place of the
      // automatic restart and gets its answer through start_reply_.
      start_reply_ = std::move(fd);
      restart();
    } else if (*command == "shutdown") {
      // From here on nothing is restarted, neither by a failure action nor by a held start. The
      // waiting connection gets no text; it closes when the monitor ends, and that is the answer
      // cmd_reboot() waits for.
      shutting_down_ = true;
      waiters_.push_back(std::move(fd));
      if (phase_ == Phase::Delay) {
        phase_ = Phase::Done;
        return;
      }
      auto record = load(name_);
      // True only if the control was really written to a running service that accepts it. No
      // pending_control_ is set, so the service's result line is ignored; its exit or the deadline
      // set below finishes the shutdown.
      const bool told = service_.valid() && phase_ == Phase::Running && record &&
                        (record->status.controls_accepted & service_accept::kShutdown) && !pending_control_ &&
                        send_line(service_.get(), fmt::format("control {}", service_control::kShutdown));
      // A service that takes no shutdown notice goes down with the host at once.
      if (!told && child_) (void)child_->kill(SIGKILL);
      deadline_ = std::min(deadline_, Clock::now() + kShutdownTimeout);
    }
  }

  void child_exited() {
    auto status = child_->try_wait();
    // The child has not ended yet, so everything stays as it is and the loop goes on waiting.
    if (!status || !*status) return;
    child_.reset();
    // Whatever the service still wrote before it ended is part of its story.
    if (service_.valid()) {
      // Stops at the end of the stream or when a pass adds nothing. With 1500 bytes waiting the
      // buffer grows to 1024, then to 1500, and the third pass finds no more. The size check
      // matters when another process still holds the socket open, since the end of the stream
      // would then not come.
      for (std::size_t before = SIZE_MAX;
           service_lines_.read_more() && service_lines_.buffer.size() != before;) {
        before = service_lines_.buffer.size();
      }
      handle_service_lines();
      service_.reset();
    }
    if (pending_control_) answer_control(service_error_code::kNotActive);

    // Three endings are told apart: the process never connected, it ended without reporting
    // STOPPED, or it stopped in order. The first two are failures and get an exit code from the
    // manager; the third keeps the code the service reported.
    const bool never_connected = phase_ == Phase::Starting;
    bool failed = false;
    std::optional<std::uint32_t> exit_code;
    if (never_connected) {
      exit_code = service_error_code::kRequestTimeout;
      failed = true;
    } else if (!reported_stopped_) {
      exit_code = service_error_code::kProcessAborted;
      failed = true;
    }
    // A held start is answered by the start it makes below, not by this ending.
    if (!start_after_exit_) {
      finish_start(never_connected ? std::optional(Failure{service_error_code::kRequestTimeout})
                                   : std::nullopt);
    }
    // Has to come before any restart, because restart() goes ahead only when the record says
    // STOPPED.
    mark_stopped(exit_code);

    auto record = load(name_);
    if (!record) {
      finish_start(Failure{service_error_code::kDoesNotExist});
      phase_ = Phase::Done;
      return;
    }
    // cmd_delete() only marks a service that is still up; the record is removed here, once the
    // process is gone. A start held until now is told that the service is marked for deletion.
    if (record->delete_pending) {
      finish_start(Failure{service_error_code::kMarkedForDelete});
      TableLock lock;
      fs::remove(service_record_path(name_));
      phase_ = Phase::Done;
      return;
    }
    // With the failure flag set, an orderly stop with a non-zero exit code counts as a failure too
    // and goes through the actions below.
    if (!failed && record->failure_flag && record->status.win32_exit_code != 0) failed = true;
    // A held start comes before the failure actions: the service is started at once, and this
    // ending is not added to the failure count.
    if (start_after_exit_ && !shutting_down_) {
      start_after_exit_ = false;
      restart();
      return;
    }
    if (!failed || shutting_down_) {
      phase_ = Phase::Done;
      return;
    }
    // A failure counts against the actions; the count starts over once a reset period has passed
    // without failures.
    std::optional<FailureAction> action;
    update(name_, [&](ServiceRecord& r) {
      const auto now = wall_ms();
      // With a reset of 60 and 70000 ms since the last failure, 70000 > 60000 clears the count,
      // and this failure becomes number 1. A reset of 0 means the count is never cleared by time.
      if (r.failure_reset_seconds > 0 && r.last_failure_ms > 0 &&
          now - r.last_failure_ms > static_cast<std::int64_t>(r.failure_reset_seconds) * 1000) {
        r.failure_count = 0;
      }
      ++r.failure_count;
      r.last_failure_ms = now;
      if (!r.failure_actions.empty()) {
        // The nth failure takes the nth action, and the last action repeats. With two actions,
        // failure 1 takes index 0, failure 2 index 1, and failure 5 gives min(5, 2) - 1 = 1. The
        // count was just raised, so the subtraction does not go below zero.
        action = r.failure_actions[std::min<std::size_t>(r.failure_count, r.failure_actions.size()) - 1];
      }
    });
    // Without actions, or with an action other than a restart, the monitor ends here, and a later
    // start forks a new one.
    if (!action || action->type != FailureAction::Type::Restart) {
      phase_ = Phase::Done;
      return;
    }
    phase_ = Phase::Delay;
    deadline_ = Clock::now() + std::chrono::milliseconds(action->delay_ms);
  }

  void deadline_passed() {
    // Cleared first, so the kill below is sent once and the loop does not spin on a deadline that
    // has passed. The phase stays as it is; the end of the killed process arrives through its
    // pidfd and child_exited() does the rest.
    deadline_ = Clock::time_point::max();
    switch (phase_) {
      case Phase::Delay:
        restart();
        break;
      case Phase::Starting:
      case Phase::Running:
      case Phase::Exiting:
        // Not connected in time, not gone after STOPPED, or not gone at a reboot: the process is killed.
        if (child_) (void)child_->kill(SIGKILL);
        break;
      case Phase::Done:
        break;
    }
  }

  void restart() {
    // Someone may have deleted the service or changed it meanwhile; a restart only follows a stop.
    bool claimed = false;
    {
      // The lock lives in this block alone, since begin_start() calls update(), which needs to
      // take it. START_PENDING is written before the lock is released, so a cmd_delete() arriving
      // next marks the record instead of removing it under a service that is coming up.
      TableLock lock;
      auto record = load(name_);
      if (record && !record->delete_pending && record->start_type != "disabled" &&
          record->status.current_state == service_state::kStopped) {
        record->status.current_state = service_state::kStartPending;
        write_record(*record);
        claimed = true;
      }
    }
    if (!claimed) {
      finish_start(Failure{service_error_code::kServiceDisabled});
      phase_ = Phase::Done;
      return;
    }
    begin_start();
  }

  std::string name_;
  // Members are destroyed in reverse order, so the lock goes after the sockets and waiters have
  // closed. A start that arrives in between finds the lock held and no one to connect to, and
  // start_service() tries again.
  std::optional<FileLock> lock_;
  // First the pipe of the command that forked this monitor, later the connection of a start that
  // arrived during Delay or Exiting. Empty when nobody waits.
  UniqueFd start_reply_;
  UniqueFd svc_;
  UniqueFd ctl_;
  UniqueFd service_;
  Lines service_lines_;
  std::optional<Child> child_;
  std::optional<UniqueFd> pending_control_;
  std::uint32_t pending_code_ = 0;
  Clock::time_point control_deadline_ = Clock::time_point::max();
  // Connections of shutdown commands. Nothing is written to them; they are kept so that they close
  // when the monitor ends.
  std::vector<UniqueFd> waiters_;
  Phase phase_ = Phase::Starting;
  // Belongs to the current phase: connect timeout, exit timeout or restart delay, shortened by a
  // shutdown. The maximum means none is set, and step() then waits without limit.
  Clock::time_point deadline_ = Clock::time_point::max();
  std::uint32_t last_state_ = service_state::kStopped;
  bool reported_stopped_ = false;
  bool shutting_down_ = false;
  bool start_after_exit_ = false;  // a start arrived between the STOPPED report and the process's end
};

// ---- Commands ----

[[noreturn]] void fail(std::string_view op, std::uint32_t code) {
  std::fprintf(stderr, "tolvane-scm: %.*s FAILED %u: %s\n", static_cast<int>(op.size()), op.data(), code,
               service_error(code).display().c_str());
  // Exits without unwinding, so a TableLock of the caller is not destroyed; its descriptor closes
  // with the process. Must not be called in the monitor, where it would take the supervision of
  // the service down with it.
  std::exit(1);
}

// Ends the program with a message when the name is invalid or the record cannot be read, so
// callers get a usable record. It takes no lock: a caller that means to write the record back must
// already hold the TableLock.
ServiceRecord need(std::string_view op, std::string_view name) {
  if (!validate_service_name(name)) fail(op, service_error_code::kInvalidName);
  auto record = read_service_record(name);
  if (!record) fail(op, record.error().code);
  return *record;
}

// "key= value" pairs after the service name, as the product's sc tool takes them.
std::map<std::string, std::string> options(std::string_view op, int argc, char** argv, int first) {
  std::map<std::string, std::string> out;
  for (int i = first; i < argc; i += 2) {
    std::string key = argv[i];
    // The equals sign has to end its own word: "start= auto" arrives as two arguments and is
    // taken, "start=auto" as one and is refused. A key without a value is refused too, and when a
    // key is repeated the last value counts.
    if (key.empty() || key.back() != '=' || i + 1 >= argc) fail(op, service_error_code::kInvalidParameter);
    key.pop_back();
    out[ascii_lowercase(key)] = argv[i + 1];
  }
  return out;
}

// Changes only the copy in memory. A bad option ends the program through fail() before the caller
// reaches write_record(), so a command with one wrong option changes nothing in the table.
void apply_config(std::string_view op, ServiceRecord& r, const std::map<std::string, std::string>& opts) {
  for (const auto& [key, value] : opts) {
    if (key == "binpath") {
      if (value.find_first_of("\n\r") != std::string::npos) fail(op, service_error_code::kInvalidParameter);
      r.command = value;
    } else if (key == "start") {
      if (value != "auto" && value != "demand" && value != "disabled" && value != "boot" &&
          value != "system" && value != "delayed-auto") {
        fail(op, service_error_code::kInvalidParameter);
      }
      r.start_type = value;
    } else if (key == "obj") {
      if (value.find_first_of("\n\r") != std::string::npos) fail(op, service_error_code::kInvalidParameter);
      r.account = value;
    } else if (key == "type" || key == "displayname" || key == "password" || key == "depend" ||
               key == "error") {
      // Accepted and not kept: nothing here depends on them.
    } else {
      fail(op, service_error_code::kInvalidParameter);
    }
  }
}

int cmd_create(int argc, char** argv) {
  if (argc < 3) fail("CreateService", service_error_code::kInvalidParameter);
  const std::string name = argv[2];
  if (!validate_service_name(name)) fail("CreateService", service_error_code::kInvalidName);
  auto opts = options("CreateService", argc, argv, 3);
  if (!opts.contains("binpath")) fail("CreateService", service_error_code::kInvalidParameter);
  // Taken before the check for an existing record, so two creates of the same name cannot both
  // find it free.
  TableLock lock;
  if (load(name)) fail("CreateService", service_error_code::kServiceExists);
  ServiceRecord r;
  r.name = name;
  apply_config("CreateService", r, opts);
  write_record(r);
  std::puts(status_json(r).c_str());
  return 0;
}

int cmd_config(int argc, char** argv) {
  if (argc < 3) fail("ChangeServiceConfig", service_error_code::kInvalidParameter);
  const std::string name = argv[2];
  auto opts = options("ChangeServiceConfig", argc, argv, 3);
  TableLock lock;
  auto r = need("ChangeServiceConfig", name);
  if (r.delete_pending) fail("ChangeServiceConfig", service_error_code::kMarkedForDelete);
  apply_config("ChangeServiceConfig", r, opts);
  write_record(r);
  std::puts(status_json(r).c_str());
  return 0;
}

int cmd_failure(int argc, char** argv) {
  if (argc < 3) fail("ChangeServiceConfig2", service_error_code::kInvalidParameter);
  const std::string name = argv[2];
  auto opts = options("ChangeServiceConfig2", argc, argv, 3);
  TableLock lock;
  auto r = need("ChangeServiceConfig2", name);
  for (const auto& [key, value] : opts) {
    if (key == "reset") {
      // "infinite" is stored as 0, which child_exited() reads as "never start the count over".
      auto seconds = value == "infinite" ? std::optional<std::uint32_t>(0) : number<std::uint32_t>(value);
      if (!seconds) fail("ChangeServiceConfig2", service_error_code::kInvalidParameter);
      r.failure_reset_seconds = *seconds;
    } else if (key == "actions") {
      auto actions = parse_failure_actions(value);
      if (!actions) fail("ChangeServiceConfig2", service_error_code::kInvalidParameter);
      r.failure_actions = *actions;
    } else if (key != "reboot" && key != "command") {
      fail("ChangeServiceConfig2", service_error_code::kInvalidParameter);
    }
  }
  write_record(r);
  std::puts(status_json(r).c_str());
  return 0;
}

int cmd_failureflag(int argc, char** argv) {
  if (argc != 4 || (std::string_view(argv[3]) != "0" && std::string_view(argv[3]) != "1")) {
    fail("ChangeServiceConfig2", service_error_code::kInvalidParameter);
  }
  TableLock lock;
  auto r = need("ChangeServiceConfig2", argv[2]);
  r.failure_flag = std::string_view(argv[3]) == "1";
  write_record(r);
  std::puts(status_json(r).c_str());
  return 0;
}

// Tests the lock rather than the pid in the table: the monitor holds it for as long as it lives,
// however it ends. If the attempt succeeds, nobody held the lock, and it is let go again on
// return. An error other than Held counts as no monitor.
bool monitor_alive(std::string_view name) {
  auto lock = FileLock::try_acquire(run_path(name, ".lock"));
  return !lock && lock.error().kind == FileLockError::Kind::Held;
}

int cmd_delete(int argc, char** argv) {
  if (argc != 3) fail("DeleteService", service_error_code::kInvalidParameter);
  TableLock lock;
  auto r = need("DeleteService", argv[2]);
  if (r.delete_pending) fail("DeleteService", service_error_code::kMarkedForDelete);
  // The state matters as well as the monitor: one that waits in Delay is alive, but its service is
  // STOPPED. The record is then removed at once, and restart() finds it gone and ends the monitor.
  if (monitor_alive(r.name) && r.status.current_state != service_state::kStopped) {
    // A running service is deleted once it has stopped, as on the product's host.
    r.delete_pending = true;
    write_record(r);
  } else {
    fs::remove(service_record_path(r.name));
  }
  std::puts(status_json(r).c_str());
  return 0;
}

// The answer to a start: nullopt once the service's dispatcher has connected, else the error code.
struct StartAnswer {
  std::optional<std::uint32_t> failure;
  bool unanswered = false;  // the other end closed without answering
};

StartAnswer read_start_answer(int fd) {
  Lines lines{fd};
  // Five seconds longer than the monitor gives the service to connect, so the monitor's own
  // verdict normally arrives before this wait ends.
  auto answer = lines.next(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout + 5s));
  if (!answer) return {service_error_code::kRequestTimeout, lines.eof};
  if (*answer == "ok") return {};
  if (!answer->starts_with("error ")) return {service_error_code::kInvalidParameter};
  return {number<std::uint32_t>(std::string_view(*answer).substr(6))
              .value_or(service_error_code::kInvalidParameter)};
}

[[noreturn]] void become_monitor(const std::string& name, FileLock monitor_lock, int report_fd) {
  // Detach twice, so the monitor belongs to no terminal and nobody has to reap it.
  ::setsid();
  // The first child leaves at once, so the waitpid() in try_start_service() returns quickly. It
  // uses _exit() because exit handlers and stdio buffers belong to the process it was forked from.
  if (::fork() != 0) ::_exit(0);
  int null = ::open("/dev/null", O_RDWR);
  fs::create_directories(scm_dir() / "logs");
  int log = ::open(log_path(name, ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(log >= 0 ? log : null, 2);
  if (null > 2) ::close(null);
  if (log > 2) ::close(log);
  // The monitor outlives whoever started it: it must not keep their pipes, locks or sockets open.
  std::vector<int> inherited;
  // The descriptors are listed first and closed afterwards, because closing them during the walk
  // would hit the one the directory iterator reads from. That one is in the list too, but already
  // closed by then, so its close() merely fails.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    if (auto fd = number<int>(entry.path().filename().string())) inherited.push_back(*fd);
  }
  for (int fd : inherited) {
    if (fd > 2 && fd != monitor_lock.fd() && fd != report_fd) ::close(fd);
  }
  ::signal(SIGPIPE, SIG_IGN);
  int code = 1;
  // An exception ends the monitor with a line in the service's log. Its descriptors close with it,
  // so a command still waiting for an answer sees the end of the stream instead of waiting for its
  // timeout.
  try {
    Monitor monitor(name, std::move(monitor_lock), report_fd);
    code = monitor.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane-scm monitor: %s\n", e.what());
  }
  ::_exit(code);
}

// One try of a start: to the live monitor, or through a new one.
StartAnswer try_start_service(const std::string& name) {
  UniqueFd report;
  {
    // Held until the monitor has been forked, so two starts at the same time cannot both find the
    // monitor lock free and set up a new one.
    TableLock lock;
    auto record = load(name);
    if (!record) return {service_error_code::kDoesNotExist};
    if (record->delete_pending) return {service_error_code::kMarkedForDelete};
    if (record->start_type == "disabled") return {service_error_code::kServiceDisabled};
    fs::create_directories(scm_dir() / "run");
    // Taken here and carried over the fork by the child, so there is no gap in which the new
    // monitor exists without its lock. Held means a monitor already lives, and the start is handed
    // to it further down.
    auto monitor_lock = FileLock::try_acquire(run_path(name, ".lock"));
    if (!monitor_lock && monitor_lock.error().kind != FileLockError::Kind::Held) {
      return {service_error_code::kInvalidParameter};
    }
    if (monitor_lock) {
      // No monitor: whatever the table says of a running process is left from one that is gone.
      record->status = ServiceStatus{};
      record->status.current_state = service_state::kStartPending;
      record->pid = 0;
      record->start_time = 0;
      write_record(*record);
      // The monitor reports on this pipe. Once this process has closed its own write end, the
      // death of the monitor shows as the end of the stream; O_CLOEXEC keeps the service it spawns
      // from holding that end open.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return {static_cast<std::uint32_t>(errno)};
      report.reset(fds[0]);
      std::fflush(nullptr);
      const pid_t first = ::fork();
      if (first < 0) {
        ::close(fds[1]);
        return {static_cast<std::uint32_t>(errno)};
      }
      if (first == 0) {
        // The table lock is this process's to release, not the monitor's to keep.
        ::close(lock.fd());
        ::close(fds[0]);
        become_monitor(name, std::move(*monitor_lock), fds[1]);
      }
      ::close(fds[1]);
      // Reaps the first child, which exits right after forking the monitor.
      int status = 0;
      while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // Read only after the table lock has been released: the new monitor needs that lock in
  // begin_start() to record the process, and would otherwise be stuck until one side timed out.
  if (report) {
    auto answer = read_start_answer(report.get());
    // The monitor this start forked answers it: its silence is an answer of its own, not one to retry.
    answer.unanswered = false;
    return answer;
  }
  // A monitor lives: it runs the service (already running) or waits to restart it (starts it now).
  auto fd = connect_to(run_path(name, ".ctl"));
  // No connection usually means a monitor on its way out, so the answer is marked unanswered and
  // start_service() tries again. If that lasts until its deadline, the code given here is what the
  // user sees.
  if (!fd || !send_line(fd->get(), "start")) return {service_error_code::kAlreadyRunning, true};
  return read_start_answer(fd->get());
}

// Starts `name`: hands it to its live monitor (one waiting to restart), or forks a new monitor. None once
// the service's dispatcher has connected, else the error code.
std::optional<std::uint32_t> start_service(const std::string& name) {
  // A monitor whose service has ended (and is reported STOPPED) closes its control socket and releases its
  // lock on its way out; a start that meets it in between, refused or left unanswered, is tried again once
  // it is gone, as the manager starts a stopped service.
  const auto deadline = Clock::now() + kExitTimeout;
  for (;;) {
    auto answer = try_start_service(name);
    if (!answer.unanswered || Clock::now() >= deadline) return answer.failure;
    std::this_thread::sleep_for(20ms);
  }
}

int cmd_start(int argc, char** argv) {
  if (argc < 3) fail("StartService", service_error_code::kInvalidParameter);
  // Goes on with the name as the record spells it, not as it was typed.
  const std::string name = need("StartService", argv[2]).name;
  if (auto failure = start_service(name)) fail("StartService", *failure);
  std::puts(status_json(need("StartService", name)).c_str());
  return 0;
}

int cmd_control(std::string_view op, const std::string& name_arg, std::uint32_t code) {
  const auto record = need(op, name_arg);
  // Both are needed: a monitor waiting to restart its service is alive with a STOPPED record, and
  // a dead monitor may leave a RUNNING one behind.
  if (!monitor_alive(record.name) || record.status.current_state == service_state::kStopped) {
    fail(op, service_error_code::kNotActive);
  }
  auto fd = connect_to(run_path(record.name, ".ctl"));
  if (!fd) fail(op, service_error_code::kNotActive);
  (void)send_line(fd->get(), fmt::format("control {}", code));
  Lines lines{fd->get()};
  auto answer = lines.next(std::chrono::duration_cast<std::chrono::milliseconds>(kControlTimeout + 5s));
  if (!answer || !answer->starts_with("result ")) fail(op, service_error_code::kRequestTimeout);
  auto rc = number<std::uint32_t>(std::string_view(*answer).substr(7));
  if (!rc) fail(op, service_error_code::kRequestTimeout);
  // Zero means the service has answered the control, not that it has done what was asked: after a
  // stop, the status printed below can still show it on its way down.
  if (*rc != 0) fail(op, *rc);
  std::puts(status_json(need(op, record.name)).c_str());
  return 0;
}

int cmd_query(int argc, char** argv) {
  if (argc != 3) fail("QueryServiceStatus", service_error_code::kInvalidParameter);
  auto record = need("QueryServiceStatus", argv[2]);
  // A monitor that died (killed with the host) leaves a state nothing drives any more.
  if (record.status.current_state != service_state::kStopped && !monitor_alive(record.name)) {
    // Corrects only the copy that is printed. The table keeps the old state until the next start
    // or reboot rewrites it.
    record.status = ServiceStatus{};
    record.pid = 0;
  }
  std::puts(status_json(record).c_str());
  return 0;
}

int cmd_reboot() {
  // Collected before anything is stopped, since the shutdown itself rewrites and removes files in
  // this directory. Files that do not parse as a record are left out.
  std::vector<ServiceRecord> records;
  if (fs::exists(service_table_directory())) {
    for (const auto& entry : fs::directory_iterator(service_table_directory())) {
      // A record being replaced (the durable writer's ".tmp" file) is not a service.
      if (entry.path().filename().string().starts_with(".tmp")) continue;
      auto text = std::ifstream(entry.path());
      std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
      if (auto record = parse_service_record(content)) records.push_back(*record);
    }
  }
  // Shut down: every live monitor stops its service and ends; the closed connection says it is done.
  std::vector<UniqueFd> pending;
  for (const auto& r : records) {
    if (!monitor_alive(r.name)) continue;
    // Every monitor is told before any is waited for, so the services go down side by side and
    // share the one deadline below.
    auto fd = connect_to(run_path(r.name, ".ctl"));
    if (fd && send_line(fd->get(), "shutdown")) pending.push_back(std::move(*fd));
  }
  const auto deadline = Clock::now() + kShutdownTimeout + 10s;
  for (auto& fd : pending) {
    Lines lines{fd.get()};
    // A monitor sends no line here, so each call ends by timeout or by the end of the stream. The
    // short slices let the loop look at the shared deadline again.
    while (!lines.eof && Clock::now() < deadline)
      (void)lines.next(200ms);
  }
  // A monitor that died before the reboot left its state behind; the new boot starts clean.
  for (auto& r : records) {
    // update() reads each record anew, so one that was deleted during the shutdown is skipped and
    // not written back from the old copy.
    update(r.name, [](ServiceRecord& record) {
      if (record.status.current_state != service_state::kStopped) {
        record.status.current_state = service_state::kStopped;
        record.pid = 0;
        record.start_time = 0;
      }
      // Failures from before the boot do not count afterwards: the first failure takes the first
      // action again.
      record.failure_count = 0;
    });
  }
  {
    fs::create_directories(scm_dir());
    const fs::path last_boot = scm_dir() / "last-boot-ms";
    if (auto written = write_file_atomic(last_boot, std::to_string(wall_ms()) + "\n", {.mode = 0644});
        !written)
      throw std::runtime_error("cannot write " + last_boot.string() + ": " + written.error().display());
  }
  int code = 0;
  // These copies date from before the shutdown, but start_service() checks the table again and
  // refuses a service that has been deleted or disabled meanwhile. One that fails to start does
  // not hold up the others; it only turns the exit code into 1.
  for (const auto& r : records) {
    if (!is_auto_start(r.start_type) || r.delete_pending) continue;
    if (auto failure = start_service(r.name)) {
      std::fprintf(stderr, "tolvane-scm: StartService %s FAILED %u: %s\n", r.name.c_str(), *failure,
                   service_error(*failure).display().c_str());
      code = 1;
    } else if (auto now = load(r.name)) {
      std::puts(status_json(*now).c_str());
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fputs(
        "usage: tolvane-scm create|config|failure|failureflag|delete|start|stop|control|query|reboot ...\n",
        stderr);
    return 2;
  }
  const std::string_view command = argv[1];
  try {
    if (command == "create") return cmd_create(argc, argv);
    if (command == "config") return cmd_config(argc, argv);
    if (command == "failure") return cmd_failure(argc, argv);
    if (command == "failureflag") return cmd_failureflag(argc, argv);
    if (command == "delete") return cmd_delete(argc, argv);
    if (command == "start") return cmd_start(argc, argv);
    // "stop" is a control with a fixed code. With a wrong number of arguments, "stop", "control"
    // and "reboot" fall through to the message at the end and exit code 2, while the other
    // commands check their own arguments and fail with 1.
    if (command == "stop" && argc == 3) return cmd_control("ControlService", argv[2], service_control::kStop);
    if (command == "control" && argc == 4) {
      auto code = number<std::uint32_t>(argv[3]);
      if (!code) fail("ControlService", service_error_code::kInvalidParameter);
      return cmd_control("ControlService", argv[2], *code);
    }
    if (command == "query") return cmd_query(argc, argv);
    if (command == "reboot" && argc == 2) return cmd_reboot();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane-scm: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "tolvane-scm: unknown command or arguments: %s\n", argv[1]);
  return 2;
}
