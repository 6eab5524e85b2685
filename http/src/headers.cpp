#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <tolvane/http/headers.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::http {
namespace {

// Per byte of a word: an ASCII byte from 'A' to 'Z' gains 0x20; any other byte, non-ASCII ones included,
// is left as it is.
template <class Word>
Word lower_word(Word word) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xff;
  constexpr Word kHighs = kOnes * 0x80;
  const Word low7 = word & ~kHighs;
  const Word from_a = low7 + kOnes * (0x80 - 'A');  // high bit set where the byte is >= 'A'
  const Word past_z = low7 + kOnes * (0x7f - 'Z');  // high bit set where the byte is > 'Z'
  const Word upper = (from_a ^ past_z) & ~word & kHighs;
  return word | (upper >> 2);
}

template <class Word>
void lower_at(char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  word = lower_word(word);
  std::memcpy(p, &word, sizeof word);
}

// ASCII lower case in place, a word at a time: every field name of every message passes here. Lowering
// twice changes nothing, so the last word may overlap the one before it.
void lower_in_place(std::string& text) {
  char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      lower_at<std::uint64_t>(p + i);
    lower_at<std::uint64_t>(p + n - 8);
  } else if (n >= 4) {
    lower_at<std::uint32_t>(p);
    lower_at<std::uint32_t>(p + n - 4);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      p[i] = platform::ascii_lower(p[i]);
  }
}

// The name or value of a field being added, made into its std::string only where the field holds it: the
// conversion's result initializes the member itself, where a std::string argument would be built first
// and then moved in.
struct FieldText {
  std::string_view text;
  bool lower = false;
  operator std::string() const {
    std::string out(text);
    if (lower) lower_in_place(out);
    return out;
  }
};

bool same_name(std::string_view stored, std::string_view name) {
  return stored.size() == name.size() &&
         std::equal(stored.begin(), stored.end(), name.begin(),
                    [](char a, char b) { return a == platform::ascii_lower(b); });
}

// Every header name byte of every message passes here: one table look-up each.
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    table[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_tchar(unsigned char c) {
  return kTchar[c];
}

}  // namespace

std::string lower_header_name(std::string_view name) {
  std::string out(name);
  lower_in_place(out);
  return out;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(c); });
}

bool is_valid_header_value(std::string_view value) {
  // Every forbidden byte is below a space. Eight bytes at a time: a word in which no byte is below 0x20
  // holds none of them, and only a word that has one is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto forbidden = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  const char* p = value.data();
  const std::size_t n = value.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (((word - kOnes * 0x20) & ~word & kHighs) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (forbidden(p[j])) return false;
  }
  for (; i < n; ++i)
    if (forbidden(p[i])) return false;
  if (n != 0) {
    auto edge = [](char c) { return c == ' ' || c == '\t'; };
    if (edge(value.front()) || edge(value.back())) return false;
  }
  return true;
}

bool is_visible_ascii_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

const std::string* HeaderMap::find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (same_name(field.name, name)) return &field.value;
  }
  return nullptr;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& field : fields_) {
    if (same_name(field.name, name)) out.emplace_back(field.value);
  }
  return out;
}

std::size_t HeaderMap::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const HeaderField& f) { return same_name(f.name, name); }));
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  // Built in place: cheaper than assigning into two empty strings.
  fields_.emplace_back(FieldText{name, true}, FieldText{value});
}

void HeaderMap::append_checked(std::string_view name, std::string_view value) {
  fields_.emplace_back(FieldText{name, true}, FieldText{value}, true);
}

void HeaderMap::insert(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return same_name(f.name, name); });
  if (first == fields_.end()) {
    append(name, value);
    return;
  }
  first->value.assign(value);
  first->checked = false;
  auto rest =
      std::remove_if(first + 1, fields_.end(), [&](const HeaderField& f) { return same_name(f.name, name); });
  fields_.erase(rest, fields_.end());
}

std::size_t HeaderMap::erase_all(std::initializer_list<std::string_view> names) {
  // The lengths of the names as bits: most fields differ in length from every name and are passed over
  // with one test.
  std::uint64_t lengths = 0;
  bool long_name = false;
  for (std::string_view name : names) {
    if (name.size() < 64) {
      lengths |= std::uint64_t{1} << name.size();
    } else {
      long_name = true;
    }
  }
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) {
    if (f.name.size() < 64 ? (lengths >> f.name.size() & 1) == 0 : !long_name) return false;
    for (std::string_view name : names)
      if (f.name == name) return true;
    return false;
  });
  auto removed = static_cast<std::size_t>(fields_.end() - rest);
  fields_.erase(rest, fields_.end());
  return removed;
}

std::size_t HeaderMap::erase(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const HeaderField& f) { return same_name(f.name, name); });
  auto removed = static_cast<std::size_t>(fields_.end() - rest);
  fields_.erase(rest, fields_.end());
  return removed;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_text_pairs(
    const HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(headers.size());
  std::vector<bool> taken(headers.size(), false);
  // Fields of one name are gathered under its first appearance; maps are small, so the quadratic walk is
  // cheaper than building an index.
  std::size_t index = 0;
  for (auto first = headers.begin(); first != headers.end(); ++first, ++index) {
    if (taken[index]) continue;
    std::size_t other = index;
    for (auto it = first; it != headers.end(); ++it, ++other) {
      if (taken[other] || it->name != first->name) continue;
      taken[other] = true;
      if (!is_visible_ascii_text(it->value)) return std::unexpected(std::string("internal"));
      pairs.emplace_back(it->name, it->value);
    }
  }
  return pairs;
}

}  // namespace tolvane::http
