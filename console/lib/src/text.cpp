#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <tolvane/console/lib/text.hpp>

namespace tolvane::console {

std::string lower_unicode(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale: no language's special rules, the same result on every appliance.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool contains_lowered(std::string_view text, std::string_view filter) {
  if (filter.empty()) return true;
  return lower_unicode(text).find(lower_unicode(filter)) != std::string::npos;
}

}  // namespace tolvane::console
