#include <mutex>

#include <tolvane/http/server.hpp>

#include "h1_server.hpp"
#include "h2_server.hpp"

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

boost::asio::awaitable<std::expected<void, HttpError>> serve_connection(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown) {
  auto served = co_await h1::serve(std::move(stream), settings, service, shutdown);
  if (!served) co_return std::unexpected(served.error());
  if (!served->has_value()) co_return std::expected<void, HttpError>{};
  auto start = std::move(**served);
  co_return co_await serve_http2(std::move(start.stream), std::move(start.already_read), settings.http2,
                                 std::move(service), std::move(shutdown));
}

boost::asio::awaitable<std::expected<std::optional<AnyStream>, HttpError>> serve_connection_until_idle(
    AnyStream stream, ServerSettings settings, Service service, std::shared_ptr<GracefulShutdown> shutdown,
    std::string_view resumed_with) {
  auto served = co_await h1::serve(
      std::move(stream), settings, service, shutdown,
      h1::IdleMode{.hand_back = true, .resumed = !resumed_with.empty(), .already_read = resumed_with});
  if (!served) co_return std::unexpected(served.error());
  if (served->idle) co_return std::move(served->idle);
  if (!served->http2) co_return std::optional<AnyStream>{};
  auto start = std::move(*served->http2);
  auto http2 = co_await serve_http2(std::move(start.stream), std::move(start.already_read), settings.http2,
                                    std::move(service), std::move(shutdown));
  if (!http2) co_return std::unexpected(http2.error());
  co_return std::optional<AnyStream>{};
}

}  // namespace tolvane::http
