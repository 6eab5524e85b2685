#pragma once
// The simulated service manager as the end-to-end tests drive it: `tolvane-scm` with the test's host
// root, the services a test created (deleted and stopped when it ends, so that no failure action starts
// them again), and the status reports the manager recorded.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::e2e {

class ServiceManager {
 public:
  ServiceManager(const std::filesystem::path& host_root, const harness::RunOptions& options)
      : root_(host_root), options_(options) {}
  ~ServiceManager() { remove_all(); }
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  harness::ProgramResult scm(std::vector<std::string> args) const {
    args.insert(args.begin(), std::string(TOLVANE_SIM_BIN_DIR) + "/tolvane-scm");
    return harness::run_program(args, options_);
  }
  // `create NAME binPath= COMMAND start= demand`; the failure is the manager's standard error.
  std::optional<std::string> create(const std::string& name, const std::string& command) {
    auto created = scm({"create", name, "binPath=", command, "start=", "demand"});
    if (created.exit_code != 0) return created.err;
    created_.push_back(name);
    return std::nullopt;
  }
  // Deletes and stops every service created here and waits until they have stopped.
  void remove_all() {
    for (const auto& name : created_) {
      (void)scm({"delete", name});
      (void)scm({"stop", name});
    }
    for (const auto& name : created_)
      (void)harness::wait_until([&] { return state(name).empty() || state(name) == "STOPPED"; },
                                std::chrono::seconds(30));
    created_.clear();
  }

  std::optional<json::Value> query(const std::string& name) const {
    auto answer = scm({"query", name});
    if (answer.exit_code != 0) return std::nullopt;
    auto value = json::parse(answer.out);
    return value ? std::optional<json::Value>(std::move(*value)) : std::nullopt;
  }
  // "RUNNING", "STOPPED", ...; empty when the service does not exist.
  std::string state(const std::string& name) const {
    auto value = query(name);
    const json::Value* found = value ? value->find("state") : nullptr;
    return found && found->as_string() ? *found->as_string() : "";
  }
  // The process id the manager reports; 0 when the service does not run.
  int pid(const std::string& name) const {
    auto value = query(name);
    const json::Value* found = value ? value->find("pid") : nullptr;
    return found && found->as_u64() ? static_cast<int>(*found->as_u64()) : 0;
  }

  // The services created here and not yet removed, in order.
  const std::vector<std::string>& created() const { return created_; }

  // The service's files of the manager: ".log" (its output), ".status.jsonl" (its status reports).
  std::filesystem::path file(const std::string& name, std::string_view suffix) const {
    return root_ / "scm" / "logs" / (platform::ascii_lowercase(name) + std::string(suffix));
  }
  std::string log(const std::string& name) const {
    const auto path = file(name, ".log");
    return std::filesystem::exists(path) ? harness::read_file(path) : std::string();
  }
  // Every status report recorded for the service, in order.
  std::vector<json::Value> reports(const std::string& name) const {
    std::vector<json::Value> out;
    const auto path = file(name, ".status.jsonl");
    if (!std::filesystem::exists(path)) return out;
    const std::string text = harness::read_file(path);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      if (auto v = json::parse(std::string_view(text).substr(start, end - start)))
        out.push_back(std::move(*v));
    return out;
  }

 private:
  std::filesystem::path root_;
  const harness::RunOptions& options_;
  std::vector<std::string> created_;
};

}  // namespace tolvane::e2e
