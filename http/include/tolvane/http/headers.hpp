#pragma once
// Header fields in the order they were received or inserted. Names are stored in lower case (HTTP/2
// requires it and HTTP/1.1 names compare without case), values as the bytes received.
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::http {

struct HeaderField {
  std::string name;   // lower case
  std::string value;  // the raw bytes of the value
  // Known to pass is_valid_header_name and is_valid_header_value, as a field a parser read under those
  // rules does: writers need not check it again. Not part of the field's identity.
  bool checked = false;
  bool operator==(const HeaderField& other) const { return name == other.name && value == other.value; }
};

class HeaderMap {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  // The first value of `name` (any letter case), or nullptr.
  [[nodiscard]] const std::string* find(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const;
  [[nodiscard]] std::size_t count(std::string_view name) const;

  // Adds one more field, after any existing ones of that name.
  void append(std::string_view name, std::string_view value);
  // The same, for a field whose name is a token and whose value may be sent (is_valid_header_name and
  // is_valid_header_value), as a parser that refuses anything else knows of every field it reads.
  void append_checked(std::string_view name, std::string_view value);
  // Replaces every field of `name` by one field with `value`, at the place of the first one (or at the end).
  void insert(std::string_view name, std::string_view value);
  // Removes every field of `name`; the number removed.
  std::size_t erase(std::string_view name);
  // Removes every field of any of `names` (given in lower case) in one walk; the number removed.
  std::size_t erase_all(std::initializer_list<std::string_view> names);
  // Removes every field `remove` holds true for, in one walk; the number removed.
  template <class Remove>
  std::size_t erase_if(Remove&& remove) {
    return static_cast<std::size_t>(std::erase_if(fields_, std::forward<Remove>(remove)));
  }
  void reserve(std::size_t count) { fields_.reserve(count); }
  void clear() { fields_.clear(); }

  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  [[nodiscard]] const_iterator begin() const { return fields_.begin(); }
  [[nodiscard]] const_iterator end() const { return fields_.end(); }
  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<HeaderField> fields_;
};

// The fields as (name, value) texts: names in the order they first appear, under each name its values in
// the order they were added. A value holding a byte other than tab or visible ASCII gives "internal", for
// the whole map.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_text_pairs(
    const HeaderMap& headers);

// ASCII lower case of a header name.
[[nodiscard]] std::string lower_header_name(std::string_view name);
// A token of RFC 9110 (the header name grammar), in any letter case.
[[nodiscard]] bool is_valid_header_name(std::string_view name);
// A value that may be sent: no CR, LF or NUL, no leading or trailing space or tab.
[[nodiscard]] bool is_valid_header_value(std::string_view value);
// Visible ASCII (0x20 to 0x7E) and tab only: the values that read as text.
[[nodiscard]] bool is_visible_ascii_text(std::string_view value);

}  // namespace tolvane::http
