// The canonical encoder. The first pass reads the message through reflection once, in canonical order,
// and records every value to write on a tape, with the body length of each nested message filled in
// once that message is measured; the second pass writes the tape into a buffer of exactly the measured
// size without touching the message again.
//
// Reflection costs several calls per field, so a nested message that the generated serializer writes
// exactly as the canonical encoding does (see MessagePlan::native) is measured by its own ByteSizeLong and
// written by its own serializer into its place in the buffer; only the messages around it take the tape.
// Whether a nested message qualifies is decided at run time (no unknown fields anywhere below it); that
// walk goes through the generated accessors (walkers.cc, written at build time by tools/walkgen.cpp),
// since reflection's per-field lookups cost several times what the serializer itself does.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "plan.hpp"
#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {
namespace {

using detail::Emit;
using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::size_t varint_size(std::uint64_t v) {
  // One byte per started group of 7 bits; 0 still takes one byte.
  const int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<std::size_t>((bits + 6) / 7);
}

std::uint64_t zigzag32(std::int32_t v) {
  return static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^
                                    static_cast<std::uint32_t>(v >> 31));
}
std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// The varint form of a singular (index < 0) or repeated number element, for the varint kinds. int32 and
// enumeration values are sign-extended to 64 bits.
std::uint64_t number_of(const Reflection* r, const Message& m, const FieldPlan& fp, int index) {
  const FieldDescriptor* f = fp.field;
  const bool rep = index >= 0;
  switch (fp.kind) {
    case Kind::Int32:
      if (fp.is_enum)
        return static_cast<std::uint64_t>(
            static_cast<std::int64_t>(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
      return static_cast<std::uint64_t>(
          static_cast<std::int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case Kind::Int64:
      return static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case Kind::Uint32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case Kind::Uint64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case Kind::Sint32:
      return zigzag32(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case Kind::Sint64:
      return zigzag64(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case Kind::Boolean:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0;
    default:
      return 0;
  }
}

// The raw bits of a fixed-width element.
std::uint64_t fixed_of(const Reflection* r, const Message& m, const FieldDescriptor* f, int index) {
  const bool rep = index >= 0;
  switch (f->type()) {
    case FieldDescriptor::TYPE_FIXED32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::TYPE_SFIXED32:
      return static_cast<std::uint32_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::TYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    case FieldDescriptor::TYPE_FIXED64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::TYPE_SFIXED64:
      return static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::TYPE_DOUBLE: {
      const double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    default:
      return 0;
  }
}

// Elements of packed lists are written without a key.
FieldPlan element_plan(Emit emit) {
  FieldPlan p;
  p.emit = emit;
  return p;
}
const FieldPlan kPackedVarint = element_plan(Emit::Varint);
const FieldPlan kPackedFixed32 = element_plan(Emit::Fixed32);
const FieldPlan kPackedFixed64 = element_plan(Emit::Fixed64);

// One thing to write: the field's key, then by the field's emit form the varint `value`, the fixed bits
// in `value`, the `value` bytes at `data`, or the length `value` of the nested body that follows. A
// nested body with `data` set is the message at `data`, written by its generated serializer.
struct Op {
  const FieldPlan* field;
  const void* data;
  std::uint64_t value;
};

// Reflection's GetUnknownFields builds a reference to the shared empty set on every call; the metadata
// word that every generated message carries answers the same question with one load.
struct UnknownFieldsPeek : google::protobuf::Message {
  static bool has_unknown(const google::protobuf::MessageLite& m) {
    return (m.*(&UnknownFieldsPeek::_internal_metadata_)).have_unknown_fields();
  }
};

// Whether the generated serializer writes `m` byte for byte as the canonical encoding would: its type and
// the types of every message it holds qualify, and none of them carries unknown fields (which it would
// write and the canonical encoding leaves out).
bool native(const Message& m, const MessagePlan& plan) {
  if (!plan.native) return false;
  if (UnknownFieldsPeek::has_unknown(m)) return false;
  if (plan.message_fields.empty() && plan.message_oneofs.empty()) return true;
  if (plan.walk != nullptr && typeid(m) == *plan.generated_type) return plan.walk(m, plan);
  const Reflection* r = plan.reflection_of(m);
  for (const FieldPlan* fp : plan.message_fields) {
    if (fp->repeated) {
      const auto list = r->GetRepeatedFieldRef<Message>(m, fp->field);
      for (int i = 0, n = list.size(); i < n; ++i)
        if (!native(list.Get(i, nullptr), *fp->sub)) return false;
    } else if (r->HasField(m, fp->field) && !native(r->GetMessage(m, fp->field), *fp->sub)) {
      return false;
    }
  }
  for (const auto* oneof : plan.message_oneofs) {
    const FieldDescriptor* f = r->GetOneofFieldDescriptor(m, oneof);
    if (f == nullptr) continue;
    const FieldPlan& fp = plan.fields[static_cast<std::size_t>(f->index())];
    if (fp.kind == Kind::Message && !native(r->GetMessage(m, f), *fp.sub)) return false;
  }
  return true;
}

}  // namespace

bool detail::native_message(const Message& m, const MessagePlan& plan) {
  return native(m, plan);
}

namespace {

// The size of `m` when it is written natively, or nothing. The generated serializer keeps sizes as int.
std::optional<std::size_t> native_size(const Message& m, const MessagePlan& plan) {
  if (!native(m, plan)) return std::nullopt;
  const std::size_t size = m.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  return size;
}

char* write_native(const Message& m, char* out) {
  return reinterpret_cast<char*>(m.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out)));
}

struct MapItem {
  std::string_view key;
  const Message* entry;
};

struct Scratch {
  std::vector<Op> tape;
  std::vector<const FieldPlan*> present;
  std::vector<const FieldDescriptor*> listed;
  bool in_use = false;

  void reset() {
    tape.clear();
    present.clear();
  }
  // Large messages leave large buffers; keep no more than a bounded amount per thread between calls.
  void trim() {
    constexpr std::size_t kKeep = std::size_t{16} << 20;
    if (tape.capacity() * sizeof(Op) > kKeep) std::vector<Op>().swap(tape);
  }
};

// Reused per thread: fresh buffers for every call would fault in new pages each time. A call made while
// the thread's scratch is in use (a map value that is a message) gets its own.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch shared;
    if (!shared.in_use) {
      scratch_ = &shared;
    } else {
      owned_ = std::make_unique<Scratch>();
      scratch_ = owned_.get();
    }
    scratch_->in_use = true;
    scratch_->reset();
  }
  ~ScratchLease() {
    scratch_->reset();
    scratch_->trim();
    scratch_->in_use = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& get() { return *scratch_; }

 private:
  Scratch* scratch_ = nullptr;
  std::unique_ptr<Scratch> owned_;
};

class Encoder {
 public:
  explicit Encoder(Scratch& scratch) : s_(scratch) {}

  // Records the body of `m` on the tape and returns its length.
  std::size_t measure(const Message& m, const MessagePlan& plan) {
    const Reflection* r = plan.reflection_of(m);
    s_.listed.clear();
    r->ListFields(m, &s_.listed);
    auto& present = s_.present;
    const std::size_t begin = present.size();
    for (const FieldDescriptor* f : s_.listed)
      present.push_back(&plan.fields[static_cast<std::size_t>(f->index())]);
    const std::size_t end = present.size();
    // The listing is in field-number order; the encoding follows declaration order. Lists are short and
    // almost always in order already.
    for (std::size_t i = begin + 1; i < end; ++i)
      for (std::size_t j = i; j > begin && present[j - 1]->field->index() > present[j]->field->index(); --j)
        std::swap(present[j - 1], present[j]);
    std::size_t total = 0;
    // Nested messages push onto the same list, so iterate by position.
    for (std::size_t i = begin; i < end; ++i)
      total += field(m, r, *s_.present[i]);
    present.resize(begin);
    return total;
  }

  void write(char* out) const {
    for (const Op& op : s_.tape) {
      const FieldPlan& fp = *op.field;
      std::memcpy(out, fp.key.data(), fp.key.size());
      out += fp.key.size();
      switch (fp.emit) {
        case Emit::Varint:
          out = put_varint(out, op.value);
          break;
        case Emit::Length:
          out = put_varint(out, op.value);
          if (op.data != nullptr) out = write_native(*static_cast<const Message*>(op.data), out);
          break;
        case Emit::Fixed32:
          out = put_fixed(out, op.value, 4);
          break;
        case Emit::Fixed64:
          out = put_fixed(out, op.value, 8);
          break;
        case Emit::Bytes:
          out = put_varint(out, op.value);
          if (op.value != 0) std::memcpy(out, op.data, op.value);
          out += op.value;
          break;
      }
    }
  }

 private:
  static char* put_varint(char* out, std::uint64_t v) {
    while (v >= 0x80) {
      *out++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *out++ = static_cast<char>(v);
    return out;
  }
  static char* put_fixed(char* out, std::uint64_t bits, int width) {
    for (int i = 0; i < width; ++i)
      *out++ = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return out;
  }

  std::size_t push_bytes(const FieldPlan& fp, const std::string& s) {
    s_.tape.push_back({&fp, s.data(), s.size()});
    return fp.key.size() + varint_size(s.size()) + s.size();
  }
  std::size_t push_number(const FieldPlan& fp, std::uint64_t v) {
    s_.tape.push_back({&fp, nullptr, v});
    return fp.key.size() + (fp.emit == Emit::Fixed32 ? 4 : fp.emit == Emit::Fixed64 ? 8 : varint_size(v));
  }
  std::size_t push_message(const FieldPlan& fp, const Message& sub) {
    if (const auto size = native_size(sub, *fp.sub)) {
      s_.tape.push_back({&fp, &sub, *size});
      return fp.key.size() + varint_size(*size) + *size;
    }
    const std::size_t at = s_.tape.size();
    s_.tape.push_back({&fp, nullptr, 0});
    const std::size_t body = measure(sub, *fp.sub);
    s_.tape[at].value = body;
    return fp.key.size() + varint_size(body) + body;
  }

  // A scalar of a map entry, written only when it is not empty (an entry read through reflection reports
  // its key and value as set even when they are).
  std::size_t entry_scalar(const Message& entry, const Reflection* r, const FieldPlan& fp) {
    switch (fp.kind) {
      case Kind::String:
      case Kind::Bytes: {
        std::string scratch;
        const std::string& s = r->GetStringReference(entry, fp.field, &scratch);
        return s.empty() ? 0 : push_bytes(fp, s);
      }
      case Kind::Fixed32:
      case Kind::Fixed64: {
        const std::uint64_t bits = fixed_of(r, entry, fp.field, -1);
        return bits == 0 ? 0 : push_number(fp, bits);
      }
      case Kind::Message:
        return r->HasField(entry, fp.field) ? push_message(fp, r->GetMessage(entry, fp.field)) : 0;
      default: {
        const std::uint64_t v = number_of(r, entry, fp, -1);
        return v == 0 ? 0 : push_number(fp, v);
      }
    }
  }

  std::size_t map(const Message& m, const Reflection* r, const FieldPlan& fp) {
    const int n = r->FieldSize(m, fp.field);
    const MessagePlan& entry_plan = *fp.sub;
    const FieldPlan& key_plan = entry_plan.fields[0];
    std::vector<MapItem> items;
    items.reserve(static_cast<std::size_t>(n));
    std::vector<std::string> scalar_keys;
    for (int i = 0; i < n; ++i) {
      const Message& entry = r->GetRepeatedMessage(m, fp.field, i);
      const Reflection* er = entry_plan.reflection_of(entry);
      if (key_plan.kind == Kind::String || key_plan.kind == Kind::Bytes) {
        std::string scratch;
        items.push_back({std::string_view(er->GetStringReference(entry, key_plan.field, &scratch)), &entry});
      } else {
        // Other keys order by their encoded bytes; the tolvane.v1 maps all have string keys.
        ScratchLease lease;
        Encoder key_encoder(lease.get());
        std::string bytes(key_encoder.entry_scalar(entry, er, key_plan), '\0');
        key_encoder.write(bytes.data());
        scalar_keys.reserve(static_cast<std::size_t>(n));
        scalar_keys.push_back(std::move(bytes));
        items.push_back({std::string_view(scalar_keys.back()), &entry});
      }
    }
    // string_view compares bytes as unsigned char: ascending byte order.
    std::sort(items.begin(), items.end(), [](const MapItem& a, const MapItem& b) { return a.key < b.key; });
    std::size_t total = 0;
    for (const MapItem& item : items) {
      const Reflection* er = entry_plan.reflection_of(*item.entry);
      const std::size_t at = s_.tape.size();
      s_.tape.push_back({&fp, nullptr, 0});
      std::size_t body = 0;
      for (const FieldPlan& part : entry_plan.fields)
        body += entry_scalar(*item.entry, er, part);
      s_.tape[at].value = body;
      total += fp.key.size() + varint_size(body) + body;
    }
    return total;
  }

  // A field the reflection listing reported as set.
  std::size_t field(const Message& m, const Reflection* r, const FieldPlan& fp) {
    const FieldDescriptor* f = fp.field;
    if (fp.kind == Kind::Map) return map(m, r, fp);
    if (fp.repeated) {
      const int n = r->FieldSize(m, f);
      std::size_t total = 0;
      switch (fp.kind) {
        case Kind::String:
        case Kind::Bytes:
          for (int i = 0; i < n; ++i) {
            std::string scratch;
            total += push_bytes(fp, r->GetRepeatedStringReference(m, f, i, &scratch));
          }
          return total;
        case Kind::Message: {
          // One accessor for the whole list: each GetRepeatedMessage call checks the field's type anew.
          const auto list = r->GetRepeatedFieldRef<Message>(m, f);
          for (int i = 0; i < n; ++i)
            total += push_message(fp, list.Get(i, nullptr));
        }
          return total;
        case Kind::Fixed32:
        case Kind::Fixed64: {
          const FieldPlan& element = fp.kind == Kind::Fixed32 ? kPackedFixed32 : kPackedFixed64;
          const std::size_t width = fp.kind == Kind::Fixed32 ? 4 : 8;
          const std::size_t body = width * static_cast<std::size_t>(n);
          s_.tape.push_back({&fp, nullptr, body});
          for (int i = 0; i < n; ++i)
            s_.tape.push_back({&element, nullptr, fixed_of(r, m, f, i)});
          return fp.key.size() + varint_size(body) + body;
        }
        default: {
          const std::size_t at = s_.tape.size();
          s_.tape.push_back({&fp, nullptr, 0});
          std::size_t body = 0;
          for (int i = 0; i < n; ++i) {
            const std::uint64_t v = number_of(r, m, fp, i);
            s_.tape.push_back({&kPackedVarint, nullptr, v});
            body += varint_size(v);
          }
          s_.tape[at].value = body;
          return fp.key.size() + varint_size(body) + body;
        }
      }
    }
    switch (fp.kind) {
      case Kind::Message:
        return push_message(fp, r->GetMessage(m, f));
      case Kind::String:
      case Kind::Bytes: {
        std::string scratch;
        return push_bytes(fp, r->GetStringReference(m, f, &scratch));
      }
      case Kind::Fixed32:
      case Kind::Fixed64:
        return push_number(fp, fixed_of(r, m, f, -1));
      default:
        return push_number(fp, number_of(r, m, fp, -1));
    }
  }

  Scratch& s_;
};

}  // namespace

std::size_t encoded_size(const Message& message) {
  const MessagePlan& plan = detail::plan_for(message.GetDescriptor());
  if (const auto size = native_size(message, plan)) return *size;
  ScratchLease lease;
  Encoder encoder(lease.get());
  return encoder.measure(message, plan);
}

void encode_append(const Message& message, std::string& out) {
  const MessagePlan& plan = detail::plan_for(message.GetDescriptor());
  if (const auto size = native_size(message, plan)) {
    // Every byte is written, so the buffer is not cleared first (4 MiB of zeros cost as much as a tenth of
    // the encoding).
    // The callback's second argument is not relied on: libstdc++ 12 may pass more than the size asked for.
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + *size, [&](char* p, std::size_t) {
      write_native(message, p + start);
      return start + *size;
    });
    return;
  }
  ScratchLease lease;
  Encoder encoder(lease.get());
  const std::size_t size = encoder.measure(message, plan);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* p, std::size_t) {
    encoder.write(p + start);
    return start + size;
  });
}

std::string encode(const Message& message) {
  std::string out;
  encode_append(message, out);
  return out;
}

}  // namespace tolvane::zor_proto
