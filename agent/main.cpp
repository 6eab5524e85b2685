#include <cstdio>
#include <string_view>

#include <tolvane/build_info.hpp>

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "--version")) {
    std::printf("tolvane-agent %.*s (%.*s)\n", static_cast<int>(tolvane::build_info::version.size()),
                tolvane::build_info::version.data(), static_cast<int>(tolvane::build_info::revision.size()),
                tolvane::build_info::revision.data());
    return 0;
  }
  std::fputs("Error: \"invalid arguments; run without arguments for usage\"\n", stderr);
  return 1;
}
