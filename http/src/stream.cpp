/*
 * Wraps a TCP socket as an AnyStream whose shutdown ends the sending side only and posts the
 * handler, which thus never runs inside the call.
 */
#include <tolvane/http/stream.hpp>

namespace tolvane::http {

AnyStream make_tcp_stream(boost::asio::ip::tcp::socket socket) {
  return adapt_stream(std::move(socket), [](boost::asio::ip::tcp::socket& s, ShutdownHandler handler) {
    boost::system::error_code ec;
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    auto executor = s.get_executor();
    boost::asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  });
}

}  // namespace tolvane::http
