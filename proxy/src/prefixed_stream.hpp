#pragma once
// A client stream whose first bytes were already read (to learn the TLS server name) and must be read
// again by whoever takes the connection over: reads deliver the kept prefix first, then go to the socket;
// writes and shutdown go straight to the socket.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <tolvane/http/stream.hpp>

namespace tolvane::proxy {

class PrefixedStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  PrefixedStream(boost::asio::ip::tcp::socket inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return inner_.get_executor(); }
  lowest_layer_type& lowest_layer() { return inner_.lowest_layer(); }
  next_layer_type& next_layer() { return inner_; }

  // Prefix bytes not yet delivered.
  [[nodiscard]] std::size_t prefix_remaining() const { return prefix_.size() - position_; }

  // read_with_prefix: while prefix bytes remain, a read copies as many as fit and completes without
  // touching the socket (never inline: the completion is queued like any other); afterwards reads go to the
  // socket.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& destination) {
          if (prefix_remaining() == 0) {
            inner_.async_read_some(destination, std::move(handler));
            return;
          }
          const std::size_t copied = boost::asio::buffer_copy(
              destination, boost::asio::const_buffer(prefix_.data() + position_, prefix_remaining()));
          position_ += copied;
          // Queued on the socket's executor, then run on the handler's own (a strand, say).
          boost::asio::post(inner_.get_executor(),
                            boost::asio::append(std::move(handler), boost::system::error_code(), copied));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket inner_;
  std::string prefix_;
  std::size_t position_ = 0;
};

// The prefixed stream as an http::AnyStream; its half-close is shutdown(SHUT_WR) of the socket.
[[nodiscard]] http::AnyStream make_prefixed_stream(boost::asio::ip::tcp::socket socket, std::string prefix);

}  // namespace tolvane::proxy
