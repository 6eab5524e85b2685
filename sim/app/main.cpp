// tolvane-sim-app: the small HTTP application that stands in for a customer's app image in tests.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t cut = text.find(sep, start);
    if (cut == std::string_view::npos) cut = text.size();
    if (cut > start) parts.emplace_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  return parts;
}

int listen_on(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // One connection per request, answered one at a time: under load the proxy connects faster than they are
  // answered, and a full accept queue drops the SYN, which the client sends again only a second later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Held answers wait for their time or for "/release", whichever comes first: a test ends them when it
// chooses, not when a timer it must guess runs out.
struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  unsigned long generation = 0;
};

Holds& holds() {
  static Holds state;
  return state;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The value of the request's first header `name` (lower-case), without surrounding spaces.
std::string header_value(const std::string& request, const std::string& name) {
  size_t start = request.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t end = request.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string line = request.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        return value;
      }
    }
    start = end;
  }
  return {};
}

std::string read_whole(const std::string& path) {
  std::string out;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
      out.append(buf, n);
    std::fclose(file);
  }
  return out;
}

}  // namespace

int main() {
  const std::string name = env_or("TOLVANE_SIM_APP_NAME", "app");
  const std::string release = env_or("TOLVANE_SIM_APP_RELEASE", "");
  const std::string behaviour = env_or("TOLVANE_SIM_APP_BEHAVIOUR", "ready");
  const auto started = Clock::now();
  std::printf("tolvane-sim-app %s release %s behaviour %s\n", name.c_str(), release.c_str(),
              behaviour.c_str());
  std::fflush(stdout);

  long after_ms = 0;
  std::string mode = behaviour;
  if (auto colon = behaviour.find(':'); colon != std::string::npos) {
    mode = behaviour.substr(0, colon);
    after_ms = std::atol(behaviour.c_str() + colon + 1);
  }
  if (mode == "exit") {
    std::printf("exiting at once\n");
    return 1;
  }
  if (mode == "ignore-sigterm") ::signal(SIGTERM, SIG_IGN);

  std::vector<pollfd> listeners;
  for (const auto& address : split(env_or("TOLVANE_SIM_APP_LISTEN", ""), ',')) {
    int fd = listen_on(address);
    if (fd < 0) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", address.c_str(), std::strerror(errno));
      return 2;
    }
    std::printf("listening on %s\n", address.c_str());
    listeners.push_back({fd, POLLIN, 0});
  }
  std::fflush(stdout);

  // The metrics endpoint: guarded by a bearer token when the environment holds one, and knobs for an answer
  // of the test's choosing (a body file, a status, a delay before answering).
  const std::string metrics_token = env_or("METRICS_TOKEN", "");
  const std::string metrics_body = env_or("TOLVANE_SIM_APP_METRICS_BODY", "");
  const int metrics_status = std::atoi(env_or("TOLVANE_SIM_APP_METRICS_STATUS", "0").c_str());
  const long metrics_delay_ms = std::atol(env_or("TOLVANE_SIM_APP_METRICS_DELAY_MS", "0").c_str());

  std::map<std::string, unsigned long> requests;
  for (;;) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (mode == "crash-after" && elapsed >= after_ms) {
      std::fprintf(stderr, "crashing as configured\n");
      return 70;
    }
    int timeout = mode == "crash-after" ? static_cast<int>(std::max<long>(1, after_ms - elapsed)) : 1000;
    if (::poll(listeners.data(), listeners.size(), timeout) <= 0) continue;
    for (auto& listener : listeners) {
      if (!(listener.revents & POLLIN)) continue;
      int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      auto parts = split(request.substr(0, request.find("\r\n")), ' ');
      std::string path = parts.size() >= 2 ? parts[1] : "/";
      // Only plain paths become metric labels; anything else is counted together.
      std::string label = path;
      for (char c : path)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.'))
          label = "other";
      ++requests[label];
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      bool ready = mode == "ready" || mode == "ignore-sigterm" || mode == "crash-after" ||
                   (mode == "ready-after" && elapsed >= after_ms);
      int status = 200;
      std::string body;
      std::string type = "text/plain";
      if (path == "/readyz") {
        status = ready ? 200 : 503;
        body = ready ? "ready\n" : "not ready\n";
      } else if (path == "/metrics" && !metrics_token.empty() &&
                 header_value(request, "authorization") != "Bearer " + metrics_token) {
        status = 401;
        body = "unauthorized\n";
      } else if (path == "/metrics" && (!metrics_body.empty() || metrics_status != 0)) {
        // The knobs of the metrics endpoint: an answer of the test's choosing.
        if (metrics_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(metrics_delay_ms));
        type = "text/plain; version=0.0.4";
        if (metrics_status != 0) status = metrics_status;
        if (!metrics_body.empty()) body = read_whole(metrics_body);
      } else if (path == "/metrics") {
        if (metrics_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(metrics_delay_ms));
        type = "text/plain; version=0.0.4";
        body =
            "# HELP tolvane_sim_ready Whether the application answers ready.\n# TYPE tolvane_sim_ready "
            "gauge\n";
        body += "tolvane_sim_ready " + std::string(ready ? "1" : "0") + "\n";
        body +=
            "# HELP tolvane_sim_requests_total Requests served, by path.\n# TYPE tolvane_sim_requests_total "
            "counter\n";
        for (const auto& [p, count] : requests)
          body += "tolvane_sim_requests_total{path=\"" + p + "\"} " + std::to_string(count) + "\n";
      } else {
        body = name + " " + release + "\n";
      }
      if (path == "/release") {
        std::lock_guard lock(holds().mutex);
        ++holds().generation;
        holds().released.notify_all();
      }
      std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                         (status == 302 ? "\r\nLocation: /elsewhere" : "") + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      // "/hold/MS" answers like any other path after MS milliseconds (at most a minute) or at the next
      // "/release", on a thread of its own: the connection stays active upstream (as a slow request during a
      // drain) while the app goes on serving, its readiness included.
      // "/size" reads the request's body (by its Content-Length) and answers how many bytes came;
      // "/bytes/N" answers N bytes (at most 1 GiB). Each on a thread of its own, so that a long transfer
      // leaves the app serving (its readiness included).
      if (path == "/size") {
        const std::size_t head_end = request.find("\r\n\r\n");
        const std::size_t declared =
            std::strtoull(header_value(request, "content-length").c_str(), nullptr, 10);
        std::size_t got = head_end == std::string::npos ? 0 : request.size() - head_end - 4;
        std::thread([conn, declared, got]() mutable {
          timeval tv{30, 0};
          ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char chunk[65536];
          while (got < declared) {
            ssize_t n = ::recv(conn, chunk, std::min(sizeof chunk, declared - got), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          const std::string text = std::to_string(got);
          send_all(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
          ::close(conn);
        }).detach();
      } else if (path.starts_with("/bytes/")) {
        const std::size_t size =
            std::min<std::size_t>(std::strtoull(path.c_str() + 7, nullptr, 10), 1u << 30);
        std::thread([conn, size] {
          send_all(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(size) + "\r\nConnection: close\r\n\r\n");
          const std::string block(65536, 'b');
          for (std::size_t left = size; left > 0;) {
            const std::size_t n = std::min(left, block.size());
            if (::send(conn, block.data(), n, MSG_NOSIGNAL) <= 0) break;
            left -= n;
          }
          ::close(conn);
        }).detach();
      } else if (path.starts_with("/hold/")) {
        const long hold_ms = std::min<long>(std::atol(path.c_str() + 6), 60'000);
        std::thread([conn, hold_ms, response = head + body] {
          std::unique_lock lock(holds().mutex);
          const unsigned long held_at = holds().generation;
          holds().released.wait_for(lock, std::chrono::milliseconds(std::max<long>(hold_ms, 0)),
                                    [&] { return holds().generation != held_at; });
          lock.unlock();
          send_all(conn, response);
          ::close(conn);
        }).detach();
      } else {
        send_all(conn, head + body);
        ::close(conn);
      }
      std::printf("%s %s %d\n", parts.empty() ? "?" : parts[0].c_str(), path.c_str(), status);
      std::fflush(stdout);
    }
  }
}
