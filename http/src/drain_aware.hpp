#pragma once
// A TCP socket whose reads tell the reactor when they emptied the socket.
//
// Asio's reactor starts every read with a receive attempt, unless the last read on the socket found it
// empty; it counts a read as having found it empty only when it got no byte at all. On a proxied
// keep-alive connection that costs a receive system call that fails (EAGAIN) for nearly every read
// started before the peer has answered, such as the answer of an upstream that was just asked. The
// kernel can say more: with TCP_INQ on, every receive also tells how much is left behind it, the end of
// the stream counting as something left. A read that left nothing is
// reported to the reactor as having emptied the socket; whatever arrives later is a readiness event,
// which makes the reactor try a receive again before it waits. The next read then waits for that event
// instead of trying first.
//
// TCP_INQ does not count a reset (or any other pending error), and a reset that comes with the last
// bytes has had its readiness event taken with them: a socket reported empty then is never read again.
// So a read that left nothing also asks, without waiting, whether anything at all is pending, and only a
// socket with nothing pending is reported emptied. That check costs about what the failing receive did;
// what remains is a read that never waits behind a receive it knows will fail.
//
// This reaches into Asio's reactor, so it is built only for the Asio release and backend it was written
// against; anything else, or a kernel without TCP_INQ, reads the ordinary way.
#include <cstddef>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>

#if BOOST_ASIO_VERSION == 102600 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define TOLVANE_DRAIN_AWARE_READS 1
#include <cerrno>
#include <cstring>

#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#else
#define TOLVANE_DRAIN_AWARE_READS 0
#endif

namespace tolvane::http {

#if TOLVANE_DRAIN_AWARE_READS
namespace drain_aware_detail {

namespace ad = boost::asio::detail;

// One read into one buffer: Asio's own receive operation, but one that says when it left the socket empty.
template <typename Handler, typename IoExecutor>
class ReceiveOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

  ReceiveOp(const boost::system::error_code& success, ad::socket_type socket, bool told_what_is_left,
            boost::asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_executor)
      : ad::reactor_op(success, &ReceiveOp::do_perform, &ReceiveOp::do_complete),
        socket_(socket),
        told_what_is_left_(told_what_is_left),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_executor) {}

  static status do_perform(ad::reactor_op* base) {
    auto* op = static_cast<ReceiveOp*>(base);
    iovec room{op->buffer_.data(), op->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &room;
    message.msg_iovlen = 1;
    if (op->told_what_is_left_) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
    }
    ssize_t n;
    do {
      n = ::recvmsg(op->socket_, &message, 0);  // the socket is non-blocking
    } while (n < 0 && errno == EINTR);
    op->bytes_transferred_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      op->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done_and_exhausted;
    }
    if (n == 0) {
      op->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    op->ec_ = boost::system::error_code();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      if (left != 0) return done;
      return nothing_pending(op->socket_) ? done_and_exhausted : done;
    }
    return done;
  }

  // TCP_INQ counts bytes and the end of the stream, but not a reset or another error: a reset that came
  // with the last bytes leaves it at 0 while the next receive would fail. Its readiness event came with
  // those bytes and was taken already, so a socket reported empty then would never be read again. Only a
  // socket with nothing at all pending (poll reports no event) is reported as emptied.
  static bool nothing_pending(ad::socket_type socket) {
    pollfd p{socket, POLLIN | POLLRDHUP, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<ReceiveOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    ad::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The handler may own the operation's memory: it is moved out before that memory goes back.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(op->handler_, op->ec_,
                                                                         op->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block block(ad::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  ad::socket_type socket_;
  bool told_what_is_left_;  // TCP_INQ is on: each receive says what it left behind
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation, as for Asio's own reads.
class Cancellation {
 public:
  Cancellation(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, ad::socket_type socket)
      : reactor_(reactor), data_(data), socket_(socket) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
      reactor_->cancel_ops_by_key(socket_, *data_, ad::reactor::read_op, this);
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  ad::socket_type socket_;
};

}  // namespace drain_aware_detail
#endif

class DrainAwareSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit DrainAwareSocket(const executor_type& executor)
      : boost::asio::ip::tcp::socket(executor)
#if TOLVANE_DRAIN_AWARE_READS
        ,
        reactor_(&boost::asio::use_service<boost::asio::detail::reactor>(
            boost::asio::query(executor, boost::asio::execution::context)))
#endif
  {
  }

  // As basic_stream_socket::async_read_some, for one buffer.
  template <typename Token>
  auto async_read_some(const boost::asio::mutable_buffer& buffer, Token&& token) {
#if TOLVANE_DRAIN_AWARE_READS
    if (buffer.size() != 0) {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, boost::asio::mutable_buffer room) { this->start_read(handler, room); }, token,
          buffer);
    }
#endif
    return boost::asio::ip::tcp::socket::async_read_some(buffer, std::forward<Token>(token));
  }

 private:
#if TOLVANE_DRAIN_AWARE_READS
  template <typename Handler>
  void start_read(Handler& handler, boost::asio::mutable_buffer buffer) {
    namespace ad = boost::asio::detail;
    using Op = drain_aware_detail::ReceiveOp<Handler, executor_type>;
    auto& impl = impl_.get_implementation();
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(boost::system::error_code(), impl.socket_, told_what_is_left(impl.socket_), buffer,
                       handler, impl_.get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<drain_aware_detail::Cancellation>(
          reactor_, &impl.reactor_data_, impl.socket_);
    }
    if ((impl.state_ & ad::socket_ops::non_blocking) ||
        ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor_->start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    } else {
      reactor_->post_immediate_completion(p.p, continuation);
    }
    p.v = p.p = 0;
  }

  // Turns TCP_INQ on, once for each descriptor the socket holds.
  bool told_what_is_left(int fd) {
    if (fd != inq_descriptor_) {
      const int on = 1;
      inq_ = ::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
      inq_descriptor_ = fd;
    }
    return inq_;
  }

  boost::asio::detail::reactor* reactor_;
  int inq_descriptor_ = -1;
  bool inq_ = false;
#endif
};

}  // namespace tolvane::http
