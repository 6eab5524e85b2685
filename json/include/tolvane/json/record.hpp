// The record layer: a record or enumeration is declared once, as a table, and that declaration
// drives reading from text, reading from a free value, the array form, the compact and pretty
// writers and the conversion to a free value. See json/README.md for a complete example.
//
// A kind is any object with
//   std::string expecting() const;                       // "a boolean", "struct Stall", ...
//   Result<void> read(Input& in, T& out) const;
//   Result<void> write(Output& out, const T& value) const;
// The kinds of bool, integers, double, std::string, std::filesystem::path, std::vector, std::map
// with text keys, std::optional and Value are built in. A type gets its kind from a function
// `json_kind(std::type_identity<T>)` found by argument-dependent lookup (declare it next to the type,
// or as a hidden friend): it returns json::record(...), json::unit_enum(...), json::variant_enum(...)
// or a kind object of your own.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tolvane/json/input.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/json/output.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::json {

// Left incomplete on purpose: a type with no specialization makes `Builtin<T>{}` ill-formed, and
// HasBuiltinKind turns that into a plain false instead of a compile error.
template <class T>
struct Builtin;  // the kinds of standard types, below

// std::type_identity<T> carries the type without constructing a T, and it brings T's namespace
// into the lookup. The json_kind function must be declared before the first use of kind_of<T>,
// because the answer of a concept may not change within a program.
template <class T>
concept HasDeclaredKind = requires {
  json_kind(std::type_identity<T>{});
};

template <class T>
concept HasBuiltinKind = requires {
  Builtin<T>{};
};

// The kind that reads and writes T.
template <class T>
constexpr auto kind_of() {
  // A declared kind wins over a built-in one. The choice is made at compile time, and the returned
  // object holds only the table, so callers make one wherever they need it.
  if constexpr (HasDeclaredKind<T>) {
    return json_kind(std::type_identity<T>{});
  } else {
    // This assertion comes before the return so that the message names the remedy. Without it the
    // error would be about the incomplete type Builtin<T>.
    static_assert(HasBuiltinKind<T>, "no JSON kind for this type: declare json_kind(std::type_identity<T>)");
    return Builtin<T>{};
  }
}

// ---- whole documents ----

// Reads one record (or any kind) from a whole document under the document rules.
template <class T>
[[nodiscard]] Result<T> from_json(std::string_view text) {
  TextInput input(text);
  // T must be default constructible. The starting state matters as well, because the record reader
  // leaves absent Optional and Defaulted members exactly as T{} made them.
  T out{};
  if (auto r = kind_of<T>().read(input, out); !r) return std::unexpected(std::move(r.error()));
  // Runs only after the kind has read its value. The result is returned only if this succeeds too,
  // so a caller never receives a partly read T.
  if (auto r = input.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads one record (or any kind) from a free value: the record rules without positions.
template <class T>
[[nodiscard]] Result<T> from_value(const Value& value) {
  // The same kind reads here through another Input, so the field rules stay those of from_json.
  // There is no finish step: the input is one value already held in memory.
  ValueInput input(value);
  T out{};
  if (auto r = kind_of<T>().read(input, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The compact text; fails only for a path that is not UTF-8, and then gives nothing.
template <class T>
[[nodiscard]] Result<std::string> to_json(const T& value) {
  std::string text;
  CompactOutput output(text);
  // A write that fails midway leaves an unfinished object or array in text. The string is local
  // and is dropped with the error, so the partial text does not reach the caller.
  if (auto r = kind_of<T>().write(output, value); !r) return std::unexpected(std::move(r.error()));
  return text;
}

// The pretty text (two spaces per level; records in their key order, free objects in byte order).
template <class T>
[[nodiscard]] Result<std::string> to_json_pretty(const T& value) {
  std::string text;
  text.reserve(128);
  PrettyOutput output(text);
  if (auto r = kind_of<T>().write(output, value); !r) return std::unexpected(std::move(r.error()));
  return text;
}

// Drives the same write functions into a ValueOutput. Omitted fields, tags and variant words
// therefore come out as they do in to_json, without separate conversion code to keep in step.
template <class T>
[[nodiscard]] Result<Value> to_value(const T& value) {
  ValueOutput output;
  if (auto r = kind_of<T>().write(output, value); !r) return std::unexpected(std::move(r.error()));
  return output.take();
}

// ---- records ----

enum class Presence : std::uint8_t {
  Required,   // absent: "missing field `key`"
  Optional,   // absent: none (the member keeps its empty value); required in the array form
  Defaulted,  // absent: the member keeps the value the record's default constructor gives it,
              // also at the end of the array form
};

// Decides what a key outside the table does in the object form: Refuse ends the read with an
// error, Skip passes over its value. The array form has no keys, so this setting has no effect
// there.
enum class Unknown : std::uint8_t { Refuse, Skip };

// One row of a record's table. The key is a view, so its text must outlive the kind; a string
// literal does.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence = Presence::Required;
  // When set and answering true, the key is left out when writing (readers take absence as the default).
  bool (*omit)(const M&) = nullptr;
};

// M is deduced from the member pointer alone. Wrapping the type of omit in type_identity_t keeps
// it out of deduction, so a lambda without captures or nullptr can be passed and converts to the
// function pointer.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Presence presence = Presence::Required,
                            std::type_identity_t<bool (*)(const M&)> omit = nullptr) {
  return Field<T, M>{key, member, presence, omit};
}

// The order of the fields tuple has three effects: it is the order of written keys, the position
// of elements in the array form, and the order of names in the unknown field message. Reordering
// the rows changes the meaning of array input.
template <class T, class... M>
struct RecordKind {
  std::string_view name;
  Unknown unknown;
  std::tuple<Field<T, M>...> fields;

  static constexpr std::size_t kSize = sizeof...(M);

  [[nodiscard]] std::string expecting() const { return "struct " + std::string(name); }
  [[nodiscard]] std::string array_expecting() const {
    return "struct " + std::string(name) + " with " + std::to_string(kSize) + " elements";
  }

  // Accepts the object form and the array form; write produces only the object. Members that the
  // input does not mention are not reset, so `out` should be freshly constructed if their defaults
  // are to hold.
  [[nodiscard]] Result<void> read(Input& in, T& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token == Token::Object) return read_object(in, out);
    if (*token == Token::Array) return read_array(in, out);
    return std::unexpected(in.invalid_type(expecting()));
  }

  [[nodiscard]] Result<void> write(Output& out, const T& value) const {
    out.begin_object();
    if (auto r = write_members(out, value); !r) return r;
    out.end_object();
    return {};
  }

  // The members alone, for kinds that write more members into the same object (an internal tag).
  [[nodiscard]] Result<void> write_members(Output& out, const T& value) const {
    Result<void> result;
    // The && fold writes fields in table order and stops at the first one that returns false,
    // whose error is then in result. An omitted field returns true, so the fold goes on. With no
    // fields the result stays a success.
    std::apply([&](const auto&... f) { (void)(write_field(f, out, value, result) && ...); }, fields);
    return result;
  }

 private:
  // Flattens the keys of the differently typed fields into one array, so that they can be searched
  // with a runtime index.
  [[nodiscard]] std::array<std::string_view, kSize> keys() const {
    return std::apply([](const auto&... f) { return std::array<std::string_view, kSize>{f.key...}; }, fields);
  }
  [[nodiscard]] std::array<Presence, kSize> presences() const {
    return std::apply([](const auto&... f) { return std::array<Presence, kSize>{f.presence...}; }, fields);
  }

  // Writes one key and its value and returns whether to go on. Presence is not consulted here: an
  // empty std::optional without an omit function is written as null.
  template <class F>
  static bool write_field(const F& f, Output& out, const T& value, Result<void>& result) {
    const auto& member = value.*f.member;
    // Must be asked before the key goes out, since Output::key has to be followed by exactly one
    // value.
    if (f.omit != nullptr && f.omit(member)) return true;
    out.key(f.key);
    using Member = std::remove_cvref_t<decltype(member)>;
    result = kind_of<Member>().write(out, member);
    return result.has_value();
  }

  // Turns a runtime index into a compile-time one, because the fields have different types. With i
  // = 1 and three fields, I = 0 gives false, I = 1 reads and gives true, and I = 2 is not
  // evaluated. The true also follows a failed read, whose error stays in result. Callers keep i
  // below kSize; otherwise nothing would be read and success returned.
  template <std::size_t... I>
  [[nodiscard]] Result<void> read_field(std::size_t i, Input& in, T& out, std::index_sequence<I...>) const {
    Result<void> result;
    (void)((i == I ? (result = read_one(std::get<I>(fields), in, out), true) : false) || ...);
    return result;
  }

  // The kind is chosen by the member's own type, so records nest without further code: a member
  // that is itself a record comes back to read above.
  template <class F>
  static Result<void> read_one(const F& f, Input& in, T& out) {
    using Member = std::remove_cvref_t<decltype(out.*f.member)>;
    return kind_of<Member>().read(in, out.*f.member);
  }

  [[nodiscard]] Result<void> read_object(Input& in, T& out) const {
    const auto names = keys();
    if (auto r = in.begin_object(); !r) return r;
    // One bit per field and one more that stays unused: i equals kSize only for an unknown key,
    // and that path returns or continues before seen[i] is reached.
    std::bitset<kSize + 1> seen;
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      // An empty key marks the end of the object. next_key has then dealt with the closing brace,
      // which is why no end_object call follows the loop.
      if (!*key) break;
      const std::string_view k = **key;
      std::size_t i = 0;
      // A linear search that leaves i at kSize when no name matches. The index found is also the
      // position in the tuple and in seen.
      while (i < kSize && names[i] != k)
        ++i;
      if (i == kSize) {
        if (unknown == Unknown::Refuse) return std::unexpected(in.error(unknown_field(k, names)));
        // The value has to be consumed before the loop asks for the next key. Skipped keys are not
        // entered in seen, so an unknown key given twice is not reported as a duplicate.
        if (auto r = in.skip(); !r) return r;
        continue;
      }
      // Checked before the second value is read, so the member still holds the first value when
      // the error is returned. Maps differ: there the last value wins.
      if (seen[i]) return std::unexpected(in.error("duplicate field `" + std::string(k) + "`"));
      seen[i] = true;
      if (auto r = read_field(i, in, out, std::make_index_sequence<kSize>{}); !r) return r;
    }
    const auto presence = presences();
    // Runs only once the object has ended, because keys may come in any order. Of several missing
    // required fields, the first in table order is reported.
    for (std::size_t i = 0; i < kSize; ++i) {
      if (!seen[i] && presence[i] == Presence::Required)
        return std::unexpected(in.error("missing field `" + std::string(names[i]) + "`"));
    }
    return {};
  }

  // Elements are matched to fields by position. Take two Required fields followed by a Defaulted
  // one: [1,2] ends at i = 2, which is passed over and keeps its default, while [1] ends at i = 1
  // and gives "invalid length 1, expected struct ... with 3 elements".
  [[nodiscard]] Result<void> read_array(Input& in, T& out) const {
    if (auto r = in.begin_array(); !r) return r;
    const auto presence = presences();
    bool ended = false;
    for (std::size_t i = 0; i < kSize; ++i) {
      // Once the end has been seen, next_element must not be called again, as that would read past
      // this array. The remaining rounds only check that their fields are Defaulted.
      if (!ended) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        ended = !*more;
      }
      if (ended) {
        if (presence[i] == Presence::Defaulted) continue;
        return std::unexpected(
            in.error("invalid length " + std::to_string(i) + ", expected " + array_expecting()));
      }
      if (auto r = read_field(i, in, out, std::make_index_sequence<kSize>{}); !r) return r;
    }
    // next_element has already dealt with the closing bracket when it reported the end. When the
    // last field did get an element, the bracket is still ahead and end_array has to take it.
    if (ended) return {};
    return in.end_array();
  }

  static std::string unknown_field(std::string_view key, const std::array<std::string_view, kSize>& names) {
    std::string text = "unknown field `" + std::string(key) + "`, ";
    // A record without fields has no names to offer, so the list built by one_of is left out.
    if (kSize == 0) return text + "there are no fields";
    return text + "expected " + one_of(std::vector<std::string_view>(names.begin(), names.end()));
  }
};

// record<T>("Stall", Unknown::skip, field("since_unix_ms", &Stall::since_unix_ms), ...): fields in
// key order; the short name gives "struct Stall" and "struct Stall with 2 elements".
template <class T, class... M>
constexpr RecordKind<T, M...> record(std::string_view name, Unknown unknown, Field<T, M>... fields) {
  return RecordKind<T, M...>{name, unknown, std::tuple<Field<T, M>...>{fields...}};
}

// ---- enumerations ----

template <class E>
struct Word {
  E value;
  std::string_view word;
};

// An enumeration whose variants carry no value: written as its word; read from the word or from a
// one-member object {"word": null}.
template <class E, std::size_t N>
struct UnitEnumKind {
  std::string_view name;
  std::array<Word<E>, N> words;

  [[nodiscard]] std::string expecting() const { return "enum " + std::string(name); }

  // The bare word and the one-member object both end in take, so they accept the same words and
  // give the same error for an unknown one.
  [[nodiscard]] Result<void> read(Input& in, E& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token == Token::String) {
      auto word = in.read_string();
      if (!word) return std::unexpected(std::move(word.error()));
      return take(in, *word, out);
    }
    if (*token != Token::Object) return std::unexpected(in.invalid_type(expecting()));
    if (auto r = in.begin_object(); !r) return r;
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // An empty object names no variant. It is reported as a syntax error, unlike the unknown
    // variant error from take.
    if (!*key) return std::unexpected(in.error("expected value", Error::Kind::Syntax));
    // The variant is stored before the null after the key has been checked, so `out` may already
    // have changed when a later step fails.
    if (auto r = take(in, **key, out); !r) return r;
    auto value = in.peek();
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value != Token::Null) return std::unexpected(in.invalid_type("unit"));
    if (auto r = in.read_null(); !r) return r;
    return in.end_object();
  }

  // Takes the first row whose value matches. Two rows may therefore share a value: both words are
  // read, and the earlier one is written. A value without a row is an error, for instance an
  // integer cast to the enumeration.
  [[nodiscard]] Result<void> write(Output& out, const E& value) const {
    for (const auto& w : words) {
      if (w.value == value) {
        out.string(w.word);
        return {};
      }
    }
    return std::unexpected(Error{Error::Kind::Write, "unknown variant of enum " + std::string(name)});
  }

 private:
  Result<void> take(Input& in, std::string_view word, E& out) const {
    for (const auto& w : words) {
      if (w.word == word) {
        out = w.value;
        return {};
      }
    }
    // The list of names is built only on the failing path; a successful lookup allocates nothing.
    std::vector<std::string_view> names;
    for (const auto& w : words)
      names.push_back(w.word);
    return std::unexpected(
        in.error("unknown variant `" + std::string(word) + "`, expected " + one_of(names)));
  }
};

// unit_enum<ListenerKind>("ListenerKind", {{ListenerKind::public_, "public"}, ...}): words in variant order.
template <class E, std::size_t N>
constexpr UnitEnumKind<E, N> unit_enum(std::string_view name, const Word<E> (&words)[N]) {
  UnitEnumKind<E, N> kind{name, {}};
  // A built-in array cannot initialize a std::array directly, so the rows are copied one by one. N
  // comes from the length of the braced list, so it need not be given by hand.
  for (std::size_t i = 0; i < N; ++i)
    kind.words[i] = words[i];
  return kind;
}

// The alternative of a variant enumeration that carries no value.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// An enumeration whose variants (may) carry a value, held as a std::variant member of E: a variant
// carrying a value is the one-member object {"Word": value}; an alternative of type Unit is the word
// alone (or {"Word": null}).
template <class E, class V, std::size_t N>
struct VariantEnumKind {
  std::string_view name;
  V E::*member;
  std::array<std::string_view, N> words;

  // Word i names alternative i in both directions: read passes the found index to emplace, and
  // write looks the word up by v.index(). This catches a missing or extra word but not a swapped
  // pair, so keep both lists in the same order.
  static_assert(std::variant_size_v<V> == N, "one word per alternative");

  [[nodiscard]] std::string expecting() const { return "enum " + std::string(name); }

  [[nodiscard]] Result<void> read(Input& in, E& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token == Token::String) {
      auto word = in.read_string();
      if (!word) return std::unexpected(std::move(word.error()));
      auto i = find(in, *word);
      if (!i) return std::unexpected(std::move(i.error()));
      // A bare word is enough only for an alternative of type Unit. For one that carries a value,
      // unit_word returns an error, since there is nothing to read the value from.
      return read_unit_word(*i, in, out, std::make_index_sequence<N>{});
    }
    if (*token != Token::Object) return std::unexpected(in.invalid_type(expecting()));
    if (auto r = in.begin_object(); !r) return r;
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(in.error("expected value", Error::Kind::Syntax));
    auto i = find(in, **key);
    if (!i) return std::unexpected(std::move(i.error()));
    if (auto r = read_payload(*i, in, out, std::make_index_sequence<N>{}); !r) return r;
    return in.end_object();
  }

  [[nodiscard]] Result<void> write(Output& out, const E& value) const {
    const V& v = value.*member;
    return std::visit(
        [&](const auto& payload) -> Result<void> {
          using A = std::remove_cvref_t<decltype(payload)>;
          // Looked up by index and not by the payload's type, because two alternatives of a
          // std::variant may have the same type and still need different words.
          const std::string_view word = words[v.index()];
          if constexpr (std::is_same_v<A, Unit>) {
            out.string(word);
            return {};
          } else {
            out.begin_object();
            out.key(word);
            if (auto r = kind_of<A>().write(out, payload); !r) return r;
            out.end_object();
            return {};
          }
        },
        v);
  }

 private:
  Result<std::size_t> find(Input& in, std::string_view word) const {
    for (std::size_t i = 0; i < N; ++i)
      if (words[i] == word) return i;
    return std::unexpected(in.error("unknown variant `" + std::string(word) + "`, expected " +
                                    one_of(std::vector<std::string_view>(words.begin(), words.end()))));
  }

  // The same step from a runtime to a compile-time index as in RecordKind::read_field, here over
  // the alternatives. It is needed because emplace takes its index as a template argument.
  template <std::size_t... I>
  Result<void> read_unit_word(std::size_t i, Input& in, E& out, std::index_sequence<I...>) const {
    Result<void> result;
    (void)((i == I ? (result = unit_word<I>(in, out), true) : false) || ...);
    return result;
  }

  template <std::size_t I>
  Result<void> unit_word(Input& in, E& out) const {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (std::is_same_v<A, Unit>) {
      (out.*member).template emplace<I>();
      return {};
    } else {
      return std::unexpected(in.error("invalid type: unit variant, expected newtype variant"));
    }
  }

  template <std::size_t... I>
  Result<void> read_payload(std::size_t i, Input& in, E& out, std::index_sequence<I...>) const {
    Result<void> result;
    (void)((i == I ? (result = payload<I>(in, out), true) : false) || ...);
    return result;
  }

  template <std::size_t I>
  Result<void> payload(Input& in, E& out) const {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (std::is_same_v<A, Unit>) {
      auto value = in.peek();
      if (!value) return std::unexpected(std::move(value.error()));
      // The null is checked by peeking, so a wrong value is reported as a type error that expects
      // "unit". The alternative is set only after the null has been read.
      if (*value != Token::Null) return std::unexpected(in.invalid_type("unit"));
      if (auto r = in.read_null(); !r) return r;
      (out.*member).template emplace<I>();
      return {};
    } else {
      // The alternative is created first and then read in place, so its type must be default
      // constructible. If the read fails, `out` already holds the new alternative, perhaps half
      // filled.
      A& target = (out.*member).template emplace<I>();
      return kind_of<A>().read(in, target);
    }
  }
};

// variant_enum("Check", &Check::value, {"Directory", "Volume", "NonEmptyFile"}): one word per
// alternative of the std::variant member, in order.
template <class E, class V, std::size_t N>
constexpr VariantEnumKind<E, V, N> variant_enum(std::string_view name, V E::*member,
                                                const std::string_view (&words)[N]) {
  VariantEnumKind<E, V, N> kind{name, member, {}};
  for (std::size_t i = 0; i < N; ++i)
    kind.words[i] = words[i];
  return kind;
}

// An enumeration tagged inside the object: {"type": "drain", "incarnation": "x"}. Each alternative is a
// record (its members follow the tag) or Unit (the tag alone). The object is read whole, then the
// variant's record is read from it without the tag, so errors inside it carry the position after
// the object.
template <class E, class V, std::size_t N>
struct TaggedEnumKind {
  std::string_view name;
  std::string_view tag;
  V E::*member;
  std::array<std::string_view, N> words;

  static_assert(std::variant_size_v<V> == N, "one word per alternative");

  [[nodiscard]] std::string expecting() const { return "internally tagged enum " + std::string(name); }

  // The tag may stand anywhere in the object, so the members cannot be read until the whole object
  // is held as a value. {"incarnation": "x", "type": "drain"} reads the same as with the tag
  // first.
  [[nodiscard]] Result<void> read(Input& in, E& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::Object) return std::unexpected(in.invalid_type(expecting()));
    auto value = in.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    // The dereference relies on the peek above: the token was an object, so the value read from it
    // is one too.
    Object& object = *value->as_object();
    auto it = object.find(tag);
    if (it == object.end()) return std::unexpected(in.error("missing field `" + std::string(tag) + "`"));
    const std::string* word = it->second.as_string();
    if (word == nullptr) {
      // The ValueInput is made only to describe what was found in place of a string. It knows no
      // position in the text, so the error goes through in.locate of the outer input.
      ValueInput tag_input(it->second);
      return std::unexpected(in.locate(tag_input.invalid_type("variant identifier")));
    }
    std::size_t i = 0;
    while (i < N && words[i] != *word)
      ++i;
    if (i == N) {
      return std::unexpected(in.error("unknown variant `" + *word + "`, expected " +
                                      one_of(std::vector<std::string_view>(words.begin(), words.end()))));
    }
    // The tag must go before the record is read: it is not one of the record's fields, and under
    // Unknown::Refuse it would be rejected. `word` points into the erased member, so from here on
    // only the index i may be used.
    object.erase(it);
    Result<void> result;
    // A lambda called on the spot supplies the index pack, doing the work of the read_payload
    // helper in VariantEnumKind.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((i == I ? (result = alternative<I>(*value, out), true) : false) || ...);
    }
    (std::make_index_sequence<N>{});
    if (!result) return std::unexpected(in.locate(std::move(result.error())));
    return {};
  }

  // The tag is written first, then the record's members go into the same object through
  // write_members, as write would open a second object. A kind used as an alternative here must
  // therefore offer write_members, which RecordKind does.
  [[nodiscard]] Result<void> write(Output& out, const E& value) const {
    const V& v = value.*member;
    out.begin_object();
    out.key(tag);
    out.string(words[v.index()]);
    auto r = std::visit(
        [&](const auto& payload) -> Result<void> {
          using A = std::remove_cvref_t<decltype(payload)>;
          if constexpr (std::is_same_v<A, Unit>) {
            return {};
          } else {
            return kind_of<A>().write_members(out, payload);
          }
        },
        v);
    if (!r) return r;
    out.end_object();
    return {};
  }

 private:
  // For Unit the rest of the object is not looked at, so other members beside the tag are
  // accepted. For a record, its own Unknown setting decides about them.
  template <std::size_t I>
  Result<void> alternative(const Value& rest, E& out) const {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (std::is_same_v<A, Unit>) {
      (out.*member).template emplace<I>();
      return {};
    } else {
      ValueInput input(rest);
      return kind_of<A>().read(input, (out.*member).template emplace<I>());
    }
  }
};

// tagged_enum("WorkerCommand", "type", &WorkerCommand::value, {"bootstrap", "install", ...}).
template <class E, class V, std::size_t N>
constexpr TaggedEnumKind<E, V, N> tagged_enum(std::string_view name, std::string_view tag, V E::*member,
                                              const std::string_view (&words)[N]) {
  TaggedEnumKind<E, V, N> kind{name, tag, member, {}};
  for (std::size_t i = 0; i < N; ++i)
    kind.words[i] = words[i];
  return kind;
}

// An enumeration carried under two fixed keys: {"kind": "volume", "value": "pgdata"}. An alternative
// of type Unit has no value key (or null there). Other keys are refused.
template <class E, class V, std::size_t N>
struct AdjacentEnumKind {
  std::string_view name;
  std::string_view tag;
  std::string_view content;
  V E::*member;
  std::array<std::string_view, N> words;

  static_assert(std::variant_size_v<V> == N, "one word per alternative");

  [[nodiscard]] std::string expecting() const { return "adjacently tagged enum " + std::string(name); }

  [[nodiscard]] Result<void> read(Input& in, E& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::Object) return std::unexpected(in.invalid_type(expecting()));
    auto value = in.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    const Object& object = *value->as_object();
    // Runs before the tag is looked up, so an object with both a foreign key and no tag is
    // reported for the foreign key.
    for (const auto& [key, member_value] : object) {
      if (key != tag && key != content)
        return std::unexpected(in.error("unknown field `" + key + "`, expected " + one_of({tag, content})));
    }
    // The pointers to the tag and to the content point into `value`, which must stay alive and
    // unchanged until alternative has returned. Nothing is erased here, unlike in TaggedEnumKind.
    const Value* word_value = value->find(tag);
    if (word_value == nullptr) return std::unexpected(in.error("missing field `" + std::string(tag) + "`"));
    const std::string* word = word_value->as_string();
    if (word == nullptr) {
      ValueInput tag_input(*word_value);
      return std::unexpected(in.locate(tag_input.invalid_type("variant identifier")));
    }
    std::size_t i = 0;
    while (i < N && words[i] != *word)
      ++i;
    if (i == N) {
      return std::unexpected(in.error("unknown variant `" + *word + "`, expected " +
                                      one_of(std::vector<std::string_view>(words.begin(), words.end()))));
    }
    // A null pointer means that the key is absent; a JSON null gives a pointer to a null value.
    // alternative treats the two differently when a payload is expected.
    const Value* payload = value->find(content);
    Result<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((i == I ? (result = alternative<I>(payload, out), true) : false) || ...);
    }
    (std::make_index_sequence<N>{});
    if (!result) return std::unexpected(in.locate(std::move(result.error())));
    return {};
  }

  [[nodiscard]] Result<void> write(Output& out, const E& value) const {
    const V& v = value.*member;
    out.begin_object();
    out.key(tag);
    out.string(words[v.index()]);
    auto r = std::visit(
        [&](const auto& payload) -> Result<void> {
          using A = std::remove_cvref_t<decltype(payload)>;
          if constexpr (std::is_same_v<A, Unit>) {
            return {};
          } else {
            // The content key is written only when a value follows. Unit writes just the tag,
            // which read accepts because it allows the content key to be absent.
            out.key(content);
            return kind_of<A>().write(out, payload);
          }
        },
        v);
    if (!r) return r;
    out.end_object();
    return {};
  }

 private:
  // Unit accepts an absent content or an explicit null. Any other type needs the key to be
  // present, even a std::optional, whose null is then handled by its own kind. Errors made here
  // carry no position; read adds it through in.locate.
  template <std::size_t I>
  Result<void> alternative(const Value* payload, E& out) const {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (std::is_same_v<A, Unit>) {
      if (payload != nullptr && !payload->is_null()) {
        ValueInput input(*payload);
        return std::unexpected(input.invalid_type("unit"));
      }
      (out.*member).template emplace<I>();
      return {};
    } else {
      if (payload == nullptr)
        return std::unexpected(Error{Error::Kind::Data, "missing field `" + std::string(content) + "`"});
      ValueInput input(*payload);
      return kind_of<A>().read(input, (out.*member).template emplace<I>());
    }
  }
};

// adjacent_enum("Source", "kind", "value", &Source::value, {"volume", "directory"}).
template <class E, class V, std::size_t N>
constexpr AdjacentEnumKind<E, V, N> adjacent_enum(std::string_view name, std::string_view tag,
                                                  std::string_view content, V E::*member,
                                                  const std::string_view (&words)[N]) {
  AdjacentEnumKind<E, V, N> kind{name, tag, content, member, {}};
  for (std::size_t i = 0; i < N; ++i)
    kind.words[i] = words[i];
  return kind;
}

// ---- built-in kinds ----

template <>
struct Builtin<bool> {
  [[nodiscard]] std::string expecting() const { return "a boolean"; }
  [[nodiscard]] Result<void> read(Input& in, bool& out) const {
    // The same order is used by the other built-in kinds that expect one type of token: peek,
    // compare, and only then consume. A mismatch is thus reported against expecting() while the
    // value is still unread.
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::Boolean) return std::unexpected(in.invalid_type(expecting()));
    auto b = in.read_bool();
    if (!b) return std::unexpected(std::move(b.error()));
    out = *b;
    return {};
  }
  [[nodiscard]] Result<void> write(Output& out, bool value) const {
    out.boolean(value);
    return {};
  }
};

// Plain char is excluded, so it has no built-in kind; the sized integer types, including the
// one-byte ones, are read and written as numbers.
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Builtin<I> {
  [[nodiscard]] std::string expecting() const {
    // The name follows from signedness and size: a std::int32_t has 4 bytes and gives "i32", a
    // std::uint8_t gives "u8".
    return (std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  [[nodiscard]] Result<void> read(Input& in, I& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::Number) return std::unexpected(in.invalid_type(expecting()));
    auto n = in.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->type) {
      // A number held as F64 is refused whatever its value; nothing is rounded or truncated to fit
      // an integer.
      case Number::Type::F64:
        return std::unexpected(in.error("invalid type: " + found_number(*n) + ", expected " + expecting()));
      case Number::Type::U64:
        // Compared in 64 bits before narrowing, since the cast would wrap silently. For a
        // std::uint8_t, 300 exceeds 255 and is refused; for a std::int8_t the limit is 127, so 200
        // is refused while 100 passes.
        if (n->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
          return std::unexpected(in.invalid_value(found_number(*n), expecting()));
        out = static_cast<I>(n->u);
        return {};
      case Number::Type::I64:
        if constexpr (std::is_unsigned_v<I>) {
          return std::unexpected(in.invalid_value(found_number(*n), expecting()));
        } else {
          // Only the lower bound is tested, which relies on I64 being used for negative numbers:
          // -129 is refused for a std::int8_t, -128 passes. The unsigned branch relies on the same
          // and refuses without looking at the value.
          if (n->i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
            return std::unexpected(in.invalid_value(found_number(*n), expecting()));
          out = static_cast<I>(n->i);
          return {};
        }
    }
    // The three cases above all return, so this is reached only with a type outside them.
    return {};
  }
  [[nodiscard]] Result<void> write(Output& out, I value) const {
    if constexpr (std::is_unsigned_v<I>) {
      out.u64(value);
    } else {
      out.i64(value);
    }
    return {};
  }
};

template <>
struct Builtin<double> {
  [[nodiscard]] std::string expecting() const { return "f64"; }
  [[nodiscard]] Result<void> read(Input& in, double& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::Number) return std::unexpected(in.invalid_type(expecting()));
    auto n = in.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->type) {
      case Number::Type::U64:
        // A double holds integers exactly only up to 2^53. Beyond that the nearest one is taken
        // without an error: 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(n->u);
        break;
      case Number::Type::I64:
        out = static_cast<double>(n->i);
        break;
      case Number::Type::F64:
        out = n->f;
        break;
    }
    return {};
  }
  [[nodiscard]] Result<void> write(Output& out, double value) const {
    out.f64(value);
    return {};
  }
};

template <>
struct Builtin<std::string> {
  [[nodiscard]] std::string expecting() const { return "a string"; }
  [[nodiscard]] Result<void> read(Input& in, std::string& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::String) return std::unexpected(in.invalid_type(expecting()));
    auto s = in.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    // Copies the characters, so the result does not depend on the input's storage after the read.
    out.assign(*s);
    return {};
  }
  [[nodiscard]] Result<void> write(Output& out, const std::string& value) const {
    out.string(value);
    return {};
  }
};

template <>
struct Builtin<std::filesystem::path> {
  [[nodiscard]] std::string expecting() const { return "path string"; }
  [[nodiscard]] Result<void> read(Input& in, std::filesystem::path& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::String) return std::unexpected(in.invalid_type(expecting()));
    auto s = in.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    out = std::filesystem::path(std::string(*s));
    return {};
  }
  [[nodiscard]] Result<void> write(Output& out, const std::filesystem::path& value) const {
    // native() gives a std::string only where paths are made of char, as on POSIX systems.
    // Elsewhere this line would not compile.
    const std::string& native = value.native();
    // A POSIX path may hold arbitrary bytes, while JSON text has to be Unicode. The check comes
    // before the output call, so no part of a bad path is written.
    if (!platform::valid_utf8(native))
      return std::unexpected(Error{Error::Kind::Write, "path contains invalid UTF-8 characters"});
    out.string(native);
    return {};
  }
};

template <>
struct Builtin<Value> {
  [[nodiscard]] std::string expecting() const { return "any valid JSON value"; }
  [[nodiscard]] Result<void> read(Input& in, Value& out) const {
    // No token check is needed, because a free value accepts whatever type comes.
    auto v = in.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
  [[nodiscard]] Result<void> write(Output& out, const Value& value) const {
    out.value(value);
    return {};
  }
};

template <class T>
struct Builtin<std::optional<T>> {
  // Names the inner type only, so a wrong value for an optional number is reported as if the
  // number were required; null is accepted all the same.
  [[nodiscard]] std::string expecting() const { return kind_of<T>().expecting(); }
  [[nodiscard]] Result<void> read(Input& in, std::optional<T>& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token == Token::Null) {
      out.reset();
      return in.read_null();
    }
    if constexpr (std::is_same_v<T, Value>) {
      // Null is none, so an optional free value never holds null.
      auto v = in.read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      out = std::move(*v);
      return {};
    } else {
      // The inner value is created first and read in place. After a failed read the optional is
      // therefore engaged and may hold a partly read value.
      return kind_of<T>().read(in, out.emplace());
    }
  }
  [[nodiscard]] Result<void> write(Output& out, const std::optional<T>& value) const {
    if (!value) {
      out.null();
      return {};
    }
    return kind_of<T>().write(out, *value);
  }
};

template <class T, class A>
struct Builtin<std::vector<T, A>> {
  [[nodiscard]] std::string expecting() const { return "a sequence"; }
  [[nodiscard]] Result<void> read(Input& in, std::vector<T, A>& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::Array) return std::unexpected(in.invalid_type(expecting()));
    if (auto r = in.begin_array(); !r) return r;
    const auto element = kind_of<T>();
    // Input replaces the previous elements and is not appended to them: a member whose default is
    // {1, 2} becomes {3} after reading [3]. A wrong token type is found earlier and leaves the old
    // elements in place.
    out.clear();
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      // The element is appended before it is read, so it starts from its default state, and a
      // failed read leaves it as the last element of `out`.
      if (auto r = element.read(in, out.emplace_back()); !r) return r;
    }
  }
  [[nodiscard]] Result<void> write(Output& out, const std::vector<T, A>& value) const {
    const auto element = kind_of<T>();
    out.begin_array();
    for (const auto& e : value)
      if (auto r = element.write(out, e); !r) return r;
    out.end_array();
    return {};
  }
};

template <class T, class C, class A>
struct Builtin<std::map<std::string, T, C, A>> {
  [[nodiscard]] std::string expecting() const { return "a map"; }
  [[nodiscard]] Result<void> read(Input& in, std::map<std::string, T, C, A>& out) const {
    auto token = in.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token != Token::Object) return std::unexpected(in.invalid_type(expecting()));
    if (auto r = in.begin_object(); !r) return r;
    const auto element = kind_of<T>();
    out.clear();
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      // A key given twice keeps its last value.
      T& slot = out[std::string(**key)];
      // For a repeated key the slot still holds the earlier value, and a record read into it would
      // keep the members absent the second time. Resetting it makes the last value replace the
      // first instead of merging with it.
      slot = T{};
      if (auto r = element.read(in, slot); !r) return r;
    }
  }
  [[nodiscard]] Result<void> write(Output& out, const std::map<std::string, T, C, A>& value) const {
    const auto element = kind_of<T>();
    out.begin_object();
    // Members come out in the order of the map's comparator. With the default std::less that is
    // ascending byte order, the same as for the members of a free value.
    for (const auto& [k, v] : value) {
      out.key(k);
      if (auto r = element.write(out, v); !r) return r;
    }
    out.end_object();
    return {};
  }
};

}  // namespace tolvane::json
