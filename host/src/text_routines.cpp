#include <tolvane/host/text_routines.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {

std::expected<std::vector<std::int64_t>, std::string> parse_whitespace_integers(std::string_view text) {
  std::vector<std::int64_t> values;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size()) {
      const std::size_t n = platform::white_space_at(text, i);
      if (n == 0) break;
      i += n;
    }
    const std::size_t start = i;
    // Bytes that are not white space, ill-formed ones included, belong to the piece (and then fail it).
    while (i < text.size() && platform::white_space_at(text, i) == 0)
      ++i;
    if (i == start) break;
    auto value = platform::parse_i64(text.substr(start, i - start));
    if (!value) return std::unexpected(std::string(platform::integer_error_text(value.error())));
    values.push_back(*value);
  }
  return values;
}

}  // namespace tolvane::host
