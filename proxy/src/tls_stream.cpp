#include "tls_stream.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tolvane::proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Marks the operations run inside the call that starts them, for as long as that call lasts.
class Initiating {
 public:
  explicit Initiating(bool& flag) : flag_(flag), was_(std::exchange(flag, true)) {}
  ~Initiating() { flag_ = was_; }
  Initiating(const Initiating&) = delete;
  Initiating& operator=(const Initiating&) = delete;

 private:
  bool& flag_;
  bool was_;
};

}  // namespace

TlsSocketStream::TlsSocketStream(tcp::socket socket, std::string prefix, SSL* ssl)
    : socket_(std::move(socket)), prefix_(std::move(prefix)), ssl_(ssl) {
  error_code ec;
  // The library reads and writes the socket itself: a call that cannot go on must return, not block.
  socket_.non_blocking(true, ec);
  // A write may take part of what it is given; it is retried from where it stopped, which may have
  // moved (a writer's batch grows). The record buffers go back between records, so an idle connection
  // holds none. Reading ahead takes what has arrived in one read rather than a record header first.
  SSL_set_mode(
      ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  BIO* io = ec ? nullptr : BIO_new_socket(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
  if (io == nullptr) {
    broken_ = true;
    return;
  }
  if (prefix_.empty()) {
    SSL_set_bio(ssl_, io, io);
  } else {
    prefix_bio_ = BIO_new_mem_buf(prefix_.data(), static_cast<int>(prefix_.size()));
    if (prefix_bio_ == nullptr) {
      BIO_free(io);
      broken_ = true;
      return;
    }
    // At the end of the prefix the session is told to retry, and then reads from the socket.
    BIO_set_mem_eof_return(prefix_bio_, -1);
    SSL_set_bio(ssl_, prefix_bio_, io);
  }
  SSL_set_accept_state(ssl_);
}

TlsSocketStream::~TlsSocketStream() {
  alive_.reset();
  SSL_free(ssl_);
}

TlsSocketStream::Next TlsSocketStream::next_step(int result, int error_number, error_code& ec) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      if (prefix_bio_ != nullptr && BIO_ctrl_pending(prefix_bio_) == 0) {
        // The prefix is used up: from here on the session reads the socket (the prefix reader goes).
        BIO* io = SSL_get_wbio(ssl_);
        BIO_up_ref(io);
        SSL_set0_rbio(ssl_, io);
        prefix_bio_ = nullptr;
        std::string().swap(prefix_);
        return Next::Again;
      }
      return Next::WaitRead;
    case SSL_ERROR_WANT_WRITE:
      return Next::WaitWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return Next::Failed;
    case SSL_ERROR_SYSCALL:
      ec = error_number != 0 ? error_code(error_number, boost::system::system_category())
                             : error_code(asio::ssl::error::stream_truncated);
      ERR_clear_error();
      return Next::Failed;
    default: {
      // The same codes the Asio TLS stream reports: a connection closed without close_notify is a
      // truncated stream, anything else the library's own error.
      const unsigned long code = ERR_peek_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::ssl::error::stream_truncated;
      } else {
        ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      }
      ERR_clear_error();
      return Next::Failed;
    }
  }
}

template <class Handler>
void TlsSocketStream::wait_for(Next next, void (TlsSocketStream::*resume)(error_code, Handler),
                               Handler handler) {
  // The operation's handler waits in the socket's operation, not in the stream: a context destroyed with
  // the wait pending destroys it there, and with it whatever it holds (the stream itself, often). A wait
  // the stream's end cancelled comes back after it has gone: then nothing is left to resume.
  socket_.async_wait(next == Next::WaitRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                     [this, resume, alive = std::weak_ptr<bool>(alive_),
                      handler = std::move(handler)](const error_code& ec) mutable {
                       if (alive.expired()) return;
                       (this->*resume)(ec, std::move(handler));
                     });
}

void TlsSocketStream::complete(http::ReadWriteHandler handler, error_code ec, std::size_t n) {
  if (initiating_) {
    asio::post(socket_.get_executor(), asio::append(std::move(handler), ec, n));
  } else {
    asio::dispatch(asio::append(std::move(handler), ec, n));
  }
}

void TlsSocketStream::complete(http::ShutdownHandler handler, error_code ec) {
  if (initiating_) {
    asio::post(socket_.get_executor(), asio::append(std::move(handler), ec));
  } else {
    asio::dispatch(asio::append(std::move(handler), ec));
  }
}

void TlsSocketStream::start_handshake(http::ShutdownHandler handler) {
  Initiating initiating(initiating_);
  run_handshake(broken_ ? error_code(asio::error::no_memory) : error_code(), std::move(handler));
}

void TlsSocketStream::run_handshake(error_code ec, http::ShutdownHandler handler) {
  for (;;) {
    // Once the socket is closed its descriptor may belong to another connection: the session never
    // touches it again.
    if (!ec && !socket_.is_open()) ec = asio::error::operation_aborted;
    if (ec) return complete(std::move(handler), ec);
    ERR_clear_error();
    errno = 0;
    const int rv = SSL_do_handshake(ssl_);
    if (rv == 1) return complete(std::move(handler), {});
    const Next next = next_step(rv, errno, ec);
    if (next == Next::WaitRead || next == Next::WaitWrite)
      return wait_for(next, &TlsSocketStream::run_handshake, std::move(handler));
  }
}

void TlsSocketStream::async_read_some(asio::mutable_buffer buffer, http::ReadWriteHandler handler) {
  read_buffer_ = buffer;
  Initiating initiating(initiating_);
  run_read({}, std::move(handler));
}

void TlsSocketStream::run_read(error_code ec, http::ReadWriteHandler handler) {
  for (;;) {
    if (!ec && !socket_.is_open()) ec = asio::error::operation_aborted;
    if (ec) return complete(std::move(handler), ec, 0);
    if (read_buffer_.size() == 0) return complete(std::move(handler), {}, 0);
    std::size_t n = 0;
    ERR_clear_error();
    errno = 0;
    const int rv = SSL_read_ex(ssl_, read_buffer_.data(), read_buffer_.size(), &n);
    if (rv == 1) return complete(std::move(handler), {}, n);
    const Next next = next_step(rv, errno, ec);
    if (next == Next::WaitRead || next == Next::WaitWrite)
      return wait_for(next, &TlsSocketStream::run_read, std::move(handler));
  }
}

void TlsSocketStream::async_write_some(const asio::const_buffer* buffers, std::size_t count,
                                       http::ReadWriteHandler handler) {
  // One buffer per write, as a write_some may take less than it is offered: the first with bytes in it.
  write_buffer_ = asio::const_buffer();
  for (std::size_t i = 0; i < count; ++i) {
    if (buffers[i].size() != 0) {
      write_buffer_ = buffers[i];
      break;
    }
  }
  written_ = 0;
  Initiating initiating(initiating_);
  run_write({}, std::move(handler));
}

void TlsSocketStream::run_write(error_code ec, http::ReadWriteHandler handler) {
  for (;;) {
    if (!ec && !socket_.is_open()) ec = asio::error::operation_aborted;
    // Bytes already taken are reported first; the error then comes with the next write.
    if (ec) return complete(std::move(handler), written_ > 0 ? error_code() : ec, written_);
    if (written_ == write_buffer_.size()) return complete(std::move(handler), {}, written_);
    std::size_t n = 0;
    ERR_clear_error();
    errno = 0;
    const int rv = SSL_write_ex(ssl_, static_cast<const char*>(write_buffer_.data()) + written_,
                                write_buffer_.size() - written_, &n);
    if (rv == 1) {
      written_ += n;
      continue;
    }
    const Next next = next_step(rv, errno, ec);
    if (next == Next::WaitRead || next == Next::WaitWrite) {
      // The record the library could not send yet goes out with the caller's next write, which starts
      // where this one stopped.
      if (written_ > 0) return complete(std::move(handler), {}, written_);
      return wait_for(next, &TlsSocketStream::run_write, std::move(handler));
    }
  }
}

void TlsSocketStream::async_shutdown_send(http::ShutdownHandler handler) {
  Initiating initiating(initiating_);
  // Sent already: a second call would wait for the client's close_notify, reading past its data.
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return complete(std::move(handler), {});
  run_shutdown({}, std::move(handler));
}

void TlsSocketStream::run_shutdown(error_code ec, http::ShutdownHandler handler) {
  for (;;) {
    if (!ec && !socket_.is_open()) ec = asio::error::operation_aborted;
    if (ec) return complete(std::move(handler), ec);
    ERR_clear_error();
    errno = 0;
    // 0: our close_notify is out and the client's has not come, which is all a half-close asks.
    const int rv = SSL_shutdown(ssl_);
    if (rv >= 0) return complete(std::move(handler), {});
    const Next next = next_step(rv, errno, ec);
    if (next == Next::WaitWrite) return wait_for(next, &TlsSocketStream::run_shutdown, std::move(handler));
    if (next == Next::WaitRead) return complete(std::move(handler), {});
  }
}

void TlsSocketStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace tolvane::proxy
