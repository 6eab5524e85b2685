#pragma once
// One byte-stream type for every kind of connection the HTTP layer serves or relays: a TCP socket, a TCP
// socket with bytes already read replayed first, the plaintext side of a TLS session. The servers, the relay
// and the upgrade hand-over are written once against it; the concrete stream sits behind a virtual
// interface, so one extra indirect call per read or write is the whole price.
#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace tolvane::http {

using ReadWriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using ShutdownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// What a concrete stream provides.
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual void async_read_some(boost::asio::mutable_buffer buffer, ReadWriteHandler handler) = 0;
  // Writes from up to `count` buffers (a gathered write), reporting the bytes written.
  virtual void async_write_some(const boost::asio::const_buffer* buffers, std::size_t count,
                                ReadWriteHandler handler) = 0;
  // Ends the sending direction only (half-close); reading goes on.
  virtual void async_shutdown_send(ShutdownHandler handler) = 0;
  // Closes at once, cancelling outstanding operations.
  virtual void close() = 0;
  // The TCP socket underneath, for addresses and socket options; null for a stream over a Unix socket.
  virtual boost::asio::ip::tcp::socket::lowest_layer_type* lowest_layer() = 0;
};

// A stream wrapped so that it satisfies Asio's AsyncReadStream and AsyncWriteStream (and so Beast's).
class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  [[nodiscard]] bool valid() const { return impl_ != nullptr; }
  [[nodiscard]] executor_type get_executor() { return impl_->get_executor(); }
  // Whether a TCP socket lies underneath; only then may `lowest_layer` be asked.
  [[nodiscard]] bool has_tcp_layer() { return impl_->lowest_layer() != nullptr; }
  [[nodiscard]] lowest_layer_type& lowest_layer() { return *impl_->lowest_layer(); }
  void close() {
    if (impl_) impl_->close();
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    // A read_some may fill any one buffer of the sequence: the first non-empty one is enough.
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamImpl* impl, boost::asio::mutable_buffer buffer) {
          impl->async_read_some(buffer, std::move(handler));
        },
        token, impl_.get(), first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // Gathers up to sixteen buffers per write; a write_some may take fewer bytes than offered.
    std::array<boost::asio::const_buffer, 16> gathered;
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < gathered.size(); ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0) gathered[count++] = buffer;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamImpl* impl, std::array<boost::asio::const_buffer, 16> list, std::size_t n) {
          impl->async_write_some(list.data(), n, std::move(handler));
        },
        token, impl_.get(), gathered, count);
  }

  template <class Token>
  auto async_shutdown_send(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, StreamImpl* impl) { impl->async_shutdown_send(std::move(handler)); }, token,
        impl_.get());
  }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

// A plain TCP connection as an AnyStream. Its half-close is shutdown(SHUT_WR).
[[nodiscard]] AnyStream make_tcp_stream(boost::asio::ip::tcp::socket socket);
// A connected Unix stream socket (`fd`, non-blocking, owned from now on) as an AnyStream without a TCP
// layer. Its half-close is shutdown(SHUT_WR). Fails when the descriptor cannot be taken over.
[[nodiscard]] std::expected<AnyStream, std::error_code> make_unix_stream(
    const boost::asio::any_io_executor& executor, int fd);

// Adapts any Asio stream `S` with `async_read_some`, `async_write_some`, `get_executor` and `lowest_layer`.
// The half-close is `shutdown_send(S&, ShutdownHandler)`, found by argument-dependent lookup or given here.
template <class S, class ShutdownSend>
class AdaptedStream final : public StreamImpl {
 public:
  AdaptedStream(S stream, ShutdownSend shutdown)
      : stream_(std::move(stream)), shutdown_(std::move(shutdown)) {}
  boost::asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void async_read_some(boost::asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void async_write_some(const boost::asio::const_buffer* buffers, std::size_t count,
                        ReadWriteHandler handler) override {
    // The sequence is passed by value (unused entries stay empty), so it outlives this call.
    std::array<boost::asio::const_buffer, 16> list{};
    for (std::size_t i = 0; i < count && i < list.size(); ++i)
      list[i] = buffers[i];
    stream_.async_write_some(list, std::move(handler));
  }
  void async_shutdown_send(ShutdownHandler handler) override { shutdown_(stream_, std::move(handler)); }
  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  boost::asio::ip::tcp::socket::lowest_layer_type* lowest_layer() override {
    using Lowest = std::remove_cvref_t<decltype(stream_.lowest_layer())>;
    if constexpr (std::is_same_v<Lowest, boost::asio::ip::tcp::socket::lowest_layer_type>) {
      return &stream_.lowest_layer();
    } else {
      return nullptr;
    }
  }
  S& stream() { return stream_; }

 private:
  S stream_;
  ShutdownSend shutdown_;
};

template <class S, class ShutdownSend>
[[nodiscard]] AnyStream adapt_stream(S stream, ShutdownSend shutdown) {
  return AnyStream(std::make_unique<AdaptedStream<S, ShutdownSend>>(std::move(stream), std::move(shutdown)));
}

}  // namespace tolvane::http
