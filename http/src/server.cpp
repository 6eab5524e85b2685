#include <mutex>

#include <tolvane/http/server.hpp>

namespace tolvane::http {

struct GracefulShutdown::State {
  std::mutex mutex;
  bool requested = false;
  std::function<void()> callback;
};

GracefulShutdown::GracefulShutdown() : state_(std::make_shared<State>()) {}
GracefulShutdown::~GracefulShutdown() = default;

void GracefulShutdown::begin() {
  std::function<void()> callback;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->requested) return;
    state_->requested = true;
    callback = state_->callback;
  }
  if (callback) callback();
}

bool GracefulShutdown::requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->requested;
}

void GracefulShutdown::on_begin(std::function<void()> callback) {
  bool run_now = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->callback = callback;
    run_now = state_->requested;
  }
  if (run_now && callback) callback();
}

boost::asio::awaitable<std::expected<void, HttpError>> serve_connection(AnyStream stream, ServerSettings,
                                                                        Service,
                                                                        std::shared_ptr<GracefulShutdown>) {
  stream.close();
  co_return std::unexpected(HttpError::io("HTTP serving is not available in this build"));
}

}  // namespace tolvane::http
