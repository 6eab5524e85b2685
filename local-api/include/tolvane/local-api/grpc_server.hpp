#pragma once
// The agent's unary gRPC server for tolvane.local.v1 on HTTP/2 over the control pipe. It gives the exact
// transport statuses the console relies on (path, compression, framing, size and deadline failures as
// trailers-only answers), limits the calls in progress per connection by making further ones wait, and
// shuts down gracefully with GOAWAY. Asio stays out of this header.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/local-api/endpoint.hpp>
#include <tolvane/local-api/messages.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::platform {
class PipeServer;
}

namespace tolvane::local_api {

inline constexpr std::size_t kMaxMessageBytes = 4194304;

enum class StatusCode : std::uint32_t {
  Ok = 0,
  Cancelled = 1,
  InvalidArgument = 3,
  AlreadyExists = 6,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
};

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  bool operator==(const Status&) const = default;
};

// A method's answer: the encoded reply message, or a status.
using Reply = std::expected<std::string, Status>;
// Called once with the answer, from any thread. An answer that comes after its call has ended (deadline,
// client gone) is dropped.
using ReplySink = std::function<void(Reply)>;
// One unary method: receives the request message's bytes (not yet decoded) and answers through the sink.
using MethodHandler = std::function<void(std::string request, ReplySink reply)>;

// Tells a handler whether its call is over (answered, past its deadline, or its client gone), for work that
// waits before it starts and should not start for nobody. Safe from any thread.
class CallWatch {
 public:
  CallWatch() : ended_(std::make_shared<std::atomic<bool>>(false)) {}
  [[nodiscard]] bool ended() const { return ended_->load(); }
  void mark_ended() const { ended_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
};
using WatchedHandler = std::function<void(std::string request, ReplySink reply, CallWatch watch)>;

struct Method {
  std::string path;  // compared byte for byte
  MethodHandler handler;
  // Used in place of `handler` when set.
  WatchedHandler watched = {};
};

// A method whose request and reply are typed: the request is decoded first (a fault answers 13 INTERNAL
// with the decoder's text) and the reply encoded after.
template <class Request, class ReplyMessage, class F>
[[nodiscard]] Method typed_method(std::string path, F handler) {
  return Method{std::move(path), [handler = std::move(handler)](std::string bytes, ReplySink sink) {
                  auto request = decode<Request>(bytes);
                  if (!request) {
                    sink(std::unexpected(Status{StatusCode::Internal, request.error().display()}));
                    return;
                  }
                  handler(std::move(*request),
                          [sink = std::move(sink)](std::expected<ReplyMessage, Status> r) {
                            if (!r) {
                              sink(std::unexpected(std::move(r.error())));
                            } else {
                              sink(encode(*r));
                            }
                          });
                }};
}

// The clock a call's time limit runs on. The server's own is the steady clock; a test gives one whose
// time it moves, so that a limit of a minute passes without a minute of waiting.
class CallClock {
 public:
  virtual ~CallClock() = default;
  // Calls `expired` once, from any thread, when `limit` has passed from now, unless the returned handle
  // has been dropped before.
  [[nodiscard]] virtual std::shared_ptr<void> after(std::chrono::nanoseconds limit,
                                                    std::function<void()> expired) = 0;
};

struct ServerOptions {
  std::size_t max_message_bytes = kMaxMessageBytes;
  // Counted from the moment a call holds one of the connection's places.
  std::chrono::milliseconds call_limit{60000};
  // None: the steady clock.
  std::shared_ptr<CallClock> clock;
  std::size_t calls_per_connection = 16;
  // After the system refuses an accept for want of descriptors or memory.
  std::chrono::milliseconds accept_backoff_first{100};
  std::chrono::milliseconds accept_backoff_max{1000};
};

// The paths of the service's six methods.
inline constexpr std::string_view kHelloPath = "/tolvane.local.v1.Control/Hello";
inline constexpr std::string_view kSnapshotPath = "/tolvane.local.v1.Control/Snapshot";
inline constexpr std::string_view kLogsPath = "/tolvane.local.v1.Control/Logs";
inline constexpr std::string_view kMetricsPath = "/tolvane.local.v1.Control/Metrics";
inline constexpr std::string_view kSetupPath = "/tolvane.local.v1.Control/Setup";
inline constexpr std::string_view kOperatePath = "/tolvane.local.v1.Control/Operate";

// grpc-timeout as a duration: up to eight digits and one of H M S m u n; none when absent or malformed.
[[nodiscard]] std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);
// grpc-message's form: bytes outside printable ASCII, and '%', written as %XX.
[[nodiscard]] std::string percent_encode_message(std::string_view message);

class UnaryServer {
 public:
  UnaryServer(std::vector<Method> methods, ServerOptions options);
  ~UnaryServer();
  UnaryServer(const UnaryServer&) = delete;
  UnaryServer& operator=(const UnaryServer&) = delete;

  // Accepts and serves the pipe's connections on `io` until `shutdown`. `finished` is called once, on a
  // thread of `io`, after accepting has stopped and every connection has ended: success after a shutdown,
  // LocalApiError::Io when the pipe's listener failed for good (descriptor or memory shortage is waited
  // out instead, and a client that fails alone is skipped). The server must outlive that call.
  void start(boost::asio::io_context& io, platform::PipeServer pipe,
             std::function<void(std::expected<void, LocalApiError>)> finished);

  // Stops taking connections and asks every open one to finish: GOAWAY, calls in progress run to their
  // end. Safe from any thread, any number of times.
  void shutdown();

  // Serves one already connected socket (non-blocking, owned from now on) on `io`; `ended` is called
  // when the connection is over. For tests and for callers that accept connections themselves.
  void serve_fd(boost::asio::io_context& io, int fd, std::function<void()> ended);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::local_api
