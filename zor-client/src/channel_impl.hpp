#pragma once
// The grpc side of ControlPlaneClient, shared by the channel's unary calls and the session's streams.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <tolvane/zor-client/channel.hpp>
#include <tolvane/zor-proto/codec.hpp>

namespace tolvane::zor_client {

namespace detail {

inline grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string from_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One reference to the grpc library for as long as a channel lives. grpc stops its threads only when its
// last reference goes, and when that happens on one of its own threads it does so later on a detached
// thread, which may still run while the process exits. Holding this reference past the channel makes the
// last release ours, on the caller's thread, so grpc is stopped there and then.
class GrpcReference {
 public:
  GrpcReference() { grpc_init(); }
  ~GrpcReference() { grpc_shutdown_blocking(); }
  GrpcReference(const GrpcReference&) = delete;
  GrpcReference& operator=(const GrpcReference&) = delete;
};

// The streaming calls of a client that grpc has not yet finished reporting. grpc tells a call's end from
// one of its own threads, by posting it to the session's strand; the strand may run that at once on another
// thread, and whoever then ends the session may go on to destroy the I/O context while grpc's thread is
// still inside the post. So a call counts as live until its reactor is past the post and has dropped its
// copy of the strand, and the owner waits for none to be live before the context may go.
class CallTracker {
 public:
  void begin() {
    const std::lock_guard lock(mutex_);
    ++live_;
  }
  void end() {
    // Notified under the lock: a waiter that wakes finds the count already zero and no call of ours left.
    const std::lock_guard lock(mutex_);
    if (--live_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t live_ = 0;
};

}  // namespace detail

struct ControlPlaneClient::Impl {
  std::unique_ptr<detail::GrpcReference> grpc;  // first, so it goes last
  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub stub;
  // Shared with each call's reactor, which tells it last, when the client itself may be gone.
  std::shared_ptr<detail::CallTracker> calls = std::make_shared<detail::CallTracker>();
  Impl(std::unique_ptr<detail::GrpcReference> g, std::shared_ptr<grpc::Channel> c)
      : grpc(std::move(g)), channel(c), stub(std::move(c)) {}

  std::expected<std::string, CallStatus> unary(std::string_view path, const std::string& request,
                                               std::chrono::milliseconds deadline) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    const grpc::ByteBuffer request_buffer = detail::to_buffer(request);
    grpc::ByteBuffer response_buffer;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, std::string(path), grpc::StubOptions(), &request_buffer, &response_buffer,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    grpc::Status status = done.get_future().get();
    if (!status.ok()) return std::unexpected(CallStatus{status.error_code(), status.error_message()});
    return detail::from_buffer(response_buffer);
  }

  template <class Response, class Request>
  std::expected<Response, CallStatus> call(std::string_view path, const Request& request,
                                           std::chrono::milliseconds deadline) {
    auto bytes = unary(path, zor_proto::encode(request), deadline);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto decoded = zor_proto::decode<Response>(*bytes);
    if (!decoded) return std::unexpected(CallStatus{kStatusInternal, decoded.error().display()});
    return std::move(*decoded);
  }
};

}  // namespace tolvane::zor_client
