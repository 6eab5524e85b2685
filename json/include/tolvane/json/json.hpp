// The JSON value tree, the strict reader of whole documents and the compact and pretty writers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvane::json {

// A reading or writing failure. `message` is the bare text; `display()` adds " at line L column C" for
// errors found while reading text (line is 0 for errors without a position, such as those of a record
// read from a free value).
struct Error {
  enum class Kind : std::uint8_t {
    Syntax,  // the text is not JSON (grammar, escapes, numbers, UTF-8, nesting, trailing text)
    Eof,     // the text ended inside a value
    Data,    // valid JSON that does not fit the record (types, ranges, fields, variants, lengths)
    Write,   // a value that cannot be written (a path that is not UTF-8)
  };

  Kind kind = Kind::Data;
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  [[nodiscard]] bool has_position() const noexcept { return line != 0; }
  [[nodiscard]] std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The error with every piece of the document's own text taken out of its message, for documents whose
// content must never be shown (secrets): a found value keeps only its kind ("invalid type: string,
// expected ..."), an unknown key or variant word is dropped ("unknown field, expected ..."). The kind,
// the rest of the message and the position stay.
[[nodiscard]] Error withhold_document_text(Error error);

class Value;
using Array = std::vector<Value>;
// std::less<> compares std::string bytes as unsigned char, so iteration order is ascending byte order.
using Object = std::map<std::string, Value, std::less<>>;

// A free JSON value. Integers without fraction or exponent are held as u64 when not negative, as i64
// when negative and in range; every other number is a double. Strings, arrays and objects live on the
// heap behind one pointer, so a value is 16 bytes and the nodes of objects stay small.
class Value {
 public:
  enum class Type : std::uint8_t { Null, Boolean, U64, I64, F64, String, Array, Object };

  Value() noexcept { payload_.u = 0; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : type_(Type::Boolean) { payload_.b = b; }
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        type_ = Type::I64;
        payload_.i = static_cast<std::int64_t>(i);
        return;
      }
    }
    type_ = Type::U64;
    payload_.u = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : type_(Type::F64) { payload_.f = d; }
  Value(std::string s) : type_(Type::String) { payload_.s = new std::string(std::move(s)); }
  Value(std::string_view s) : type_(Type::String) { payload_.s = new std::string(s); }
  Value(const char* s) : type_(Type::String) { payload_.s = new std::string(s); }
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : type_(other.type_), payload_(other.payload_) { other.type_ = Type::Null; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { release(); }

  [[nodiscard]] Type type() const noexcept { return type_; }
  [[nodiscard]] bool is_null() const noexcept { return type_ == Type::Null; }
  [[nodiscard]] bool is_number() const noexcept {
    return type_ == Type::U64 || type_ == Type::I64 || type_ == Type::F64;
  }

  [[nodiscard]] std::optional<bool> as_bool() const noexcept;
  // The integer, when the value is an integer that fits.
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;
  // Any number as a double.
  [[nodiscard]] std::optional<double> as_f64() const noexcept;
  [[nodiscard]] const std::string* as_string() const noexcept {
    return type_ == Type::String ? payload_.s : nullptr;
  }
  [[nodiscard]] std::string* as_string() noexcept { return type_ == Type::String ? payload_.s : nullptr; }
  [[nodiscard]] const Array* as_array() const noexcept { return type_ == Type::Array ? payload_.a : nullptr; }
  [[nodiscard]] Array* as_array() noexcept { return type_ == Type::Array ? payload_.a : nullptr; }
  [[nodiscard]] const Object* as_object() const noexcept {
    return type_ == Type::Object ? payload_.o : nullptr;
  }
  [[nodiscard]] Object* as_object() noexcept { return type_ == Type::Object ? payload_.o : nullptr; }

  // The member `key` of an object, or nullptr (also when this is not an object).
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  // The member `key`, created as null when absent; a null value first becomes an empty object.
  // Precondition: the value is null or an object.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  void release() noexcept;

  Type type_ = Type::Null;
  union Payload {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string* s;
    Array* a;
    Object* o;
  } payload_;
};

// Reads one whole document: UTF-8 without a byte-order mark, one value, white space around it only,
// at most 127 nested levels, strict grammar.
[[nodiscard]] Result<Value> parse(std::string_view text);

// The compact form: no white space outside strings, object members in ascending byte order.
[[nodiscard]] std::string write_compact(const Value& value);
void append_compact(std::string& out, const Value& value);

// The pretty form: two spaces per level, one element or member per line, no final line break.
[[nodiscard]] std::string write_json_value(const Value& value);

// Pieces of the compact form, for writers of other layouts.
void append_string(std::string& out, std::string_view text);
// The compact form of one string value, quotes included.
[[nodiscard]] std::string string_text(std::string_view text);
void append_double(std::string& out, double value);

}  // namespace tolvane::json
