#pragma once
// The tunnel's ProxyChannel call, as its one user (the agent's forwarding pool) sees it: upstream messages
// queued with a wait for room, downstream messages read one at a time, and the call's end told apart as a
// normal end or a status. This is the one header of the library that carries Asio: it is opened on the
// caller's strand, where every completion of the call then runs.
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <tolvane/v1/proxy.pb.h>
#include <tolvane/zor-client/channel.hpp>

namespace tolvane::zor_client {

namespace detail {
class Stream;
}

using TunnelStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// How the call ended: `status` absent when the control plane ended it normally.
struct ProxyStreamEnd {
  std::optional<CallStatus> status;
};

class ProxyStream {
 public:
  // Starts the call on `strand` with the request header that announces flow control.
  [[nodiscard]] static ProxyStream open(TunnelStrand strand, const ControlPlaneClient& client);

  // Queues one message, waiting for room in the upstream queue (64 messages).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ProxyStreamEnd>> send(
      const v1::ProxyUpstream& message) const;
  // A downstream message is held, or the call has ended: read() would not wait.
  [[nodiscard]] bool readable() const;
  // Waits until readable(); takes nothing, so it may be cancelled freely.
  [[nodiscard]] boost::asio::awaitable<void> wait_readable() const;
  // The next downstream message, or how the call ended (bytes that do not decode end it with a status).
  [[nodiscard]] boost::asio::awaitable<std::expected<v1::ProxyDownstream, ProxyStreamEnd>> read() const;
  // Ends the call from this side.
  void cancel() const;
  // Waits until grpc has let go of the call (cancel first unless it has ended).
  [[nodiscard]] boost::asio::awaitable<void> released() const;

 private:
  explicit ProxyStream(std::shared_ptr<detail::Stream> stream) : stream_(std::move(stream)) {}
  std::shared_ptr<detail::Stream> stream_;
};

}  // namespace tolvane::zor_client
