/*
 * Reads a semantic version from text, writes it back as text and puts two versions in order.
 * parse_semver cuts the text into numbers, pre-release and build identifiers and checks each
 * piece, so a text that breaks one rule gives no version at all. compare_semver works on the
 * resulting fields from the most to the least significant and stops at the first difference. The
 * functions share no state.
 */
#include <algorithm>
#include <charconv>

#include <tolvane/console/updates/update_check.hpp>

namespace tolvane::console::updates {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// "0" passes but "01" does not. from_chars reports a value above 64 bits as an error, so a huge
// number is refused instead of wrapping round.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept: "a..b" gives three and an empty text gives one. The callers rely on this
// to refuse "1.3.0-" and "1.3.0-a..b". The pieces point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    // Must return before the next line, where npos + 1 would wrap to 0 and the loop would never
    // end.
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Numeric identifiers by value; build metadata may carry leading zeros, which then break the tie.
    const auto strip = [](const std::string& s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string::npos ? std::string_view() : std::string_view(s).substr(first);
    };
    const auto sa = strip(a);
    const auto sb = strip(b);
    // Without leading zeros the longer number is the larger, so "11" beats "2" with no conversion
    // and no overflow at any length.
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_list(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  const auto join = [&](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out.push_back(lead);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out.push_back('.');
      out += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The build part goes first because it may hold a '-': in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto major = number(parts[0]);
  const auto minor = number(parts[1]);
  const auto patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (const auto id : split(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // "01" is refused, "0A" is not a number and passes. Build identifiers skip this check, so
      // "+001" is kept as written.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (has_build) {
    for (const auto id : split(build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_list(a.pre, b.pre); c != 0) return c;
  // Build identifiers break the remaining tie, so 1.0.0 is less than 1.0.0+build.
  return compare_list(a.build, b.build);
}

}  // namespace tolvane::console::updates
