#include <atomic>
#include <mutex>

#include <tolvane/http/server.hpp>

#include "h1_server.hpp"

namespace tolvane::http {

struct GracefulShutdown::State {
  std::mutex mutex;
  // Written under `mutex`, beside the callback; read alone by `requested`, which every exchange asks.
  std::atomic<bool> requested = false;
  std::function<void()> callback;
};

GracefulShutdown::GracefulShutdown() : state_(std::make_shared<State>()) {}
GracefulShutdown::~GracefulShutdown() = default;

void GracefulShutdown::begin() {
  std::function<void()> callback;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->requested.load(std::memory_order_relaxed)) return;
    state_->requested.store(true, std::memory_order_release);
    callback = state_->callback;
  }
  if (callback) callback();
}

bool GracefulShutdown::requested() const {
  return state_->requested.load(std::memory_order_acquire);
}

void GracefulShutdown::on_begin(std::function<void()> callback) {
  bool run_now = false;
  {
    std::lock_guard lock(state_->mutex);
    run_now = state_->requested.load(std::memory_order_relaxed);
    // Kept by the state alone unless it also runs here at once.
    if (run_now) {
      state_->callback = callback;
    } else {
      state_->callback = std::move(callback);
    }
  }
  if (run_now && callback) callback();
}

boost::asio::awaitable<std::expected<void, HttpError>> serve_connection(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown) {
  auto served = co_await h1::serve(std::move(stream), settings, std::move(service), std::move(shutdown),
                                   h1::IdleMode{});
  if (!served) co_return std::unexpected(std::move(served.error()));
  co_return std::expected<void, HttpError>{};
}

// Not a coroutine of its own: the HTTP/1 server's is the one every request of the connection runs in.
boost::asio::awaitable<std::expected<std::optional<AnyStream>, HttpError>> serve_connection_until_idle(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown,
    std::string_view resumed_with) {
  return h1::serve(
      std::move(stream), settings, std::move(service), std::move(shutdown),
      h1::IdleMode{.hand_back = true, .resumed = !resumed_with.empty(), .already_read = resumed_with});
}

}  // namespace tolvane::http
