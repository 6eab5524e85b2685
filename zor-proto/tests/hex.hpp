/*
 * Converts between raw byte strings and hex text, so that tests can list expected bytes and print
 * actual ones in one notation.
 */
#pragma once
// Hex notation for wire bytes in test tables: "08 96 01" (spaces optional).
#include <cctype>
#include <string>
#include <string_view>

namespace tolvane::zor_proto::testing {

// Expects only whitespace and paired hex digits. `high` holds the first digit of a pair, or -1
// between pairs: "9", "0" gives 9 * 16 + 0 = 0x90.
inline std::string unhex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace tolvane::zor_proto::testing
