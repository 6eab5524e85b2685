/*
 * Wraps a client's request body so that reading it leaves its outcome in a shared watch, to be
 * consulted once the exchange has failed. A read through next_frame moves the watch to Waiting and
 * then to the state that seen derives from the result, while a frame already at hand skips
 * Waiting. client_body_fault turns the latest state into a 400, a 408 or nothing.
 */
#include "client_body.hpp"

#include <utility>

#include "spool.hpp"

namespace tolvane::proxy {
namespace {

class WatchedBody final : public http::Body {
 public:
  WatchedBody(http::BodyPtr inner, std::shared_ptr<ClientBodyWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  boost::asio::awaitable<http::FrameResult> next_frame() override {
    // Left Waiting when the read is abandoned before it completes: the exchange gave up while the client
    // still owed bytes.
    watch_->set(ClientBodyWatch::State::Waiting);
    co_return seen(co_await inner_->next_frame());
  }

  // An empty result records nothing, so the state left by the previous read stands.
  std::optional<http::FrameResult> ready_frame() override {
    auto ready = inner_->ready_frame();
    if (ready) return seen(std::move(*ready));
    return ready;
  }

  bool is_end_stream() const override { return inner_->is_end_stream(); }
  std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }
  bool is_buffered() const override { return inner_->is_buffered(); }
  void limit_next_frame(std::size_t bytes) override { inner_->limit_next_frame(bytes); }

 private:
  http::FrameResult seen(http::FrameResult frame) {
    using State = ClientBodyWatch::State;
    // A timed_out error, such as the one with_deadline yields, ends as a 408; other error kinds
    // end as a 400.
    if (frame)
      watch_->set(State::Idle);
    else
      watch_->set(frame.error().kind == http::HttpError::Kind::TimedOut ? State::TimedOut : State::Failed);
    return frame;
  }

  http::BodyPtr inner_;
  std::shared_ptr<ClientBodyWatch> watch_;
};

}  // namespace

// Only Waiting depends on `deadline_passed`: Failed gives 400 and Idle gives none even when it is
// true.
std::optional<ClientFault> client_body_fault(const ClientBodyWatch& watch, bool deadline_passed) {
  switch (watch.state()) {
    case ClientBodyWatch::State::Failed:
      return ClientFault{400, messages::kRequestBodyFailed};
    case ClientBodyWatch::State::TimedOut:
      return ClientFault{408, messages::kRequestBodyTimedOut};
    case ClientBodyWatch::State::Waiting:
      if (deadline_passed) return ClientFault{408, messages::kRequestBodyTimedOut};
      return std::nullopt;
    case ClientBodyWatch::State::Idle:
      break;
  }
  return std::nullopt;
}

http::BodyPtr watch_client_body(http::BodyPtr body, std::shared_ptr<ClientBodyWatch> watch) {
  return std::make_unique<WatchedBody>(std::move(body), std::move(watch));
}

}  // namespace tolvane::proxy
