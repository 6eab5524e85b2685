/*
 * Reads a TLS ClientHello from a client socket until the parser has all of it. Each chunk goes to
 * the parser and into a buffer; the result pairs the lower-cased server name with that buffer,
 * because these reads take the bytes off the socket and they can't be read from it again.
 */
#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tolvane/proxy/host.hpp>

#include "client_hello.hpp"

namespace tolvane::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);

ProxyError invalid(std::string_view text) {
  return ProxyError::invalid_input(std::string(text));
}

}  // namespace

asio::awaitable<std::expected<ClientHelloCapture, ProxyError>> peek_client_hello_sni(tcp::socket& client) {
  ClientHelloParser parser;
  std::string consumed;
  std::array<char, kClientHelloReadBytes> chunk{};
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kAsResult);
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return std::unexpected(invalid(messages::kTruncatedHello));
    if (ec) co_return std::unexpected(ProxyError::io(ec.message()));
    // Tested before appending, so the buffer never exceeds the limit; a total exactly at it is
    // still accepted.
    if (consumed.size() + n > kClientHelloMaxBytes)
      co_return std::unexpected(invalid(messages::kHelloTooLarge));
    consumed.append(chunk.data(), n);
    switch (parser.feed(std::string_view(chunk.data(), n))) {
      case ClientHelloParser::Status::Incomplete:
        continue;
      case ClientHelloParser::Status::Invalid:
        co_return std::unexpected(invalid(messages::kInvalidHello));
      case ClientHelloParser::Status::Complete:
        // Leaves only the switch; the returns below end the loop.
        break;
    }
    if (!parser.server_name()) co_return std::unexpected(invalid(messages::kSniRequired));
    co_return ClientHelloCapture{ascii_lowercase(*parser.server_name()), std::move(consumed)};
  }
}

}  // namespace tolvane::proxy
