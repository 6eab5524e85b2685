#pragma once
// A program run in the background for the length of a test: started with its output going to files,
// signalled on demand, killed and reaped when the object goes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvane::harness {

class BackgroundProgram {
 public:
  // Standard output and error go to `log_prefix`.out and .err; standard input is the null device.
  BackgroundProgram(const std::vector<std::string>& argv, const std::filesystem::path& log_prefix,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  void signal(int number) const;
  // Sends SIGKILL and reaps; returns the status as ProgramResult::exit_code gives it.
  int kill_and_wait();
  // Waits for the program to end by itself; the status as above.
  int wait();

 private:
  int pid_ = -1;
  int status_ = -1;
};

}  // namespace tolvane::harness
