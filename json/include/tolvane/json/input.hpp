// Sources of JSON tokens for the record layer: text read as a stream, or a free value walked in place.
// Kinds (see record.hpp) read through `Input` only, so one declaration serves both sources.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/json/json.hpp>

namespace tolvane::json {

// What the next value is.
enum class Token : std::uint8_t { Null, Boolean, Number, String, Array, Object };

struct Number {
  enum class Type : std::uint8_t { U64, I64, F64 };
  Type type = Type::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The found part of a type or value error: "integer `5`", "floating point `1.0`", "string \"yes\"".
[[nodiscard]] std::string found_number(const Number& number);
[[nodiscard]] std::string found_string(std::string_view text);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(const std::vector<std::string_view>& names);

class Input {
 public:
  virtual ~Input() = default;

  // Looks at the next value without consuming it.
  [[nodiscard]] virtual Result<Token> peek() = 0;
  [[nodiscard]] virtual Result<void> read_null() = 0;
  [[nodiscard]] virtual Result<bool> read_bool() = 0;
  [[nodiscard]] virtual Result<Number> read_number() = 0;
  // The view stays valid until the next call on this input.
  [[nodiscard]] virtual Result<std::string_view> read_string() = 0;

  // Arrays: begin_array(), then next_element() before each element; it answers false once the array
  // has closed. end_array() closes an array whose expected elements have all been read: anything else
  // before the closing bracket is "trailing characters".
  [[nodiscard]] virtual Result<void> begin_array() = 0;
  [[nodiscard]] virtual Result<bool> next_element() = 0;
  [[nodiscard]] virtual Result<void> end_array() = 0;

  // Objects: begin_object(), then next_key() before each member; it answers nullopt once the object
  // has closed. After a key, exactly one value must be read (or skipped). end_object() requires the
  // object to close now (the one-member object of an enumeration).
  [[nodiscard]] virtual Result<void> begin_object() = 0;
  [[nodiscard]] virtual Result<std::optional<std::string_view>> next_key() = 0;
  [[nodiscard]] virtual Result<void> end_object() = 0;

  // Skips the next value whole; in text it must still be valid JSON.
  [[nodiscard]] virtual Result<void> skip() = 0;
  // Reads the next value as a free value.
  [[nodiscard]] virtual Result<Value> read_value() = 0;

  // An error where the input stands now (with the position suffix for text).
  [[nodiscard]] virtual Error error(std::string message, Error::Kind kind = Error::Kind::Data) const = 0;
  // Gives an error made elsewhere (for example by reading a buffered free value) the current position
  // when it has none.
  [[nodiscard]] virtual Error locate(Error error) const = 0;

  // Consumes the next value and answers the type error "invalid type: {found}, expected {expected}".
  // Arrays and objects are described without being consumed.
  [[nodiscard]] Error invalid_type(std::string_view expected);
  [[nodiscard]] Error invalid_value(std::string_view found, std::string_view expected) const;
};

// The text of one value of a document, kept to be read later, with the nesting depth it stood at.
struct RawValue {
  std::string_view text;
  int depth = 0;
};

// Reads text as a stream of tokens under the document rules.
class TextInput final : public Input {
 public:
  explicit TextInput(std::string_view text) noexcept;

  Result<Token> peek() override;
  Result<void> read_null() override;
  Result<bool> read_bool() override;
  Result<Number> read_number() override;
  Result<std::string_view> read_string() override;
  Result<void> begin_array() override;
  Result<bool> next_element() override;
  Result<void> end_array() override;
  Result<void> begin_object() override;
  Result<std::optional<std::string_view>> next_key() override;
  Result<void> end_object() override;
  Result<void> skip() override;
  Result<Value> read_value() override;
  Error error(std::string message, Error::Kind kind = Error::Kind::Data) const override;
  Error locate(Error error) const override;

  // Only white space may follow the document.
  [[nodiscard]] Result<void> finish();

  // Skips the next value (it must be valid JSON within the depth limit) and gives its text, for a reader
  // that learns how to read a member only from a later one (a tag that may stand anywhere in its object).
  [[nodiscard]] Result<RawValue> read_raw();
  // An input over a value that read_raw() of this input gave: the same depth limit as in place, and
  // positions in this input's document. Its finish() requires the value to have been read whole.
  [[nodiscard]] TextInput input_for(const RawValue& raw) const noexcept;

  static constexpr int kMaxDepth = 127;

 private:
  [[nodiscard]] Result<void> prepare();
  [[nodiscard]] Error error_at(std::size_t index, std::string message, Error::Kind kind) const;
  // An error at the byte the reader looks at (or at the end of the text).
  [[nodiscard]] Error peek_error(std::string message, Error::Kind kind = Error::Kind::Syntax) const;
  [[nodiscard]] Error here_error(std::string message, Error::Kind kind = Error::Kind::Syntax) const;
  void skip_ws() noexcept;
  [[nodiscard]] Result<void> enter();
  [[nodiscard]] Result<void> literal(std::string_view rest);
  [[nodiscard]] Result<Number> scan_number();
  [[nodiscard]] Result<std::string_view> scan_string();
  [[nodiscard]] Result<void> parse_value(Value& out);

  TextInput(const char* begin, std::string_view part, int depth) noexcept;

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool colon_pending_ = false;
  std::bitset<kMaxDepth + 2> first_;
  std::string scratch_;
  // Elements of the arrays being read, innermost last: each array is built at its exact size once its
  // closing bracket is seen, instead of growing element by element (every growth is one more allocation
  // and one more free).
  std::vector<Value> elements_;
};

// Walks a free value as if it were text; errors carry no position.
class ValueInput final : public Input {
 public:
  explicit ValueInput(const Value& value) noexcept : next_(&value) {}

  Result<Token> peek() override;
  Result<void> read_null() override;
  Result<bool> read_bool() override;
  Result<Number> read_number() override;
  Result<std::string_view> read_string() override;
  Result<void> begin_array() override;
  Result<bool> next_element() override;
  Result<void> end_array() override;
  Result<void> begin_object() override;
  Result<std::optional<std::string_view>> next_key() override;
  Result<void> end_object() override;
  Result<void> skip() override;
  Result<Value> read_value() override;
  Error error(std::string message, Error::Kind kind = Error::Kind::Data) const override;
  Error locate(Error error) const override { return error; }

 private:
  struct Frame {
    const Array* array = nullptr;
    std::size_t index = 0;
    const Object* object = nullptr;
    Object::const_iterator it;
  };
  [[nodiscard]] Result<const Value*> take();

  const Value* next_;
  std::vector<Frame> frames_;
};

}  // namespace tolvane::json
