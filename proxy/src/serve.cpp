#include <tolvane/proxy/serve.hpp>

namespace tolvane::proxy {

boost::asio::awaitable<std::expected<void, http::HttpError>> serve_http_connection(
    http::AnyStream stream, SocketAddress, std::shared_ptr<WorkerRuntime>, std::uint16_t, bool,
    ListenerKind) {
  stream.close();
  co_return std::unexpected(http::HttpError::io("HTTP serving is not available in this build"));
}

}  // namespace tolvane::proxy
