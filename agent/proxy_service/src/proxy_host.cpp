#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/agent/lib/config.hpp>
#include <tolvane/agent/proxy_service/proxy_host.hpp>
#include <tolvane/host/private_directory.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/file_lock.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/proxy-control/artifacts/artifacts.hpp>
#include <tolvane/proxy-control/controller/connection.hpp>
#include <tolvane/proxy-control/controller/controller.hpp>
#include <tolvane/proxy-control/lib/messages.hpp>
#include <tolvane/proxy-control/state/state_file.hpp>
#include <tolvane/proxy-control/supervisor/supervisor.hpp>
#include <tolvane/proxy-control/transport/control_pipe.hpp>

#include "supervisor_tick.hpp"

namespace tolvane::agent {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using proxy_control::IoError;
template <class T>
using Task = asio::awaitable<T>;
using HostResult = std::expected<void, IoError>;

namespace {

constexpr std::string_view kLockFile = "proxy-control.lock";
constexpr std::string_view kStateFile = "proxy-applied.json";
constexpr std::string_view kUpgradePending = "upgrade-pending";
constexpr std::string_view kLogFile = "proxy.log";
// A stop that came before the wait began is seen at the next look at the latest.
constexpr std::chrono::milliseconds kStopLook{100};

IoError other(std::string_view message) {
  return IoError{IoError::Kind::Other, std::string(message), 0};
}

HostResult check_directory(const fs::path& dir) {
  if (!dir.is_absolute()) return std::unexpected(other(messages::kStateDirTraversal));
  for (const fs::path& part : dir)
    if (part == "..") return std::unexpected(other(messages::kStateDirTraversal));
  struct stat st {};
  // A missing directory is created below; only something else standing in its place is refused.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return std::unexpected(other(messages::kStateDirNotDirectory));
  return {};
}

// The directory's lock, taken before anything in the directory is written: a second host must leave the
// first one's files (its log, its artifacts, its state) exactly as they are.
std::expected<platform::FileLock, IoError> lock_directory(const fs::path& dir) {
  if (auto created = proxy_control::create_proxy_state_dir(dir); !created)
    return std::unexpected(created.error());
  const fs::path path = dir / kLockFile;
  if (auto plain = proxy_control::reject_symlink_in_proxy_state(path); !plain)
    return std::unexpected(plain.error());
  auto lock = platform::FileLock::try_acquire(path);
  if (!lock) {
    if (lock.error().kind == platform::FileLockError::Kind::Held)
      return std::unexpected(IoError{IoError::Kind::WouldBlock, "operation would block", EWOULDBLOCK});
    return std::unexpected(proxy_control::os_io_error(lock.error().os_error));
  }
  return std::move(*lock);
}

json::Value health(std::string_view code) {
  json::Object o;
  o.emplace("complete", json::Value(false));
  o.emplace("code", json::Value(std::string(code)));
  return json::Value(std::move(o));
}

Task<void> recover(const proxy_control::SupervisorHandle& handle, proxy_control::State& state) {
  for (const std::string& incarnation : state.drained) {
    if (!co_await proxy_control::drain_upstream(handle, incarnation)) {
      state.recovery_health = health("drain_recovery_failed");
      co_return;
    }
  }
  if (!state.snapshot) co_return;
  auto inspected =
      co_await proxy_control::inspect_applied_snapshot(handle, state.accepted_generation, *state.snapshot);
  if (!inspected) {
    state.recovery_health = health("cached_snapshot_unavailable");
    co_return;
  }
  const json::Value* complete = inspected->find("complete");
  if (complete != nullptr && complete->as_bool() == true)
    state.active_generation = state.accepted_generation;
  else
    state.recovery_health = std::move(*inspected);
}

Task<void> stop_workers(const proxy_control::SupervisorHandle& handle) {
  auto guard = co_await handle.state->lock.lock();
  proxy_control::Supervisor& state = handle.state->state;
  // Retiring first, then current, then staged: the order the stop sends shutdown in.
  std::vector<proxy_control::Worker> workers;
  workers.reserve(state.retiring.size() + 2);
  for (auto& worker : state.retiring)
    workers.push_back(std::move(worker));
  state.retiring.clear();
  if (state.current) workers.push_back(std::move(*state.current));
  if (state.staged) workers.push_back(std::move(*state.staged));
  state.current.reset();
  state.staged.reset();
  for (auto& worker : workers)
    (void)co_await proxy_control::await_worker_reply(worker, {proxy_control::Shutdown{}},
                                                     handle.timings.link);
  workers.clear();
  state.retained.clear();
}

// The stop future as an awaitable of the pipe server: completes once the future has.
Task<void> await_stop(std::shared_ptr<StopFuture> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  stop->on_complete([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  while (!stop->completed()) {
    timer->expires_after(kStopLook);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Runs on a strand of its own: the tick loop, its timer and the server's end notice never overlap.
Task<HostResult> host_main(asio::io_context& io, fs::path dir, const host::CommandRunner& runner,
                           std::shared_ptr<StopFuture> stop, ProxyHostOptions options) {
  if (auto checked = check_directory(dir); !checked) co_return checked;
  if (auto restricted = host::restrict_private_directory(runner, dir); !restricted)
    co_return std::unexpected(other(restricted.error().display()));
  auto lock = lock_directory(dir);
  if (!lock) co_return std::unexpected(lock.error());

  fs::path executable = options.worker_executable;
  if (executable.empty()) {
    std::error_code ec;
    executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) co_return std::unexpected(proxy_control::os_io_error(ec.value()));
  }
  auto handle = proxy_control::new_supervisor(io, executable, dir, proxy_control::empty_snapshot());
  if (!handle) co_return std::unexpected(handle.error());
  // A marker that cannot be examined counts as present: reinstalling a cached snapshot while the upgrade
  // owns the ingress would serve stale endpoints.
  handle->upgrade_pending = marker_present(dir / kUpgradePending).value_or(true);
  platform::set_log_file(dir / kLogFile);

  const fs::path state_path = dir / kStateFile;
  if (auto plain = proxy_control::reject_symlink_in_proxy_state(state_path); !plain)
    co_return std::unexpected(plain.error());
  auto loaded = proxy_control::load_controller_state(state_path);
  if (!loaded) co_return std::unexpected(loaded.error());
  loaded->active_generation = 0;  // active only once the recovery has installed it again
  co_await recover(*handle, *loaded);

  auto boot = proxy_control::make_boot_id();
  if (!boot) co_return std::unexpected(boot.error());
  auto controller =
      std::make_shared<proxy_control::ProxyController>(dir, *handle, std::move(*boot), std::move(*loaded));
  {
    auto guard = co_await controller->lock.lock();
    if (auto written = proxy_control::write_controller_state(state_path, controller->state); !written)
      co_return std::unexpected(written.error());
  }

  // The pipe server runs beside the tick loop; its end (stop or failure) ends the loop.
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand);
  auto served = std::make_shared<std::optional<HostResult>>();
  auto server_done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      io,
      proxy_control::serve_control_pipe(
          proxy_control::proxy_control_pipe_name(),
          proxy_control::controller_connection_handler(proxy_control::controller_request_handler(controller)),
          await_stop(stop)),
      [served, server_done, strand, &timer](const std::exception_ptr& error, HostResult result) {
        *served = error ? HostResult{std::unexpected(other("proxy pipe server failed"))} : std::move(result);
        asio::post(strand, [server_done, &timer] {
          server_done->store(true);
          timer.cancel();
        });
      });

  auto next = std::chrono::steady_clock::now();
  while (!server_done->load()) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (server_done->load()) break;
    co_await supervisor_tick(*handle, options);
    next += options.tick;
  }

  co_await stop_workers(*handle);
  HostResult result = served->value_or(HostResult{});
  co_return result;
}

}  // namespace

std::expected<void, IoError> prepare_proxy_state_dir(const host::CommandRunner& runner,
                                                     const Config& config) {
  if (!config.proxy_state_dir) {
    if (auto restricted = host::restrict_private_directory(runner, proxy_state_dir(config)); !restricted)
      return std::unexpected(other(restricted.error().display()));
    return {};
  }
  // A configured directory belongs to the installation: missing, it was never installed, which is what
  // the operator must be told rather than the bare "no such file".
  struct stat st {};
  if (::lstat(config.proxy_state_dir->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(other(messages::kNotInstalled));
    return std::unexpected(proxy_control::os_io_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(other(messages::kNotInstalled));
  return {};
}

std::expected<void, IoError> run_proxy_host(AsyncRuntime& runtime, const host::CommandRunner& runner,
                                            const fs::path& state_dir, StopFuture stop,
                                            ProxyHostOptions options) {
  auto shared_stop = std::make_shared<StopFuture>(std::move(stop));
  std::promise<HostResult> done;
  auto result = done.get_future();
  asio::co_spawn(asio::make_strand(runtime.io()),
                 host_main(runtime.io(), state_dir, runner, shared_stop, std::move(options)),
                 [&done](const std::exception_ptr& error, HostResult value) {
                   if (error) value = std::unexpected(other("proxy service host failed"));
                   done.set_value(std::move(value));
                 });
  auto outcome = result.get();
  // The stop's callback posts onto the runtime from the stopping thread: it must have ended before the
  // caller may take the runtime down.
  shared_stop->on_complete({});
  return outcome;
}

}  // namespace tolvane::agent
