/*
 * Turns message descriptors into plans: tables of each field's kind, key bytes, wire types and
 * output form, worked out once and shared by all threads. A request goes to one process-wide
 * registry, which looks the descriptor up under a shared lock and, if it is absent, builds the
 * plan under an exclusive one. Building recurses into nested message and map entry types, so all
 * reachable plans are complete before that lock is released. Callers get references into the
 * registry, which never removes a plan.
 */
#include "plan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tolvane::zor_proto::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Field numbers below this index a direct table; larger ones go to a list, so a field numbered
// 50000 does not need a table of that size.
constexpr std::uint32_t kDenseLimit = 256;

// The map test comes first because a map field's own type is TYPE_MESSAGE, and the switch would
// class it as a plain message.
Kind kind_of(const FieldDescriptor* f) {
  if (f->is_map()) return Kind::Map;
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
      return Kind::Int32;
    case FieldDescriptor::TYPE_INT64:
      return Kind::Int64;
    case FieldDescriptor::TYPE_UINT32:
      return Kind::Uint32;
    case FieldDescriptor::TYPE_UINT64:
      return Kind::Uint64;
    case FieldDescriptor::TYPE_SINT32:
      return Kind::Sint32;
    case FieldDescriptor::TYPE_SINT64:
      return Kind::Sint64;
    case FieldDescriptor::TYPE_BOOL:
      return Kind::Boolean;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return Kind::Fixed32;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return Kind::Fixed64;
    case FieldDescriptor::TYPE_STRING:
      return Kind::String;
    case FieldDescriptor::TYPE_BYTES:
      return Kind::Bytes;
    case FieldDescriptor::TYPE_MESSAGE:
      return Kind::Message;
    case FieldDescriptor::TYPE_GROUP:
      break;
  }
  // Groups exist only in proto2 schemas; the tolvane.v1 package has none.
  std::fprintf(stderr, "zor-proto: field %s has a type the codec does not support\n",
               std::string(f->full_name()).c_str());
  std::abort();
}

// Repeated numbers count as packed and so take wire type 2. A plan needs both answers: for a
// repeated sint32 the key uses 2, while the wire type of one element, asked for with `repeated`
// false, is 0.
int natural_wire_type(Kind k, bool repeated) {
  switch (k) {
    case Kind::Fixed32:
      return repeated ? 2 : 5;
    case Kind::Fixed64:
      return repeated ? 2 : 1;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
    case Kind::Map:
      return 2;
    default:
      return repeated ? 2 : 0;
  }
}

// Has to agree with natural_wire_type, since the key announces what this form writes: Length and
// Bytes go with wire type 2, Fixed32 with 5, Fixed64 with 1 and Varint with 0.
Emit emit_of(Kind k, bool repeated) {
  switch (k) {
    case Kind::Message:
    case Kind::Map:
      return Emit::Length;
    case Kind::String:
    case Kind::Bytes:
      return Emit::Bytes;
    case Kind::Fixed32:
      return repeated ? Emit::Length : Emit::Fixed32;
    case Kind::Fixed64:
      return repeated ? Emit::Length : Emit::Fixed64;
    default:
      return repeated ? Emit::Length : Emit::Varint;
  }
}

Check check_of(Kind k) {
  switch (k) {
    case Kind::Fixed32:
      return Check::Fixed32;
    case Kind::Fixed64:
      return Check::Fixed64;
    case Kind::String:
      return Check::Utf8;
    case Kind::Bytes:
      return Check::Bytes;
    case Kind::Message:
      return Check::Message;
    case Kind::Map:
      return Check::Map;
    default:
      return Check::Varint;
  }
}

// Low seven bits go first, with the high bit set on every byte but the last; 0 still gives one
// byte.
std::string varint_bytes(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

class Registry {
 public:
  const MessagePlan& get(const Descriptor* d) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = plans_.find(d); it != plans_.end()) return *it->second;
    }
    // Another thread may have built the plan between the two locks, so build looks it up again
    // before inserting.
    std::unique_lock lock(mutex_);
    return build(d);
  }

 private:
  // Called with the lock held. Plans are created before their fields are filled so recursive types
  // (a release holds envelopes) point at the one plan.
  MessagePlan& build(const Descriptor* d) {
    if (auto it = plans_.find(d); it != plans_.end()) return *it->second;
    auto owned = std::make_unique<MessagePlan>();
    MessagePlan& plan = *owned;
    // The map holds pointers, so `plan` keeps its address when the recursion below adds entries
    // and the table rehashes.
    plans_.emplace(d, std::move(owned));
    plan.descriptor = d;
    plan.name = d->name();
    plan.is_map_entry = d->map_key() != nullptr;
    plan.fields.reserve(static_cast<std::size_t>(d->field_count()));
    std::uint32_t max_dense = 0;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      FieldPlan fp;
      fp.field = f;
      fp.kind = kind_of(f);
      fp.repeated = f->is_repeated();
      fp.is_enum = f->type() == FieldDescriptor::TYPE_ENUM;
      fp.emit = emit_of(fp.kind, fp.repeated);
      fp.has_presence = !f->is_repeated() && f->has_presence();
      fp.number = static_cast<std::uint32_t>(f->number());
      const auto* oneof = f->real_containing_oneof();
      fp.path_name = oneof != nullptr ? std::string_view(oneof->name()) : std::string_view(f->name());
      // A string field numbered 16 gives (16 << 3) | 2 = 130, stored as the two bytes 0x82 0x01.
      fp.key = varint_bytes((std::uint64_t{fp.number} << 3) |
                            static_cast<std::uint64_t>(natural_wire_type(fp.kind, fp.repeated)));
      fp.value_wire = static_cast<std::uint8_t>(natural_wire_type(fp.kind, false));
      fp.check = check_of(fp.kind);
      if (fp.number < kDenseLimit && fp.number > max_dense) max_dense = fp.number;
      plan.fields.push_back(std::move(fp));
    }
    plan.dense.assign(max_dense + 1, 0);
    // Dense slots hold the index plus one so that 0 can mean no such field; sparse entries hold
    // the plain index.
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
      std::uint32_t n = plan.fields[i].number;
      if (n < kDenseLimit)
        plan.dense[n] = static_cast<std::uint16_t>(i + 1);
      else
        plan.sparse.emplace_back(n, static_cast<std::uint16_t>(i));
    }
    std::sort(plan.sparse.begin(), plan.sparse.end());
    plan.native = true;
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
      const FieldPlan& fp = plan.fields[i];
      const auto type = fp.field->type();
      if (fp.kind == Kind::Map || type == FieldDescriptor::TYPE_FLOAT || type == FieldDescriptor::TYPE_DOUBLE)
        plan.native = false;
      const auto* oneof = fp.field->real_containing_oneof();
      // Numbers 3 then 1 in declaration order rule out native writing, unless both belong to the
      // same oneof. Only this type's own fields are judged here: a nested type's plan may still be
      // half built when types are recursive, so nested types are left to the run-time check.
      for (std::size_t j = 0; j < i; ++j) {
        const FieldPlan& before = plan.fields[j];
        if (before.number > fp.number && (oneof == nullptr || before.field->real_containing_oneof() != oneof))
          plan.native = false;
      }
    }
    if (d->extension_range_count() > 0) plan.native = false;
    // Descriptors outside the generated pool yield no prototype; their plans keep null pointers,
    // and reflection_of then asks the message itself.
    if (const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)) {
      plan.generated_type = &typeid(*prototype);
      plan.generated_reflection = prototype->GetReflection();
      for (std::size_t i = 0; i < kWalkerCount; ++i)
        if (kWalkers[i].type == d->full_name()) plan.walk = kWalkers[i].walk;
    }
    // The recursion runs under the lock already held and must not go through get, which would lock
    // the mutex again. For a recursive type it returns the unfinished plan, so only its address
    // may be used here.
    for (auto& fp : plan.fields)
      if (fp.kind == Kind::Message || fp.kind == Kind::Map) fp.sub = &build(fp.field->message_type());
    // These pointers refer to elements of plan.fields, so that vector must not grow or be
    // reordered from here on. A oneof with several message members is listed once, because at most
    // one of them is set.
    for (const auto& fp : plan.fields) {
      if (fp.kind != Kind::Message) continue;
      const auto* oneof = fp.field->real_containing_oneof();
      if (oneof == nullptr)
        plan.message_fields.push_back(&fp);
      else if (std::find(plan.message_oneofs.begin(), plan.message_oneofs.end(), oneof) ==
               plan.message_oneofs.end())
        plan.message_oneofs.push_back(oneof);
    }
    return plan;
  }

  std::shared_mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

}  // namespace

const MessagePlan& plan_for(const Descriptor* descriptor) {
  static Registry registry;
  return registry.get(descriptor);
}

}  // namespace tolvane::zor_proto::detail
