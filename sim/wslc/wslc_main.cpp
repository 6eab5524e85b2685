/*
 * Passes the process arguments, without the program name, to `wslc_main`.
 */
#include <string>
#include <vector>

#include "wslc.hpp"

int main(int argc, char** argv) {
  return tolvane::sim::wslc::wslc_main(std::vector<std::string>(argv + 1, argv + argc));
}
