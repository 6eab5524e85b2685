// Sinks of JSON tokens for the record layer: compact text, pretty text, or a free value.
// Kinds (see record.hpp) write through `Output` only, so one declaration serves all three.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/json/json.hpp>

namespace tolvane::json {

class Output {
 public:
  virtual ~Output() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void u64(std::uint64_t v) = 0;
  virtual void i64(std::int64_t v) = 0;
  virtual void f64(double v) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  // The key of the next member; exactly one value follows.
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  // A free value; its object members come in ascending byte order.
  virtual void value(const Value& v) = 0;
};

// Appends the compact form to a string.
class CompactOutput final : public Output {
 public:
  explicit CompactOutput(std::string& out) noexcept : out_(out) {}
  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t v) override;
  void i64(std::int64_t v) override;
  void f64(double v) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void value(const Value& v) override;

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// Appends the pretty form (two spaces per level, one element or member per line) to a string.
class PrettyOutput final : public Output {
 public:
  explicit PrettyOutput(std::string& out) noexcept : out_(out) {}
  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t v) override;
  void i64(std::int64_t v) override;
  void f64(double v) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void value(const Value& v) override;

 private:
  void separate();
  void close(char bracket);
  std::string& out_;
  int level_ = 0;
  bool opened_ = false;  // a container was just opened and holds nothing yet
  bool after_key_ = false;
};

// Builds a free value.
class ValueOutput final : public Output {
 public:
  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t v) override;
  void i64(std::int64_t v) override;
  void f64(double v) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void value(const Value& v) override;

  [[nodiscard]] Value take() { return std::move(result_); }

 private:
  void put(Value v);
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value result_;
};

}  // namespace tolvane::json
