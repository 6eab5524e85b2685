#include "h2_server.hpp"

namespace tolvane::http {

boost::asio::awaitable<std::expected<void, HttpError>> serve_http2(AnyStream stream, std::string,
                                                                   const Http2Settings&, Service,
                                                                   std::shared_ptr<GracefulShutdown>) {
  stream.close();
  co_return std::unexpected(HttpError::io("HTTP/2 serving is not available in this build"));
}

}  // namespace tolvane::http
