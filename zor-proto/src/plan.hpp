#pragma once
// Per-message tables built once from the generated descriptors, so the encoder and the validator do not
// consult the descriptor API field by field on every message.
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace tolvane::zor_proto::detail {

enum class Kind : std::uint8_t {
  Int32,    // int32 and enumerations: sign-extended varint
  Int64,    // varint
  Uint32,   // varint
  Uint64,   // varint
  Sint32,   // zigzag varint
  Sint64,   // zigzag varint
  Boolean,  // varint
  Fixed32,  // fixed32, sfixed32, float
  Fixed64,  // fixed64, sfixed64, double
  String,   // UTF-8 checked
  Bytes,
  Message,
  Map,
};

// How the encoder writes a field after its key.
enum class Emit : std::uint8_t {
  Varint,   // a varint value
  Fixed32,  // four little-endian bytes
  Fixed64,  // eight little-endian bytes
  Bytes,    // a length, then that many bytes
  Length,   // a length; the nested body (message, map entry, packed list) follows
};

// How the validator reads a field's value once its key has the expected wire type.
enum class Check : std::uint8_t {
  Varint,
  Fixed32,
  Fixed64,
  Bytes,
  Utf8,
  Message,
  Map,
};

struct MessagePlan;

// Hands every present nested message of `m` (whose generated class is the plan's) to native_message, through
// the generated accessors; written at build time for each message type of the schema.
using WalkFn = bool (*)(const google::protobuf::Message& m, const MessagePlan& plan);
struct Walker {
  std::string_view type;
  WalkFn walk;
};
extern const Walker kWalkers[];
extern const std::size_t kWalkerCount;

struct FieldPlan {
  const google::protobuf::FieldDescriptor* field = nullptr;
  Kind kind = Kind::Int32;
  Emit emit = Emit::Varint;
  bool repeated = false;
  bool is_enum = false;
  // A singular field with presence (message fields, oneof members, proto3 optional scalars).
  bool has_presence = false;
  std::uint32_t number = 0;
  // The name that decoding errors give the field: the oneof's name for a member of a real oneof.
  std::string_view path_name;
  // The key of the field in its natural wire type (packed for repeated numbers), already a varint.
  std::string key;
  // Message fields: the nested message. Map fields: the entry message.
  const MessagePlan* sub = nullptr;
  // The wire type of one value (of one element for repeated numbers, which may also come packed) and what
  // the validator checks in it.
  std::uint8_t value_wire = 0;
  Check check = Check::Varint;
};

struct MessagePlan {
  const google::protobuf::Descriptor* descriptor = nullptr;
  std::string_view name;
  bool is_map_entry = false;
  // Declaration order, which is the order of the canonical encoding.
  std::vector<FieldPlan> fields;
  // Field number -> index into fields + 1 (0 = unknown), for numbers up to dense_limit.
  std::vector<std::uint16_t> dense;
  // Larger field numbers, sorted by number.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> sparse;
  // The generated serializer writes a message of this type as the canonical encoding does, provided the
  // message and every message below it hold no unknown fields and are of such types too: fields in
  // declaration order are in ascending number order (the order it writes; members of one oneof never meet,
  // so their order among themselves does not matter), and there is no map (whose
  // entries it neither sorts nor trims) and no floating-point field (whose negative zero the two may
  // treat differently).
  bool native = false;
  // The message fields outside oneofs and the oneofs with message members, which decide whether a message
  // of a native type is encoded natively.
  std::vector<const FieldPlan*> message_fields;
  std::vector<const google::protobuf::OneofDescriptor*> message_oneofs;
  // The generated class of this type and its reflection, so that the check above can take a message's
  // reflection without the virtual lookup (which runs the descriptor pool's once-only setup every time).
  const std::type_info* generated_type = nullptr;
  const google::protobuf::Reflection* generated_reflection = nullptr;
  // The generated walk over the nested messages of the generated class, if the schema has one.
  WalkFn walk = nullptr;

  [[nodiscard]] const google::protobuf::Reflection* reflection_of(const google::protobuf::Message& m) const {
    return generated_type != nullptr && typeid(m) == *generated_type ? generated_reflection
                                                                     : m.GetReflection();
  }

  [[nodiscard]] const FieldPlan* find(std::uint32_t number) const {
    if (number < dense.size()) {
      std::uint16_t i = dense[number];
      return i == 0 ? nullptr : &fields[i - 1];
    }
    for (const auto& [n, i] : sparse)
      if (n == number) return &fields[i];
    return nullptr;
  }
};

// Whether the generated serializer writes `m` exactly as the canonical encoding does (encode.cpp).
[[nodiscard]] bool native_message(const google::protobuf::Message& m, const MessagePlan& plan);

// The plan of a message type and, through it, of every type it reaches. Thread-safe; plans live as long as
// the program.
[[nodiscard]] const MessagePlan& plan_for(const google::protobuf::Descriptor* descriptor);

}  // namespace tolvane::zor_proto::detail
