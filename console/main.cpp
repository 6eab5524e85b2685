// tolvane-console: the operator's program on the appliance.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tolvane/console/main/run.hpp>
#include <tolvane/platform/text.hpp>

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    // Every argument is compared and passed on as text; bytes that are no text are a caller's fault that
    // must not be guessed around.
    if (!tolvane::platform::valid_utf8(arg)) {
      std::fprintf(stderr, "argument %d is not valid Unicode\n", i);
      std::abort();
    }
    args.push_back(std::move(arg));
  }
  return tolvane::console::run_console(args);
}
