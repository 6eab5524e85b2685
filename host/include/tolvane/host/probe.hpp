#pragma once
// The blocking HTTP client that asks the application slots whether they serve: no redirects followed, no
// proxies from the environment, one timeout over the whole request.

#include <chrono>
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

}  // namespace tolvane::host
