#include "quadlet.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tolvane::sim::quadlet {

void require_host_root() {
  // An empty value is refused like a missing one, since it would turn the simulated paths into
  // relative ones.
  const char* root = std::getenv("TOLVANE_HOST_ROOT");
  if (root == nullptr || *root == '\0')
    throw Failure{1, "Error: TOLVANE_HOST_ROOT is not set; this stand-in acts only on a simulated host"};
}

// Relies on the check above: without the variable, getenv returns null and no path can be built
// from it.
static fs::path root() {
  return fs::path(std::getenv("TOLVANE_HOST_ROOT"));
}

fs::path quadlet_state_dir() {
  return root() / "quadlet";
}
fs::path quadlet_unit_dir() {
  return root() / "etc" / "containers" / "systemd";
}
fs::path systemd_unit_dir() {
  return root() / "etc" / "systemd" / "system";
}
fs::path secrets_dir() {
  return root() / "podman" / "secrets";
}

void log_call(const std::string& program, const std::vector<std::string>& argv, const json& extra) {
  json line = {{"unix_ms", wslc::unix_ms()}, {"program", program}, {"argv", argv}};
  // An extra member with the name of a standard one replaces it.
  for (const auto& [key, value] : extra.items())
    line[key] = value;
  fs::create_directories(quadlet_state_dir());
  // Append mode with one write for the whole line puts each entry at the end of the file, even
  // when several processes log.
  int fd =
      ::open((quadlet_state_dir() / "calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line.dump() + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

static bool rule_matches(const json& rule, const std::string& program, const std::vector<std::string>& argv) {
  // A rule without a program takes the caller's as default and so matches both.
  if (rule.value("program", program) != program) return false;
  const std::string verb = rule.value("verb", "");
  // The verb may be one word or two: "secret" and "secret create" both match the arguments secret,
  // create, pw.
  if (!verb.empty() &&
      !(!argv.empty() && (argv[0] == verb || (argv.size() > 1 && argv[0] + " " + argv[1] == verb))))
    return false;
  const std::string name = rule.value("name", "");
  if (name.empty()) return true;
  // The name must equal a whole argument after the first; part of an argument does not count.
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == name) return true;
  return false;
}

// An exit code of 0 is a result too: the caller returns at once and skips its work. A rule with
// only a sleep gives none, so the call goes on after the delay.
std::optional<int> apply_fault(const std::string& program, const std::vector<std::string>& argv) {
  const fs::path path = quadlet_state_dir() / "faults.json";
  if (!fs::exists(path)) return std::nullopt;
  std::optional<json> hit;
  wslc::update_state([&](json&) {
    json rules = json::parse(wslc::read_text(path));
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!rule_matches(rules[i], program, argv)) continue;
      hit = rules[i];
      // A rule that is not persistent is removed before its sleep begins, so it applies to one
      // call only.
      if (!rules[i].value("persistent", false)) rules.erase(i);
      wslc::write_file_atomic(path, rules.dump(2));
      return;
    }
  });
  if (!hit) return std::nullopt;
  if (long long ms = hit->value("sleep_ms", 0LL); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (hit->contains("exit_code")) return (*hit)["exit_code"].get<int>();
  return std::nullopt;
}

std::vector<std::string> unquote_words(const std::string& value, bool dollars) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the text so that a quoted empty string counts: "" sets it and yields an empty
  // word, while blanks alone yield none.
  bool in_word = false;
  char quote = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == 0 && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
      continue;
    }
    if (quote != 0 && c == quote) {
      quote = 0;
      continue;
    }
    if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      word += '%';
      ++i;
      continue;
    }
    if (dollars && c == '$' && i + 1 < value.size() && value[i + 1] == '$') {
      word += '$';
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < value.size() && quote != '\'') {
      const char e = value[++i];
      switch (e) {
        case 'n':
          word += '\n';
          break;
        case 'r':
          word += '\r';
          break;
        case 't':
          word += '\t';
          break;
        case 'b':
          word += '\b';
          break;
        case 'f':
          word += '\f';
          break;
        case 'u': {
          int code = 0;
          bool ok = i + 4 < value.size();
          for (size_t k = 1; k <= 4 && ok; ++k) {
            const int h = hex(value[i + k]);
            ok = h >= 0;
            code = code * 16 + h;
          }
          if (ok && code < 0x80) {
            word += static_cast<char>(code);
            i += 4;
          } else {
            word += "\\u";
          }
          break;
        }
        default:
          word += e;  // '"', '\\', '\'' and anything else stand for themselves
      }
      continue;
    }
    word += c;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

UnitFile read_unit_file(const std::string& text) {
  UnitFile unit;
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // The name keeps its brackets, so lookups must ask for "[Unit]" and not "Unit".
      section = line;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    // Split at the first equals sign, so "Environment=A=b" gives the value "A=b". A repeated key
    // adds to its list.
    unit[section][line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return unit;
}

}  // namespace tolvane::sim::quadlet
