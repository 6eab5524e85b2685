/*
 * Turns values into JSON text, both from a finished Value and from a stream of calls.
 * append_compact and append_pretty walk a Value recursively and share append_string for text.
 * CompactOutput and PrettyOutput write the same two layouts call by call, with a few flags to
 * place commas and line breaks, while ValueOutput builds a Value from the same calls. Callers must
 * balance begin and end calls, and inside an object each value must follow its key.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include <tolvane/json/json.hpp>
#include <tolvane/json/output.hpp>

namespace tolvane::json {
namespace {

// 1 for the bytes a string writer must escape: the quote, the backslash and U+0000..U+001F.
constexpr std::array<std::uint8_t, 256> kEscapeTable = [] {
  // Bytes from 0x80 up stay 0, so UTF-8 text is copied unescaped.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

void append_u64(std::string& out, std::uint64_t v) {
  // The longest result has 20 characters, such as 18446744073709551615, so the conversion cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void indent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// level is the depth of the line on which the value begins; the caller has already indented that
// line. Children go one level deeper and the closing bracket returns to level. Scalars look the
// same in both layouts and go to append_compact.
void append_pretty(std::string& out, const Value& value, int level) {
  switch (value.type()) {
    case Value::Type::Array: {
      const Array& array = *value.as_array();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& element : array) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        append_pretty(out, element, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += ']';
      return;
    }
    case Value::Type::Object: {
      const Object& object = *value.as_object();
      if (object.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : object) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        append_string(out, key);
        out += ": ";
        append_pretty(out, member, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += '}';
      return;
    }
    default:
      append_compact(out, value);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    // Plain bytes are gathered into a run and appended at once; only a byte marked in kEscapeTable
    // reaches the switch.
    while (p < end && kEscapeTable[static_cast<unsigned char>(*p)] == 0)
      ++p;
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escaped, 6);
      }
    }
  }
  out += '"';
}

std::string string_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

// The shortest digits that read back to the same double, laid out as the Ryu printer does: plain
// decimal with ".0" for integral values up to 16 digits, "0.000ddd" down to 1e-5, exponent form
// ("1e300", "1.5e-7") beyond.
void append_double(std::string& out, double value) {
  // JSON has no spelling for infinities or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[40];
  // Without a precision argument to_chars gives the shortest digits that round-trip, at most 17,
  // so both buffers have room.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exponent);
  const int kk = exponent + 1;  // position of the decimal point relative to the digits
  // k counts the zeros to add after the digits; a negative k means some digits stand after the
  // point. For 100 the digits are 1, kk is 3 and k is 2, giving 100.0. For 12.5 the digits are
  // 125, kk is 2 and k is -1, so the point falls after 12.
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has kk -2, so two zeros go in before the digit 1.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    // 1e16 has kk 17 and 1e-6 has kk -5, so both land here.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    append_i64(out, kk - 1);
  }
}

void append_compact(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Boolean:
      out += *value.as_bool() ? "true" : "false";
      return;
    case Value::Type::U64:
      append_u64(out, *value.as_u64());
      return;
    case Value::Type::I64:
      append_i64(out, *value.as_i64());
      return;
    case Value::Type::F64:
      append_double(out, *value.as_f64());
      return;
    case Value::Type::String:
      append_string(out, *value.as_string());
      return;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& element : *value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      return;
    }
    case Value::Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *value.as_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
  }
}

std::string write_compact(const Value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string write_json_value(const Value& value) {
  std::string out;
  out.reserve(128);
  append_pretty(out, value, 0);
  return out;
}

// ---- Output implementations ----

void CompactOutput::separate() {
  // A value right after a key takes no comma, since key() has already written one if needed. This
  // flag is tested first because need_comma_ may still be set from the previous member.
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
}

void CompactOutput::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}
void CompactOutput::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}
void CompactOutput::u64(std::uint64_t v) {
  separate();
  append_u64(out_, v);
  need_comma_ = true;
}
void CompactOutput::i64(std::int64_t v) {
  separate();
  append_i64(out_, v);
  need_comma_ = true;
}
void CompactOutput::f64(double v) {
  separate();
  append_double(out_, v);
  need_comma_ = true;
}
void CompactOutput::string(std::string_view s) {
  separate();
  append_string(out_, s);
  need_comma_ = true;
}
void CompactOutput::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}
void CompactOutput::end_array() {
  out_ += ']';
  // The closed container is itself a finished element of its parent, so one flag serves all depths
  // without a stack.
  need_comma_ = true;
}
void CompactOutput::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}
void CompactOutput::key(std::string_view k) {
  if (need_comma_) out_ += ',';
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
}
void CompactOutput::end_object() {
  out_ += '}';
  need_comma_ = true;
}
void CompactOutput::value(const Value& v) {
  separate();
  append_compact(out_, v);
  need_comma_ = true;
}

void PrettyOutput::separate() {
  // The value stays on the line of its key, which key() has indented.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (level_ == 0) return;
  out_ += opened_ ? "\n" : ",\n";
  opened_ = false;
  indent(out_, level_);
}

void PrettyOutput::null() {
  separate();
  out_ += "null";
}
void PrettyOutput::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}
void PrettyOutput::u64(std::uint64_t v) {
  separate();
  append_u64(out_, v);
}
void PrettyOutput::i64(std::int64_t v) {
  separate();
  append_i64(out_, v);
}
void PrettyOutput::f64(double v) {
  separate();
  append_double(out_, v);
}
void PrettyOutput::string(std::string_view s) {
  separate();
  append_string(out_, s);
}
void PrettyOutput::begin_array() {
  separate();
  out_ += '[';
  ++level_;
  opened_ = true;
}
void PrettyOutput::close(char bracket) {
  // The level drops first so the bracket lines up with its opening line. If opened_ is still set,
  // nothing was written inside and the result is [] or {}. Clearing it makes the parent's next
  // element start with a comma.
  --level_;
  if (!opened_) {
    out_ += '\n';
    indent(out_, level_);
  }
  out_ += bracket;
  opened_ = false;
}
void PrettyOutput::end_array() {
  close(']');
}
void PrettyOutput::begin_object() {
  separate();
  out_ += '{';
  ++level_;
  opened_ = true;
}
void PrettyOutput::key(std::string_view k) {
  out_ += opened_ ? "\n" : ",\n";
  opened_ = false;
  indent(out_, level_);
  append_string(out_, k);
  out_ += ": ";
  after_key_ = true;
}
void PrettyOutput::end_object() {
  close('}');
}
void PrettyOutput::value(const Value& v) {
  separate();
  // level_ matches the indentation of the current line, so the nested lines continue it.
  append_pretty(out_, v, level_);
}

void ValueOutput::put(Value v) {
  // With no container open the value is the result; otherwise it joins the innermost open one.
  if (stack_.empty()) {
    result_ = std::move(v);
    return;
  }
  Value& top = stack_.back();
  if (Array* array = top.as_array()) {
    array->push_back(std::move(v));
  } else {
    // keys_ holds the pending keys of the open objects. In {"a":{"b":1}} the 1 takes b, and the
    // closed inner object then takes a. A repeated key keeps the last value.
    top.as_object()->insert_or_assign(std::move(keys_.back()), std::move(v));
    keys_.pop_back();
  }
}

void ValueOutput::null() {
  put(Value{});
}
void ValueOutput::boolean(bool b) {
  put(Value(b));
}
void ValueOutput::u64(std::uint64_t v) {
  put(Value(v));
}
void ValueOutput::i64(std::int64_t v) {
  put(Value(v));
}
void ValueOutput::f64(double v) {
  put(Value(v));
}
void ValueOutput::string(std::string_view s) {
  put(Value(s));
}
void ValueOutput::begin_array() {
  stack_.emplace_back(Array{});
}
void ValueOutput::end_array() {
  // The container must leave the stack before put(), which would otherwise add it to itself.
  Value done = std::move(stack_.back());
  stack_.pop_back();
  put(std::move(done));
}
void ValueOutput::begin_object() {
  stack_.emplace_back(Object{});
}
void ValueOutput::key(std::string_view k) {
  keys_.emplace_back(k);
}
void ValueOutput::end_object() {
  // The popped value knows its own type, so arrays and objects close alike.
  end_array();
}
void ValueOutput::value(const Value& v) {
  put(v);
}

}  // namespace tolvane::json
