/*
 * Wraps a socket and its already read bytes as an http::AnyStream, supplying the half-close that
 * the adapter calls to end sending while reads continue.
 */
#include "prefixed_stream.hpp"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

namespace tolvane::proxy {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace

http::AnyStream make_prefixed_stream(tcp::socket socket, std::string prefix) {
  return http::adapt_stream(PrefixedStream(std::move(socket), std::move(prefix)),
                            [](PrefixedStream& stream, http::ShutdownHandler handler) {
                              boost::system::error_code ec;
                              stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
                              // Posting keeps the handler from running inside the call that
                              // started the shutdown; ec carries a failure to it.
                              asio::post(stream.get_executor(), asio::append(std::move(handler), ec));
                            });
}

}  // namespace tolvane::proxy
