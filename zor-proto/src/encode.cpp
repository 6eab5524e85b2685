// The canonical encoder. Two passes over the message: the first computes the length of every nested
// message (in visiting order), the second writes into a buffer of exactly the computed size.
#include <algorithm>
#include <cstring>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "plan.hpp"
#include "tolvane/zor-proto/codec.hpp"

namespace tolvane::zor_proto {
namespace {

using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::size_t varint_size(std::uint64_t v) {
  // 1 byte per started group of 7 bits; 0 still takes one byte.
  int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<std::size_t>((bits + 6) / 7);
}

std::uint64_t zigzag32(std::int32_t v) {
  return static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^
                                    static_cast<std::uint32_t>(v >> 31));
}
std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// The varint form of a singular or repeated number element, for the varint kinds.
std::uint64_t number_of(const Reflection* r, const Message& m, const FieldDescriptor* f, Kind k, int index) {
  const bool rep = index >= 0;
  switch (k) {
    case Kind::int32:
      if (f->type() == FieldDescriptor::TYPE_ENUM)
        return static_cast<std::uint64_t>(
            static_cast<std::int64_t>(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
      return static_cast<std::uint64_t>(
          static_cast<std::int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case Kind::int64:
      return static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case Kind::uint32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case Kind::uint64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case Kind::sint32:
      return zigzag32(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case Kind::sint64:
      return zigzag64(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case Kind::boolean:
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
      float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    case FieldDescriptor::TYPE_FIXED64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::TYPE_SFIXED64:
      return static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::TYPE_DOUBLE: {
      double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    default:
      return 0;
  }
}

// A map entry, reduced to what the encoding needs: its key bytes and the entry message.
struct MapItem {
  std::string_view key;
  const Message* entry;
};

// What the first pass learns about one message: its body length and its set fields.
struct Slot {
  std::size_t size = 0;
  std::size_t begin = 0;  // range in Scratch::present
  std::size_t end = 0;
};

struct Scratch {
  std::vector<Slot> slots;
  std::vector<const FieldPlan*> present;
  std::vector<const FieldDescriptor*> listed;
  bool in_use = false;

  void reset() {
    slots.clear();
    present.clear();
  }
  // Large messages leave large buffers; keep no more than a few MiB per thread between calls.
  void trim() {
    constexpr std::size_t keep = std::size_t{4} << 20;
    if (slots.capacity() * sizeof(Slot) > keep) std::vector<Slot>().swap(slots);
    if (present.capacity() * sizeof(const FieldPlan*) > keep) std::vector<const FieldPlan*>().swap(present);
  }
};

// Reused per thread: fresh buffers for every call would fault in new pages each time. Nested calls (map
// values that are messages) get their own scratch.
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
    scratch_->in_use = false;
    scratch_->reset();
    scratch_->trim();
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

  // Pass 1: the body length of `m`. Records, in visiting order, the body length of every nested message
  // and the fields it has set (one reflection listing per message, in declaration order), so the second
  // pass neither asks for presence again nor re-measures.
  std::size_t measure(const Message& m, const MessagePlan& plan) {
    const std::size_t slot = s_.slots.size();
    s_.slots.push_back({});
    const Reflection* r = m.GetReflection();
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
    // Nested messages append to the list, so iterate by position.
    for (std::size_t i = begin; i < end; ++i)
      total += measure_field(m, r, *s_.present[i]);
    s_.slots[slot] = {total, begin, end};
    return total;
  }

  // Pass 2: writes the body of the message measured at `slot`.
  void write(const Message& m, std::size_t slot) {
    const Reflection* r = m.GetReflection();
    const Slot& at = s_.slots[slot];
    for (std::size_t i = at.begin; i < at.end; ++i)
      write_field(m, r, *s_.present[i]);
  }

  void start_writing(char* out) {
    out_ = out;
    next_ = 1;  // slot 0 is the top-level message itself
  }
  void write_top(const Message& m) { write(m, 0); }

 private:
  // Whether a singular scalar is written: proto3 leaves defaults out unless the field tracks presence.
  // Map entry fields are judged by value too: an entry read through reflection reports its key and value
  // as set even when they are empty, and empty ones are left out.
  static bool scalar_written(const Message& m, const Reflection* r, const FieldPlan& fp) {
    if (fp.has_presence) return r->HasField(m, fp.field);
    switch (fp.kind) {
      case Kind::string:
      case Kind::bytes: {
        std::string scratch;
        return !r->GetStringReference(m, fp.field, &scratch).empty();
      }
      case Kind::fixed32:
      case Kind::fixed64:
        return fixed_of(r, m, fp.field, -1) != 0;
      default:
        return number_of(r, m, fp.field, fp.kind, -1) != 0;
    }
  }

  std::size_t string_value_size(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
    std::string scratch;
    const std::string& s = index >= 0 ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                      : r->GetStringReference(m, f, &scratch);
    return s.size();
  }

  std::size_t measure_map(const Message& m, const Reflection* r, const FieldPlan& fp) {
    const int n = r->FieldSize(m, fp.field);
    const MessagePlan& entry_plan = *fp.sub;
    std::size_t total = 0;
    for (int i = 0; i < n; ++i) {
      const Message& entry = r->GetRepeatedMessage(m, fp.field, i);
      const std::size_t body = measure_entry(entry, entry_plan);
      total += fp.key.size() + varint_size(body) + body;
    }
    return total;
  }

  // Map entries are not given slots: their bodies are small and measured again when written.
  std::size_t measure_entry(const Message& entry, const MessagePlan& plan) {
    const Reflection* r = entry.GetReflection();
    std::size_t total = 0;
    for (const FieldPlan& fp : plan.fields) {
      if (fp.kind == Kind::message) {
        // A message value is measured like any nested message but outside the slot order; it is
        // measured again when written.
        if (!r->HasField(entry, fp.field)) continue;
        ScratchLease lease;
        Encoder inner(lease.get());
        const std::size_t body = inner.measure(r->GetMessage(entry, fp.field), *fp.sub);
        total += fp.key.size() + varint_size(body) + body;
      } else {
        total += measure_field(entry, r, fp, false);
      }
    }
    return total;
  }

  // `listed`: the field came from the reflection listing, so it is known to be set.
  std::size_t measure_field(const Message& m, const Reflection* r, const FieldPlan& fp, bool listed = true) {
    const FieldDescriptor* f = fp.field;
    if (fp.kind == Kind::map) return measure_map(m, r, fp);
    if (fp.repeated) {
      const int n = r->FieldSize(m, f);
      if (n == 0) return 0;
      switch (fp.kind) {
        case Kind::string:
        case Kind::bytes: {
          std::size_t total = 0;
          for (int i = 0; i < n; ++i) {
            const std::size_t len = string_value_size(m, r, f, i);
            total += fp.key.size() + varint_size(len) + len;
          }
          return total;
        }
        case Kind::message: {
          std::size_t total = 0;
          for (int i = 0; i < n; ++i) {
            const std::size_t body = measure(r->GetRepeatedMessage(m, f, i), *fp.sub);
            total += fp.key.size() + varint_size(body) + body;
          }
          return total;
        }
        case Kind::fixed32: {
          const std::size_t body = 4 * static_cast<std::size_t>(n);
          return fp.key.size() + varint_size(body) + body;
        }
        case Kind::fixed64: {
          const std::size_t body = 8 * static_cast<std::size_t>(n);
          return fp.key.size() + varint_size(body) + body;
        }
        default: {
          std::size_t body = 0;
          for (int i = 0; i < n; ++i)
            body += varint_size(number_of(r, m, f, fp.kind, i));
          return fp.key.size() + varint_size(body) + body;
        }
      }
    }
    if (fp.kind == Kind::message) {
      if (!listed && !r->HasField(m, f)) return 0;
      const std::size_t body = measure(r->GetMessage(m, f), *fp.sub);
      return fp.key.size() + varint_size(body) + body;
    }
    if (!listed && !scalar_written(m, r, fp)) return 0;
    switch (fp.kind) {
      case Kind::string:
      case Kind::bytes: {
        const std::size_t len = string_value_size(m, r, f, -1);
        return fp.key.size() + varint_size(len) + len;
      }
      case Kind::fixed32:
        return fp.key.size() + 4;
      case Kind::fixed64:
        return fp.key.size() + 8;
      default:
        return fp.key.size() + varint_size(number_of(r, m, f, fp.kind, -1));
    }
  }

  void put(const void* data, std::size_t n) {
    if (n == 0) return;
    std::memcpy(out_, data, n);
    out_ += n;
  }
  void put_key(const FieldPlan& fp) { put(fp.key.data(), fp.key.size()); }
  void put_varint(std::uint64_t v) {
    while (v >= 0x80) {
      *out_++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *out_++ = static_cast<char>(v);
  }
  void put_fixed(std::uint64_t bits, int width) {
    for (int i = 0; i < width; ++i)
      *out_++ = static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  void put_string(const FieldPlan& fp, const std::string& s) {
    put_key(fp);
    put_varint(s.size());
    put(s.data(), s.size());
  }
  void put_message(const FieldPlan& fp, const Message& sub) {
    const std::size_t slot = next_++;
    put_key(fp);
    put_varint(s_.slots[slot].size);
    write(sub, slot);
  }

  void write_map(const Message& m, const Reflection* r, const FieldPlan& fp) {
    const int n = r->FieldSize(m, fp.field);
    if (n == 0) return;
    const MessagePlan& entry_plan = *fp.sub;
    const FieldDescriptor* key_field = entry_plan.descriptor->map_key();
    std::vector<MapItem> items;
    items.reserve(static_cast<std::size_t>(n));
    std::vector<std::string> scalar_keys;
    if (key_field->type() != FieldDescriptor::TYPE_STRING) scalar_keys.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const Message& entry = r->GetRepeatedMessage(m, fp.field, i);
      const Reflection* er = entry.GetReflection();
      if (key_field->type() == FieldDescriptor::TYPE_STRING) {
        std::string scratch;
        const std::string& key = er->GetStringReference(entry, key_field, &scratch);
        items.push_back({std::string_view(key), &entry});
      } else {
        // Non-string keys order by their encoded bytes as well; the tolvane.v1 maps all have string keys.
        ScratchLease lease;
        Encoder key_encoder(lease.get());
        std::string bytes(key_encoder.measure_field(entry, er, entry_plan.fields[0], false), '\0');
        key_encoder.start_writing(bytes.data());
        key_encoder.write_field(entry, er, entry_plan.fields[0], false);
        scalar_keys.push_back(std::move(bytes));
        items.push_back({std::string_view(scalar_keys.back()), &entry});
      }
    }
    std::stable_sort(items.begin(), items.end(), [](const MapItem& a, const MapItem& b) {
      return a.key < b.key;  // std::string_view compares bytes as unsigned char
    });
    for (const MapItem& item : items) {
      const std::size_t body = measure_entry(*item.entry, entry_plan);
      put_key(fp);
      put_varint(body);
      write_entry(*item.entry, entry_plan);
    }
  }

  void write_entry(const Message& entry, const MessagePlan& plan) {
    const Reflection* r = entry.GetReflection();
    for (const FieldPlan& fp : plan.fields) {
      if (fp.kind == Kind::message) {
        if (!r->HasField(entry, fp.field)) continue;
        ScratchLease lease;
        Encoder inner(lease.get());
        const Message& value = r->GetMessage(entry, fp.field);
        const std::size_t body = inner.measure(value, *fp.sub);
        put_key(fp);
        put_varint(body);
        inner.start_writing(out_);
        inner.write_top(value);
        out_ = inner.out_;
      } else {
        write_field(entry, r, fp, false);
      }
    }
  }

  void write_field(const Message& m, const Reflection* r, const FieldPlan& fp, bool listed = true) {
    const FieldDescriptor* f = fp.field;
    if (fp.kind == Kind::map) return write_map(m, r, fp);
    if (fp.repeated) {
      const int n = r->FieldSize(m, f);
      if (n == 0) return;
      switch (fp.kind) {
        case Kind::string:
        case Kind::bytes:
          for (int i = 0; i < n; ++i) {
            std::string scratch;
            put_string(fp, r->GetRepeatedStringReference(m, f, i, &scratch));
          }
          return;
        case Kind::message:
          for (int i = 0; i < n; ++i)
            put_message(fp, r->GetRepeatedMessage(m, f, i));
          return;
        case Kind::fixed32:
        case Kind::fixed64: {
          const int width = fp.kind == Kind::fixed32 ? 4 : 8;
          put_key(fp);
          put_varint(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(n));
          for (int i = 0; i < n; ++i)
            put_fixed(fixed_of(r, m, f, i), width);
          return;
        }
        default: {
          std::size_t body = 0;
          for (int i = 0; i < n; ++i)
            body += varint_size(number_of(r, m, f, fp.kind, i));
          put_key(fp);
          put_varint(body);
          for (int i = 0; i < n; ++i)
            put_varint(number_of(r, m, f, fp.kind, i));
          return;
        }
      }
    }
    if (fp.kind == Kind::message) {
      if (listed || r->HasField(m, f)) put_message(fp, r->GetMessage(m, f));
      return;
    }
    if (!listed && !scalar_written(m, r, fp)) return;
    switch (fp.kind) {
      case Kind::string:
      case Kind::bytes: {
        std::string scratch;
        put_string(fp, r->GetStringReference(m, f, &scratch));
        return;
      }
      case Kind::fixed32:
        put_key(fp);
        put_fixed(fixed_of(r, m, f, -1), 4);
        return;
      case Kind::fixed64:
        put_key(fp);
        put_fixed(fixed_of(r, m, f, -1), 8);
        return;
      default:
        put_key(fp);
        put_varint(number_of(r, m, f, fp.kind, -1));
        return;
    }
  }

  Scratch& s_;
  std::size_t next_ = 0;
  char* out_ = nullptr;
};

}  // namespace

std::size_t encoded_size(const Message& message) {
  ScratchLease lease;
  Encoder encoder(lease.get());
  return encoder.measure(message, detail::plan_for(message.GetDescriptor()));
}

void encode_append(const Message& message, std::string& out) {
  const detail::MessagePlan& plan = detail::plan_for(message.GetDescriptor());
  ScratchLease lease;
  Encoder encoder(lease.get());
  const std::size_t size = encoder.measure(message, plan);
  const std::size_t start = out.size();
  out.resize(start + size);
  encoder.start_writing(out.data() + start);
  encoder.write_top(message);
}

std::string encode(const Message& message) {
  std::string out;
  encode_append(message, out);
  return out;
}

}  // namespace tolvane::zor_proto
