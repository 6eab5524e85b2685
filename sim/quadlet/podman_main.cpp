#include <string>
#include <vector>

#include "quadlet.hpp"
#include "wslc.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Containers started here are supervised by this same program, as wslc's are by wslc.
  if (!args.empty() && args[0] == "__supervise") return tolvane::sim::wslc::wslc_main(args);
  return tolvane::sim::quadlet::podman_main(args);
}
