// The firewall of the simulated host. The agent's command is
//   PROLOGUE SYNC-FUNCTION [Sync 'Tolvane Agent ingress' @{ ... }; ] Sync 'Tolvane Agent mDNS' @{ ... }; exit
//   0
// with the prologue and the Sync function exactly as the agent writes them. Each statement's table is a
// list of "Key = Value" entries, a value being a single-quoted string (' doubled inside), a whole number,
// or @( ... ) of those joined by ','. Anything else in the text is not the agent's command.
//
// State: $TOLVANE_HOST_ROOT/firewall/rules.json, a JSON array of rules (objects with "DisplayName",
// "Direction", "Action" and the keys the statements set). Rules are matched by display name alone, as
// Windows does: a statement updates every rule of its name, and creates one only when the host opted in
// through the simulated registry value $TOLVANE_HOST_ROOT/registry/HKLM/SOFTWARE/TolvaneAgent/OpenFirewall
// (a file whose text, without surrounding blanks, is "1"). Nothing is ever removed.
#include "firewall.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <tolvane/host/firewall_rules.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/host_root.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::sim {
namespace {

namespace fs = std::filesystem;

struct Statement {
  std::string name;
  std::vector<std::pair<std::string, json::Value>> entries;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}
  bool literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  bool done() const { return rest_.empty(); }
  bool at(std::string_view word) const { return rest_.starts_with(word); }

  std::optional<std::string> quoted() {
    if (!literal("'")) return std::nullopt;
    std::string out;
    for (;;) {
      const std::size_t quote = rest_.find('\'');
      if (quote == std::string_view::npos) return std::nullopt;
      out.append(rest_.substr(0, quote));
      rest_.remove_prefix(quote + 1);
      if (!literal("'")) return out;
      out += '\'';
    }
  }
  std::optional<std::uint64_t> number() {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9')
      ++n;
    if (n == 0 || n > 9) return std::nullopt;
    const auto value = platform::parse_unsigned_decimal(rest_.substr(0, n), 999999999);
    rest_.remove_prefix(n);
    return value;
  }
  std::optional<json::Value> item() {
    if (at("'")) {
      auto text = quoted();
      if (!text) return std::nullopt;
      return json::Value(std::move(*text));
    }
    auto value = number();
    if (!value) return std::nullopt;
    return json::Value(*value);
  }
  std::optional<json::Value> value() {
    if (!literal("@(")) return item();
    json::Array items;
    do {
      auto one = item();
      if (!one) return std::nullopt;
      items.push_back(std::move(*one));
    } while (literal(","));
    if (!literal(")")) return std::nullopt;
    return json::Value(std::move(items));
  }
  std::optional<std::string> key() {
    std::size_t n = 0;
    while (n < rest_.size() && ((rest_[n] >= 'A' && rest_[n] <= 'Z') || (rest_[n] >= 'a' && rest_[n] <= 'z')))
      ++n;
    if (n == 0) return std::nullopt;
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }
  std::optional<Statement> statement() {
    Statement s;
    auto name = quoted();
    if (!name || !literal(" @{ ")) return std::nullopt;
    s.name = std::move(*name);
    do {
      auto k = key();
      if (!k || !literal(" = ")) return std::nullopt;
      auto v = value();
      if (!v) return std::nullopt;
      s.entries.emplace_back(std::move(*k), std::move(*v));
    } while (literal("; ") && !at("}"));
    if (!literal(" }; ")) return std::nullopt;
    return s;
  }

 private:
  std::string_view rest_;
};

bool keys_are(const Statement& s, std::initializer_list<std::string_view> keys) {
  if (s.entries.size() != keys.size()) return false;
  std::size_t i = 0;
  for (std::string_view key : keys)
    if (s.entries[i++].first != key) return false;
  return true;
}

bool protocol_is(const Statement& s, std::string_view protocol) {
  const std::string* text = s.entries.front().second.as_string();
  return text != nullptr && *text == protocol;
}

// The statements of the command after its fixed beginning, or none when the text is not the agent's.
std::optional<std::vector<Statement>> read_statements(std::string_view script) {
  Reader in(script);
  if (!in.literal(host::kFirewallPrologue) || !in.literal(host::kFirewallSyncFunction)) return std::nullopt;
  std::vector<Statement> statements;
  while (in.literal("Sync ")) {
    auto s = in.statement();
    if (!s) return std::nullopt;
    statements.push_back(std::move(*s));
  }
  if (!in.literal("exit 0") || !in.done()) return std::nullopt;
  // An optional ingress statement, then the mDNS statement, each with the agent's keys in its order.
  const auto is_ingress = [](const Statement& s) {
    return s.name == host::kIngressRuleName &&
           keys_are(s, {"Protocol", "LocalPort", "Profile", "RemoteAddress", "LocalAddress"}) &&
           protocol_is(s, "TCP");
  };
  const auto is_mdns = [](const Statement& s) {
    return s.name == host::kMdnsRuleName &&
           keys_are(s, {"Protocol", "LocalPort", "Program", "Profile", "RemoteAddress"}) &&
           protocol_is(s, "UDP");
  };
  if (statements.size() == 2 && is_ingress(statements[0]) && is_mdns(statements[1])) return statements;
  if (statements.size() == 1 && is_mdns(statements[0])) return statements;
  return std::nullopt;
}

bool opted_in() {
  auto value =
      platform::read_whole_file(platform::host_path("registry/HKLM/SOFTWARE/TolvaneAgent/OpenFirewall"));
  if (!value) return false;
  return platform::trim_white_space(std::string_view(*value)) == "1";
}

// The rule table, changed under an exclusive lock and written whole through a temporary file.
class RuleTable {
 public:
  RuleTable() : dir_(platform::host_path("firewall")) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    lock_fd_ = ::open((dir_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    if (auto text = platform::read_whole_file(dir_ / "rules.json")) {
      if (auto parsed = json::parse(*text); parsed && parsed->as_array())
        rules_ = std::move(*parsed->as_array());
    }
  }
  ~RuleTable() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  RuleTable(const RuleTable&) = delete;
  RuleTable& operator=(const RuleTable&) = delete;

  json::Array& rules() { return rules_; }

  bool save() {
    const fs::path temp = dir_ / ".rules.json.tmp";
    const std::string text = json::write_json_value(json::Value(rules_)) + "\n";
    FILE* f = std::fopen(temp.c_str(), "we");
    if (f == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) return false;
    std::error_code ec;
    fs::rename(temp, dir_ / "rules.json", ec);
    return !ec;
  }

 private:
  fs::path dir_;
  int lock_fd_ = -1;
  json::Array rules_;
};

}  // namespace

bool is_firewall_command(std::string_view script) {
  return script.starts_with(host::kFirewallPrologue);
}

int run_firewall_command(std::string_view script) {
  auto statements = read_statements(script);
  if (!statements) {
    std::fputs("powershell stand-in: unrecognised firewall command\n", stderr);
    return 1;
  }
  const bool open = opted_in();
  RuleTable table;
  for (const Statement& s : *statements) {
    bool found = false;
    for (json::Value& rule : table.rules()) {
      const json::Value* name = rule.find("DisplayName");
      if (name == nullptr || name->as_string() == nullptr || *name->as_string() != s.name) continue;
      found = true;
      for (const auto& [key, value] : s.entries)
        rule[key] = value;
    }
    if (found || !open) continue;
    json::Value rule = json::Object{{"DisplayName", s.name}, {"Direction", "Inbound"}, {"Action", "Allow"}};
    for (const auto& [key, value] : s.entries)
      rule[key] = value;
    table.rules().push_back(std::move(rule));
  }
  if (!table.save()) {
    std::fputs("powershell stand-in: cannot write the firewall rules\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace tolvane::sim
