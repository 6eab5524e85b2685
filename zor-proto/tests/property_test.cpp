// Property checks over every message type of the schema, with random contents:
//  - libprotobuf's own encoding decodes with our decoder to the same message;
//  - our canonical bytes parse with libprotobuf to the same message and are stable;
//  - any other valid encoding of the message (fields shuffled, explicit defaults, repeated singular values,
//    decoy oneof members, split messages, unpacked numbers, unordered map entries, unknown fields of every
//    wire type) decodes and re-encodes to the same canonical bytes, so envelopes keep one identity.
#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "hex.hpp"
#include "tolvane/v1/channel.pb.h"
#include "tolvane/v1/events.pb.h"
#include "tolvane/v1/proxy.pb.h"
#include "tolvane/zor-proto/codec.hpp"
#include "tolvane/zor-proto/command.hpp"

namespace tolvane::zor_proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;

// The single source of randomness for a test. `Filler` and `NoisyEncoder` draw from the same
// instance, so one added or removed draw changes all the contents that follow it.
class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}
  // `n` must be at least 1, since the distribution includes both bounds and `n - 1` would wrap
  // around for 0.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  // True for draws 0 to `percent - 1`, so `chance(30)` accepts 0 to 29 out of 0 to 99.
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  std::uint64_t bits() { return rng_(); }
  // Handed to `std::shuffle`, so shuffles depend on the seed like all other draws.
  std::mt19937_64& engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Fills messages with random contents, nested at most `depth` levels.
class Filler {
 public:
  explicit Filler(Random& r) : r_(r) {}

  // Handles oneofs first and all other fields after them. Each level of nesting passes on `depth -
  // 1`, which ends the recursion even for message types that contain themselves.
  void fill(Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* refl = m.GetReflection();
    // Counts only oneofs written in the schema. The synthetic ones that libprotobuf makes for
    // `optional` fields come after them, so they are not reached and their fields are filled in
    // the second loop.
    for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
      const auto* oneof = d->oneof_decl(o);
      if (!r_.chance(70)) continue;
      const FieldDescriptor* f =
          oneof->field(static_cast<int>(r_.below(static_cast<std::uint64_t>(oneof->field_count()))));
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // The member is set even at depth 0, where it stays empty, so present but empty oneof
        // members occur among the samples.
        Message* sub = refl->MutableMessage(&m, f);
        if (depth > 0) fill(*sub, depth - 1);
      } else {
        set_scalar(m, f);
      }
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Already decided above. Setting another member here would clear the one that was chosen.
      if (f->real_containing_oneof() != nullptr) continue;
      if (f->is_map()) {
        const int n = static_cast<int>(r_.below(4));
        std::set<std::string> keys;
        for (int k = 0; k < n; ++k) {
          std::string key = text();
          if (!keys.insert(key).second) continue;  // a map holds each key once
          // Reflection shows a map as a repeated field of entry messages. Key and value are both
          // set as strings, so this holds only for maps from string to string.
          Message* entry = refl->AddMessage(&m, f);
          const Reflection* er = entry->GetReflection();
          er->SetString(entry, f->message_type()->map_key(), key);
          er->SetString(entry, f->message_type()->map_value(), text());
        }
      } else if (f->is_repeated()) {
        const int n = static_cast<int>(r_.below(4));
        for (int k = 0; k < n; ++k) {
          if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            // Out of depth: the list stays empty.
            if (depth <= 0) break;
            fill(*refl->AddMessage(&m, f), depth - 1);
          } else {
            add_scalar(m, f);
          }
        }
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // Unlike a oneof member, a plain nested message is left absent at depth 0.
        if (depth > 0 && r_.chance(50)) fill(*refl->MutableMessage(&m, f), depth - 1);
      } else if (r_.chance(60)) {
        set_scalar(m, f);
      }
    }
  }

  // Joins up to five pieces, each a whole UTF-8 character, because proto3 string fields must hold
  // valid UTF-8. Characters of one to four bytes are mixed, and the result may be empty.
  std::string text() {
    static const char* const kPieces[] = {"a", "Z", "0", "/", ".", "-", " ", "é", "€", "😀", "\x7f", "ü"};
    std::string out;
    const int n = static_cast<int>(r_.below(6));
    for (int i = 0; i < n; ++i)
      out += kPieces[r_.below(std::size(kPieces))];
    return out;
  }

  // Up to seven bytes of any value, for `bytes` fields and unknown fields, where UTF-8 is not
  // required.
  std::string raw_bytes() {
    std::string out;
    const int n = static_cast<int>(r_.below(8));
    for (int i = 0; i < n; ++i)
      out.push_back(static_cast<char>(r_.below(256)));
    return out;
  }

  // Half the draws are edge values, which plain random bits would hardly ever hit. Callers cut the
  // result down to the field's width, so for an int32 field INT64_MAX turns into -1 and INT64_MIN
  // into 0.
  std::int64_t number() {
    static const std::int64_t kInteresting[] = {0,   1,         -1,        127,       128,
                                                300, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    return r_.chance(50) ? kInteresting[r_.below(std::size(kInteresting))]
                         : static_cast<std::int64_t>(r_.bits());
  }

 private:
  // Needs a singular field; `add_scalar` is the counterpart for repeated ones. Both return void
  // because `FAIL()` contains a plain `return`.
  void set_scalar(Message& m, const FieldDescriptor* f) {
    const Reflection* refl = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        refl->SetInt32(&m, f, static_cast<std::int32_t>(number()));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        refl->SetInt64(&m, f, number());
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        refl->SetUInt32(&m, f, static_cast<std::uint32_t>(number()));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        refl->SetUInt64(&m, f, static_cast<std::uint64_t>(number()));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        refl->SetBool(&m, f, r_.chance(50));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        // Strings and bytes share one C++ type, so the declared type decides whether the content
        // must be UTF-8.
        refl->SetString(&m, f, f->type() == FieldDescriptor::TYPE_BYTES ? raw_bytes() : text());
        break;
      default:
        FAIL() << "unexpected field type in " << f->full_name();
    }
  }
  void add_scalar(Message& m, const FieldDescriptor* f) {
    const Reflection* refl = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        refl->AddInt32(&m, f, static_cast<std::int32_t>(number()));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        refl->AddInt64(&m, f, number());
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        refl->AddUInt32(&m, f, static_cast<std::uint32_t>(number()));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        refl->AddUInt64(&m, f, static_cast<std::uint64_t>(number()));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        refl->AddBool(&m, f, r_.chance(50));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        refl->AddString(&m, f, f->type() == FieldDescriptor::TYPE_BYTES ? raw_bytes() : text());
        break;
      default:
        FAIL() << "unexpected field type in " << f->full_name();
    }
  }

  // Borrowed, so the `Random` must outlive the filler.
  Random& r_;
};

// Writes a message in some valid encoding other than the canonical one, chosen at random.
class NoisyEncoder {
 public:
  NoisyEncoder(Random& r, Filler& filler) : r_(r), filler_(filler) {}

  std::string encode(const Message& m) { return body(m, nullptr); }

 private:
  // Shortest form, seven bits per byte with the lowest first, and the high bit set on all but the
  // last: 300 becomes AC 02.
  static void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  static void key(std::string& out, int number, int wire) {
    varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire));
  }
  static void delimited(std::string& out, int number, const std::string& bytes) {
    key(out, number, 2);
    varint(out, bytes.size());
    out += bytes;
  }

  // `index` selects an element of a repeated field, and -1 means the field is singular. Callers
  // pass numeric fields only.
  static std::uint64_t scalar_varint(const Message& m, const FieldDescriptor* f, int index) {
    const Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        // Widening through int64 repeats the sign bit, so -1 becomes 64 one bits and takes ten
        // bytes, as the wire format demands for int32.
        return static_cast<std::uint64_t>(
            static_cast<std::int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
      case FieldDescriptor::CPPTYPE_INT64:
        return static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      case FieldDescriptor::CPPTYPE_UINT32:
        return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
      case FieldDescriptor::CPPTYPE_UINT64:
        return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
      case FieldDescriptor::CPPTYPE_BOOL:
        return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0;
      default:
        return 0;
    }
  }

  // A varint of the same value but longer than needed, which decoders must accept.
  void loose_varint(std::string& out, std::uint64_t v) {
    // Below 2^56 a value needs at most eight bytes, so the extra one keeps it within the ten-byte
    // limit of a varint.
    if (v < (1ULL << 56) && r_.chance(20)) {
      while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
      }
      // The last group claims that more follows, and the added zero byte contributes nothing: 5
      // becomes 85 00 and 300 becomes AC 82 00.
      out.push_back(static_cast<char>(v | 0x80));
      out.push_back(0);
      return;
    }
    varint(out, v);
  }

  void unknown_field(std::string& out, const Descriptor* d) {
    int number;
    // Draws until the number is not declared in `d`, which relies on the message leaving some
    // number from 1 to 300 free.
    do {
      number = 1 + static_cast<int>(r_.below(300));
    } while (d->FindFieldByNumber(number) != nullptr);
    switch (r_.below(5)) {
      case 0:
        key(out, number, 0);
        varint(out, r_.bits());
        break;
      case 1:
        key(out, number, 1);
        out.append(8, 'x');
        break;
      case 2:
        delimited(out, number, filler_.raw_bytes());
        break;
      case 3:
        key(out, number, 5);
        out.append(4, 'y');
        break;
      default:
        // A group: start marker, one varint field, end marker with the same number. `number + 1`
        // may be a declared field of the enclosing message, but inside the group it does not
        // belong to that message, so a decoder has to skip the group as a whole.
        key(out, number, 3);
        key(out, number + 1, 0);
        varint(out, 5);
        key(out, number, 4);
        break;
    }
  }

  // The body of `m`, limited to the fields for which `take` is true (all when null).
  std::string body(const Message& m, const std::vector<bool>* take) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    // One string per field, holding everything written for it. Shuffling these moves fields around
    // but keeps the order inside a field, where a decoy must precede the real value and list
    // elements must keep their places.
    std::vector<std::string> groups;
    for (int i = 0; i < d->field_count(); ++i) {
      if (take != nullptr && !(*take)[static_cast<std::size_t>(i)]) continue;
      std::string g = field(m, r, d->field(i));
      if (!g.empty()) groups.push_back(std::move(g));
    }
    // Only whole messages get unknown fields; the halves of a split message do not.
    if (take == nullptr) {
      const int unknowns = static_cast<int>(r_.below(3));
      for (int u = 0; u < unknowns; ++u) {
        std::string g;
        unknown_field(g, d);
        groups.push_back(std::move(g));
      }
    }
    std::shuffle(groups.begin(), groups.end(), r_.engine());
    std::string out;
    for (const auto& g : groups)
      out += g;
    return out;
  }

  std::string message_occurrences(int number, const Message& sub) {
    std::string out;
    const int n = sub.GetDescriptor()->field_count();
    // Splitting is only valid for singular message fields, whose occurrences a decoder merges. In
    // a repeated field the two parts would count as two elements.
    if (n > 1 && r_.chance(30)) {
      // Split into two occurrences over disjoint fields: they merge back into the one message.
      std::vector<bool> first(static_cast<std::size_t>(n)), second(static_cast<std::size_t>(n));
      // Each field goes to exactly one half. Written in both, a repeated field would have its
      // elements doubled on merging.
      for (int i = 0; i < n; ++i) {
        const bool one = r_.chance(50);
        first[static_cast<std::size_t>(i)] = one;
        second[static_cast<std::size_t>(i)] = !one;
      }
      // A oneof's members stay in one occurrence, so a member written later cannot replace another.
      for (int o = 0; o < sub.GetDescriptor()->real_oneof_decl_count(); ++o) {
        const auto* oneof = sub.GetDescriptor()->oneof_decl(o);
        for (int k = 0; k < oneof->field_count(); ++k) {
          first[static_cast<std::size_t>(oneof->field(k)->index())] = true;
          second[static_cast<std::size_t>(oneof->field(k)->index())] = false;
        }
      }
      // Either half may come out empty. It is still written, which does no harm, since an empty
      // occurrence merges nothing in.
      delimited(out, number, body(sub, &first));
      delimited(out, number, body(sub, &second));
      return out;
    }
    delimited(out, number, body(sub, nullptr));
    return out;
  }

  // Returns all bytes for one field, decoys included, or an empty string when nothing is to be
  // written. Whatever comes last for a singular field has to be its real value.
  std::string field(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    std::string out;
    const int number = f->number();
    if (f->is_map()) {
      std::vector<std::string> entries;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        const Message& entry = r->GetRepeatedMessage(m, f, i);
        const Reflection* er = entry.GetReflection();
        const std::string k = er->GetString(entry, f->message_type()->map_key());
        const std::string v = er->GetString(entry, f->message_type()->map_value());
        // Decoy and real entry are kept in one string, so the shuffle of the entries cannot move
        // the decoy behind the entry that overrides it.
        std::string e;
        if (r_.chance(20)) {
          // An earlier entry with the same key, which the later one overrides.
          std::string decoy;
          delimited(decoy, 1, k);
          delimited(decoy, 2, filler_.text());
          delimited(e, number, decoy);
        }
        // A missing key or value reads as empty, so an empty one may be left out or written, and
        // the two may come in either order.
        std::string kb, vb;
        if (!k.empty() || r_.chance(50)) delimited(kb, 1, k);
        if (!v.empty() || r_.chance(50)) delimited(vb, 2, v);
        delimited(e, number, r_.chance(50) ? kb + vb : vb + kb);
        entries.push_back(std::move(e));
      }
      // Keys are distinct, so entries may come in any order.
      std::shuffle(entries.begin(), entries.end(), r_.engine());
      for (const auto& e : entries)
        out += e;
      return out;
    }
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // Goes straight to `body` and not through `message_occurrences`, so each element stays one
        // occurrence.
        for (int i = 0; i < n; ++i)
          delimited(out, number, body(r->GetRepeatedMessage(m, f, i), nullptr));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        for (int i = 0; i < n; ++i)
          delimited(out, number, r->GetRepeatedString(m, f, i));
      } else {
        // Numbers: runs of packed and unpacked elements, in order.
        int i = 0;
        while (i < n) {
          // Between 1 and `n - i` elements, so the loop always advances and never runs past the
          // end. For field 6, the values 200, 204 and 1 could become the packed run 32 04 C8 01 CC
          // 01 followed by the single element 30 01.
          const int run = 1 + static_cast<int>(r_.below(static_cast<std::uint64_t>(n - i)));
          if (r_.chance(50)) {
            std::string packed;
            for (int k = i; k < i + run; ++k)
              loose_varint(packed, scalar_varint(m, f, k));
            delimited(out, number, packed);
          } else {
            for (int k = i; k < i + run; ++k) {
              key(out, number, 0);
              loose_varint(out, scalar_varint(m, f, k));
            }
          }
          i += run;
        }
        if (n == 0 && r_.chance(10)) delimited(out, number, "");  // an empty packed list adds nothing
      }
      return out;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // An absent message must stay absent, since even an empty occurrence would make it present.
      // Scalars differ: below, an explicit default may be written for them.
      if (!r->HasField(m, f)) return out;
      if (const auto* oneof = f->real_containing_oneof();
          oneof != nullptr && oneof->field_count() > 1 && r_.chance(30)) {
        // Another member first: the later member replaces it.
        const FieldDescriptor* other =
            oneof->field(static_cast<int>(r_.below(static_cast<std::uint64_t>(oneof->field_count()))));
        // An empty length-delimited value, a form that fits members of message, string or bytes
        // type.
        if (other != f) delimited(out, other->number(), "");
      }
      out += message_occurrences(number, r->GetMessage(m, f));
      return out;
    }
    // Singular scalars: maybe an earlier value that the later one overrides, maybe an explicit default.
    const bool is_default = !r->HasField(m, f);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      const std::string v = r->GetString(m, f);
      if (r_.chance(15))
        delimited(out, number,
                  f->type() == FieldDescriptor::TYPE_BYTES ? filler_.raw_bytes() : filler_.text());
      // Once a decoy is in `out`, the real value must follow even if it is the default; otherwise
      // the decoy would be what the decoder keeps.
      if (!is_default || !out.empty() || r_.chance(15)) delimited(out, number, v);
      return out;
    }
    if (r_.chance(15)) {
      key(out, number, 0);
      // Any 64 bits will do, whatever the field's width, because the value written next replaces
      // them.
      varint(out, r_.bits());
    }
    if (!is_default || !out.empty() || r_.chance(15)) {
      key(out, number, 0);
      loose_varint(out, scalar_varint(m, f, -1));
    }
    return out;
  }

  Random& r_;
  // Supplies the contents of decoys and unknown fields. It is borrowed like `r_`, and both draw
  // from one sequence in the tests.
  Filler& filler_;
};

// Checks the rules of the canonical form on bytes directly, independently of the encoder: fields in
// declaration order, one occurrence per singular field, no defaults, packed numbers, shortest varints,
// map entries in ascending key order with empty keys and values left out.
class CanonicalChecker {
 public:
  // Returns the first broken rule, or an empty string if there is none. `problem_` is not cleared
  // here, so each check needs a new checker. `bytes` must stay alive during the call, as the
  // cursor points into it.
  std::string check(std::string_view bytes, const Descriptor* d) {
    p_ = bytes.data();
    end_ = p_ + bytes.size();
    message(end_, d);
    return problem_;
  }

 private:
  // Returns false in every case, so callers can report and leave in one statement. The first
  // reason is kept.
  bool failed(const std::string& why) {
    if (problem_.empty()) problem_ = why;
    return false;
  }
  // Reads at the shared cursor `p_`, bounded by the end of the whole input and not by the
  // enclosing message; `message` finds an overrun by comparing lengths afterwards.
  bool varint(std::uint64_t& v) {
    v = 0;
    const char* start = p_;
    for (int i = 0; i < 10 && p_ < end_; ++i) {
      const auto b = static_cast<std::uint8_t>(*p_++);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // A final zero byte after others adds no bits, so 85 00 is rejected as a long form of 5,
        // while a lone 00 is the proper form of zero.
        if (b == 0 && p_ - start > 1) return failed("varint longer than needed");
        return true;
      }
    }
    return failed("bad varint");
  }
  // Reads fields up to `limit` and calls itself for nested messages. The ordering state is local,
  // so each nested message starts afresh, while the cursor is shared.
  bool message(const char* limit, const Descriptor* d) {
    int last_index = -1;
    int last_number = 0;
    std::string last_map_key;
    bool map_started = false;
    while (p_ < limit) {
      std::uint64_t key;
      if (!varint(key)) return false;
      const int number = static_cast<int>(key >> 3);
      const int wire = static_cast<int>(key & 7);
      const FieldDescriptor* f = d->FindFieldByNumber(number);
      if (f == nullptr) return failed("unknown field " + std::to_string(number) + " in " + d->name());
      // `index()` is the position in the declaration, not the field number. The two can differ:
      // the health check in the golden tests has field 6 before field 3.
      if (f->index() < last_index) return failed("declaration order broken in " + d->name());
      // Field numbers start at 1, so the initial 0 never matches the first field.
      const bool again = number == last_number;
      if (again && !f->is_repeated()) return failed("singular field written twice in " + d->name());
      if (again && f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
          f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
        return failed("packed field written twice in " + d->name());
      // A different field has begun, so its first map entry must not be compared with keys of the
      // previous map.
      if (!again) map_started = false;
      last_index = f->index();
      last_number = number;
      if (wire == 0) {
        if (f->is_repeated()) return failed("repeated number not packed in " + d->name());
        std::uint64_t v;
        if (!varint(v)) return false;
        if (v == 0) return failed("default number written in " + d->name());
        // A negative int32 has to arrive as a 64-bit value with all upper bits set. The five-byte
        // form of -1, FF FF FF FF 0F, reads as 0xFFFFFFFF and falls into the rejected range.
        if (f->type() == FieldDescriptor::TYPE_INT32 && v > 0x7FFFFFFF && v < 0xFFFFFFFF80000000ULL)
          return failed("int32 not sign-extended in " + d->name());
        continue;
      }
      if (wire != 2) return failed("unexpected wire type in " + d->name());
      std::uint64_t len;
      if (!varint(len)) return false;
      const char* inner_end = p_ + len;
      if (f->is_map()) {
        std::string key_bytes;
        std::uint64_t last_entry_field = 0;
        while (p_ < inner_end) {
          std::uint64_t k, l;
          if (!varint(k) || !varint(l)) return false;
          if (l == 0) return failed("empty map key or value written in " + d->name());
          // Requires strictly rising numbers, so the key (1) comes before the value (2) and
          // neither can appear twice.
          if ((k >> 3) <= last_entry_field) return failed("map entry fields out of order in " + d->name());
          last_entry_field = k >> 3;
          if ((k >> 3) == 1) key_bytes.assign(p_, l);
          p_ += l;
        }
        // Strictly less, so a repeated key fails as well. `map_started` is needed because a first
        // entry with an empty key would otherwise be compared with the empty initial
        // `last_map_key` and fail.
        if (map_started && !(last_map_key < key_bytes))
          return failed("map entries out of order in " + d->name());
        map_started = true;
        last_map_key = key_bytes;
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // A length of 0 is accepted here, unlike for strings and packed lists, because an empty
        // message still says that the field is present.
        if (!message(inner_end, f->message_type())) return false;
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        if (len == 0 && !f->is_repeated()) return failed("empty string written in " + d->name());
        p_ = inner_end;
      } else {
        if (len == 0) return failed("empty packed list written in " + d->name());
        while (p_ < inner_end) {
          std::uint64_t v;
          if (!varint(v)) return false;
        }
      }
      // Catches nested content that ran past its stated length.
      if (p_ != inner_end) return failed("length mismatch in " + d->name());
    }
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string problem_;
};

// Walks the imports from three root files and collects the top-level messages. Nested types, such
// as generated map entries, are not listed; they get covered through the messages that hold them.
std::vector<const Descriptor*> schema_messages() {
  std::vector<const Descriptor*> out;
  std::set<const google::protobuf::FileDescriptor*> seen;
  std::vector<const google::protobuf::FileDescriptor*> files = {
      tolvane::v1::DownstreamMessage::descriptor()->file(), tolvane::v1::EventBatch::descriptor()->file(),
      tolvane::v1::ProxyDownstream::descriptor()->file()};
  while (!files.empty()) {
    const auto* file = files.back();
    files.pop_back();
    // The insert runs first, so a file imported along several paths is handled once. A file of
    // another package is dropped together with its imports.
    if (!seen.insert(file).second || file->package() != "tolvane.v1") continue;
    for (int i = 0; i < file->message_type_count(); ++i)
      out.push_back(file->message_type(i));
    for (int i = 0; i < file->dependency_count(); ++i)
      files.push_back(file->dependency(i));
  }
  return out;
}

// For each type, random samples are taken through libprotobuf's encoding, the canonical encoding
// and four noisy ones. The canonical bytes of a sample are the reference that the noisy variants
// must reproduce.
TEST(Property, EveryMessageTypeRoundTripsInEveryEncoding) {
  const auto types = schema_messages();
  // Fails when a message is added or removed, or no longer reached from the roots. The count at
  // the end of the test uses the same number and has to change with it.
  ASSERT_EQ(types.size(), 143u);  // every message of the package
  Random r(20261215);
  Filler filler(r);
  NoisyEncoder noisy(r, filler);
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  int checked = 0;
  for (const Descriptor* type : types) {
    // The prototype belongs to the factory and is never filled; it only serves to create empty
    // messages.
    const Message* prototype = factory->GetPrototype(type);
    ASSERT_NE(prototype, nullptr) << type->full_name();
    for (int sample = 0; sample < 12; ++sample) {
      std::unique_ptr<Message> m(prototype->New());
      filler.fill(*m, 4);
      SCOPED_TRACE(type->full_name() + ": " + m->ShortDebugString());

      std::unique_ptr<Message> ours(prototype->New());
      auto decoded = decode_into(m->SerializeAsString(), *ours);
      ASSERT_TRUE(decoded) << decoded.error().display();
      ASSERT_TRUE(MessageDifferencer::Equals(*ours, *m));

      const std::string canonical = encode(*ours);
      ASSERT_EQ(encoded_size(*ours), canonical.size());
      // `*m` was built by reflection and `*ours` by the decoder, so equal bytes show that the
      // encoding depends on content and not on how the message was made.
      ASSERT_EQ(encode(*m), canonical);
      ASSERT_EQ(CanonicalChecker().check(canonical, type), "") << testing::hex(canonical);
      std::unique_ptr<Message> parsed(prototype->New());
      ASSERT_TRUE(parsed->ParseFromString(canonical));
      ASSERT_TRUE(MessageDifferencer::Equals(*parsed, *m));

      for (int variant = 0; variant < 4; ++variant) {
        const std::string bytes = noisy.encode(*m);
        std::unique_ptr<Message> again(prototype->New());
        auto v = decode_into(bytes, *again);
        ASSERT_TRUE(v) << testing::hex(bytes) << ": " << v.error().display();
        // Comparing encodings rather than messages also shows that unknown fields leave no trace
        // in the output.
        ASSERT_EQ(testing::hex(encode(*again)), testing::hex(canonical)) << testing::hex(bytes);
        ++checked;
      }
    }
  }
  // 6864 variants in all. A failed `ASSERT` leaves the test earlier, so this guards against loops
  // that ran too few times.
  EXPECT_EQ(checked, 143 * 12 * 4);
}

// The identity is taken from the envelope in memory, then compared with that of the envelope
// decoded from three noisy encodings and from libprotobuf's own bytes. If it depended on the
// received form, one command sent in two encodings would count as two.
TEST(Property, EnvelopesKeepOneIdentityAcrossEncodings) {
  Random r(7);
  Filler filler(r);
  NoisyEncoder noisy(r, filler);
  for (int sample = 0; sample < 200; ++sample) {
    tolvane::v1::CommandEnvelope envelope;
    filler.fill(envelope, 5);
    const CommandIdentity identity = command_identity(envelope);
    for (int variant = 0; variant < 3; ++variant) {
      auto decoded = decode_command_envelope(noisy.encode(envelope));
      ASSERT_TRUE(decoded) << decoded.error().display();
      ASSERT_EQ(command_identity(*decoded), identity) << envelope.ShortDebugString();
    }
    // libprotobuf writes fields by number, which need not be the declaration order of the
    // canonical form, so this is one more encoding of the same content.
    auto from_libprotobuf = decode_command_envelope(envelope.SerializeAsString());
    ASSERT_TRUE(from_libprotobuf);
    ASSERT_EQ(command_identity(*from_libprotobuf), identity);
  }
}

}  // namespace
}  // namespace tolvane::zor_proto
