// The byte strings the wire conventions fix, each checked in both directions where it decodes.
#include <functional>
#include <memory>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "hex.hpp"
#include "tolvane/v1/channel.pb.h"
#include "tolvane/v1/control_plane.pb.h"
#include "tolvane/v1/events.pb.h"
#include "tolvane/v1/proxy.pb.h"
#include "tolvane/zor-proto/codec.hpp"
#include "tolvane/zor-proto/command.hpp"
#include "tolvane/zor-proto/domain.hpp"

namespace tolvane::zor_proto {
namespace {

using testing::hex;
using testing::unhex;
namespace v1 = tolvane::v1;

// `bytes` is a borrowed pointer, so it must point at storage that lasts for the whole run: a
// literal, or `kRefusedQuery`. `build` makes a new message on each call, so no case can see
// another's changes.
struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  const char* bytes;
};

// Key 12 is field 2 with wire type 2, and 2D is 45, the length of the text. The length is written
// by hand, so a change to the text has to change it too, along with the copy in the "refused
// query" case.
std::string refused_query_bytes() {
  return "12 2D " + hex("query is not supported by this implementation");
}

// `M` cannot be deduced from a lambda through `std::function`, so callers name it, and that also
// settles the type of their `auto&` parameter.
template <class M>
std::unique_ptr<google::protobuf::Message> make(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

// Must stay above `kGoldenCases`: objects in one source file are initialized in order of
// definition, and the table takes this string's `c_str()` while it is being built.
const std::string kRefusedQuery = refused_query_bytes();

// Each field starts with its key, number * 8 + wire type, so 52 is field 10 with wire type 2
// (length-delimited) and 28 is field 5 with wire type 0 (varint).
const GoldenCase kGoldenCases[] = {
    {"all defaults is empty", [] { return make<v1::AddServiceCommand>([](auto&) {}); }, ""},
    {"present empty nested message",
     [] { return make<v1::AddServiceCommand>([](auto& m) { m.mutable_rolling_update(); }); }, "52 00"},
    {"int32 -1 takes ten bytes",
     [] { return make<v1::AddServiceCommand>([](auto& m) { m.set_replicas(-1); }); },
     "28 FF FF FF FF FF FF FF FF FF 01"},
    {"map entries sorted by key",
     [] {
       // The keys are inserted as "b", then "a", so the expected order has to come from sorting
       // and not from insertion.
       return make<v1::CreateAppCommand>([](auto& m) {
         (*m.mutable_labels())["b"] = "2";
         (*m.mutable_labels())["a"] = "1";
       });
     },
     "1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32"},
    {"map entry with empty key and value is key and length 0",
     [] { return make<v1::CreateAppCommand>([](auto& m) { (*m.mutable_labels())[""] = ""; }); }, "1A 00"},
    {"health check oneof first, then fields 3 to 5",
     [] {
       // Key 32 is field 6 and key 18 is field 3, so the fields do not follow their numbers here.
       // The port 8080 is 63 * 128 + 16, which gives 90 3F with the low seven bits first.
       return make<v1::HealthCheck>([](auto& m) {
         m.mutable_tcp()->set_port(8080);
         m.set_interval_seconds(10);
       });
     },
     "32 03 08 90 3F 18 0A"},
    {"set empty oneof member is written",
     [] { return make<v1::HealthCheck>([](auto& m) { m.mutable_exec(); }); }, "12 00"},
    {"port mapping",
     [] {
       return make<v1::PortMapping>([](auto& m) {
         m.set_container_port(8080);
         m.set_protocol(1);
       });
     },
     "08 90 3F 10 01"},
    {"expected statuses packed",
     [] {
       // Both numbers share one key and one length: 200 is C8 01 and 204 is CC 01, four bytes
       // together.
       return make<v1::HttpHealthCheck>([](auto& m) {
         m.add_expected_statuses(200);
         m.add_expected_statuses(204);
       });
     },
     "32 04 C8 01 CC 01"},
    {"negative packed int32 sign-extended",
     [] { return make<v1::HttpHealthCheck>([](auto& m) { m.add_expected_statuses(-1); }); },
     "32 0A FF FF FF FF FF FF FF FF FF 01"},
    {"uint32 not sign-extended", [] { return make<v1::FileMount>([](auto& m) { m.set_mode(0xFFFFFFFFu); }); },
     "18 FF FF FF FF 0F"},
    {"exec command keeps empty elements",
     [] {
       // An empty element still counts as an element. Leaving out 0A 00 would shorten the command
       // by one argument.
       return make<v1::ExecHealthCheck>([](auto& m) {
         m.add_command("sh");
         m.add_command("");
       });
     },
     "0A 02 73 68 0A 00"},
    {"tls defaults encode to nothing", [] { return make<v1::DomainTlsConfig>([](auto&) {}); }, ""},
    {"allow_insecure true",
     [] { return make<v1::DomainTlsConfig>([](auto& m) { m.set_allow_insecure(true); }); }, "20 01"},
    {"query result for another appliance",
     [] {
       return make<v1::QueryResult>([](auto& m) {
         m.set_ok(true);
         m.mutable_status();
       });
     },
     "08 01 52 00"},
    {"refused query",
     [] {
       // The text must match the one in `refused_query_bytes` letter for letter.
       return make<v1::QueryResult>(
           [](auto& m) { m.set_error("query is not supported by this implementation"); });
     },
     kRefusedQuery.c_str()},
    {"proxy end frame", [] { return make<v1::ProxyUpstream>([](auto& m) { m.mutable_end(); }); }, "62 00"},
    {"proxy window update of 8",
     [] { return make<v1::ProxyUpstream>([](auto& m) { m.mutable_window_update()->set_frames(8); }); },
     "72 02 08 08"},
    {"proxy window update of 1",
     [] { return make<v1::ProxyDownstream>([](auto& m) { m.mutable_window_update()->set_frames(1); }); },
     "72 02 08 01"},
    {"event batch cursor 258",
     [] {
       // The explicit length 8 is needed because the literal starts with zero bytes, and a plain
       // conversion from `const char*` would stop at the first and give an empty cursor. The value
       // is big-endian: 1 * 256 + 2 = 258.
       return make<v1::EventBatch>([](auto& m) { m.set_cursor(std::string("\0\0\0\0\0\0\x01\x02", 8)); });
     },
     "22 08 00 00 00 00 00 00 01 02"},
    {"timestamp 123 ms past a second",
     [] {
       // The nested length 0B is 11: a key and five bytes of seconds, then a key and four bytes of
       // nanos.
       return make<v1::Event>([](auto& m) {
         m.mutable_occurred_at()->set_seconds(1700000000);
         m.mutable_occurred_at()->set_nanos(123000000);
       });
     },
     "12 0B 08 80 E2 CF AA 06 10 C0 A9 D3 3A"},
    {"timestamp on a whole second leaves nanos out",
     [] { return make<v1::Event>([](auto& m) { m.mutable_occurred_at()->set_seconds(1); }); }, "12 02 08 01"},
    {"telemetry without cpu use",
     [] {
       // `sampled_at` is touched last but its bytes, 1A 00, come first, so the order of the
       // setters does not matter. 4000 is 31 * 128 + 32, hence A0 1F.
       return make<v1::TelemetryReport>([](auto& m) {
         m.mutable_node_resources()->set_cpu_millicores_total(4000);
         m.mutable_sampled_at();
       });
     },
     "1A 00 22 03 08 A0 1F"},
    {"register request constants",
     [] {
       return make<v1::RegisterRequest>([](auto& m) {
         m.set_join_token("t");
         m.set_field_4(1);
         m.set_agent_version("0.9.0+tolvane2.1.2.5");
         m.set_field_6(1);
         m.set_node_address("127.0.0.1:9400");
       });
     },
     "1A 01 74 20 01 2A 14 30 2E 39 2E 30 2B 74 6F 6C 76 61 6E 65 32 2E 31 2E 32 2E 35 30 01 42 0E 31 32 37 "
     "2E 30 "
     "2E 30 2E 31 3A 39 34 30 30"},
    {"envelope id before the command member",
     [] {
       // The key B2 04 takes two bytes because field numbers from 16 up no longer fit in one: 70 *
       // 8 + 2 = 562 = 4 * 128 + 50.
       return make<v1::CommandEnvelope>([](auto& m) {
         m.set_id("c1");
         m.mutable_placement();
       });
     },
     "0A 02 63 31 B2 04 00"},
    {"heartbeat without field 1",
     [] {
       return make<v1::UpstreamMessage>([](auto& m) {
         m.mutable_heartbeat()->set_node_id("n");
         m.mutable_heartbeat()->set_field_3(1);
       });
     },
     "A2 01 05 12 01 6E 18 01"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `GoldenCase`. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.name;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// Checks both directions for one row: the built message must encode to the listed bytes, and those
// bytes must decode to an equal message.
TEST_P(Golden, EncodesAndDecodesBack) {
  const GoldenCase& c = GetParam();
  auto message = c.build();
  const std::string expected = unhex(c.bytes);
  // Compared as hex text so that a failure shows readable bytes.
  EXPECT_EQ(hex(encode(*message)), hex(expected));
  EXPECT_EQ(encoded_size(*message), expected.size());
  // `New()` gives an empty message of the same concrete type and hands over ownership, so the test
  // needs no knowledge of the type.
  std::unique_ptr<google::protobuf::Message> decoded(message->New());
  ASSERT_TRUE(decode_into(expected, *decoded)) << c.name;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *message))
      << decoded->DebugString();
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique. "int32 -1 takes ten bytes" becomes "int32__1_takes_ten_bytes", so two case names must
// not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(WireForms, Golden, ::testing::ValuesIn(kGoldenCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p)
    n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return n;
});

}  // namespace
}  // namespace tolvane::zor_proto
