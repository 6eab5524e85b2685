/*
 * Passes the arguments to agent_main and returns its exit status.
 */
#include <tolvane/agent/cli.hpp>

int main(int argc, char** argv) {
  return tolvane::agent::agent_main(argc, argv);
}
