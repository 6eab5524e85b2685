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
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

ProxyError invalid(std::string_view text) {
  return ProxyError::invalid_input(std::string(text));
}

}  // namespace

asio::awaitable<std::expected<ClientHelloCapture, ProxyError>> peek_client_hello_sni(tcp::socket& client) {
  ClientHelloParser parser;
  std::string consumed;
  std::array<char, client_hello_read_bytes> chunk{};
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), as_result);
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return std::unexpected(invalid(messages::truncated_hello));
    if (ec) co_return std::unexpected(ProxyError::io(ec.message()));
    if (consumed.size() + n > client_hello_max_bytes)
      co_return std::unexpected(invalid(messages::hello_too_large));
    consumed.append(chunk.data(), n);
    switch (parser.feed(std::string_view(chunk.data(), n))) {
      case ClientHelloParser::Status::incomplete:
        continue;
      case ClientHelloParser::Status::invalid:
        co_return std::unexpected(invalid(messages::invalid_hello));
      case ClientHelloParser::Status::complete:
        break;
    }
    if (!parser.server_name()) co_return std::unexpected(invalid(messages::sni_required));
    co_return ClientHelloCapture{ascii_lowercase(*parser.server_name()), std::move(consumed)};
  }
}

}  // namespace tolvane::proxy
