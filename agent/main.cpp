#include <cstdio>
#include <string>
#include <string_view>

#include <tolvane/agent/config.hpp>
#include <tolvane/build_info.hpp>

namespace {

// "Error: " and the error: a plain refusal message in double quotes, a lower-level error as it is.
int fail(const tolvane::agent::ConfigError& error) {
  std::string text = error.display();
  if (error.kind == tolvane::agent::ConfigError::Kind::message) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    text = quoted + "\"";
  }
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view word = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  if (argc == 2 && (word == "version" || word == "--version")) {
    std::printf("tolvane-agent %.*s (%.*s)\n", static_cast<int>(tolvane::build_info::version.size()),
                tolvane::build_info::version.data(), static_cast<int>(tolvane::build_info::revision.size()),
                tolvane::build_info::revision.data());
    return 0;
  }
  if (argc == 3 && word == "init-config") {
    if (auto written = tolvane::agent::write_default_config(argv[2]); !written) return fail(written.error());
    return 0;
  }
  if (argc == 3 && word == "check") {
    if (auto config = tolvane::agent::load_config(argv[2]); !config) return fail(config.error());
    std::fputs("configuration and identity valid\n", stdout);
    return 0;
  }
  std::fputs("Error: \"invalid arguments; run without arguments for usage\"\n", stderr);
  return 1;
}
