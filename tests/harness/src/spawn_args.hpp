// The argument and environment arrays posix_spawn takes, built once for every program the harness starts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tolvane::harness::detail {

// The arrays point into the strings this object owns, so it is neither copied nor moved.
class SpawnArgs {
 public:
  // The test's own environment with `overrides` set on top of it.
  SpawnArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides)
      : args_(argv) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : overrides)
      env[k] = v;
    for (const auto& [k, v] : env)
      env_texts_.push_back(k + "=" + v);
    for (auto& s : env_texts_)
      envp_.push_back(s.data());
    envp_.push_back(nullptr);
    for (auto& s : args_)
      argp_.push_back(s.data());
    argp_.push_back(nullptr);
  }
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  char* const* argv() const { return argp_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_texts_;
  std::vector<char*> argp_;
  std::vector<char*> envp_;
};

}  // namespace tolvane::harness::detail
