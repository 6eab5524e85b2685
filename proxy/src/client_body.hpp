#pragma once
// A request body streamed to the upstream as its client sends it, watched so that a failed exchange is
// answered for the side that failed: a client whose body breaks or stalls is not told that the upstream
// was unavailable or slow.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <tolvane/http/body.hpp>

namespace tolvane::proxy {

// What the exchange has seen of the client's body so far. Shared between the watching body (read by the
// upstream client) and the request's handler.
class ClientBodyWatch {
 public:
  enum class State : unsigned char {
    Idle,      // no read of the client is pending: the body ended, or the upstream is not taking more
    Waiting,   // a read of the client is pending, or was when the exchange gave up on it
    Failed,    // the client's body failed (a malformed chunk, a connection that ended early)
    TimedOut,  // the client's body ran past its read deadline
  };
  [[nodiscard]] State state() const { return state_.load(std::memory_order_acquire); }
  void set(State state) { state_.store(state, std::memory_order_release); }

 private:
  std::atomic<State> state_{State::Idle};
};

namespace messages {
inline constexpr std::string_view kRequestBodyTimedOut = "request body timed out";
}  // namespace messages

// `body`, reporting to `watch` as it is read.
[[nodiscard]] http::BodyPtr watch_client_body(http::BodyPtr body, std::shared_ptr<ClientBodyWatch> watch);

// The plain answer owed when the exchange failed (or, with `deadline_passed`, its reply deadline passed)
// because of the client's body: 400 "request body failed" for a broken body, 408 "request body timed out"
// for one that ran past its read deadline or was still awaited from the client at the reply deadline. None
// when the upstream side failed.
struct ClientFault {
  std::uint16_t status = 400;
  std::string_view text;
};
[[nodiscard]] std::optional<ClientFault> client_body_fault(const ClientBodyWatch& watch,
                                                           bool deadline_passed);

}  // namespace tolvane::proxy
