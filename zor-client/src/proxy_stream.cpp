/*
 * Gives the proxy call a typed face: upstream messages are encoded, downstream ones decoded, and
 * the rest is passed on to the underlying stream that open makes. When that stream ends, send and
 * read return its status as a ProxyStreamEnd.
 */
#include <tolvane/zor-client/proxy_stream.hpp>
#include <tolvane/zor-proto/codec.hpp>

#include "stream.hpp"

namespace tolvane::zor_client {

namespace asio = boost::asio;

ProxyStream ProxyStream::open(TunnelStrand strand, const ControlPlaneClient& client) {
  return ProxyStream(detail::proxy_channel(std::move(strand), client.impl()));
}

asio::awaitable<std::expected<void, ProxyStreamEnd>> ProxyStream::send(
    const v1::ProxyUpstream& message) const {
  auto sent = co_await stream_->send(zor_proto::encode(message));
  if (!sent) co_return std::unexpected(ProxyStreamEnd{std::move(sent.error().status)});
  co_return std::expected<void, ProxyStreamEnd>{};
}

bool ProxyStream::readable() const {
  return stream_->readable();
}

asio::awaitable<void> ProxyStream::wait_readable() const {
  co_await stream_->wait_readable();
}

asio::awaitable<std::expected<v1::ProxyDownstream, ProxyStreamEnd>> ProxyStream::read() const {
  auto message = co_await stream_->read<v1::ProxyDownstream>();
  if (!message) co_return std::unexpected(ProxyStreamEnd{std::move(message.error().status)});
  co_return std::move(*message);
}

// Does not wait for the call to be over; await released() afterwards for that, the order
// session_main uses for its own streams.
void ProxyStream::cancel() const {
  stream_->cancel();
}

asio::awaitable<void> ProxyStream::released() const {
  co_await stream_->released();
}

}  // namespace tolvane::zor_client
