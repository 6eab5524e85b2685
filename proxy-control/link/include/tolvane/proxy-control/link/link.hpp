#pragma once
// Both ends of a worker link: the framed byte stream over the worker's pipe (every read through the
// hand-off layer's LinkReader, so descriptors riding with the bytes are kept), the supervisor's exchanges
// with their deadlines, the worker record and how a worker is taken out of service. Of Asio only the
// awaitable type and the context's name appear here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/proxy-control/link/messages.hpp>
#include <tolvane/proxy/snapshot.hpp>
#include <tolvane/proxy/tuning.hpp>
#include <tolvane/socket-handoff/handoff.hpp>

namespace boost::asio {
class io_context;
}

namespace tolvane::proxy_control {

// The largest frame payload, both ways.
inline constexpr std::size_t kMaxFramePayload = 4 * 1024 * 1024;

// A connected pipe end (a Unix stream socket), non-blocking, whose readiness is awaited on an I/O context.
class LinkStream {
 public:
  [[nodiscard]] static std::expected<LinkStream, IoError> open(boost::asio::io_context& io,
                                                               platform::UniqueFd fd);
  LinkStream(LinkStream&& other) noexcept;
  LinkStream& operator=(LinkStream&& other) noexcept;
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;
  ~LinkStream();

  [[nodiscard]] int fd() const;
  [[nodiscard]] socket_handoff::LinkReader& reader();

  // Some bytes (0 at the end of the stream), waiting until the link has any.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, IoError>> read_some(
      std::span<std::byte> out);
  // Exactly out.size() bytes; the end of the stream before the last is UnexpectedEof.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::byte> out);
  // Every byte, waiting for room as needed; a write that takes nothing is WriteZero.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> write_all(
      std::span<const std::byte> data);
  // A hand-off record for `socket` made for process `pid`, written whole with the socket attached.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> hand_off(int socket, std::uint32_t pid);
  // The next hand-off record and the listening socket that came with it (checked as the hand-off layer
  // checks it), non-blocking and owned by the caller.
  [[nodiscard]] boost::asio::awaitable<std::expected<platform::UniqueFd, IoError>> receive_listener();
  // Completes once the peer's process has made the pipe readable (bytes or its end).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> wait_readable();

  // Ends both directions; the peer reads the end of the stream.
  void close();

 private:
  struct State;
  explicit LinkStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One frame: a 4-byte big-endian length of 1 to 4 MiB, then that many bytes. Reading consumes nothing
// beyond the frame; a bad length is InvalidData after its 4 bytes. Writing a payload of 0 or more than
// 4 MiB bytes is InvalidInput, and nothing is written.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, IoError>> read_ipc_frame(LinkStream& stream);
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> write_ipc_frame(LinkStream& stream,
                                                                                   std::string_view payload);

// Reads replies until the one to `awaited` arrives; earlier ones (with major 1) are discarded. Returns its
// result, or: "worker reply version or identity mismatch" for another major or a later id, "proxy worker
// rejected command" (InvalidInput) for ok false, the frame's or the reader's error.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, IoError>> check_worker_reply(
    LinkStream& stream, std::uint64_t awaited);

// Sends one envelope with the id `next_request_id` gives (consumed before anything is written) and
// checks its reply.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, IoError>> exchange_worker_command(
    LinkStream& stream, std::uint64_t& next_request_id, const WorkerCommand& command);

// An envelope with `request_id`, then one hand-off record per socket (in the order of the command's
// `added`), then its reply. For bootstrap and install.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, IoError>> exchange_with_handoff(
    LinkStream& stream, std::uint64_t request_id, const WorkerCommand& command, std::span<const int> sockets,
    std::uint32_t worker_pid);

// The supervisor's record of one worker process.
struct Worker {
  proxy::Tuning tuning;
  platform::Child process;
  std::string token;
  std::string pipe_name;
  Artifact artifact;
  LinkStream link;
  std::uint64_t worker_id = 0;
  std::set<proxy::SocketAddress, AddressOrder> listeners;
  std::uint64_t next_request_id = 2;  // id 1 was the bootstrap's
  bool poisoned = false;

  Worker(platform::Child child, LinkStream stream) : process(std::move(child)), link(std::move(stream)) {}
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;
  // Closes the link and terminates a process that still runs (the Child's owner kills and reaps).
  ~Worker() = default;
};

// A command without hand-off, under the exchange deadline: refuses a poisoned worker ("proxy worker channel
// poisoned", BrokenPipe, nothing written, no id taken); a deadline is "proxy worker deadline" (TimedOut);
// any failure but a refusal (InvalidInput) stops the worker before it is returned.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, IoError>> await_worker_reply(
    Worker& worker, const WorkerCommand& command, LinkTimings timings = {});

// Takes the worker out of service for good: poisoned, its process terminated (exit code 1 is not
// expressible here: SIGKILL, which no process can refuse), and its exit awaited on its pidfd for at most
// timings.stop. Never fails; the record stays where it is.
[[nodiscard]] boost::asio::awaitable<void> stop_worker_process(Worker& worker, LinkTimings timings = {});

}  // namespace tolvane::proxy_control
