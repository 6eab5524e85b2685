#include <limits>

#include <tolvane/json/json.hpp>

namespace tolvane::json {

std::string Error::display() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Value::Value(Array a) : type_(Type::array) {
  payload_.a = new Array(std::move(a));
}
Value::Value(Object o) : type_(Type::object) {
  payload_.o = new Object(std::move(o));
}

Value::Value(const Value& other) : type_(other.type_), payload_(other.payload_) {
  switch (type_) {
    case Type::string:
      payload_.s = new std::string(*other.payload_.s);
      break;
    case Type::array:
      payload_.a = new Array(*other.payload_.a);
      break;
    case Type::object:
      payload_.o = new Object(*other.payload_.o);
      break;
    default:
      break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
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
    other.type_ = Type::null;
  }
  return *this;
}

void Value::release() noexcept {
  switch (type_) {
    case Type::string:
      delete payload_.s;
      break;
    case Type::array:
      delete payload_.a;
      break;
    case Type::object:
      delete payload_.o;
      break;
    default:
      break;
  }
  type_ = Type::null;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (type_ == Type::boolean) return payload_.b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (type_ == Type::u64) return payload_.u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (type_ == Type::i64) return payload_.i;
  if (type_ == Type::u64 &&
      payload_.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(payload_.u);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (type_) {
    case Type::u64:
      return static_cast<double>(payload_.u);
    case Type::i64:
      return static_cast<double>(payload_.i);
    case Type::f64:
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

Value& Value::operator[](std::string_view key) {
  if (is_null()) *this = Value(Object{});
  Object& object = *as_object();
  auto it = object.find(key);
  if (it == object.end()) it = object.emplace(std::string(key), Value{}).first;
  return it->second;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::null:
      return true;
    case Value::Type::boolean:
      return a.payload_.b == b.payload_.b;
    case Value::Type::u64:
      return a.payload_.u == b.payload_.u;
    case Value::Type::i64:
      return a.payload_.i == b.payload_.i;
    case Value::Type::f64:
      return a.payload_.f == b.payload_.f;
    case Value::Type::string:
      return *a.payload_.s == *b.payload_.s;
    case Value::Type::array:
      return *a.payload_.a == *b.payload_.a;
    case Value::Type::object:
      return *a.payload_.o == *b.payload_.o;
  }
  return false;
}

}  // namespace tolvane::json
