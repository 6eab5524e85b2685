#pragma once
// Network namespaces made by a test (as root, with `ip netns`): isolated networks whose interfaces the
// test creates, so that multicast and interface lists are exercised without touching the host's network.
// Nothing in them is connected to the namespace the test started in.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tolvane/harness/harness.hpp>

namespace tolvane::harness {

class NetworkNamespace {
 public:
  // A new namespace named `prefix`-<pid>-<n> with its loopback up and IPv6 duplicate address detection
  // off (addresses are preferred at once); none, with the reason in `why`, when it cannot be made.
  [[nodiscard]] static std::unique_ptr<NetworkNamespace> create(const std::string& prefix, std::string& why);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // `ip -n NAME args...`; the result's error text on failure.
  [[nodiscard]] std::optional<std::string> ip(const std::vector<std::string>& args) const;
  // argv run inside with `ip netns exec`.
  [[nodiscard]] ProgramResult exec(const std::vector<std::string>& argv,
                                   const RunOptions& options = {}) const;
  // The argv prefix that runs a program inside.
  [[nodiscard]] std::vector<std::string> exec_prefix() const { return {"ip", "netns", "exec", name_}; }

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A veth pair from `a` (end `a_name`) to `b` (end `b_name`), both ends up; `a` and `b` may be the same
// namespace. The reason on failure.
[[nodiscard]] std::optional<std::string> add_veth(const NetworkNamespace& a, const std::string& a_name,
                                                  const NetworkNamespace& b, const std::string& b_name);

// Moves the calling thread (and the threads it starts meanwhile) into a namespace, and back when it goes.
class EnterNamespace {
 public:
  explicit EnterNamespace(const NetworkNamespace& ns);
  ~EnterNamespace();
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;
  [[nodiscard]] bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

// Whether a test that cannot make its namespaces must fail rather than skip (CI sets CI=true).
[[nodiscard]] bool namespaces_required();

}  // namespace tolvane::harness

// Skips the test with `why`, or fails it under CI=true.
#define TOLVANE_NAMESPACE_UNAVAILABLE(why)                          \
  do {                                                              \
    if (::tolvane::harness::namespaces_required()) FAIL() << (why); \
    GTEST_SKIP() << "network namespaces unavailable: " << (why);    \
  } while (false)
