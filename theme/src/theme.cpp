/*
 * Turns the theme file's bytes into a complete Theme or a ThemeError. load_theme reads the file
 * under a size limit and sorts the read failures, then hands the bytes to parse_theme, which stops
 * at the first fault it finds. Parsing starts from default_theme and overwrites what the file
 * gives, so a file may set just some of the colours. No state is kept between calls.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/theme/theme.hpp>

namespace tolvane::theme {

namespace {

std::unexpected<ThemeError> invalid(std::string message) {
  return std::unexpected(ThemeError{ThemeError::Kind::InvalidData, std::move(message), 0});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length test comes first, so the loop can index s[1] to s[6] without further checks. Each
// pair of digits makes one channel: in "#a1B2c3" the first is 10 * 16 + 1 = 161. Digits of either
// case count the same.
std::optional<Rgb> parse_colour(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return std::nullopt;
  uint8_t parts[3];
  for (int i = 0; i < 3; ++i) {
    int hi = hex_digit(s[1 + 2 * i]), lo = hex_digit(s[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    parts[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Rgb{parts[0], parts[1], parts[2]};
}

}  // namespace

std::string ThemeError::display() const {
  if (kind == Kind::InvalidData) return message;
  return message + " (os error " + std::to_string(os_error) + ")";
}

std::string ThemeError::debug() const {
  if (kind == Kind::InvalidData) return "Custom { kind: InvalidData, error: \"" + message + "\" }";
  return "Os { code: " + std::to_string(os_error) + ", message: \"" + message + "\" }";
}

Theme default_theme() {
  // The rows follow the order of Role, since colour() uses the role's value as the index.
  return Theme{"Merlow",
               {{{0x28, 0x16, 0x22},
                 {0x4D, 0x2B, 0x41},
                 {0xFF, 0xEF, 0xF8},
                 {0xC4, 0xA5, 0xB8},
                 {0xFF, 0x79, 0xC9},
                 {0x83, 0xD6, 0xB5},
                 {0xFF, 0xD0, 0x80},
                 {0xFF, 0x95, 0x8D},
                 {0x94, 0x64, 0x81}}}};
}

std::string theme_path() {
  const char* base = std::getenv("PROGRAMDATA");
  std::string folder = platform::path::join(base != nullptr ? base : "C:\\ProgramData", "TolvaneAgent");
  return platform::path::join(folder, "theme.json");
}

// White space at the ends is cut off but still counts toward the 40, so one space and 40 letters
// are refused. For "  Shop  " first becomes 2 and last_end 6, which gives the four bytes of
// "Shop".
std::optional<std::string> valid_app_name(std::string_view text) {
  size_t count = 0, i = 0;
  size_t first = std::string_view::npos, last_end = 0;
  while (i < text.size()) {
    size_t start = i;
    // The text comes from the JSON reader, so it is well-formed UTF-8.
    const platform::DecodedCodePoint d = platform::decode_utf8_at(text, i);
    const char32_t c = d.code_point;
    i += d.length;
    // Tested before white space, so a tab or line break is refused even at the ends instead of
    // being trimmed.
    if (platform::is_control(c)) return std::nullopt;
    if (++count > 40) return std::nullopt;
    if (!platform::is_white_space(c)) {
      if (first == std::string_view::npos) first = start;
      last_end = i;
    }
  }
  if (first == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(first, last_end - first));
}

std::expected<Theme, ThemeError> parse_theme(std::string_view bytes) {
  if (bytes.size() > kMaxThemeBytes) return invalid("theme exceeds 64 KiB");
  auto doc = json::parse(bytes);
  if (!doc) return invalid("theme must be valid JSON");
  const json::Object* top = doc->as_object();
  if (top == nullptr) return invalid("theme must be an object");
  for (const auto& [key, value] : *top)
    if (key != "version" && key != "palette" && key != "app_name")
      return invalid("unknown theme field; expected version, palette and app_name");
  const json::Value* version = doc->find("version");
  // The type is tested before the value is dereferenced; 1.0 and "1" fail on it.
  if (version == nullptr || version->type() != json::Value::Type::U64 || *version->as_u64() != 1)
    return invalid("theme version must be 1");
  const json::Value* palette = doc->find("palette");
  if (palette == nullptr || palette->as_object() == nullptr)
    return invalid("theme palette must be an object");
  Theme theme = default_theme();
  // An absent name keeps the default, while a null or a number yields no string and is refused.
  if (const json::Value* name = doc->find("app_name")) {
    const std::string* text = name->as_string();
    auto accepted = text != nullptr ? valid_app_name(*text) : std::nullopt;
    if (!accepted) return invalid("app_name must be 1\u201340 characters without control characters");
    theme.app_name = std::move(*accepted);
  }
  for (const auto& [key, value] : *palette->as_object()) {
    size_t role = 0;
    // The index found here is also the palette index, so kRoleNames must stay in the order of
    // Role.
    while (role < kRoleNames.size() && kRoleNames[role] != key)
      ++role;
    if (role == kRoleNames.size()) return invalid("unknown palette role: " + key);
    const std::string* text = value.as_string();
    auto colour = text != nullptr ? parse_colour(*text) : std::nullopt;
    if (!colour) return invalid(key + " must be a #RRGGBB colour");
    theme.palette[role] = *colour;
  }
  return theme;
}

std::expected<Theme, ThemeError> load_theme(const std::string& path, bool default_if_missing) {
  auto bytes = platform::read_file_limited(path, kMaxThemeBytes);
  if (!bytes) {
    const platform::FileError& error = bytes.error();
    if (error.step == platform::FileError::Step::TooLarge) return invalid("theme exceeds 64 KiB");
    const int err = error.os_error;
    // Missing means that the open step failed with one of these two codes. Another failure that
    // gets here, such as denied access, is reported as Io even when default_if_missing is set.
    const bool missing = error.step == platform::FileError::Step::Open && (err == ENOENT || err == ENOTDIR);
    if (missing && default_if_missing) return default_theme();
    return std::unexpected(
        ThemeError{missing ? ThemeError::Kind::NotFound : ThemeError::Kind::Io, std::strerror(err), err});
  }
  return parse_theme(*bytes);
}

}  // namespace tolvane::theme
