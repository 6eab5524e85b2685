#pragma once
// Requests and responses as the servers hand them to a service and the client returns them, and the
// pending upgrade through which a connection answered with 101 Switching Protocols is taken over.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <tolvane/http/body.hpp>
#include <tolvane/http/error.hpp>
#include <tolvane/http/headers.hpp>
#include <tolvane/http/stream.hpp>

namespace tolvane::http {

enum class Version : std::uint8_t { Http10, Http11, Http2 };

// A connection after its 101 answer: the stream and the bytes that were already read from it beyond the
// answer's head (they belong to the upgraded protocol and must be delivered first).
struct Upgraded {
  AnyStream stream;
  std::string buffered;
};

// One-shot hand-over of an upgraded connection. The HTTP layer fulfils it once the 101 has been written
// (server side) or read (client side), or fails it when the connection is not upgraded after all.
// Its waiter must hold it (as a PendingUpgradePtr) until `wait` has been awaited.
class PendingUpgrade {
 public:
  PendingUpgrade();
  ~PendingUpgrade();
  PendingUpgrade(const PendingUpgrade&) = delete;
  PendingUpgrade& operator=(const PendingUpgrade&) = delete;

  // Waits for the outcome; may be awaited once.
  [[nodiscard]] boost::asio::awaitable<std::expected<Upgraded, HttpError>> wait();

  // The HTTP layer's side; the first call wins, later ones are ignored.
  void fulfil(Upgraded upgraded);
  void fail(HttpError error);

 private:
  using Outcome = std::expected<Upgraded, HttpError>;
  template <class Make>
  void settle(Make&& make);

  // Held in the object itself: one is made for every HTTP/1.1 request, and nearly all are never waited on.
  std::mutex mutex_;
  std::optional<Outcome> outcome_;
  std::optional<boost::asio::any_completion_handler<void(Outcome)>> waiter_;
  boost::asio::any_io_executor waiter_executor_;
};

using PendingUpgradePtr = std::shared_ptr<PendingUpgrade>;

struct Request {
  std::string method;
  // The request target as received: origin form "/p?q", absolute form, authority form or "*". HTTP/2
  // requests carry their :path here.
  std::string target;
  // HTTP/2 :scheme and :authority; for HTTP/1.1 the scheme and authority of an absolute-form target.
  std::string scheme;
  std::string authority;
  Version version = Version::Http11;
  HeaderMap headers;
  BodyPtr body;
  // Set by the HTTP/1.1 server on every request: fulfilled when the service answers 101. Null on HTTP/2.
  PendingUpgradePtr upgrade;
};

struct Response {
  std::uint16_t status = 200;
  HeaderMap headers;
  BodyPtr body;
  // Set by the client on a 101 answer: fulfilled with the upstream connection.
  PendingUpgradePtr upgrade;
};

}  // namespace tolvane::http
