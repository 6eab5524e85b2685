// The simulator's streams as a grpc client sees them: scripted downstream messages and ends on
// CommandChannel, the acknowledgement modes of PushEvents and PushTelemetry.
#include <chrono>
#include <optional>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/v1/channel.pb.h>
#include <tolvane/v1/events.pb.h>
#include <tolvane/zor-proto/codec.hpp>

#include "control_plane.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = tolvane::sim::control_plane;

// One stream driven step by step through a completion queue.
class Stream {
 public:
  // Starts the call and waits up to five seconds for the start event; a timeout and a failed start
  // both leave ok_ false. The object's own address is the tag of every operation, so next() cannot
  // tell two apart and callers take one step at a time.
  Stream(grpc::GenericStub& stub, const std::string& method) {
    call_ = stub.PrepareCall(&context_, method, &cq_);
    call_->StartCall(this);
    ok_ = next(5s).value_or(false);
  }
  // Cancelling first makes whatever is still outstanding complete promptly, so the drain below
  // does not wait on a stream the server keeps open.
  ~Stream() {
    context_.TryCancel();
    // gRPC allows one Finish per call. finish() resets call_, so this runs just for streams the
    // test left unfinished.
    if (call_) call_->Finish(&final_status_, this);
    // Shutdown comes after the last operation is queued. Next then returns false once the
    // remaining events are taken out, and gRPC requires that drain before the queue is destroyed.
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  [[nodiscard]] bool started() const { return ok_; }
  // The generic stub carries raw byte buffers, so the message is encoded here. True means the
  // write completed with success within five seconds; a timeout counts as failure.
  bool write(const google::protobuf::Message& m) {
    const std::string bytes = tolvane::zor_proto::encode(m);
    grpc::Slice slice(bytes.data(), bytes.size());
    grpc::ByteBuffer buffer(&slice, 1);
    call_->Write(buffer, this);
    return next(5s).value_or(false);
  }
  // A message's bytes, "end" when the stream ended, none when nothing came within `wait`.
  std::optional<std::string> read(std::chrono::milliseconds wait = 5s) {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, this);
    auto ok = next(wait);
    if (!ok) return std::nullopt;
    // A read that completes without success means no more messages will come. The reason is not
    // known here; it is the status that finish() fetches.
    if (!*ok) return std::string("end");
    // A received buffer may be split over several slices, so they are joined in order.
    std::vector<grpc::Slice> slices;
    std::string out;
    (void)buffer.Dump(&slices);
    for (const auto& s : slices)
      out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }
  // Meant to follow a read that gave "end", when the server's status is due. Resetting call_ keeps
  // the destructor from asking for the status again.
  grpc::Status finish() {
    grpc::Status status;
    call_->Finish(&status, this);
    next(5s);
    call_.reset();
    return status;
  }

 private:
  // Separates two kinds of failure: none when no event arrived in time, false when the operation
  // completed but did not succeed. read() relies on this to tell silence from the end of the
  // stream.
  std::optional<bool> next(std::chrono::milliseconds wait) {
    void* tag;
    bool ok = false;
    auto r = cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + wait);
    if (r != grpc::CompletionQueue::GOT_EVENT) return std::nullopt;
    return ok;
  }
  // Members are destroyed in reverse order, so call_ goes before the queue and the context it
  // uses.
  grpc::ClientContext context_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  grpc::Status final_status_;  // written when the queue drains, after the destructor's Finish
  bool ok_ = false;
};

struct Streams : ::testing::Test {
  // Each test gets its own simulator. It is declared before the stub because the stub's
  // initialiser reads its certificate and port, and it is destroyed after the stub.
  std::unique_ptr<sim::Simulator> simulator = *sim::Simulator::start({});
  std::unique_ptr<grpc::GenericStub> stub = [&] {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = simulator->ca_pem();
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("cp.tolvane.test");
    return std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(simulator->port()), grpc::SslCredentials(ssl), args));
  }();
};

// The bytes must hold a decodable message; rule out silence from read() before calling.
tolvane::v1::DownstreamMessage downstream(const std::string& bytes) {
  return *tolvane::zor_proto::decode<tolvane::v1::DownstreamMessage>(bytes);
}

TEST_F(Streams, CommandChannelScriptedMessagesThenItsEnd) {
  struct Case {
    const char* name;
    sim::CommandChannelScript::End end;
    int code;
  };
  // Both cases script code 9, but the first expects 0: the scripted code counts only when the end
  // is a status.
  const Case cases[] = {{"ends OK", sim::CommandChannelScript::End::Ok, 0},
                        {"ends with a status", sim::CommandChannelScript::End::Status, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Script script;
    script.command_channel.at_open = {R"(correlation_id: "c1" cluster_metadata { node_id: "n1" })"};
    // This message waits for one upstream message, so the test reads n1, writes a heartbeat, and
    // only then reads c2.
    script.command_channel.after_upstream = {{1, "hex:0a026332"}};  // correlation_id "c2"
    script.command_channel.end = c.end;
    script.command_channel.code = 9;
    script.command_channel.message = "go away";
    // Set before the stream opens, so that the opening message is there for the first read.
    simulator->set_script(script);

    Stream stream(*stub, "/tolvane.v1.CloudControlPlane/CommandChannel");
    ASSERT_TRUE(stream.started());
    auto first = stream.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(downstream(*first).cluster_metadata().node_id(), "n1");
    tolvane::v1::UpstreamMessage up;
    up.set_correlation_id("u1");
    // Touching the submessage marks it as present, although it has no fields set.
    up.mutable_heartbeat();
    ASSERT_TRUE(stream.write(up));
    auto second = stream.read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(downstream(*second).correlation_id(), "c2");
    EXPECT_EQ(stream.read(), std::optional<std::string>("end"));
    auto status = stream.finish();
    EXPECT_EQ(status.error_code(), c.code);
  }
  // The record spans both cases; its last entry comes from the second stream.
  auto received = simulator->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().call, "CommandChannel");
  EXPECT_NE(received.back().text.find("correlation_id: \"u1\""), std::string::npos) << received.back().text;
}

TEST_F(Streams, CommandChannelOnDemand) {
  Stream stream(*stub, "/tolvane.v1.CloudControlPlane/CommandChannel");
  ASSERT_TRUE(stream.started());
  // The stream is open once the server has taken the call.
  ASSERT_TRUE(tolvane::harness::wait_until(
      [&] { return simulator->send_downstream(R"(correlation_id: "d1")").value_or(0) == 1; }));
  // The wait above stops at the first send that reports 1, so exactly one d1 is expected here.
  auto message = stream.read();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(downstream(*message).correlation_id(), "d1");
  // Stays open: nothing more comes.
  EXPECT_EQ(stream.read(200ms), std::nullopt);
  // Text that does not parse gives no value, not a count.
  EXPECT_FALSE(simulator->send_downstream("not a message {").has_value());
}

TEST_F(Streams, AcknowledgementModes) {
  using EventMode = sim::PushEventsScript::Mode;
  struct Case {
    const char* name;
    EventMode mode;
    std::optional<std::string> ack;  // the acked cursor, "end", or none
  };
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end. Changed turns the last byte from 5 into 6, and seven bytes cuts it off.
  const std::string cursor("\0\0\0\0\0\0\0\x05", 8);
  const Case cases[] = {
      {"echo", EventMode::Echo, cursor},
      {"changed", EventMode::Changed, std::string("\0\0\0\0\0\0\0\x06", 8)},
      {"seven bytes", EventMode::SevenBytes, cursor.substr(0, 7)},
      {"never", EventMode::Never, std::nullopt},
      {"end", EventMode::End, std::string("end")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Script script;
    script.push_events.mode = c.mode;
    simulator->set_script(script);
    Stream stream(*stub, "/tolvane.v1.CloudControlPlane/PushEvents");
    ASSERT_TRUE(stream.started());
    tolvane::v1::EventBatch batch;
    batch.set_cursor(cursor);
    ASSERT_TRUE(stream.write(batch));
    // Silence can only be shown by waiting, so that case uses a short 300 ms; an expected answer
    // or end gets five seconds.
    auto answer = stream.read(c.ack ? 5000ms : 300ms);
    // Neither silence nor the end carries an ack to decode, so the raw result is compared.
    if (!c.ack || *c.ack == "end") {
      EXPECT_EQ(answer, c.ack);
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(tolvane::zor_proto::decode<tolvane::v1::EventAck>(*answer)->acked_cursor(), *c.ack);
  }

  for (auto [mode, ok] : {std::pair{sim::PushTelemetryScript::Mode::Ok, true},
                          std::pair{sim::PushTelemetryScript::Mode::NotOk, false}}) {
    sim::Script script;
    script.push_telemetry.mode = mode;
    simulator->set_script(script);
    Stream stream(*stub, "/tolvane.v1.CloudControlPlane/PushTelemetry");
    ASSERT_TRUE(stream.write(tolvane::v1::TelemetryReport()));
    auto answer = stream.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(tolvane::zor_proto::decode<tolvane::v1::TelemetryAck>(*answer)->ok(), ok);
  }
}

TEST(Script, ReadFromJson) {
  auto script = sim::parse_script(R"({"register":{"mode":"status","code":7,"message":"m"},
    "command_channel":{"at_open":["correlation_id: \"x\""],"after_upstream":[[2,"hex:0a00"]],"end":"drop"},
    "push_events":{"mode":"seven_bytes"},"push_telemetry":{"mode":"never"}})");
  ASSERT_TRUE(script.has_value()) << script.error();
  EXPECT_EQ(script->register_call.mode, sim::RegisterScript::Mode::Status);
  EXPECT_EQ(script->register_call.code, 7);
  EXPECT_EQ(script->command_channel.after_upstream.size(), 1u);
  // Drop is checked here only as a parsed value; the stream tests above run the other two ends.
  EXPECT_EQ(script->command_channel.end, sim::CommandChannelScript::End::Drop);
  EXPECT_EQ(script->push_events.mode, sim::PushEventsScript::Mode::SevenBytes);
  EXPECT_EQ(script->push_telemetry.mode, sim::PushTelemetryScript::Mode::Never);
  // An unknown mode fails the whole parse and does not fall back to a default.
  EXPECT_FALSE(sim::parse_script(R"({"register":{"mode":"maybe"}})").has_value());
  auto tunnel = sim::parse_script(R"({"proxy_channel":{"at_open":["request_id: \"a\" end {}"],
    "after_upstream":[[1,"request_id: \"a\" cancel {}"]],"reading":"slow","read_delay_ms":5,"end":"ok"}})");
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error();
  EXPECT_EQ(tunnel->proxy_channel.at_open.size(), 1u);
  EXPECT_EQ(tunnel->proxy_channel.reading, sim::ProxyChannelScript::Reading::Slow);
  // The JSON number is in milliseconds: 5 becomes 5ms.
  EXPECT_EQ(tunnel->proxy_channel.read_delay, 5ms);
  EXPECT_EQ(tunnel->proxy_channel.end, sim::CommandChannelScript::End::Ok);
  EXPECT_FALSE(sim::parse_script(R"({"proxy_channel":{"at_open":["correlation_id: \"x\""]}})").has_value())
      << "a tunnel message is a ProxyDownstream";
  EXPECT_FALSE(sim::parse_script(R"({"proxy_channel":{"reading":"sometimes"}})").has_value());
  // Scripted messages are checked while parsing, so bad hex digits are reported before any stream
  // opens.
  EXPECT_FALSE(sim::parse_script(R"({"command_channel":{"at_open":["hex:zz"]}})").has_value());
}

}  // namespace
