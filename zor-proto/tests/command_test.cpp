// Command envelopes in their plain byte form, their identity, the stored domain bytes and the service.
#include "tolvane/zor-proto/command.hpp"

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "hex.hpp"
#include "tolvane/v1/control_plane.grpc.pb.h"
#include "tolvane/zor-proto/domain.hpp"
#include "tolvane/zor-proto/service.hpp"

namespace tolvane::zor_proto {
namespace {

using testing::hex;
using testing::unhex;
namespace v1 = tolvane::v1;

// Unlike hex(), this writes lowercase digits with no spaces between bytes, the usual form of a
// printed SHA-256, so the expected digest can be pasted as it stands. The high half of each byte
// goes first: 0x7c gives "7c".
std::string identity_hex(const CommandIdentity& id) {
  std::string out;
  for (auto b : id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Pins the identity to a fixed digest, so a change in the encoding or in the hash shows up here
// even when two commands would still compare equal to each other.
TEST(CommandIdentity, IsTheSha256OfTheCanonicalEncoding) {
  v1::CommandEnvelope envelope;
  envelope.set_id("c1");
  // Asking for the mutable member selects it in the oneof even though none of its fields are set.
  // It is therefore written as key B2 04 (field 70, length-delimited) with length 0 and not
  // dropped as a default.
  envelope.mutable_placement();
  // The bytes are asserted before the digest, so a wrong encoding is reported as such and not as
  // an unexplained hash mismatch.
  ASSERT_EQ(hex(encode_command_envelope(envelope)), "0A 02 63 31 B2 04 00");
  EXPECT_EQ(identity_hex(command_identity(envelope)),
            "7c319410df3e8a0ffe5cb09b0fd79057a997cff9f3b0af26de83613b1d37c5da");
}

// Each variant is a different wire form of the same envelope. Decoding must bring them all to one
// message, and encoding must then give one byte string, which is what makes the identities equal.
TEST(CommandIdentity, EqualForEveryEncodingOfOneEnvelope) {
  // id "c", create_app {appliance_name "x", labels {a: 1, b: 2}}
  const std::string canonical = "0A 01 63 52 13 0A 01 78 1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32";
  struct Variant {
    const char* name;
    const char* bytes;
  };
  // The length after key 52 follows the variant: 0x13 is 3 bytes of name plus two 8-byte labels,
  // and the explicit empty app_name adds 2 bytes and makes it 0x15. Where a field is sent twice
  // the last value must win: id "z" then "c" gives "c", and label a = 9 followed later by a = 1
  // gives 1. The split member must merge its two parts instead of keeping the second alone.
  const Variant variants[] = {
      {"canonical", canonical.c_str()},
      {"labels in the other order",
       "0A 01 63 52 13 0A 01 78 1A 06 0A 01 62 12 01 32 1A 06 0A 01 61 12 01 31"},
      {"member before id", "52 13 0A 01 78 1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32 0A 01 63"},
      {"explicit empty app_name",
       "0A 01 63 52 15 0A 01 78 12 00 1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32"},
      {"unknown fields",
       "0A 01 63 F8 06 07 52 16 0A 01 78 A0 06 01 1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32"},
      {"id sent twice", "0A 01 7A 0A 01 63 52 13 0A 01 78 1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32"},
      {"member split in two",
       "0A 01 63 52 03 0A 01 78 52 10 1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32"},
      {"label sent twice",
       "0A 01 63 52 1B 0A 01 78 1A 06 0A 01 61 12 01 39 1A 06 0A 01 62 12 01 32 1A 06 0A 01 61 12 01 31"},
  };
  auto reference = decode_command_envelope(unhex(canonical));
  ASSERT_TRUE(reference);
  const CommandIdentity expected = command_identity(*reference);
  for (const Variant& v : variants) {
    auto decoded = decode_command_envelope(unhex(v.bytes));
    ASSERT_TRUE(decoded) << v.name << ": " << decoded.error().display();
    // The bytes are compared as well as the identity, because they show which field differs when a
    // variant fails.
    EXPECT_EQ(hex(encode_command_envelope(*decoded)), canonical) << v.name;
    EXPECT_EQ(command_identity(*decoded), expected) << v.name;
  }
}

// Field 6 holds 200 (C8 01) and 204 (CC 01), once as a packed list under key 32 and once as two
// values under key 30. Both forms take six bytes, so the enclosing lengths are the same and just
// the innermost bytes differ.
TEST(CommandIdentity, PackedAndUnpackedStatusesGiveOneIdentity) {
  // add_service {health_check {http {expected_statuses [200, 204]}}}
  auto packed = decode_command_envelope(unhex("0A 01 63 A2 01 0A 5A 08 0A 06 32 04 C8 01 CC 01"));
  auto unpacked = decode_command_envelope(unhex("0A 01 63 A2 01 0A 5A 08 0A 06 30 C8 01 30 CC 01"));
  ASSERT_TRUE(packed);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(command_identity(*packed), command_identity(*unpacked));
}

// The copies b and c each differ from a in a single id, b in the nested command and c in the outer
// envelope, so each inequality proves that one id takes part in the identity.
TEST(CommandIdentity, CoversTheIdAndNestedEnvelopes) {
  v1::CommandEnvelope a;
  a.set_id("r1");
  auto* release = a.mutable_submit_release();
  release->set_appliance_name("x");
  release->add_commands()->set_id("n1");
  v1::CommandEnvelope b = a;
  b.mutable_submit_release()->mutable_commands(0)->set_id("n2");
  v1::CommandEnvelope c = a;
  c.set_id("r2");
  EXPECT_NE(command_identity(a), command_identity(b));
  EXPECT_NE(command_identity(a), command_identity(c));
  // Key 92 03 is submit_release, field 50. Its length 9 is 3 bytes for the name and 6 for the
  // nested envelope, whose id "n1" is visible at the end.
  EXPECT_EQ(hex(encode_command_envelope(a)), "0A 02 72 31 92 03 09 0A 01 78 12 04 0A 02 6E 31");
}

// Messages whose generated serializer gives the canonical bytes are written by it; one that holds
// unknown fields (kept by libprotobuf's own parser), at any level, must still come out without them.
TEST(CanonicalEncoding, LeavesOutUnknownFieldsAtEveryLevel) {
  v1::CommandEnvelope release;
  release.set_id("r");
  auto* route = release.mutable_submit_release()->add_commands();
  route->set_id("c");
  auto* add = route->mutable_add_domain_route();
  add->set_hostname("h");
  add->mutable_http()->set_target_port(80);
  // Without maps and with the oneof member after the id, libprotobuf's bytes are the canonical ones.
  const std::string expected = hex(release.SerializeAsString());
  ASSERT_EQ(hex(encode(release)), expected);
  // The levels run from the outer envelope (0) through the release, the nested envelope and the
  // domain route down to its http part (4).
  for (int level = 0; level < 5; ++level) {
    // A fresh copy in each pass keeps the unknown fields from piling up, so a failure points to
    // one level.
    v1::CommandEnvelope copy = release;
    auto* copy_route = copy.mutable_submit_release()->mutable_commands(0);
    google::protobuf::Message* const levels[] = {&copy, copy.mutable_submit_release(), copy_route,
                                                 copy_route->mutable_add_domain_route(),
                                                 copy_route->mutable_add_domain_route()->mutable_http()};
    google::protobuf::Message* at = levels[level];
    // The field is planted through reflection because the project's own decoder drops unknown
    // fields. Number 2000 belongs to none of these messages, and libprotobuf would write it as a
    // two-byte key and a one-byte value.
    at->GetReflection()->MutableUnknownFields(at)->AddVarint(2000, 7);
    EXPECT_EQ(hex(encode(copy)), expected) << "unknown field at level " << level;
    // The size must leave the field out too: it has to match the bytes that encode writes, not the
    // larger size libprotobuf reports for the copy.
    EXPECT_EQ(encoded_size(copy), release.ByteSizeLong()) << "unknown field at level " << level;
  }
}

// A message that is not of the generated class (here a dynamic message of the same type, and so every
// message below it) is checked through reflection instead of the generated walk; the bytes are the same.
TEST(CanonicalEncoding, DynamicMessagesLeaveOutUnknownFieldsAtEveryLevel) {
  v1::CommandEnvelope release;
  release.set_id("r");
  auto* route = release.mutable_submit_release()->add_commands();
  route->set_id("c");
  route->mutable_add_domain_route()->mutable_http()->set_target_port(80);
  const std::string expected = hex(release.SerializeAsString());
  // The factory has to outlive the messages made from its prototypes, so it stands outside the
  // loop while each message is destroyed at the end of its pass.
  google::protobuf::DynamicMessageFactory factory;
  for (int level = 0; level < 5; ++level) {
    v1::CommandEnvelope copy = release;
    auto* copy_route = copy.mutable_submit_release()->mutable_commands(0);
    google::protobuf::Message* const levels[] = {&copy, copy.mutable_submit_release(), copy_route,
                                                 copy_route->mutable_add_domain_route(),
                                                 copy_route->mutable_add_domain_route()->mutable_http()};
    levels[level]->GetReflection()->MutableUnknownFields(levels[level])->AddVarint(2000, 7);
    std::unique_ptr<google::protobuf::Message> dynamic(
        factory.GetPrototype(v1::CommandEnvelope::descriptor())->New());
    // libprotobuf's serializer writes the planted field and its parser keeps it, so this round
    // trip carries the unknown field into the dynamic message at the same level.
    ASSERT_TRUE(dynamic->ParseFromString(copy.SerializeAsString()));
    EXPECT_EQ(hex(encode(*dynamic)), expected) << "unknown field at level " << level;
  }
}

// The word follows the oneof member that is set, even when that member is itself empty. With no
// member set the word is "empty", which the first row checks with a setter that does nothing.
TEST(CommandEnvelope, KindWords) {
  struct Row {
    std::function<void(v1::CommandEnvelope&)> set;
    const char* word;
  };
  const Row rows[] = {
      {[](auto&) {}, "empty"},
      {[](auto& e) { e.mutable_create_app(); }, "CreateApp"},
      {[](auto& e) { e.mutable_submit_release(); }, "SubmitRelease"},
      {[](auto& e) { e.mutable_update_database(); }, "UpdateDatabase"},
      {[](auto& e) { e.mutable_add_domain_route(); }, "AddDomainRoute"},
      {[](auto& e) { e.mutable_unset_registry_credential(); }, "UnsetRegistryCredential"},
      {[](auto& e) { e.mutable_unbind_volume(); }, "UnbindVolume"},
  };
  for (const Row& row : rows) {
    v1::CommandEnvelope e;
    row.set(e);
    EXPECT_EQ(command_kind_word(e), row.word);
  }
}

TEST(CommandEnvelope, TheCommandOneofHoldsTheTwentySixKindsInTheirOrder) {
  const auto* oneof = v1::CommandEnvelope::descriptor()->FindOneofByName("command");
  ASSERT_NE(oneof, nullptr);
  // This is the order of declaration, not of number: 60, 70, 80 and 81 come after 121.
  const int tags[] = {10, 11,  20,  21,  22,  30,  31,  40,  41,  50, 55, 56, 90,
                      91, 100, 101, 102, 103, 104, 110, 120, 121, 60, 70, 80, 81};
  // The count is asserted first because the loop indexes tags by it.
  ASSERT_EQ(oneof->field_count(), 26);
  for (int i = 0; i < oneof->field_count(); ++i)
    EXPECT_EQ(oneof->field(i)->number(), tags[i]);
}

// These bytes are stored, so the exact encoding is pinned along with the round trip. In the
// expected string 90 3F is port 8080, since 0x10 + 0x3F * 128 = 8080.
TEST(StoredDomainBytes, RoundTripAndRefuseTruncation) {
  v1::DomainHttpRoute route;
  route.set_path_prefix("/api");
  route.set_service_path("shop/web");
  route.set_target_port(8080);
  route.mutable_tls_override()->set_mode(3);
  route.set_tls_mode(1);
  const std::string bytes = encode_domain_http_route(route);
  EXPECT_EQ(hex(bytes), "0A 04 2F 61 70 69 12 08 73 68 6F 70 2F 77 65 62 18 90 3F 22 02 08 03 30 01");
  auto back = decode_domain_http_route(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, route));
  // The route takes 25 bytes, of which tls_mode is the last two, 30 01. A cut of 1 leaves key 30
  // without its value and must fail; a cut of 2 removes the field whole and leaves a valid route.
  for (std::size_t cut = 1; cut <= bytes.size(); ++cut) {
    auto truncated = decode_domain_http_route(std::string_view(bytes).substr(0, bytes.size() - cut));
    if (cut == bytes.size()) {
      EXPECT_TRUE(truncated) << "no bytes at all are the defaults";
      continue;
    }
    // A cut that lands between two fields leaves a shorter valid route: only the last field's bytes
    // decide; cutting one byte never does.
    if (cut == 1) {
      ASSERT_FALSE(truncated);
      EXPECT_EQ(truncated.error().display(),
                "failed to decode Protobuf message: DomainHttpRoute.tls_mode: invalid varint");
    }
  }

  v1::DomainTcpRoute tcp;
  tcp.set_service_path("shop/web");
  tcp.set_target_port(5432);
  tcp.set_listen_port(443);
  tcp.set_tls_mode(1);
  auto tcp_back = decode_domain_tcp_route(encode_domain_tcp_route(tcp));
  ASSERT_TRUE(tcp_back);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*tcp_back, tcp));
  // Five bytes end inside the service path, so its declared length of 8 runs past the input.
  auto cut_tcp = decode_domain_tcp_route(encode_domain_tcp_route(tcp).substr(0, 5));
  ASSERT_FALSE(cut_tcp);
  EXPECT_EQ(cut_tcp.error().display(),
            "failed to decode Protobuf message: DomainTcpRoute.service_path: buffer underflow");
}

// Settings with every field at its default take no bytes, so the empty string and mode 0 stand for
// each other in both directions.
TEST(StoredDomainBytes, TlsSettings) {
  auto empty = decode_domain_tls_config("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->mode(), 0);
  EXPECT_EQ(encode_domain_tls_config(*empty), "");
  v1::DomainTlsConfig manual;
  manual.set_mode(2);
  manual.set_cert_pem("C");
  manual.set_key_pem("K");
  EXPECT_EQ(hex(encode_domain_tls_config(manual)), "08 02 2A 01 43 32 01 4B");
  auto back = decode_domain_tls_config(encode_domain_tls_config(manual));
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_domain_tls_config(*back), encode_domain_tls_config(manual));
  // 08 is the key of mode with no value after it.
  EXPECT_FALSE(decode_domain_tls_config(unhex("08")));
}

// Ties the path constants to the service descriptor, so renaming a call or changing its message
// types or streaming in the schema fails here.
TEST(ControlPlaneService, CallsPathsAndKinds) {
  const auto* service = v1::CloudControlPlane::service_full_name();
  EXPECT_EQ(std::string_view(service), kServiceName);
  const auto* d = &control_plane_service();
  struct Call {
    const char* name;
    std::string_view path;
    // One flag covers both directions: a call here streams both ways or not at all.
    bool streaming;
    const char* request;
    const char* response;
  };
  // The rows follow the order of declaration in the service, because row i is compared with method
  // i.
  const Call calls[] = {
      {"Register", kRegisterPath, false, "RegisterRequest", "RegisterResponse"},
      {"Resync", kResyncPath, false, "ResyncRequest", "ClusterMetadata"},
      {"CommandChannel", kCommandChannelPath, true, "UpstreamMessage", "DownstreamMessage"},
      {"PushEvents", kPushEventsPath, true, "EventBatch", "EventAck"},
      {"PushTelemetry", kPushTelemetryPath, true, "TelemetryReport", "TelemetryAck"},
      {"ProxyChannel", kProxyChannelPath, true, "ProxyUpstream", "ProxyDownstream"},
  };
  // Asserted so that the loop cannot index past the rows when a method is added.
  ASSERT_EQ(d->method_count(), 6);
  for (int i = 0; i < d->method_count(); ++i) {
    const auto* m = d->method(i);
    const Call& c = calls[i];
    EXPECT_EQ(m->name(), c.name);
    // gRPC paths have the form /package.Service/Method, rebuilt here from the descriptor and
    // compared with the constant.
    EXPECT_EQ("/" + d->full_name() + "/" + m->name(), c.path);
    EXPECT_EQ(m->client_streaming(), c.streaming);
    EXPECT_EQ(m->server_streaming(), c.streaming);
    EXPECT_EQ(m->input_type()->name(), c.request);
    EXPECT_EQ(m->output_type()->name(), c.response);
  }
}

}  // namespace
}  // namespace tolvane::zor_proto
