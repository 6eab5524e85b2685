#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <tolvane/agent/service.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {

namespace {

using platform::ServiceError;
using platform::ServiceStatus;
namespace state = platform::service_state;
namespace control = platform::service_control;

class SystemServiceManager final : public ServiceManager {
 public:
  std::expected<void, ServiceError> start_dispatcher(std::string_view name, Main main) override {
    return platform::start_service_ctrl_dispatcher(name, std::move(main));
  }
  std::expected<Handle, ServiceError> register_handler(std::string_view name, Handler handler) override {
    auto handle = platform::register_service_ctrl_handler(name, std::move(handler));
    if (!handle) return std::unexpected(handle.error());
    std::lock_guard lock(mutex_);
    handles_.push_back(*handle);
    return handles_.size();
  }
  std::expected<void, ServiceError> set_status(Handle handle, const ServiceStatus& status) override {
    platform::ServiceStatusHandle h;
    {
      std::lock_guard lock(mutex_);
      if (handle == 0 || handle > handles_.size())
        return std::unexpected(platform::service_error(platform::service_error_code::kInvalidHandle));
      h = handles_[handle - 1];
    }
    return platform::set_service_status(h, status);
  }

 private:
  std::mutex mutex_;
  std::vector<platform::ServiceStatusHandle> handles_;
};

// Every report carries the own-process type, no service-specific code and the 30 s wait hint; only the
// running report accepts controls (stop and shutdown).
ServiceStatus report(std::uint32_t current_state, std::uint32_t checkpoint, std::uint32_t exit_code = 0) {
  ServiceStatus s;
  s.service_type = platform::kServiceWin32OwnProcess;
  s.current_state = current_state;
  s.controls_accepted = current_state == state::kRunning
                            ? platform::service_accept::kStop | platform::service_accept::kShutdown
                            : 0;
  s.win32_exit_code = exit_code;
  s.service_specific_exit_code = 0;
  s.checkpoint = checkpoint;
  s.wait_hint = kServiceWaitHintMs;
  return s;
}

// What the service thread, the control handler and the heartbeat share. The handler holds its own
// reference, so a control that the manager delivers after the service main has returned still finds it.
struct SharedState {
  explicit SharedState(ServiceManager& m) : manager(m) {}

  ServiceManager& manager;
  std::atomic<bool> stop_requested{false};
  // The set-once handle cell: `handle` is written once, before `handle_published` is set.
  ServiceManager::Handle handle = 0;
  std::atomic<bool> handle_published{false};
  std::mutex sender_mutex;
  std::optional<StopSender> stop_sender;
  // Guards `done` for the heartbeat's sleep, which its setting cuts short, and orders the stop pending
  // reports of the handler and the heartbeat.
  std::mutex done_mutex;
  std::condition_variable done_changed;
  std::atomic<bool> done{false};
};

std::uint32_t handle_service_control(SharedState& shared, std::uint32_t code) {
  switch (code) {
    case control::kStop:
    case control::kShutdown: {
      {
        // Under the heartbeat's lock, so that checkpoint 1 always goes out before the heartbeat's 2.
        std::lock_guard lock(shared.done_mutex);
        if (!shared.stop_requested.exchange(true) && shared.handle_published.load(std::memory_order_acquire))
          (void)shared.manager.set_status(shared.handle, report(state::kStopPending, 1));
      }
      std::optional<StopSender> sender;
      {
        std::lock_guard lock(shared.sender_mutex);
        sender.swap(shared.stop_sender);
      }
      if (sender) sender->send();
      return 0;
    }
    case control::kInterrogate:
      return 0;
    default:
      return kCallNotImplemented;
  }
}

void report_stop_pending(SharedState& shared, std::chrono::milliseconds period) {
  std::uint32_t checkpoint = 1;
  std::unique_lock lock(shared.done_mutex);
  while (!shared.done) {
    shared.done_changed.wait_for(lock, period, [&] { return shared.done.load(); });
    if (shared.done) break;
    if (shared.stop_requested) {
      ++checkpoint;
      (void)shared.manager.set_status(shared.handle, report(state::kStopPending, checkpoint));
    }
  }
}

}  // namespace

ServiceManager& system_service_manager() {
  static SystemServiceManager manager;
  return manager;
}

void service_main(ServiceManager& manager, const std::vector<std::string>& args, const RoleRunner& run,
                  const ServiceHostOptions& options) {
  auto log = [&](std::string_view text) {
    const std::string line = std::string(kServiceFailedPrefix) + std::string(text);
    if (options.log) {
      options.log(line);
    } else {
      platform::log_message(line);
    }
  };
  const ServiceRole role = ServiceRole::from_arguments(args);
  auto [sender, stop] = make_stop_channel();
  auto shared = std::make_shared<SharedState>(manager);
  shared->stop_sender.emplace(std::move(sender));

  auto handle = manager.register_handler(
      role.service_name(), [shared](std::uint32_t code) { return handle_service_control(*shared, code); });
  if (!handle) return log(handle.error().display());
  shared->handle = *handle;
  shared->handle_published.store(true, std::memory_order_release);

  if (auto running = manager.set_status(*handle, report(state::kRunning, 0)); !running)
    return log(running.error().display());

  auto heartbeat_body = [shared, period = options.heartbeat_period] { report_stop_pending(*shared, period); };
  std::expected<std::thread, std::error_code> heartbeat =
      [&]() -> std::expected<std::thread, std::error_code> {
    if (options.start_thread) return options.start_thread(heartbeat_body);
    try {
      return std::thread(heartbeat_body);
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());
    }
  }();
  RoleResult result;
  if (heartbeat) {
    result = run(role, std::move(stop));
    {
      std::lock_guard lock(shared->done_mutex);
      shared->done = true;
    }
    shared->done_changed.notify_all();
    heartbeat->join();
  } else {
    // Without the heartbeat the stop could not be reported as it progresses; the body is not run.
    result = std::unexpected(RoleError{"cannot start the stop heartbeat thread: " +
                                       platform::os_error_text(heartbeat.error().value())});
  }

  auto stopped = manager.set_status(*handle, report(state::kStopped, 0, result ? 0 : 1));
  // Both failures are told: the body's is the cause, the report's why the manager may not know of it.
  if (!result) log(result.error().display());
  if (!stopped) log(stopped.error().display());
}

std::expected<void, platform::ServiceError> dispatch_service(ServiceManager& manager,
                                                             std::vector<std::string> args, RoleRunner run,
                                                             ServiceHostOptions options) {
  const ServiceRole role = ServiceRole::from_arguments(args);
  return manager.start_dispatcher(
      role.service_name(),
      [&manager, args = std::move(args), run = std::move(run), options = std::move(options)](
          std::vector<std::string> /*manager_args*/) { service_main(manager, args, run, options); });
}

}  // namespace tolvane::agent
