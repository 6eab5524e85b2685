/*
 * Serves the local API on a pipe until told to stop, and supplies the stop flag and the refresh
 * loop that run beside it. The serving function blocks its caller until the server has ended, and
 * the result comes back through a promise. The refresh loop repeats a build until its flag is set.
 * Flags can be chained, so that setting one also sets those that follow it.
 */
#include <future>

#include <boost/asio/io_context.hpp>

#include <tolvane/agent/control/control_server.hpp>
#include <tolvane/platform/pipe.hpp>

namespace tolvane::agent {
namespace {

using local_api::LocalApiError;

LocalApiError pipe_failure(const platform::PipeError& error) {
  const auto kind = error.kind == platform::PipeError::Kind::AccessDenied
                        ? LocalApiError::IoKind::PermissionDenied
                    : error.kind == platform::PipeError::Kind::InvalidName ||
                            error.kind == platform::PipeError::Kind::InvalidInput
                        ? LocalApiError::IoKind::InvalidInput
                        : LocalApiError::IoKind::Other;
  return LocalApiError::io(kind, error.display(), error.os_error);
}

}  // namespace

// A second call finds the follower list already emptied and passes nothing on. This also ends a
// cycle: with A and B following each other, A sets B, B sets A again, and that call has no
// followers left.
void WatchedFlag::set() {
  std::vector<std::weak_ptr<WatchedFlag>> followers;
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    followers.swap(followers_);
  }
  changed_.notify_all();
  // Outside the lock: a follower's own followers are set from here too.
  for (const auto& weak : followers)
    if (auto follower = weak.lock()) follower->set();
}

// The flag is tested and the follower added under one lock, so a concurrent set() either finds the
// follower in the list or has already made `set_` true here. Either way the signal is not lost.
void WatchedFlag::forward_to(const std::shared_ptr<WatchedFlag>& follower) const {
  {
    std::lock_guard lock(mutex_);
    if (!set_) {
      // Dropping expired entries on each addition keeps a long-lived flag from collecting dead
      // followers.
      std::erase_if(followers_, [](const std::weak_ptr<WatchedFlag>& f) { return f.expired(); });
      followers_.push_back(follower);
      return;
    }
  }
  follower->set();
}

void WatchedFlag::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return set_; });
}

bool WatchedFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool WatchedFlag::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

std::expected<void, LocalApiError> serve_on_pipe(boost::asio::io_context& io, std::string_view endpoint,
                                                 std::vector<local_api::Method> methods, StopFuture& shutdown,
                                                 local_api::ServerOptions options) {
  if (auto valid = local_api::validate_control_endpoint(endpoint); !valid) return valid;
  auto security = platform::PipeSecurity::from_sddl(kControlPipeSddl);
  if (!security) return std::unexpected(pipe_failure(security.error()));
  auto pipe = platform::PipeServer::create(endpoint, *security);
  if (!pipe) return std::unexpected(pipe_failure(pipe.error()));

  auto server = std::make_shared<local_api::UnaryServer>(std::move(methods), options);
  // Captured by reference in the callback below, so this function must not return between start()
  // and outcome.get().
  std::promise<std::expected<void, LocalApiError>> finished;
  auto outcome = finished.get_future();
  server->start(io, std::move(*pipe), [&finished](std::expected<void, LocalApiError> result) {
    finished.set_value(std::move(result));
  });
  // A weak pointer, so the registered stop action does not keep the server alive and does nothing
  // once it is gone.
  shutdown.on_complete([weak = std::weak_ptr<local_api::UnaryServer>(server)] {
    if (auto s = weak.lock()) s->shutdown();
  });
  auto result = outcome.get();
  // The stopping thread may still be inside the shutdown, holding the server; once this returns it is
  // out, and the server ends here, before the caller takes the io context down.
  shutdown.on_complete({});
  return result;
}

void control_task(const std::function<void()>& build, const WatchedFlag& stop,
                  std::chrono::milliseconds period) {
  while (!stop.is_set()) {
    try {
      build();
    } catch (...) {
      // The refresher keeps caches warm; a failed build changes nothing for the calls.
    }
    // The pause counts from the end of a build: a 300 ms build with a 5000 ms period starts again
    // after about 5300 ms. A set flag cuts the pause short, but not a build already running.
    if (stop.wait_for(period)) return;
  }
}

}  // namespace tolvane::agent
