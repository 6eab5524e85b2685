#pragma once
// The grpc side of ControlPlaneClient, shared by the channel's unary calls and the session's streams.
#include <chrono>
#include <expected>
#include <future>
#include <memory>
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

}  // namespace detail

struct ControlPlaneClient::Impl {
  std::unique_ptr<detail::GrpcReference> grpc;  // first, so it goes last
  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub stub;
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
