// The bits of JSON the proxy tests write into snapshots and read out of the harness's one-line answers.
#pragma once

#include <optional>
#include <regex>
#include <string>

#include <tolvane/json/json.hpp>

namespace tolvane::testing {

// `text` as a JSON string literal, quotes included.
inline std::string json_string(const std::string& text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// The unsigned number under `key` in a compact JSON answer, if there is one.
inline std::optional<unsigned long> json_number(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"" + key + "\":(\\d+)"))) return std::nullopt;
  return std::stoul(m[1]);
}

}  // namespace tolvane::testing
