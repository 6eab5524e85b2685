// wslc-sim: the test controls of the simulator.

#include <chrono>
#include <iostream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "state.hpp"
#include "wslc.hpp"

namespace tolvane::sim::wslc {

namespace {

using namespace std::chrono_literals;

// An empty list selects every container; a listed name that the state does not hold is passed over
// silently. The records come from a snapshot read without the state lock, so the lock is free
// while kill_tree waits for processes to end, and the outcome is recorded afterwards in one locked
// update.
void kill_containers(const std::vector<std::string>& only) {
  std::vector<std::pair<pid_t, std::string>> killed;
  std::vector<std::string> names;
  json state = read_state();
  for (auto& [name, record] : state["containers"].items()) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    if (!container_running(record)) continue;
    pid_t pid = record["pid"];
    // Everything of the container goes, the server's own children included, before anything restarts.
    kill_tree(pid);
    killed.emplace_back(pid, record["pid_start"]);
    names.push_back(name);
  }
  update_state([&](json& state) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (!state["containers"].contains(names[i])) continue;
      json& record = state["containers"][names[i]];
      // The container may have been started again between the kill and this update. Its record
      // then carries another pid, and marking it exited would hide a running container.
      if (record.value("pid", 0) != killed[i].first) continue;
      record["status"] = "exited";
      // 137 is 128 + 9, the form the supervisor gives a process ended by SIGKILL. The supervisor
      // is the root of the killed tree, so it cannot record this exit itself.
      record["exit_code"] = 137;
    }
  });
}

int usage(const std::string& message) {
  std::cerr
      << message << "\n"
      << "usage: wslc-sim reboot | kill NAME... | fault clear | fault add --verb VERB [--name NAME]\n"
         "       [--program PROGRAM] [--exit-code N] [--stderr TEXT] [--sleep-ms MS] [--malformed-json]\n"
         "       [--stdout-bytes N] [--empty-copy] [--persistent]\n";
  return 125;
}

}  // namespace

int control_main(const std::vector<std::string>& args) {
  try {
    if (args.empty()) return usage("Error: wslc-sim needs a command");
    if (args[0] == "reboot" && args.size() == 1) {
      // Every container process dies at once, as in a power cut; they stay stopped until started.
      kill_containers({});
      return 0;
    }
    if (args[0] == "kill" && args.size() >= 2) {
      kill_containers(std::vector<std::string>(args.begin() + 1, args.end()));
      return 0;
    }
    if (args[0] == "fault" && args.size() == 2 && args[1] == "clear") {
      // The callback leaves the state as it is; update_state serves for its lock, so the rules
      // cannot be replaced while a `fault add` is between reading and writing them.
      update_state([](json&) { write_file_atomic(sim_dir() / "faults.json", "[]"); });
      return 0;
    }
    if (args[0] == "fault" && args.size() >= 2 && args[1] == "add") {
      json rule = json::object();
      for (size_t i = 2; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Moves the loop's own index on, so the argument is not read as a flag next: in
        // `--exit-code 3 --persistent` the loop goes from the first flag straight to the third
        // word. A flag at the end of the line throws and ends the command with 125.
        auto value = [&]() -> std::string {
          if (i + 1 >= args.size()) throw Failure{125, "Error: flag needs an argument: " + flag};
          return args[++i];
        };
        if (flag == "--verb")
          rule["verb"] = value();
        else if (flag == "--name")
          rule["name"] = value();
        else if (flag == "--program")
          rule["program"] = value();
        else if (flag == "--exit-code")
          rule["exit_code"] = std::stoi(value());
        else if (flag == "--stderr")
          rule["stderr"] = value();
        else if (flag == "--stdout-bytes")
          rule["stdout_bytes"] = std::stoll(value());
        else if (flag == "--sleep-ms")
          rule["sleep_ms"] = std::stoll(value());
        else if (flag == "--malformed-json")
          rule["malformed_json"] = true;
        else if (flag == "--persistent")
          rule["persistent"] = true;
        else if (flag == "--empty-copy")
          rule["empty_copy"] = true;
        else
          return usage("Error: unknown flag: " + flag);
      }
      if (!rule.contains("verb")) return usage("Error: fault add needs --verb");
      // Reading, appending and writing back must happen under one lock, or two concurrent
      // additions would each keep only their own rule. New rules go to the end, so the file keeps
      // the order in which they were added.
      update_state([&](json&) {
        auto path = sim_dir() / "faults.json";
        json rules = json::array();
        if (fs::exists(path)) rules = json::parse(read_text(path));
        rules.push_back(rule);
        write_file_atomic(path, rules.dump(2));
      });
      return 0;
    }
    return usage("Error: unknown command: " + args[0]);
  } catch (const Failure& failure) {
    std::cerr << failure.message << "\n";
    return failure.code;
  } catch (const std::exception& e) {
    // A number that std::stoi or std::stoll cannot read ends here with status 1, before the rules
    // file has been touched.
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tolvane::sim::wslc
