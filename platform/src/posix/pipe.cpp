#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <tolvane/platform/backoff.hpp>
#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/pipe.hpp>

namespace tolvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

PipeError os_failure(PipeError::Kind kind, int error_number) {
  return PipeError{kind, error_number, os_error_text(error_number)};
}

PipeError invalid_name(std::string message) {
  return PipeError{PipeError::Kind::InvalidName, 0, std::move(message)};
}

std::expected<sockaddr_un, PipeError> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(PipeError{PipeError::Kind::InvalidName, ENAMETOOLONG,
                                     "pipe socket path is longer than a Unix socket path may be: " + text});
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

std::expected<PipeSecurity, PipeError> PipeSecurity::from_sddl(std::string_view sddl) {
  auto refuse = [&] {
    return std::unexpected(PipeError{PipeError::Kind::InvalidInput, EINVAL,
                                     "security descriptor not supported here: " + std::string(sddl)});
  };
  // Only a protected DACL of generic-all grants: nothing inherited can widen it.
  constexpr std::string_view kHead = "D:P";
  if (!sddl.starts_with(kHead)) return refuse();
  sddl.remove_prefix(kHead.size());
  PipeSecurity security;
  bool any = false;
  while (!sddl.empty()) {
    constexpr std::string_view kAce = "(A;;GA;;;";
    if (!sddl.starts_with(kAce) || sddl.size() < kAce.size() + 3 || sddl[kAce.size() + 2] != ')')
      return refuse();
    const std::string_view trustee = sddl.substr(kAce.size(), 2);
    if (trustee == "SY") {
      security.local_system = true;
    } else if (trustee == "BA") {
      security.administrators = true;
    } else if (trustee == "OW") {
      security.owner = true;
    } else {
      return refuse();
    }
    any = true;
    sddl.remove_prefix(kAce.size() + 3);
  }
  if (!any) return refuse();
  return security;
}

bool PipeSecurity::admits(uid_t uid, uid_t server_uid) const {
  if (uid == 0 && (local_system || administrators)) return true;
  return owner && uid == server_uid;
}

std::expected<std::filesystem::path, PipeError> pipe_socket_path(std::string_view endpoint) {
  auto name = path::pipe_name(endpoint);
  if (!name) return std::unexpected(invalid_name("not a usable pipe name: " + std::string(endpoint)));
  auto socket_path = host_root() / "pipe" / std::string(*name);
  if (auto address = socket_address(socket_path); !address) return std::unexpected(address.error());
  return socket_path;
}

std::expected<UniqueFd, PipeError> PipeConnection::into_nonblocking_fd() && {
  if (auto set = set_nonblocking(fd_.get()); !set)
    return std::unexpected(os_failure(PipeError::Kind::Other, set.error()));
  return std::move(fd_);
}

std::expected<PipeServer, PipeError> PipeServer::create(std::string_view endpoint,
                                                        const PipeSecurity& security) {
  auto path = pipe_socket_path(endpoint);
  if (!path) return std::unexpected(path.error());
  auto address = socket_address(*path);
  if (!address) return std::unexpected(address.error());

  // The pipe folder is searchable by everyone, as the pipe namespace is visible to everyone; each socket's
  // own mode and the peer check decide who gets in.
  const auto folder = path->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_failure(PipeError::Kind::Other, ec.value()));
  if (::chmod(folder.c_str(), 0755) != 0) return std::unexpected(os_failure(PipeError::Kind::Other, errno));

  auto lock = FileLock::try_acquire(path->native() + ".lock");
  if (!lock) {
    if (lock.error().kind == FileLockError::Kind::Held) {
      return std::unexpected(os_failure(PipeError::Kind::AccessDenied, EACCES));
    }
    return std::unexpected(os_failure(PipeError::Kind::Other, lock.error().os_error));
  }
  // Holding the lock, any socket file left here belongs to a server that is gone.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_failure(PipeError::Kind::Other, errno));
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(os_failure(PipeError::Kind::Other, errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(os_failure(PipeError::Kind::Other, errno));
  }
  // Nobody can connect before listen(), so the mode is set before any client could use the umask's.
  if (::chmod(path->c_str(), 0600) != 0) {
    const int error = errno;
    ::unlink(path->c_str());
    return std::unexpected(os_failure(PipeError::Kind::Other, error));
  }
  // The usual queue: a burst of clients waits in line for the server instead of being turned away, as a
  // pipe server that keeps a fresh instance waiting takes them one after another. Only a full queue makes
  // connect_pipe wait.
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(path->c_str());
    return std::unexpected(os_failure(PipeError::Kind::Other, error));
  }
  return PipeServer(std::move(*lock), std::move(listener), std::move(*path), security);
}

PipeServer::PipeServer(PipeServer&& other) noexcept
    : lock_(std::move(other.lock_)),
      listener_(std::move(other.listener_)),
      path_(std::move(other.path_)),
      security_(other.security_) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    remove_socket();
    lock_ = std::move(other.lock_);
    listener_ = std::move(other.listener_);
    path_ = std::move(other.path_);
    security_ = other.security_;
  }
  return *this;
}

PipeServer::~PipeServer() {
  remove_socket();
}

void PipeServer::remove_socket() noexcept {
  // Moved-from servers own nothing. The lock is still held here, so the file is ours to remove.
  if (!listener_) return;
  ::unlink(path_.c_str());
  listener_.reset();
}

std::expected<std::optional<PipeConnection>, PipeError> PipeServer::try_accept() {
  for (;;) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::unexpected(os_failure(PipeError::Kind::Other, errno));
    }
    auto peer = peer_credentials(connection.get());
    if (!peer) continue;  // a peer we cannot identify is not admitted
    if (!security_.admits(peer->uid, ::geteuid())) continue;
    return PipeConnection(std::move(connection), peer->pid, peer->uid);
  }
}

std::expected<std::optional<PipeConnection>, PipeError> PipeServer::accept(Clock::time_point deadline) {
  for (;;) {
    auto connection = try_accept();
    if (!connection || *connection) return connection;
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd entry{listener_.get(), POLLIN, 0};
    if (::poll(&entry, 1, timeout) < 0 && errno != EINTR) {
      return std::unexpected(os_failure(PipeError::Kind::Other, errno));
    }
  }
}

std::expected<PipeConnection, PipeError> connect_pipe(std::string_view endpoint, Clock::time_point deadline) {
  auto path = pipe_socket_path(endpoint);
  if (!path) return std::unexpected(path.error());
  auto address = socket_address(*path);
  if (!address) return std::unexpected(address.error());

  auto pause = new_backoff(std::chrono::milliseconds(1), std::chrono::milliseconds(50));
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(os_failure(PipeError::Kind::Other, errno));
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      if (auto set = set_nonblocking(fd.get(), false); !set) {
        return std::unexpected(os_failure(PipeError::Kind::Other, set.error()));
      }
      // For a connected Unix socket the kernel reports the process that called listen(): the server.
      auto peer = peer_credentials(fd.get());
      if (!peer) return std::unexpected(os_failure(PipeError::Kind::Other, peer.error()));
      return PipeConnection(std::move(fd), peer->pid, peer->uid);
    }
    const int error = errno;
    switch (error) {
      case ENOENT:
      case ECONNREFUSED:  // a socket file left behind by a server that is gone
        return std::unexpected(os_failure(PipeError::Kind::NotFound, ENOENT));
      case EACCES:
      case EPERM:
        return std::unexpected(os_failure(PipeError::Kind::AccessDenied, EACCES));
      case EAGAIN:
        break;  // every instance is busy: wait below
      default:
        return std::unexpected(os_failure(PipeError::Kind::Other, error));
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(os_failure(PipeError::Kind::TimedOut, ETIMEDOUT));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(next_delay(pause).to_chrono(), left));
  }
}

}  // namespace tolvane::platform
