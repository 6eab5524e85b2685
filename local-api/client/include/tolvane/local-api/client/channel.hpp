#pragma once
// The console's end of the control pipe: a gRPC channel whose transport is one connected pipe instance,
// and the six unary calls of tolvane.local.v1.Control on it. grpc++ stays in the sources; the agent never
// links this library.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <tolvane/local-api/endpoint.hpp>
#include <tolvane/local-api/grpc_server.hpp>
#include <tolvane/local-api/messages.hpp>

namespace tolvane::local_api::client {

// The status a call ended with, as the console shows it. `code` is the gRPC code number.
struct CallStatus {
  int code = 0;
  std::string message;
  // The transport failure under the status, when the client itself made it.
  std::string source;

  // "code: '<description>'" then ", message: \"…\"" and ", source: …" when present.
  [[nodiscard]] std::string display() const;
  bool operator==(const CallStatus&) const = default;
};

// The fixed description of a gRPC code ("Unknown error" for numbers outside 0 to 16).
[[nodiscard]] std::string_view code_description(int code);

inline constexpr int kCodeCancelled = 1;
inline constexpr int kCodeUnknown = 2;
inline constexpr int kCodeUnavailable = 14;
inline constexpr int kCodeInternal = 13;
inline constexpr std::string_view kTimeoutMessage = "Timeout expired";
inline constexpr std::string_view kNotReadyMessage = "Service was not ready: transport error";
inline constexpr std::string_view kMissingReplyMessage = "Missing response message.";

struct ChannelOptions {
  // Covers the open of the pipe, including the wait while every instance is busy.
  std::chrono::milliseconds connect_timeout{3000};
  // Measured by the client; no deadline travels to the agent.
  std::chrono::milliseconds call_timeout{60000};
  std::size_t max_message_bytes = kMaxMessageBytes;
  // The clock the call limit runs on; none: the steady clock.
  std::shared_ptr<CallClock> clock;
};

template <class T>
using CallResult = std::expected<T, CallStatus>;

class ControlClient {
 public:
  // Checks the endpoint, opens the pipe (for the default endpoint only after its server process has been
  // found to be the running agent service) and builds the channel on it.
  [[nodiscard]] static std::expected<ControlClient, LocalApiError> connect(
      std::string_view endpoint, const ChannelOptions& options = {});

  ControlClient(ControlClient&&) noexcept;
  ControlClient& operator=(ControlClient&&) noexcept;
  ~ControlClient();

  [[nodiscard]] CallResult<HelloReply> hello();
  [[nodiscard]] CallResult<Document> snapshot();
  [[nodiscard]] CallResult<Document> metrics();
  [[nodiscard]] CallResult<Document> logs(const LogRequest& request);
  [[nodiscard]] CallResult<Document> setup(const SetupRequest& request);
  [[nodiscard]] CallResult<Document> operate(const OperationRequest& request);

  // One call with raw message bytes: the reply's bytes or the status.
  [[nodiscard]] CallResult<std::string> call(std::string_view path, std::string_view request);

 private:
  struct Impl;
  explicit ControlClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::local_api::client
