/*
 * Adopts a file descriptor as a Unix-domain stream socket and wraps it as an AnyStream whose
 * shutdown ends the sending side only and posts the handler with the result.
 */
#include <boost/asio/local/stream_protocol.hpp>
#include <unistd.h>

#include <tolvane/http/stream.hpp>

namespace tolvane::http {

std::expected<AnyStream, std::error_code> make_unix_stream(const boost::asio::any_io_executor& executor,
                                                           int fd) {
  boost::asio::local::stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(boost::asio::local::stream_protocol(), fd, ec);
  // A failed assign does not take the descriptor, so it is closed here: either way the caller
  // gives it up.
  if (ec) {
    ::close(fd);
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  return adapt_stream(
      std::move(socket), [](boost::asio::local::stream_protocol::socket& s, ShutdownHandler handler) {
        boost::system::error_code shut;
        s.shutdown(boost::asio::local::stream_protocol::socket::shutdown_send, shut);
        auto ex = s.get_executor();
        boost::asio::post(ex, [handler = std::move(handler), shut]() mutable { std::move(handler)(shut); });
      });
}

}  // namespace tolvane::http
