#pragma once
// The blocking HTTP client that asks the application slots whether they serve: no redirects followed, no
// proxies from the environment, one timeout over the whole request.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <tolvane/host/error.hpp>

namespace tolvane::host {

class ProbeClient {
 public:
  explicit ProbeClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

[[nodiscard]] std::expected<ProbeClient, HostError> build_probe_client(std::chrono::milliseconds timeout);
// True for a 2xx answer; a transport failure is the error.
[[nodiscard]] std::expected<bool, HostError> http_get_status(const ProbeClient& client, std::string_view url);
// The head of an answer: its final status and the raw value of its first "x-tolvane-slot" header (white
// space around it trimmed). The reading stops at the end of the head; the body is never read, so an answer
// whose body never ends costs no more than its head.
struct ProbeHead {
  long status = 0;
  std::optional<std::string> slot;
};
[[nodiscard]] std::expected<ProbeHead, HostError> probe_head(const ProbeClient& client, std::string_view url);
// True for a 2xx answer whose first "x-tolvane-slot" header is exactly `expected_slot`.
[[nodiscard]] std::expected<bool, HostError> probe_slot_identity(const ProbeClient& client,
                                                                 std::string_view url,
                                                                 std::string_view expected_slot);

// The answer to a GET whose body is wanted: its final status and at most `max_body` bytes of the body (a
// longer body is cut there, so a caller that allows one byte more than it accepts can tell).
struct BodyAnswer {
  long status = 0;
  std::string body;
};
// GET `url` with `Authorization: Bearer <token>`. The token goes in that header only: it is never part of an
// error text, and no tracing of the exchange is ever switched on. Redirects are not followed (a 3xx answer
// is the answer), proxies are never used, and the client's timeout bounds the whole exchange.
[[nodiscard]] std::expected<BodyAnswer, HostError> http_get_with_bearer(const ProbeClient& client,
                                                                        std::string_view url,
                                                                        std::string_view token,
                                                                        std::size_t max_body);

// A GET that reaches a host name at an address of our choosing: `connect_to` is curl's
// "HOST:PORT:ADDRESS:PORT" override, so the request carries the real host name (and, over TLS, the real
// server name) while it reaches a local listener. `roots_pem`, when not empty, are the only trust anchors
// of a TLS exchange (full chain and name checks). Redirects are not followed and the body is never read.
struct RoutedRequest {
  std::string url;
  std::string connect_to;
  std::string roots_pem;
};
struct RoutedHead {
  long status = 0;
  std::optional<std::string> slot;      // the first "x-tolvane-slot", trimmed
  std::optional<std::string> location;  // the first "location", trimmed
};
[[nodiscard]] std::expected<RoutedHead, HostError> probe_routed(const ProbeClient& client,
                                                                const RoutedRequest& request);

}  // namespace tolvane::host
