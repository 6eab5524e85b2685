/*
 * Renders and redacts error messages, and gives the JSON value its storage, conversions, lookup
 * and equality. A value is a type tag beside a payload union: scalars sit in the union, while
 * strings, arrays and objects live on the heap and belong to one value. Copying, assignment and
 * release() keep tag and pointer in step, and the accessors consult the tag before they read the
 * payload.
 */
#include <limits>

#include <tolvane/json/json.hpp>

namespace tolvane::json {

std::string Error::display() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// The kind word that begins each found text of a type or value error.
std::string_view found_kind(std::string_view found) {
  // The kind comes first in found and the document's content after it, so string "abc" gives
  // string; a text that starts with none of these words gives value.
  for (std::string_view kind :
       {"null", "boolean", "integer", "floating point", "string", "sequence", "map", "unit variant"})
    if (found.starts_with(kind)) return kind;
  return "value";
}

}  // namespace

// Strips document content from the message and leaves the position as it is: invalid type: string
// "abc", expected a boolean becomes invalid type: string, expected a boolean.
Error withhold_document_text(Error error) {
  std::string& m = error.message;
  // The expected part is the reader's own text and comes last; a found string may itself hold
  // ", expected ", so the last occurrence is the reader's.
  for (std::string_view prefix : {std::string_view("invalid type: "), std::string_view("invalid value: ")}) {
    if (!m.starts_with(prefix)) continue;
    const std::size_t expected = m.rfind(", expected ");
    if (expected == std::string::npos || expected < prefix.size()) {
      m = std::string(prefix.substr(0, prefix.size() - 2));
      return error;
    }
    const std::string_view found = std::string_view(m).substr(prefix.size(), expected - prefix.size());
    m = std::string(prefix) + std::string(found_kind(found)) + m.substr(expected);
    return error;
  }
  for (std::string_view prefix :
       {std::string_view("unknown field `"), std::string_view("unknown variant `")}) {
    if (!m.starts_with(prefix)) continue;
    // Dropping two characters removes the space and the opening backtick; rest + 1 below skips the
    // closing one. So unknown field `x`, expected one of `a` becomes unknown field, expected one
    // of `a`.
    const std::string_view word = prefix.substr(0, prefix.size() - 2);
    std::size_t rest = m.rfind("`, expected ");
    if (rest == std::string::npos) rest = m.rfind("`, there are no fields");
    m = rest == std::string::npos || rest < prefix.size() ? std::string(word)
                                                          : std::string(word) + m.substr(rest + 1);
    return error;
  }
  return error;
}

Value::Value(Array a) : type_(Type::Array) {
  payload_.a = new Array(std::move(a));
}
Value::Value(Object o) : type_(Type::Object) {
  payload_.o = new Object(std::move(o));
}

// The member copy is complete for scalars. For heap types both values share one pointer until the
// case below replaces it with a deep copy; if that allocation throws, this object's destructor
// does not run, so the source keeps its data.
Value::Value(const Value& other) : type_(other.type_), payload_(other.payload_) {
  switch (type_) {
    case Type::String:
      payload_.s = new std::string(*other.payload_.s);
      break;
    case Type::Array:
      payload_.a = new Array(*other.payload_.a);
      break;
    case Type::Object:
      payload_.o = new Object(*other.payload_.o);
      break;
    default:
      break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first leaves this value untouched if an allocation throws, and lets a value be
    // assigned from one of its own members.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    release();
    type_ = other.type_;
    payload_ = other.payload_;
    // The pointer now has one owner; a Null source will not free it.
    other.type_ = Type::Null;
  }
  return *this;
}

void Value::release() noexcept {
  switch (type_) {
    case Type::String:
      delete payload_.s;
      break;
    case Type::Array:
      delete payload_.a;
      break;
    case Type::Object:
      delete payload_.o;
      break;
    default:
      break;
  }
  type_ = Type::Null;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (type_ == Type::Boolean) return payload_.b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (type_ == Type::U64) return payload_.u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (type_ == Type::I64) return payload_.i;
  // A U64 converts up to 9223372036854775807; one more gives nothing rather than a negative
  // number.
  if (type_ == Type::U64 &&
      payload_.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(payload_.u);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (type_) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992.
    case Type::U64:
      return static_cast<double>(payload_.u);
    case Type::I64:
      return static_cast<double>(payload_.i);
    case Type::F64:
      return payload_.f;
    default:
      return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  Object* object = as_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

// Null turns into an empty object and a missing key is added with a null value, so even a read can
// change the value. The value must be null or an object on entry.
Value& Value::operator[](std::string_view key) {
  if (is_null()) *this = Value(Object{});
  Object& object = *as_object();
  auto it = object.find(key);
  if (it == object.end()) it = object.emplace(std::string(key), Value{}).first;
  return it->second;
}

// Numbers with different tags are unequal, so U64 1 differs from F64 1.0; a NaN is unequal even to
// itself.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::Null:
      return true;
    case Value::Type::Boolean:
      return a.payload_.b == b.payload_.b;
    case Value::Type::U64:
      return a.payload_.u == b.payload_.u;
    case Value::Type::I64:
      return a.payload_.i == b.payload_.i;
    case Value::Type::F64:
      return a.payload_.f == b.payload_.f;
    case Value::Type::String:
      return *a.payload_.s == *b.payload_.s;
    case Value::Type::Array:
      return *a.payload_.a == *b.payload_.a;
    case Value::Type::Object:
      return *a.payload_.o == *b.payload_.o;
  }
  return false;
}

}  // namespace tolvane::json
