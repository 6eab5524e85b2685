#pragma once
// The server side of a TLS session driven straight on the client's socket. The TLS library reads and
// writes the socket itself (non-blocking), and the stream waits for the socket only when the library asks
// to: no record buffers of the stream's own lie between the two, and with the library releasing its own
// buffers between records, an idle connection holds little more than its session state.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <tolvane/http/stream.hpp>

struct bio_st;
struct ssl_st;

namespace tolvane::proxy {

class TlsSocketStream final : public http::StreamImpl {
 public:
  // Takes `ssl` (configured for the server side) and the socket; `prefix` holds the client's first bytes,
  // already read from the socket, which the session reads before the socket's. The socket's executor
  // must run its handlers one at a time (a strand, or a context run by one thread): the session is driven
  // from them, and from the stream's callers, which must run there too.
  TlsSocketStream(boost::asio::ip::tcp::socket socket, std::string prefix, ssl_st* ssl);
  ~TlsSocketStream() override;
  TlsSocketStream(const TlsSocketStream&) = delete;
  TlsSocketStream& operator=(const TlsSocketStream&) = delete;

  // The server handshake; completes with the error that ended it, if any.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_handshake(http::ShutdownHandler(std::move(handler))); }, token);
  }

  [[nodiscard]] ssl_st* native_handle() const { return ssl_; }
  boost::asio::ip::tcp::socket::lowest_layer_type& socket() { return socket_.lowest_layer(); }

  boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  void async_read_some(boost::asio::mutable_buffer buffer, http::ReadWriteHandler handler) override;
  void async_write_some(const boost::asio::const_buffer* buffers, std::size_t count,
                        http::ReadWriteHandler handler) override;
  // Sends close_notify and leaves the reading side open.
  void async_shutdown_send(http::ShutdownHandler handler) override;
  void close() override;
  boost::asio::ip::tcp::socket::lowest_layer_type* lowest_layer() override { return &socket_.lowest_layer(); }

 private:
  // What a TLS call that did not complete asks for.
  enum class Next { Again, WaitRead, WaitWrite, Failed };
  Next next_step(int result, int error_number, boost::system::error_code& ec);
  template <class Handler>
  void wait_for(Next next, void (TlsSocketStream::*resume)(boost::system::error_code, Handler),
                Handler handler);

  void start_handshake(http::ShutdownHandler handler);
  // Each runs its operation as far as it goes now, then waits for the socket or completes; a wait that
  // failed comes back with its error.
  void run_handshake(boost::system::error_code ec, http::ShutdownHandler handler);
  void run_read(boost::system::error_code ec, http::ReadWriteHandler handler);
  void run_write(boost::system::error_code ec, http::ReadWriteHandler handler);
  void run_shutdown(boost::system::error_code ec, http::ShutdownHandler handler);
  void complete(http::ReadWriteHandler handler, boost::system::error_code ec, std::size_t n);
  void complete(http::ShutdownHandler handler, boost::system::error_code ec);

  boost::asio::ip::tcp::socket socket_;
  std::string prefix_;
  ssl_st* ssl_;
  // The memory reader of `prefix_` while the session still reads from it, else null.
  bio_st* prefix_bio_ = nullptr;

  // One operation of each kind at a time, as on any stream; `initiating` marks a run inside the call that
  // started it, whose completion must be queued rather than run there.
  bool initiating_ = false;
  // The handlers travel with the operations (see wait_for); only the buffers are kept here.
  boost::asio::mutable_buffer read_buffer_;
  boost::asio::const_buffer write_buffer_;
  std::size_t written_ = 0;
  // Set when the session could not be given its input and output.
  bool broken_ = false;
  // Lives as long as the stream, for the socket waits that complete after it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvane::proxy
