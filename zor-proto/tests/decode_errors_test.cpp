// Decoding faults: the exact error text, with the message and field path, for each kind of fault.
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "hex.hpp"
#include "tolvane/v1/channel.pb.h"
#include "tolvane/v1/enrollment.pb.h"
#include "tolvane/v1/events.pb.h"
#include "tolvane/v1/proxy.pb.h"
#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {
namespace {

using testing::unhex;
namespace v1 = tolvane::v1;

// Display text is this prefix, then the path of fields, then the description of the fault. The
// table rows hold what follows the prefix.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

struct ErrorCase {
  // Also becomes part of the test's name, so two rows must still differ after their spaces and
  // punctuation are replaced by underscores.
  const char* name;
  // A factory and not a message, so each test decodes into a new object and nothing carries over
  // between rows.
  std::function<std::unique_ptr<google::protobuf::Message>()> type;
  const char* bytes;
  const char* text;  // after the common prefix
};

// Gives the tables a factory for a generated type. The result is held through the common base,
// which lets one table mix message types.
template <class M>
std::unique_ptr<google::protobuf::Message> of() {
  return std::make_unique<M>();
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. It makes a failing parameter print as its name.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

// Key 80 80 80 80 10 is 16 * 2^28 = 4294967296, the first value above 32 bits, while FF FF FF FF
// 0F still fits and fails on its low three bits, 7. Paths run from the innermost field outward,
// and a fault inside a map entry names the map field. For lengths the end of the input decides: in
// 52 02 0A 05 61 62 the string wants 5 bytes and 2 remain, an underflow; in 52 02 0A 03 61 62 63
// the 3 bytes exist but lie beyond the message, so the delimited length is exceeded.
const ErrorCase kErrorCases[] = {
    // Keys.
    {"key cut short", of<v1::PortMapping>, "80", "invalid varint"},
    {"wire type 6", of<v1::PortMapping>, "0E", "invalid wire type value: 6"},
    {"wire type 7", of<v1::RegisterResponse>, "57", "invalid wire type value: 7"},
    {"key above 32 bits", of<v1::PortMapping>, "80 80 80 80 10", "invalid key value: 4294967296"},
    {"largest key value with wire type 7", of<v1::PortMapping>, "FF FF FF FF 0F",
     "invalid wire type value: 7"},
    {"field number 0", of<v1::PortMapping>, "00", "invalid tag value: 0"},
    {"field number 0 length-delimited", of<v1::PortMapping>, "02 00", "invalid tag value: 0"},
    // Varints.
    {"value missing", of<v1::PortMapping>, "08", "PortMapping.container_port: invalid varint"},
    {"value cut short", of<v1::PortMapping>, "08 90", "PortMapping.container_port: invalid varint"},
    {"eleven byte varint", of<v1::PortMapping>, "08 FF FF FF FF FF FF FF FF FF FF 01",
     "PortMapping.container_port: invalid varint"},
    {"tenth byte above 1", of<v1::PortMapping>, "08 FF FF FF FF FF FF FF FF FF 02",
     "PortMapping.container_port: invalid varint"},
    // Wire types of known fields.
    {"length-delimited for int32", of<v1::PortMapping>, "0A 00",
     "PortMapping.container_port: invalid wire type: LengthDelimited (expected Varint)"},
    {"varint for string", of<v1::CommandEnvelope>, "08 01",
     "CommandEnvelope.id: invalid wire type: Varint (expected LengthDelimited)"},
    {"varint for oneof member names the oneof", of<v1::CommandEnvelope>, "50 01",
     "CommandEnvelope.command: invalid wire type: Varint (expected LengthDelimited)"},
    {"fixed32 for int32", of<v1::PortMapping>, "0D 00 00 00 00",
     "PortMapping.container_port: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"fixed64 for bool", of<v1::RegisterResponse>, "09 00 00 00 00 00 00 00 00",
     "RegisterResponse.ok: invalid wire type: SixtyFourBit (expected Varint)"},
    {"group for int32", of<v1::PortMapping>, "0B 0C",
     "PortMapping.container_port: invalid wire type: StartGroup (expected Varint)"},
    {"end group for int32", of<v1::PortMapping>, "0C",
     "PortMapping.container_port: invalid wire type: EndGroup (expected Varint)"},
    {"varint for map", of<v1::CreateAppCommand>, "18 00",
     "CreateAppCommand.labels: invalid wire type: Varint (expected LengthDelimited)"},
    {"fixed32 for repeated int32", of<v1::HttpHealthCheck>, "35 00 00 00 00",
     "HttpHealthCheck.expected_statuses: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"bad check member names the check oneof", of<v1::HealthCheck>, "30 01",
     "HealthCheck.check: invalid wire type: Varint (expected LengthDelimited)"},
    {"nested path innermost first", of<v1::CommandEnvelope>, "A2 01 04 1A 02 12 00",
     "PortMapping.protocol: AddServiceCommand.ports: CommandEnvelope.command: invalid wire type: "
     "LengthDelimited "
     "(expected Varint)"},
    {"well-known timestamp by its bare name", of<v1::Event>, "12 02 12 00",
     "Timestamp.nanos: Event.occurred_at: invalid wire type: LengthDelimited (expected Varint)"},
    // Lengths past the end of the input.
    {"string longer than the input", of<v1::CommandEnvelope>, "0A 05 61",
     "CommandEnvelope.id: buffer underflow"},
    {"message longer than the input", of<v1::CommandEnvelope>, "52 05 0A 00",
     "CommandEnvelope.command: buffer underflow"},
    {"inner string longer than the input", of<v1::CommandEnvelope>, "52 02 0A 05 61 62",
     "CreateAppCommand.appliance_name: CommandEnvelope.command: buffer underflow"},
    {"unknown length-delimited field longer than the input", of<v1::CommandEnvelope>, "9A 06 05 00",
     "buffer underflow"},
    {"unknown fixed64 cut short", of<v1::CommandEnvelope>, "99 06 00 00", "buffer underflow"},
    {"unknown fixed32 cut short", of<v1::CommandEnvelope>, "9D 06 00", "buffer underflow"},
    {"fixed64 cut short inside a message", of<v1::CommandEnvelope>, "52 03 99 06 00",
     "CommandEnvelope.command: buffer underflow"},
    // Content that runs past its enclosing length but stays inside the input.
    {"inner string crosses the end of its message", of<v1::CommandEnvelope>, "52 02 0A 03 61 62 63",
     "CommandEnvelope.command: delimited length exceeded"},
    {"inner varint crosses the end of its message", of<v1::AddServiceCommand>, "5A 02 38 96 01",
     "AddServiceCommand.health_check: delimited length exceeded"},
    {"packed element crosses the end of the list", of<v1::HttpHealthCheck>, "32 01 C8 01",
     "HttpHealthCheck.expected_statuses: delimited length exceeded"},
    {"map entry crosses its end", of<v1::CreateAppCommand>, "1A 02 0A 02 61 62",
     "CreateAppCommand.labels: delimited length exceeded"},
    {"unknown field crosses the end of its message", of<v1::CommandEnvelope>, "52 02 9A 06 01 61",
     "CommandEnvelope.command: delimited length exceeded"},
    // Groups.
    {"end group without start", of<v1::CommandEnvelope>, "9C 06", "unexpected end group tag"},
    {"group closed by another number", of<v1::CommandEnvelope>, "9B 06 A4 06", "unexpected end group tag"},
    {"group never closed", of<v1::CommandEnvelope>, "9B 06 08 01", "invalid varint"},
    {"end group inside a message", of<v1::CommandEnvelope>, "52 02 9C 06",
     "CommandEnvelope.command: unexpected end group tag"},
    // UTF-8.
    {"string FF FE", of<v1::CommandEnvelope>, "0A 02 FF FE",
     "CommandEnvelope.id: invalid string value: data is not UTF-8 encoded"},
    {"map key not UTF-8", of<v1::CommandEnvelope>, "52 07 1A 05 0A 03 FF FE 61",
     "CreateAppCommand.labels: CommandEnvelope.command: invalid string value: data is not UTF-8 encoded"},
    {"map value not UTF-8", of<v1::CreateAppCommand>, "1A 03 12 01 80",
     "CreateAppCommand.labels: invalid string value: data is not UTF-8 encoded"},
    {"repeated string not UTF-8", of<v1::UnsetConfigCommand>, "12 01 61 12 01 C3",
     "UnsetConfigCommand.keys: invalid string value: data is not UTF-8 encoded"},
    {"surrogate", of<v1::StopLogStream>, "0A 03 ED A0 80",
     "StopLogStream.request_id: invalid string value: data is not UTF-8 encoded"},
    {"overlong slash", of<v1::StopLogStream>, "0A 02 C0 AF",
     "StopLogStream.request_id: invalid string value: data is not UTF-8 encoded"},
    {"above U+10FFFF", of<v1::StopLogStream>, "0A 04 F4 90 80 80",
     "StopLogStream.request_id: invalid string value: data is not UTF-8 encoded"},
    {"path prefix of a stored route", of<v1::DomainHttpRoute>, "0A 01 FF",
     "DomainHttpRoute.path_prefix: invalid string value: data is not UTF-8 encoded"},
};

// Holds no state; it exists to give the table's rows to the test as parameters.
class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

// Runs each row through both entry points, decode_into and validate, and requires the same text
// from them, so the two cannot drift apart in what they refuse or how they say it.
TEST_P(DecodeErrors, GiveTheExactText) {
  const ErrorCase& c = GetParam();
  auto message = c.type();
  auto result = decode_into(unhex(c.bytes), *message);
  // Asserted because error() is read next; if the bytes decode after all, the message printed
  // shows what was made of them.
  ASSERT_FALSE(result) << c.name << " decoded: " << message->DebugString();
  EXPECT_EQ(result.error().display(), std::string(kPrefix) + c.text);
  // Fields read before the fault must not remain. In the row with keys "a" and then C3, for
  // example, the first key is valid by the time the second fails.
  EXPECT_EQ(message->ByteSizeLong(), 0u) << "a failed decode leaves the message cleared";
  // Validation alone reports the same fault.
  auto checked = validate(unhex(c.bytes), *message->GetDescriptor());
  // validate takes the descriptor alone, so it has to reach its verdict without a message to fill.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), result.error().display());
}

// GoogleTest accepts just letters, digits and underscores in these names, so "wire type 6" becomes
// wire_type_6. Names that come out equal are rejected when the tests are registered.
INSTANTIATE_TEST_SUITE_P(Table, DecodeErrors, ::testing::ValuesIn(kErrorCases), [](const auto& info) {
  std::string n;
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (const char* p = info.param.name; *p; ++p)
    n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return n;
});

// Checks the wording of each kind on errors built by hand, including kinds the table above does
// not reach, such as LengthDelimiterTooLarge and RecursionLimit.
TEST(DecodeErrorText, EveryDescription) {
  struct Row {
    DecodeError error;
    const char* text;
  };
  // The path stays empty, so display() is expected to put nothing between the prefix and the
  // description. The value matters for the kinds that print it; the other rows leave it at 0.
  auto make = [](DecodeErrorKind k, std::uint64_t value = 0) {
    DecodeError e;
    e.kind = k;
    e.value = value;
    return e;
  };
  // The one kind that names two wire types, so found and expected are filled in separately. They
  // differ from each other, which would show them being swapped in the text.
  DecodeError wrong = make(DecodeErrorKind::WrongWireType);
  wrong.found = WireType::StartGroup;
  wrong.expected = WireType::ThirtyTwoBit;
  const Row rows[] = {
      {make(DecodeErrorKind::InvalidVarint), "invalid varint"},
      {make(DecodeErrorKind::LengthDelimiterTooLarge), "length delimiter exceeds maximum usize value"},
      {make(DecodeErrorKind::InvalidWireTypeValue, 6), "invalid wire type value: 6"},
      {make(DecodeErrorKind::InvalidKeyValue, 4294967296), "invalid key value: 4294967296"},
      {make(DecodeErrorKind::InvalidTag), "invalid tag value: 0"},
      {wrong, "invalid wire type: StartGroup (expected ThirtyTwoBit)"},
      {make(DecodeErrorKind::BufferUnderflow), "buffer underflow"},
      {make(DecodeErrorKind::DelimitedLengthExceeded), "delimited length exceeded"},
      {make(DecodeErrorKind::UnexpectedEndGroup), "unexpected end group tag"},
      {make(DecodeErrorKind::RecursionLimit), "recursion limit reached"},
      {make(DecodeErrorKind::InvalidUtf8), "invalid string value: data is not UTF-8 encoded"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.description(), row.text);
    EXPECT_EQ(row.error.display(), std::string(kPrefix) + row.text);
  }
  // These names appear inside the wrong-wire-type text, so their spelling is part of the error
  // format.
  const std::pair<WireType, const char*> names[] = {
      {WireType::Varint, "Varint"},
      {WireType::SixtyFourBit, "SixtyFourBit"},
      {WireType::LengthDelimited, "LengthDelimited"},
      {WireType::StartGroup, "StartGroup"},
      {WireType::EndGroup, "EndGroup"},
      {WireType::ThirtyTwoBit, "ThirtyTwoBit"},
  };
  for (const auto& [type, name] : names)
    EXPECT_EQ(wire_type_name(type), name);
}

// Releases nest two levels per envelope: the release message and the envelope in it.
std::string nested_release(int envelopes, const std::string& innermost) {
  // With zero envelopes the innermost bytes are returned unchanged.
  std::string bytes = innermost;
  // Wrapping goes from the inside out because each length prefix needs the finished bytes it
  // covers. One pass over 0A 01 78 gives the body 12 03 0A 01 78 and then 92 03 05 12 03 0A 01 78.
  for (int i = 0; i < envelopes; ++i) {
    std::string body;
    // commands = 2: key 0x12, then the inner envelope.
    std::string inner = std::string("\x12", 1);
    std::string len;
    std::uint64_t n = bytes.size();
    // Writes the length as a varint, low seven bits first, with the high bit set while more bytes
    // follow: 300 becomes AC 02. The test stands at the end of the loop so that a length of 0
    // still gives one byte.
    do {
      len.push_back(static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
      n >>= 7;
    } while (n != 0);
    body = inner + len + bytes;
    // submit_release = 50: key 0x92 0x03.
    std::string outer_len;
    // The outer length covers the inner key and length as well as the content, so it is taken from
    // body and not from bytes.
    n = body.size();
    do {
      outer_len.push_back(static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
      n >>= 7;
    } while (n != 0);
    // The two key bytes are 50 * 8 + 2 = 402 as a varint: 0x12 + 3 * 128.
    bytes = std::string("\x92\x03", 2) + outer_len + body;
  }
  return bytes;
}

// Fifty envelopes at two levels each put the innermost one at level 100, the deepest that decodes.
// What that envelope then holds decides the result: scalars and skipped varints take no level,
// while a message or a group would be level 101.
TEST(DecodeDepth, HundredLevelsBelowTheTopDecodeAndOneMoreFails) {
  struct Case {
    const char* name;
    std::string innermost;  // the envelope 100 levels below the top
    bool ok;
    // Counts the named fields from the fault to the top. The oneof member gives 101, the 100
    // enclosing fields plus itself. The unknown group gives 100, since a field without a name adds
    // no step.
    std::size_t path_length;
    const char* innermost_path;
  };
  // The group row shows that skipping unknown data is held to the same limit as decoding known
  // messages, though nothing from it is kept.
  const Case cases[] = {
      {"scalars at the last level", unhex("0A 01 78"), true, 0, ""},
      {"unknown varint at the last level", unhex("0A 01 78 F8 06 01"), true, 0, ""},
      {"oneof member one level too deep", unhex("52 00"), false, 101, "CommandEnvelope.command"},
      {"unknown group one level too deep", unhex("9B 06 9C 06"), false, 100, "SubmitReleaseCommand.commands"},
  };
  for (const Case& c : cases) {
    const std::string bytes = nested_release(50, c.innermost);
    auto decoded = decode<tolvane::v1::CommandEnvelope>(bytes);
    // Asserted because the lines below read either the value or the error, and which one exists
    // depends on this.
    ASSERT_EQ(decoded.has_value(), c.ok) << c.name;
    if (c.ok) {
      // The skipped field is not written again.
      EXPECT_EQ(encode(*decoded), nested_release(50, unhex("0A 01 78"))) << c.name;
      continue;
    }
    EXPECT_EQ(decoded.error().kind, DecodeErrorKind::RecursionLimit) << c.name;
    EXPECT_EQ(decoded.error().path.size(), c.path_length) << c.name;
    // The path is stored innermost first, so front() is the step nearest to the fault.
    const auto& inner = decoded.error().path.front();
    EXPECT_EQ(std::string(inner.message) + "." + std::string(inner.field), c.innermost_path) << c.name;
    // The outermost step is the last one written before the description, and it is the same for
    // both failing rows because the top message is always an envelope.
    EXPECT_TRUE(decoded.error().display().ends_with("CommandEnvelope.command: recursion limit reached"))
        << c.name;
  }
}

TEST(DecodeDepth, MapEntriesTakeALevel) {
  // 49 envelopes put the innermost envelope at level 98, its node-config command at 99 and the NodeConfig
  // at 100: its scalars decode, a map entry would be level 101.
  const std::string with_id = nested_release(49, unhex("0A 01 78 E2 03 04 0A 02 0A 00"));
  // E2 03 is the key of field 60, the node-config command. The bytes 0A 02 0A 00 inside it hold a
  // NodeConfig with an explicit empty string, which needs no further level.
  EXPECT_TRUE(decode<tolvane::v1::CommandEnvelope>(with_id));
  // Differs from the bytes above in one key, 2A for 0A. The label entry is empty, so the failure
  // comes from the level it takes and not from its content.
  const std::string with_label = nested_release(49, unhex("0A 01 78 E2 03 04 0A 02 2A 00"));
  auto failed = decode<tolvane::v1::CommandEnvelope>(with_label);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DecodeErrorKind::RecursionLimit);
  // The entry has no name of its own in the path; the innermost step is the map field that holds
  // it.
  const auto& inner = failed.error().path.front();
  EXPECT_EQ(inner.message, "NodeConfig");
  EXPECT_EQ(inner.field, "labels");
}

// Decoding rules that are not faults: skipped fields, last value wins, merging, both forms of packed fields.
struct SameCase {
  const char* name;
  // Called twice in each test, for the decoded message and for the one it is compared with.
  std::function<std::unique_ptr<google::protobuf::Message>()> type;
  const char* bytes;
  const char* same_as;  // canonical bytes of the message it must decode to
};

// Found by GoogleTest in the same way as the overload for ErrorCase, so it too must stay in the
// namespace of its type.
void PrintTo(const SameCase& c, std::ostream* os) {
  *os << c.name;
}

// The five-byte FF FF FF FF 0F is 4294967295, whose low 32 bits are -1 as an int32, and it is
// written back sign-extended to ten bytes. 81 80 00 is 1 with needless zero groups. In the unknown
// group, 53 and 54 open and close field 10 around a nested group 5B 5C, so skipping has to match
// pairs and not stop at the first end key. A default value is dropped from a singular field or a
// map entry, but an empty string in a repeated field is an element and stays.
const SameCase kSameCases[] = {
    {"unknown varint skipped", of<v1::RegisterResponse>, "08 01 50 05", "08 01"},
    {"unknown fixed64 skipped", of<v1::RegisterResponse>, "51 01 02 03 04 05 06 07 08 08 01", "08 01"},
    {"unknown length-delimited skipped", of<v1::RegisterResponse>, "52 03 01 02 03 08 01", "08 01"},
    {"unknown fixed32 skipped", of<v1::RegisterResponse>, "55 01 02 03 04 08 01", "08 01"},
    {"unknown group skipped", of<v1::RegisterResponse>, "53 08 01 5B 5C 1A 00 54 08 01", "08 01"},
    {"unknown huge field number skipped", of<v1::RegisterResponse>, "F8 FF FF FF 0F 00 08 01", "08 01"},
    {"tenth varint byte 01 accepted", of<v1::AddServiceCommand>, "28 FF FF FF FF FF FF FF FF FF 01",
     "28 FF FF FF FF FF FF FF FF FF 01"},
    {"five-byte negative int32 taken as -1", of<v1::AddServiceCommand>, "28 FF FF FF FF 0F",
     "28 FF FF FF FF FF FF FF FF FF 01"},
    {"overlong varint taken at its value", of<v1::PortMapping>, "08 81 80 00", "08 01"},
    {"explicit defaults dropped", of<v1::PortMapping>, "08 00 10 00", ""},
    {"singular string twice keeps the last", of<v1::CommandEnvelope>, "0A 01 61 0A 01 62", "0A 01 62"},
    {"map key twice keeps the later value", of<v1::CreateAppCommand>,
     "1A 06 0A 01 6B 12 01 31 1A 06 0A 01 6B 12 01 32", "1A 06 0A 01 6B 12 01 32"},
    {"map entry value before key", of<v1::CreateAppCommand>, "1A 06 12 01 76 0A 01 6B",
     "1A 06 0A 01 6B 12 01 76"},
    {"map entry explicit empty key", of<v1::CreateAppCommand>, "1A 05 0A 00 12 01 76", "1A 03 12 01 76"},
    {"map entry unknown field skipped", of<v1::CreateAppCommand>, "1A 05 18 07 0A 01 6B", "1A 03 0A 01 6B"},
    {"later oneof member replaces", of<v1::CommandEnvelope>, "52 02 0A 00 5A 03 12 01 62", "5A 03 12 01 62"},
    {"create_app then delete_app", of<v1::CommandEnvelope>, "52 03 12 01 61 5A 03 12 01 62",
     "5A 03 12 01 62"},
    {"same oneof member merges", of<v1::CommandEnvelope>, "52 03 0A 01 61 52 03 12 01 62",
     "52 06 0A 01 61 12 01 62"},
    {"http then exec check", of<v1::HealthCheck>, "0A 02 10 50 12 02 0A 00", "12 02 0A 00"},
    {"singular message twice merges", of<v1::AddServiceCommand>, "52 02 08 01 52 02 10 02",
     "52 04 08 01 10 02"},
    {"packed and unpacked statuses mixed", of<v1::HttpHealthCheck>, "30 C8 01 32 04 CC 01 C8 01 30 C8 01",
     "32 08 C8 01 CC 01 C8 01 C8 01"},
    {"repeated strings extend", of<v1::UnsetConfigCommand>, "12 01 61 0A 01 70 12 00",
     "0A 01 70 12 01 61 12 00"},
    {"query member 12 then 10", of<v1::QueryEnvelope>, "62 00 52 00", "52 00"},
    {"query with only an unknown member", of<v1::QueryEnvelope>, "6A 00", ""},
    {"proxy end is a member, not absent", of<v1::ProxyDownstream>, "62 00", "62 00"},
    {"add domain field 4 skipped", of<v1::AddDomainCommand>, "22 01 61 28 01", "28 01"},
    {"register response field 10 skipped", of<v1::RegisterResponse>, "52 01 61", ""},
    // Keys and lengths in varints longer than five bytes are valid, though the generated parser refuses them.
    {"six-byte key", of<v1::RegisterResponse>, "88 80 80 80 80 00 01", "08 01"},
    {"ten-byte length", of<v1::CommandEnvelope>, "0A 81 80 80 80 80 80 80 80 80 00 61", "0A 01 61"},
    {"six-byte key inside a message beside an unknown field", of<v1::CommandEnvelope>,
     "52 0B 8A 80 80 80 80 00 01 78 F8 06 01", "52 03 0A 01 78"},
    {"six-byte key inside a map entry", of<v1::CreateAppCommand>, "1A 08 8A 80 80 80 80 00 01 6B",
     "1A 03 0A 01 6B"},
    {"six-byte key of an unknown field", of<v1::DomainTlsConfig>, "F8 81 A4 F8 81 00 00 08 02", "08 02"},
    {"bytes are not UTF-8 checked", of<v1::FileMount>, "12 02 FF FE", "12 02 FF FE"},
    {"four-byte UTF-8", of<v1::StopLogStream>, "0A 04 F0 9F 98 80", "0A 04 F0 9F 98 80"},
};

// As with DecodeErrors, there is no shared state; the fixture just carries the row.
class DecodesTo : public ::testing::TestWithParam<SameCase> {};

// Compares the result in two ways, by its canonical bytes and field by field, so a fault in the
// project's encoder cannot hide one in its decoder.
TEST_P(DecodesTo, TheSameMessage) {
  const SameCase& c = GetParam();
  auto message = c.type();
  auto result = decode_into(unhex(c.bytes), *message);
  ASSERT_TRUE(result) << result.error().display();
  // The expected bytes go through unhex and hex as well, so both sides have the same spacing and
  // case.
  EXPECT_EQ(testing::hex(encode(*message)), testing::hex(unhex(c.same_as)));
  auto expected = c.type();
  // The expected message is read by libprotobuf's own parser, which gives a reference that does
  // not depend on the decoder under test.
  ASSERT_TRUE(expected->ParseFromString(unhex(c.same_as)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*message, *expected))
      << message->DebugString();
  // Checked on the message itself because encode leaves unknown fields out, so the byte comparison
  // above would pass even if the decoder had kept them.
  EXPECT_TRUE(message->GetReflection()->GetUnknownFields(*message).empty());
}

// Uses the same naming rule as the error table. Both can be called Table because the fixture's
// name is part of the full test name.
INSTANTIATE_TEST_SUITE_P(Table, DecodesTo, ::testing::ValuesIn(kSameCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p)
    n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return n;
});

// The outer 52 08 is the command, holding id "x" and a create_app of 3 bytes, A0 06 01, which is
// unknown field 100 with value 1. The unknown field thus sits two messages below the top, where
// the top-level check in DecodesTo does not look.
TEST(DecodeUnknown, NestedUnknownFieldsAreNotKept) {
  auto decoded = decode<v1::DownstreamMessage>(unhex("52 08 0A 01 78 52 03 A0 06 01"));
  ASSERT_TRUE(decoded) << decoded.error().display();
  const auto& create = decoded->command().create_app();
  // Read through reflection, since the encoded bytes alone cannot tell a dropped field from one
  // that was kept but not written.
  EXPECT_TRUE(create.GetReflection()->GetUnknownFields(create).empty());
  // The emptied create_app must stay as the chosen member, 52 00, and both lengths must be worked
  // out anew: 3 becomes 0 and 8 becomes 5.
  EXPECT_EQ(testing::hex(encode(*decoded)), "52 05 0A 01 78 52 00");
}

}  // namespace
}  // namespace tolvane::zor_proto
