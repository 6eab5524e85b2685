/*
 * Opens a control pipe, puts a gRPC channel on it and runs unary calls over that channel, one
 * blocking call at a time for the calling thread. Connecting validates the endpoint, prepares
 * gRPC, opens the pipe, checks the server process for the default name and only then hands the
 * descriptor to gRPC. Each typed call encodes its request, passes the bytes through the raw call
 * and decodes the reply, so time limits and status mapping live in one place. Failures while
 * connecting are LocalApiError values; failures of a call are CallStatus values.
 */
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <tolvane/local-api/client/channel.hpp>
#include <tolvane/platform/pipe.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::local_api::client {
namespace {

// Indexed directly by the gRPC code number, so the order must not change. Entry 2 doubles as the
// answer for numbers outside the table.
constexpr std::string_view kDescriptions[] = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

// Run on each connect before a channel is made; the once flag keeps the set-up to a single time
// per process, also when threads connect together.
void prepare_grpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    // grpc's own log would write to the operator's terminal, over the dashboard or into a one-shot's output.
    gpr_set_log_function([](gpr_log_func_args*) {});
    // Held for the life of the process: every channel is short-lived, and grpc's teardown after the last
    // one, on a thread of its own, races the set-up for the next one.
    grpc_init();
  });
}

// A message can be spread over several slices, so they are joined in order.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return {};
  std::string out;
  for (const auto& slice : slices)
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// The same text for each connect step after validation, so the caller cannot tell from it which
// one failed.
LocalApiError transport_error() {
  return LocalApiError::transport("transport error");
}

// A failed call passes through unchanged. Bytes that arrive but do not decode become an internal
// error, code 13, with the decoder's message.
template <class Reply>
CallResult<Reply> decoded(CallResult<std::string> bytes) {
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto reply = decode<Reply>(*bytes);
  if (!reply) return std::unexpected(CallStatus{kCodeInternal, reply.error().display(), {}});
  return std::move(*reply);
}

}  // namespace

std::string_view code_description(int code) {
  if (code < 0 || code >= static_cast<int>(std::size(kDescriptions))) return kDescriptions[2];
  return kDescriptions[code];
}

// A timed-out call, with code 1 and no source, reads: code: 'The operation was cancelled',
// message: "Timeout expired".
std::string CallStatus::display() const {
  std::string out = fmt::format("code: '{}'", code_description(code));
  if (!message.empty()) out += ", message: " + platform::debug_quoted(message);
  if (!source.empty()) out += ", source: " + source;
  return out;
}

// Defined here so that the gRPC types stay out of the header. That is also why the destructor and
// moves are defaulted below, where the type is complete.
struct ControlClient::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  ChannelOptions options;
};

ControlClient::ControlClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlClient::ControlClient(ControlClient&&) noexcept = default;
ControlClient& ControlClient::operator=(ControlClient&&) noexcept = default;
ControlClient::~ControlClient() = default;

std::expected<ControlClient, LocalApiError> ControlClient::connect(std::string_view endpoint,
                                                                   const ChannelOptions& options) {
  if (auto valid = validate_control_endpoint(endpoint); !valid) return std::unexpected(valid.error());
  prepare_grpc();
  // Only the byte-exact default names the agent's own pipe; a pipe named with --endpoint is the operator's
  // choice and is used as given.
  const bool default_endpoint = endpoint == kDefaultControlEndpoint;
  auto pipe = platform::connect_pipe(endpoint, std::chrono::steady_clock::now() + options.connect_timeout);
  if (!pipe) return std::unexpected(transport_error());
  if (default_endpoint) {
    // Before anything is written: another process that took the name must not receive a request.
    const auto server_pid = pipe->peer_pid();
    if (server_pid <= 0) return std::unexpected(transport_error());
    if (!check_pipe_owner(static_cast<std::uint32_t>(server_pid), query_agent_service_pid()))
      return std::unexpected(transport_error());
  }
  // Consumes the pipe object, so the peer's process id has to be read before this.
  auto fd = std::move(*pipe).into_nonblocking_fd();
  if (!fd) return std::unexpected(transport_error());

  grpc::ChannelArguments args;
  // A pipe has no host name to derive the authority from, so a fixed one is given.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "localhost");
  args.SetMaxReceiveMessageSize(static_cast<int>(options.max_message_bytes));
  args.SetMaxSendMessageSize(static_cast<int>(options.max_message_bytes));
  auto impl = std::make_unique<Impl>();
  // release() gives up ownership, so the local wrapper does not close the descriptor the channel
  // goes on using.
  impl->channel = grpc::CreateCustomInsecureChannelFromFd("localhost", fd->release(), args);
  if (!impl->channel) return std::unexpected(transport_error());
  impl->stub = std::make_unique<grpc::GenericStub>(impl->channel);
  impl->options = options;
  return ControlClient(std::move(impl));
}

CallResult<std::string> ControlClient::call(std::string_view path, std::string_view request) {
  // A completion queue of the call's own rather than grpc's callback queue: that one is shared by every
  // channel of the process and torn down with the last, which the console's short-lived channels race.
  struct State {
    grpc::ClientContext context;
    std::mutex mutex;
    bool finished = false;
    bool timed_out = false;
  };
  // Shared with the expire callback, so a timer that fires late still finds a valid context and
  // mutex after the call has returned.
  auto state = std::make_shared<State>();
  // Whichever comes first under the mutex wins: once the call is marked finished, expiry does
  // nothing. Cancelling is done outside the lock.
  const auto expire = [state] {
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) return;
      state->timed_out = true;
    }
    state->context.TryCancel();
  };
  grpc::Slice slice(std::string{request});
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer reply;
  grpc::Status status;
  grpc::CompletionQueue queue;
  std::shared_ptr<void> timer;
  // With a clock given, its timer alone enforces the limit; without one, the loop below compares
  // the steady clock.
  if (impl_->options.clock) timer = impl_->options.clock->after(impl_->options.call_timeout, expire);
  const auto limit = std::chrono::steady_clock::now() + impl_->options.call_timeout;
  auto call = impl_->stub->PrepareUnaryCall(&state->context, std::string(path), request_buffer, &queue);
  call->StartCall();
  int tag = 1;
  call->Finish(&reply, &status, &tag);
  // Wakes every 50 ms to check the limit, so expiry may be noticed that much late. Expiry does not
  // leave the loop: gRPC writes into the local reply and status until the Finish event arrives,
  // and cancelling makes it arrive.
  for (;;) {
    void* got = nullptr;
    bool ok = false;
    const auto next =
        queue.AsyncNext(&got, &ok, std::chrono::system_clock::now() + std::chrono::milliseconds(50));
    if (next == grpc::CompletionQueue::GOT_EVENT && got == &tag) break;
    if (next == grpc::CompletionQueue::SHUTDOWN) break;
    if (!impl_->options.clock && std::chrono::steady_clock::now() >= limit) expire();
  }
  {
    // From here on timed_out can no longer change, which is why it is read below without the lock.
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  timer.reset();
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  queue.Shutdown();
  void* drained = nullptr;
  bool drained_ok = false;
  while (queue.Next(&drained, &drained_ok)) {
  }

  // Tested before the status, because the cancellation made by expiry would otherwise show gRPC's
  // own wording. A reply that arrives after expiry was recorded also counts as timed out.
  if (state->timed_out) return std::unexpected(CallStatus{kCodeCancelled, std::string(kTimeoutMessage), {}});
  // Reported as code 2 with a fixed message, not as gRPC's code 14 with its varying text.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE)
    return std::unexpected(CallStatus{kCodeUnknown, std::string(kNotReadyMessage), {}});
  if (!status.ok())
    return std::unexpected(CallStatus{static_cast<int>(status.error_code()), status.error_message(), {}});
  if (!reply.Valid())
    return std::unexpected(CallStatus{kCodeInternal, std::string(kMissingReplyMessage), {}});
  return bytes_of(reply);
}

CallResult<HelloReply> ControlClient::hello() {
  return decoded<HelloReply>(call(kHelloPath, encode(Empty{})));
}
CallResult<Document> ControlClient::snapshot() {
  return decoded<Document>(call(kSnapshotPath, encode(Empty{})));
}
CallResult<Document> ControlClient::metrics() {
  return decoded<Document>(call(kMetricsPath, encode(Empty{})));
}
CallResult<Document> ControlClient::logs(const LogRequest& request) {
  return decoded<Document>(call(kLogsPath, encode(request)));
}
CallResult<Document> ControlClient::setup(const SetupRequest& request) {
  return decoded<Document>(call(kSetupPath, encode(request)));
}
CallResult<Document> ControlClient::operate(const OperationRequest& request) {
  return decoded<Document>(call(kOperatePath, encode(request)));
}

}  // namespace tolvane::local_api::client
