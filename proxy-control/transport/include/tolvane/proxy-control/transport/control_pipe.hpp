#pragma once
// The controller pipe. Each connection carries one exchange: one `Request` frame from the client, at most
// one `Response` frame back, then the connection ends.
//
// The client checks the endpoint, connects (waiting while the pipe is busy, within its deadline only),
// refuses a pipe served by any process but the running TolvaneProxy service before it writes anything,
// and checks that the response answers its request. The server keeps one waiting instance, serves at most
// 16 connections at a time (a client beyond them is closed at accept), gives each its deadline and, on
// stop, stops accepting and waits for the connections it serves. Of Asio only the awaitable type appears
// here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tolvane/proxy-control/lib/messages.hpp>
#include <tolvane/proxy-control/link/link.hpp>
#include <tolvane/proxy-control/link/messages.hpp>

namespace tolvane::proxy_control {

namespace messages {
inline constexpr std::string_view kInvalidEndpoint = "invalid proxy IPC endpoint";
inline constexpr std::string_view kNotOwner = "proxy pipe is not owned by the running TolvaneProxy service";
inline constexpr std::string_view kIdentityMismatch = "proxy response identity mismatch";
inline constexpr std::string_view kRequestDeadline = "proxy request deadline";
inline constexpr std::string_view kIpcThreadFailed = "proxy IPC thread failed";
}  // namespace messages

inline constexpr std::string_view kProxyServiceName = "TolvaneProxy";
// Who may open a pipe of the proxy service: LocalSystem, the administrators and the owner, nothing inherited.
inline constexpr std::string_view kProxyPipeSecurity = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
inline constexpr std::chrono::milliseconds kClientCallDeadline{35'000};
inline constexpr std::chrono::milliseconds kConnectionDeadline{30'000};
inline constexpr std::size_t kConcurrentConnections = 16;

// \\.\pipe\ (exactly so), then at least one character, none of them '/', ':' or '\'; no NUL anywhere.
[[nodiscard]] std::expected<void, IoError> validate_pipe_endpoint(std::string_view endpoint);

// The process id of the TolvaneProxy service while it is running; none in every other state and on every
// failure to ask.
[[nodiscard]] std::optional<std::uint32_t> proxy_service_pid();

// Where the owner check learns the process that must serve the pipe. The proxy's clients use
// `proxy_service_pid`; tests give the id of a server of their own.
using OwnerPidSource = std::function<std::optional<std::uint32_t>()>;

struct ClientOptions {
  std::chrono::milliseconds deadline = kClientCallDeadline;
  OwnerPidSource owner_pid = proxy_service_pid;
};

// One exchange without a deadline of its own; a busy pipe is waited for until `busy_until` (then
// "proxy request deadline"). A response with ok false is a value, not an error.
[[nodiscard]] boost::asio::awaitable<std::expected<Response, IoError>> send_control_request(
    std::string endpoint, Request request, OwnerPidSource owner_pid,
    std::chrono::steady_clock::time_point busy_until = std::chrono::steady_clock::time_point::max());

// The client call: the endpoint rule, then the exchange within `options.deadline` wherever it stands
// ("proxy request deadline", TimedOut).
[[nodiscard]] boost::asio::awaitable<std::expected<Response, IoError>> control_request_with_deadline(
    std::string endpoint, Request request, ClientOptions options = {});

// The client call for code that is not asynchronous: run on a runtime of its own on this thread, or, when
// this thread is already inside a runtime, on a separate thread that this call waits for.
[[nodiscard]] std::expected<Response, IoError> call_proxy_blocking(std::string_view endpoint,
                                                                   const Request& request,
                                                                   ClientOptions options = {});

// ---- server ----

// Serves one accepted connection; its result is dropped, and the server closes the connection after it.
using ConnectionHandler = std::function<boost::asio::awaitable<std::expected<void, IoError>>(LinkStream&)>;

struct ServerOptions {
  std::chrono::milliseconds connection_deadline = kConnectionDeadline;
  std::size_t connections = kConcurrentConnections;
};

// Serves the pipe until `stop` completes (then: no more accepting, the connections in progress finish,
// the pipe closes, success) or accepting fails (the connections are cancelled and the error returned).
// Runs on an I/O context's executor, which may have several threads: the server and its connections keep
// to one strand of their own.
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> serve_control_pipe(
    std::string endpoint, ConnectionHandler handler, boost::asio::awaitable<void> stop,
    ServerOptions options = {});

}  // namespace tolvane::proxy_control
