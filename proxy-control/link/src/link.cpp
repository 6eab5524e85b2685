/*
 * Carries length-prefixed JSON frames and handed-over sockets across one stream socket, as
 * coroutines, and runs the supervisor's request and reply exchange on top. Sending and receiving
 * try the system call first and wait on the descriptor after it would block. A command goes out as
 * an envelope with a rising request id, and replies are read until that id comes back.
 * await_worker_reply puts a deadline around the exchange and, when the stream may be out of step,
 * stops the worker and marks it poisoned, which refuses later commands. Frames and handoff records
 * share the byte stream, so both ends must keep to the same order.
 */
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/proxy-control/link/link.hpp>

namespace tolvane::proxy_control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;

namespace {

// Makes an asynchronous wait return its error code as a tuple value instead of throwing it, which
// is why the waits below are unpacked with `auto [ec]`.
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);

// Translates a handoff failure while keeping its message. An error number is carried over for
// WouldBlock and Os; the other kinds get 0.
IoError from_handoff(const socket_handoff::HandoffError& error) {
  using K = socket_handoff::HandoffError::Kind;
  switch (error.kind) {
    case K::InvalidInput:
      return IoError{IoError::Kind::InvalidInput, error.message, 0};
    case K::UnexpectedEof:
      return IoError{IoError::Kind::UnexpectedEof, error.message, 0};
    case K::WriteZero:
      return IoError{IoError::Kind::WriteZero, error.message, 0};
    case K::InvalidData:
      return IoError{IoError::Kind::InvalidData, error.message, 0};
    case K::WouldBlock:
      return IoError{IoError::Kind::WouldBlock, error.message, error.os_error};
    case K::Os:
      break;
  }
  // The error number picks the kind, then the handoff's own message replaces the general system
  // text.
  IoError io = os_io_error(error.os_error);
  io.message = error.message;
  return io;
}

// A value is an errno number only in the system category. Asio's own end-of-file code has the
// value 2, which would otherwise be taken for ENOENT and reported as NotFound.
IoError from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_io_error(ec.value());
  return IoError{IoError::Kind::Other, ec.message(), 0};
}

}  // namespace

// Held through a pointer, so moving a LinkStream leaves the descriptor and the reader where they
// are. Both work on the same fd number. A moved-from stream has no state, and close() is the one
// member function that checks for that.
struct LinkStream::State {
  State(asio::io_context& io, int fd) : descriptor(io, fd), reader(fd) {}
  asio::posix::stream_descriptor descriptor;  // owns the fd
  socket_handoff::LinkReader reader;
};

LinkStream::LinkStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
LinkStream::LinkStream(LinkStream&& other) noexcept = default;
LinkStream& LinkStream::operator=(LinkStream&& other) noexcept = default;
LinkStream::~LinkStream() = default;

// Takes over the descriptor. The fd must be non-blocking, because read_some relies on WouldBlock
// to know when to suspend; a blocking read would hold up the whole io_context. On an early return
// `fd` still owns the descriptor and closes it.
std::expected<LinkStream, IoError> LinkStream::open(asio::io_context& io, platform::UniqueFd fd) {
  if (!fd) return std::unexpected(IoError{IoError::Kind::InvalidInput, "no link descriptor", 0});
  if (auto set = platform::set_nonblocking(fd.get()); !set) return std::unexpected(os_io_error(set.error()));
  // From here the stream_descriptor in State is the owner, so the UniqueFd has to let go or the
  // number would be closed twice.
  const int raw = fd.release();
  return LinkStream(std::make_unique<State>(io, raw));
}

int LinkStream::fd() const {
  return state_->reader.link();
}

socket_handoff::LinkReader& LinkStream::reader() {
  return state_->reader;
}

// Can be called again, or on a moved-from stream, without effect. The shutdown comes first because
// it acts on the socket itself: the peer sees the end even while another process holds a
// duplicate. Closing also cancels waits still pending on the descriptor.
void LinkStream::close() {
  if (state_ && state_->descriptor.is_open()) {
    ::shutdown(state_->descriptor.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    state_->descriptor.close(ignored);
  }
}

// Waits without consuming bytes. The end of the stream counts as readable too, so success does not
// promise data.
awaitable<std::expected<void, IoError>> LinkStream::wait_readable() {
  auto [ec] = co_await state_->descriptor.async_wait(asio::posix::descriptor_base::wait_read, kAsResult);
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return std::expected<void, IoError>{};
}

// Returns as soon as one read succeeds, possibly with fewer bytes than `out` holds. Callers here
// take a count of 0 for the end of the stream.
awaitable<std::expected<std::size_t, IoError>> LinkStream::read_some(std::span<std::byte> out) {
  for (;;) {
    auto got = state_->reader.read_some(out);
    if (got) co_return *got;
    if (got.error().kind != socket_handoff::HandoffError::Kind::WouldBlock)
      co_return std::unexpected(from_handoff(got.error()));
    // Readiness is just a hint, so the loop reads again afterwards and may come back to this wait.
    auto [ec] = co_await state_->descriptor.async_wait(asio::posix::descriptor_base::wait_read, kAsResult);
    if (ec) co_return std::unexpected(from_asio(ec));
  }
}

// Fills the whole span or fails. Bytes read before a failure are already consumed, so the call
// cannot simply be repeated. An empty span succeeds without touching the link.
awaitable<std::expected<void, IoError>> LinkStream::read_exact(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::span<std::byte> rest = out.subspan(done);
    auto got = co_await read_some(rest);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0)
      co_return std::unexpected(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer", 0});
    done += *got;
  }
  co_return std::expected<void, IoError>{};
}

// Sends the data in order, resuming after partial sends: if 6 of 10 bytes go out, the next call
// starts at offset 6. Two writes running at once on one stream could mix their bytes whenever one
// of them suspends.
awaitable<std::expected<void, IoError>> LinkStream::write_all(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, reported as BrokenPipe, where SIGPIPE could end
    // the process. MSG_DONTWAIT keeps a full send buffer from blocking the thread.
    const ssize_t n = ::send(fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [ec] =
            co_await state_->descriptor.async_wait(asio::posix::descriptor_base::wait_write, kAsResult);
        if (ec) co_return std::unexpected(from_asio(ec));
        continue;
      }
      co_return std::unexpected(os_io_error(errno));
    }
    // No progress and no error would make the loop spin for ever, so it is treated as a failure.
    if (n == 0)
      co_return std::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer", 0});
    done += static_cast<std::size_t>(n);
  }
  co_return std::expected<void, IoError>{};
}

// Sends one handoff record for `socket`, made for the process `pid`. The record has no length
// prefix; the receiver knows its fixed size and must be expecting it at this point in the stream.
awaitable<std::expected<void, IoError>> LinkStream::hand_off(int socket, std::uint32_t pid) {
  if (pid == 0) co_return std::unexpected(IoError{IoError::Kind::InvalidInput, "invalid worker PID", 0});
  auto record = socket_handoff::duplicate_socket(socket, pid);
  if (!record) co_return std::unexpected(from_handoff(record.error()));
  std::size_t sent = 0;
  while (sent < record->size()) {
    // The record may leave in pieces, so the count already sent goes back in. After WouldBlock the
    // same offset is tried again.
    auto n = socket_handoff::send_handoff_bytes(socket, fd(), *record, sent);
    if (!n) {
      if (n.error().kind != socket_handoff::HandoffError::Kind::WouldBlock)
        co_return std::unexpected(from_handoff(n.error()));
      auto [ec] = co_await state_->descriptor.async_wait(asio::posix::descriptor_base::wait_write, kAsResult);
      if (ec) co_return std::unexpected(from_asio(ec));
      continue;
    }
    sent += *n;
  }
  co_return std::expected<void, IoError>{};
}

awaitable<std::expected<platform::UniqueFd, IoError>> LinkStream::receive_listener() {
  // Must be taken before the read: the descriptor is looked up by the stream position where its
  // record began, and reading moves that position on.
  const std::uint64_t start = state_->reader.position();
  socket_handoff::HandoffRecord record{};
  auto read = co_await read_exact(record);
  if (!read) {
    // A cut record: whatever descriptor came with its bytes is closed now, not left for a later reader.
    state_->reader.discard_descriptors_before(state_->reader.position());
    co_return std::unexpected(std::move(read.error()));
  }
  // Joins the record's bytes with the descriptor that arrived at `start`. Both are needed to build
  // the socket.
  auto socket = socket_handoff::socket_from_protocol_info(record, state_->reader.take_descriptor_for(start));
  if (!socket) co_return std::unexpected(from_handoff(socket.error()));
  co_return std::move(*socket);
}

// ---- frames ----

awaitable<std::expected<std::string, IoError>> read_ipc_frame(LinkStream& stream) {
  // Reads the four length bytes, which may arrive in several pieces. An end of stream here gets
  // its own message, distinct from the one read_exact gives for a cut payload.
  std::array<std::byte, 4> header{};
  std::size_t have = 0;
  while (have < header.size()) {
    const std::span<std::byte> rest = std::span(header).subspan(have);
    auto got = co_await stream.read_some(rest);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0)
      co_return std::unexpected(IoError{IoError::Kind::UnexpectedEof, "unexpected end of file", 0});
    have += *got;
  }
  // The length is big-endian: bytes 0, 0, 1, 2 give 258. Widening to 32 bits before the shift
  // keeps a high first byte out of a signed int's sign bit.
  const std::uint32_t length =
      (std::to_integer<std::uint32_t>(header[0]) << 24) | (std::to_integer<std::uint32_t>(header[1]) << 16) |
      (std::to_integer<std::uint32_t>(header[2]) << 8) | std::to_integer<std::uint32_t>(header[3]);
  // Checked before the payload is allocated, so a bad header cannot ask for a huge buffer. The
  // bytes after it stay unread, so the stream is no longer at a frame boundary.
  if (length == 0 || length > kMaxFramePayload)
    co_return std::unexpected(IoError{IoError::Kind::InvalidData, std::string(messages::kFrameLength), 0});
  std::string payload(length, '\0');
  const std::span<std::byte> body = std::as_writable_bytes(std::span(payload.data(), payload.size()));
  auto read = co_await stream.read_exact(body);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return payload;
}

// The size is checked before a byte is sent, so this refusal leaves the link in step.
// await_worker_reply depends on that to keep the worker.
awaitable<std::expected<void, IoError>> write_ipc_frame(LinkStream& stream, std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxFramePayload)
    co_return std::unexpected(IoError{IoError::Kind::InvalidInput, std::string(messages::kFrameLength), 0});
  // One buffer, so a frame goes out in as few writes as the link allows.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(payload.size() + 4);
  // Writes the length high byte first, as read_ipc_frame expects; the casts keep the low 8 bits,
  // so 258 becomes 0, 0, 1, 2.
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame.append(payload);
  const std::span<const std::byte> bytes = std::as_bytes(std::span(frame.data(), frame.size()));
  co_return co_await stream.write_all(bytes);
}

// ---- supervisor side ----

awaitable<std::expected<json::Value, IoError>> check_worker_reply(LinkStream& stream, std::uint64_t awaited) {
  for (;;) {
    auto frame = co_await read_ipc_frame(stream);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto reply = worker_reply_from_json(*frame);
    if (!reply) co_return std::unexpected(json_io_error(reply.error()));
    // When awaiting 7, a reply to 8 is an error, one to 6 is skipped and one to 7 is taken. The
    // version is tested first, so even a stale reply fails with the wrong major.
    if (reply->major != 1 || reply->request_id > awaited)
      co_return std::unexpected(supervisor_error(messages::kReplyMismatch));
    // The late reply of an exchange that was abandoned: its id stays consumed, its answer is not ours.
    if (reply->request_id < awaited) continue;
    // InvalidInput marks a refusal by a worker that is still in step, and await_worker_reply does
    // not stop the worker for it.
    if (!reply->ok)
      co_return std::unexpected(IoError{IoError::Kind::InvalidInput, std::string(messages::kRejected), 0});
    co_return std::move(reply->result);
  }
}

awaitable<std::expected<json::Value, IoError>> exchange_worker_command(LinkStream& stream,
                                                                       std::uint64_t& next_request_id,
                                                                       const WorkerCommand& command) {
  // The id is used up before the send, so a command that fails to go out leaves a gap instead of
  // reusing its number.
  const std::uint64_t id = next_request_id++;
  WorkerEnvelope envelope{1, id, command};
  const std::string text = write_worker_envelope(envelope);
  auto sent = co_await write_ipc_frame(stream, text);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await check_worker_reply(stream, id);
}

// Sends the envelope, then one record per socket in span order, then awaits the reply. The first
// failure leaves the remaining sockets unsent. The caller supplies the id and any deadline.
awaitable<std::expected<json::Value, IoError>> exchange_with_handoff(LinkStream& stream,
                                                                     std::uint64_t request_id,
                                                                     const WorkerCommand& command,
                                                                     std::span<const int> sockets,
                                                                     std::uint32_t worker_pid) {
  WorkerEnvelope envelope{1, request_id, command};
  const std::string text = write_worker_envelope(envelope);
  auto sent = co_await write_ipc_frame(stream, text);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  for (int socket : sockets) {
    auto handed = co_await stream.hand_off(socket, worker_pid);
    if (!handed) co_return std::unexpected(std::move(handed.error()));
  }
  co_return co_await check_worker_reply(stream, request_id);
}

awaitable<std::expected<json::Value, IoError>> await_worker_reply(Worker& worker,
                                                                  const WorkerCommand& command,
                                                                  LinkTimings timings) {
  // Refused before the exchange starts, so no request id is consumed.
  if (worker.poisoned)
    co_return std::unexpected(IoError{IoError::Kind::BrokenPipe, std::string(messages::kPoisoned), 0});
  asio::steady_timer deadline(co_await asio::this_coro::executor, timings.exchange);
  // Whichever side finishes first cancels the other. An exchange cut off by the timer may have
  // left half a frame on the link, so its worker cannot be used again.
  auto raced = co_await (exchange_worker_command(worker.link, worker.next_request_id, command) ||
                         deadline.async_wait(kAsResult));
  // Holds the timeout unless the exchange, index 0, won the race.
  std::expected<json::Value, IoError> outcome =
      std::unexpected(IoError{IoError::Kind::TimedOut, std::string(messages::kDeadline), 0});
  if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
  // A refused command and a frame of invalid size both give InvalidInput and leave the stream at a
  // frame boundary. After a timeout, a broken link or a malformed reply, the position is uncertain
  // and the worker is stopped.
  if (!outcome && outcome.error().kind != IoError::Kind::InvalidInput)
    co_await stop_worker_process(worker, timings);
  co_return outcome;
}

awaitable<void> stop_worker_process(Worker& worker, LinkTimings timings) {
  // Set before the first suspension, so a command started during the wait is already refused.
  worker.poisoned = true;
  // A reaped process's pid may already belong to another process, so it must not be signalled.
  if (worker.process.reaped() || worker.process.pid() <= 0) co_return;
  (void)worker.process.kill(SIGKILL);
  // The pidfd turns readable when the process exits; a duplicate, so the Child keeps its own.
  platform::UniqueFd pidfd(::fcntl(worker.process.pidfd(), F_DUPFD_CLOEXEC, 0));
  // If the duplicate could not be made, the wait is skipped and try_wait below runs straight away.
  if (pidfd) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exited(executor, pidfd.release());
    // Bounds the wait, so a process slow to die delays the caller by about timings.stop at the
    // longest.
    asio::steady_timer limit(executor, timings.stop);
    (void)co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, kAsResult) ||
                    limit.async_wait(kAsResult));
  }
  (void)worker.process.try_wait();
}

}  // namespace tolvane::proxy_control
