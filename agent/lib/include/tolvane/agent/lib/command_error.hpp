#pragma once
// The failure of a command whose body lives in a module, in the two forms the command line shows: a fixed
// refusal sentence (shown quoted) or a lower error's own text (shown as it is).

#include <string>
#include <utility>

namespace tolvane::agent {

struct CommandError {
  enum class Kind { Refusal, Text };
  Kind kind = Kind::Text;
  std::string text;

  [[nodiscard]] static CommandError refusal(std::string text) { return {Kind::Refusal, std::move(text)}; }
  [[nodiscard]] static CommandError of(std::string text) { return {Kind::Text, std::move(text)}; }
};

}  // namespace tolvane::agent
