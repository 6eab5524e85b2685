// The supervisor of one running container: it stands for the container's main process (signals sent to it
// go on to the process), turns the process's output into timestamped log lines, and records the exit.

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "state.hpp"
#include "wslc.hpp"

namespace tolvane::sim::wslc {

fs::path platform_root();

namespace {

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t pending_signal = 0;

// A signal that comes before the process exists (a stop right after the start) is kept for it: dropped,
// it would leave the stop waiting on a process that was never told.
void forward_signal(int sig) {
  if (child_pid > 0)
    ::kill(child_pid, sig);
  else
    pending_signal = sig;
}

std::string timestamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  ::gmtime_r(&ts.tv_sec, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%09ldZ", buf, ts.tv_nsec);
  return out;
}

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  uid_t uid = 0;
  gid_t gid = 0;
  bool switch_user = false;
};

std::string mapped(const json& record, const std::string& inner) {
  return mounted_path(record, inner).value_or(inner);
}

// Lets an unprivileged database user reach its directories under the host root (search permission only).
void open_path_for_search(const fs::path& dir) {
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0)
      ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
    if (p == platform_root()) break;
  }
}

void log_line(int log_fd, const std::string& stream, const std::string& text) {
  std::string line = timestamp() + " " + stream + " " + text + "\n";
  (void)!::write(log_fd, line.data(), line.size());
}

int run_and_log(const Launch& launch, int log_fd) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return 1;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP})
      ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (launch.switch_user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(launch.gid) != 0 || ::setuid(launch.uid) != 0)
        ::_exit(126);
    }
    std::vector<std::string> argv_text = {launch.program};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = launch.env;
    std::vector<char*> envp;
    for (auto& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execvpe(launch.program.c_str(), argv.data(), envp.data());
    std::fprintf(stderr, "exec %s: %s\n", launch.program.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  child_pid = pid;
  // Still blocked in the child until it has reset its dispositions: the signal ends it there.
  if (pid > 0 && pending_signal != 0) ::kill(pid, pending_signal);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) return 1;

  std::string partial[2];
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int status = 0;
  bool reaped = false;
  for (;;) {
    int n = ::poll(fds, 2, 200);
    if (n > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got <= 0) {
          if (got < 0 && errno == EINTR) continue;
          if (!partial[i].empty()) log_line(log_fd, i == 0 ? "stdout" : "stderr", partial[i]);
          partial[i].clear();
          ::close(fds[i].fd);
          fds[i].fd = -1;
          continue;
        }
        partial[i].append(buf, static_cast<size_t>(got));
        size_t cut;
        while ((cut = partial[i].find('\n')) != std::string::npos) {
          log_line(log_fd, i == 0 ? "stdout" : "stderr", partial[i].substr(0, cut));
          partial[i].erase(0, cut + 1);
        }
      }
    }
    if (fds[0].fd < 0 && fds[1].fd < 0) break;
    // A descendant may keep the pipes open after the main process ended; its end is what counts.
    if (n == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  while (!reaped) {
    if (::waitpid(pid, &status, 0) == pid)
      reaped = true;
    else if (errno != EINTR)
      return 1;
  }
  child_pid = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int supervise_main(const std::string& name, long generation) {
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP})
    ::sigaction(sig, &sa, nullptr);

  // The starter holds the state lock until it has recorded this process.
  json record;
  json cat = catalogue();
  update_state([&](json& state) {
    if (state["containers"].contains(name)) record = state["containers"][name];
  });
  if (record.is_null() || record["generation"].get<long>() != generation) return 1;
  const fs::path dir = container_dir(name);
  int log_fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return 1;

  std::string key = record.value("catalogue", "");
  json entry = cat["images"].contains(key) ? cat["images"][key] : json::object();
  std::string kind = entry.value("kind", "app");
  Launch launch;
  for (const auto& line : [&] {
         std::vector<std::string> lines;
         std::string text = read_text(dir / "env");
         size_t start = 0;
         while (start < text.size()) {
           size_t cut = text.find('\n', start);
           if (cut == std::string::npos) cut = text.size();
           if (cut > start) lines.push_back(text.substr(start, cut - start));
           start = cut + 1;
         }
         return lines;
       }())
    launch.env.push_back(line);
  launch.env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  launch.env.push_back("HOSTNAME=" + record.value("hostname", name));
  std::vector<std::string> command = record["command"].get<std::vector<std::string>>();
  int exit_code = 0;

  if (kind == "postgres") {
    fs::path data = mapped(record, env_value(launch.env, "PGDATA", "/var/lib/postgresql/data"));
    fs::path run = dir / "run";
    fs::create_directories(data);
    fs::create_directories(run);
    const fs::path bin = "/usr/lib/postgresql/15/bin";
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) pw = ::getpwnam("nobody");
      if (pw != nullptr) {
        launch.switch_user = true;
        launch.uid = pw->pw_uid;
        launch.gid = pw->pw_gid;
        ::chown(data.c_str(), launch.uid, launch.gid);
        ::chown(run.c_str(), launch.uid, launch.gid);
        open_path_for_search(data.parent_path());
        open_path_for_search(run.parent_path());
      }
    }
    if (!fs::exists(data / "PG_VERSION")) {
      // What the image's entry point does on an empty volume: a cluster with the configured password.
      // Without its closing fsync of every file: the tests end servers by killing processes, never the
      // machine, so the page cache keeps everything, and the sync is seconds of each appliance's start.
      fs::path pwfile = run / "initdb.pw";
      write_private_file(pwfile, env_value(launch.env, "POSTGRES_PASSWORD", "postgres") + "\n");
      if (launch.switch_user) ::chown(pwfile.c_str(), launch.uid, launch.gid);
      Launch init = launch;
      init.program = (bin / "initdb").string();
      init.args = {"-D",
                   data.string(),
                   "-U",
                   env_value(launch.env, "POSTGRES_USER", "postgres"),
                   "--pwfile=" + pwfile.string(),
                   "--auth-local=trust",
                   "--auth-host=scram-sha-256",
                   "-E",
                   "UTF8",
                   "--no-sync"};
      exit_code = run_and_log(init, log_fd);
      fs::remove(pwfile);
    }
    // A cluster whose server was killed (a host restart) keeps its lock files, the data directory's and the
    // socket's; the container's fresh process space makes the recorded server gone, as the real image sees
    // it. Here the dead server's pid can already belong to another process (pids wrap quickly on a busy
    // host), and PostgreSQL would then refuse to start, so a lock that names no live postgres goes.
    for (const fs::path& lock : {data / "postmaster.pid", run / ".s.PGSQL.5432.lock"}) {
      if (!fs::exists(lock)) continue;
      std::string first = read_text(lock);
      long recorded = std::atol(first.substr(0, first.find('\n')).c_str());
      std::string comm = recorded > 0 ? read_text("/proc/" + std::to_string(recorded) + "/comm") : "";
      if (comm != "postgres\n" || process_start_ticks(static_cast<pid_t>(recorded)).empty()) fs::remove(lock);
    }
    // A container's server listens on its port in a network of its own. Here it listens on its socket
    // alone (a TCP port of this host shared by every test would be open to any of their programs until the
    // server binds it, after initdb, seconds later); the port only names the socket.
    launch.program = (bin / "postgres").string();
    // Writes still reach the kernel at each commit, so a killed server loses nothing; only the flushes to
    // the disk, which only a machine's crash would need, are left out.
    launch.args = {"-D", data.string(),       "-k", run.string(), "-p", "5432",
                   "-c", "listen_addresses=", "-c", "fsync=off"};
    // A container of the quadlet stand-ins has a loopback address of its own, where its server listens
    // on the container's port as it would on the container's network.
    if (record.value("listen_on_ip", false)) {
      launch.args[7] = "listen_addresses=" + record["ip"].get<std::string>();
      const fs::path hba = data / "pg_hba.conf";
      const std::string rule = "host all all 127.0.0.0/8 scram-sha-256\n";
      if (fs::exists(hba) && read_text(hba).find(rule) == std::string::npos) {
        std::ofstream out(hba, std::ios::app);
        out << rule;
      }
    }
  } else if (kind == "valkey") {
    std::vector<std::string> args;
    for (size_t i = 1; i < command.size(); ++i)
      args.push_back(mapped(record, command[i]));
    fs::path data = mapped(record, "/data");
    fs::create_directories(data);
    // The server applies a configuration file's `dir` line while it reads the file, before any option
    // given after it: a container path there would end it. The server reads a copy whose paths are mapped
    // as the container's mounts map them.
    if (!args.empty() && !args.front().starts_with("--") && fs::is_regular_file(args.front())) {
      std::string copy;
      const std::string text = read_text(args.front());
      for (size_t start = 0; start < text.size();) {
        size_t cut = text.find('\n', start);
        if (cut == std::string::npos) cut = text.size();
        const std::string line = text.substr(start, cut - start);
        start = cut + 1;
        if (line.starts_with("dir "))
          copy += "dir " + mapped(record, line.substr(4)) + "\n";
        else
          copy += line + "\n";
      }
      const fs::path config = dir / "redis.conf";
      write_private_file(config, copy);
      args.front() = config.string();
    }
    launch.program = "redis-server";
    launch.args = args;
    // Given after the configuration file, these take precedence over its lines. As PostgreSQL, the server
    // listens on a socket in the container's directory only (no TCP port another program could take).
    for (std::string a : {std::string("--port"), std::string("0"), std::string("--unixsocket"),
                          valkey_socket(name).string(), std::string("--unixsocketperm"), std::string("700"),
                          std::string("--dir"), data.string(), std::string("--daemonize"), std::string("no")})
      launch.args.push_back(a);
    if (record.value("listen_on_ip", false))
      for (std::string a : {std::string("--port"), std::string("6379"), std::string("--bind"),
                            record["ip"].get<std::string>()})
        launch.args.push_back(a);
  } else {
    std::string listen;
    for (const auto& publish : record["publish"]) {
      if (!listen.empty()) listen += ",";
      if (record.value("listen_on_ip", false))
        listen +=
            record["ip"].get<std::string>() + ":" + std::to_string(publish["container_port"].get<int>());
      else
        listen +=
            publish["host_ip"].get<std::string>() + ":" + std::to_string(publish["host_port"].get<int>());
    }
    launch.program = (fs::read_symlink("/proc/self/exe").parent_path() / "tolvane-sim-app").string();
    launch.env.push_back("TOLVANE_SIM_APP_LISTEN=" + listen);
    launch.env.push_back("TOLVANE_SIM_APP_NAME=" + name);
    std::string release = entry.value("release", "");
    if (record["labels"].contains("tolvane.release")) release = record["labels"]["tolvane.release"];
    launch.env.push_back("TOLVANE_SIM_APP_RELEASE=" + release);
    if (env_value(launch.env, "TOLVANE_SIM_APP_BEHAVIOUR", "").empty())
      launch.env.push_back("TOLVANE_SIM_APP_BEHAVIOUR=" + entry.value("behaviour", std::string("ready")));
  }
  if (exit_code == 0) exit_code = run_and_log(launch, log_fd);
  ::close(log_fd);

  pid_t self = ::getpid();
  update_state([&](json& state) {
    if (!state["containers"].contains(name)) return;
    json& current = state["containers"][name];
    if (current["generation"].get<long>() != generation || current.value("pid", 0) != self) return;
    current["status"] = "exited";
    current["exit_code"] = exit_code;
    current["finished_ms"] = unix_ms();
  });
  return 0;
}

fs::path platform_root() {
  return sim_dir().parent_path();
}

}  // namespace tolvane::sim::wslc
