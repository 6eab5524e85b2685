#pragma once
// One connection of the controller pipe: one request frame in, at most one response frame out. The
// request runs as a task of its own, spawned detached: the end of the connection (the client gone, or its
// deadline) only stops the wait for it, so an operation once started runs to its end, records its outcome
// and writes the state file, and a retry of the same operation obtains the response that was lost. A frame
// that is not a request and a task that ends abnormally close the connection without a response; a failed
// operation is answered with the code "operation_failed" and its reason. Of Asio only the awaitable type
// appears here.
#include <expected>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tolvane/proxy-control/lib/messages.hpp>
#include <tolvane/proxy-control/link/link.hpp>
#include <tolvane/proxy-control/link/messages.hpp>
#include <tolvane/proxy-control/transport/control_pipe.hpp>

namespace tolvane::proxy_control {

namespace messages {
inline constexpr std::string_view kOperationTaskFailed = "proxy operation task failed";
}  // namespace messages

namespace codes {
// Not a refusal: the request failed on the service's side; the result is {"message": the reason}.
inline constexpr std::string_view kOperationFailed = "operation_failed";
}  // namespace codes

// Processes one decoded request: a refusal is a response with ok false, a failure an error.
using RequestHandler = std::function<boost::asio::awaitable<std::expected<Response, IoError>>(Request)>;

[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> serve_controller_connection(
    LinkStream& stream, RequestHandler handler);

// The connection handler of the control-pipe server that serves each connection with `handler`.
[[nodiscard]] ConnectionHandler controller_connection_handler(RequestHandler handler);

}  // namespace tolvane::proxy_control
