// A stand-in `whoami` for the simulated Windows host. It accepts the one command line the agent sends,
// "/user /fo csv /nh", and prints the account's name and SID as one CSV line, as Windows does. Every call
// is logged as one JSON line to $TOLVANE_HOST_ROOT/whoami/calls.jsonl.
//
// Tests steer the answer with $TOLVANE_HOST_ROOT/whoami/control, whose first line is one of:
//   output TEXT   print TEXT (the rest of the file after "output ", verbatim) and exit 0
//   exit N [TEXT] print TEXT (rest of the file) and exit with status N
//   hang          sleep until killed
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/host_root.hpp>

namespace {

namespace fs = std::filesystem;

void log_call(const std::vector<std::string>& args) {
  const fs::path dir = tolvane::platform::host_path("whoami");
  std::error_code ec;
  fs::create_directories(dir, ec);
  tolvane::json::Array list;
  for (const auto& a : args)
    list.emplace_back(a);
  std::string line =
      tolvane::json::write_compact(tolvane::json::Value(tolvane::json::Object{{"args", std::move(list)}}));
  line += '\n';
  if (FILE* f = std::fopen((dir / "calls.jsonl").c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  log_call(args);
  if (args != std::vector<std::string>{"/user", "/fo", "csv", "/nh"}) {
    std::fputs("ERROR: Invalid argument/option.\r\n", stderr);
    return 1;
  }
  std::ifstream control(tolvane::platform::host_path("whoami/control"), std::ios::binary);
  if (control) {
    std::string text{std::istreambuf_iterator<char>(control), {}};
    if (text.starts_with("output ")) {
      std::fputs(text.substr(7).c_str(), stdout);
      return 0;
    }
    if (text.starts_with("exit ")) {
      std::size_t end = 0;
      const int code = std::stoi(text.substr(5), &end);
      const std::string rest = text.substr(5 + end);
      std::fputs(rest.starts_with(" ") ? rest.substr(1).c_str() : rest.c_str(), stdout);
      return code;
    }
    if (text.starts_with("hang")) {
      for (;;)
        ::pause();
    }
  }
  std::fputs("\"tolvane-host\\tolvane-agent\",\"S-1-5-21-3623811015-3361044348-30300820-1013\"\r\n", stdout);
  return 0;
}
