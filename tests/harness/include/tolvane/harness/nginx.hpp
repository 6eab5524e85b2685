#pragma once
// nginx as an upstream: one server per port on 127.0.0.1, each answering every request with 200 and its
// name on a line. An independent, fast peer for tests of the proxy's own serving.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tolvane/harness/background.hpp>

namespace tolvane::harness {

class NginxUpstream {
 public:
  struct Server {
    std::uint16_t port = 0;
    std::string name;
    // PEM files: when both are given the server speaks TLS with this certificate chain and key.
    std::filesystem::path certificate_file;
    std::filesystem::path key_file;
  };
  // Writes its configuration and logs under `dir` and starts nginx in the foreground.
  NginxUpstream(const std::filesystem::path& dir, std::vector<Server> servers);
  NginxUpstream(const NginxUpstream&) = delete;
  NginxUpstream& operator=(const NginxUpstream&) = delete;

  // Whether nginx is installed (Debian package nginx-light; scripts/setup installs it).
  [[nodiscard]] static bool available();
  // Waits until every port accepts connections.
  [[nodiscard]] bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Its error log, for a failure message.
  [[nodiscard]] std::string log() const;

 private:
  std::filesystem::path dir_;
  std::vector<Server> servers_;
  std::unique_ptr<BackgroundProgram> program_;
};

}  // namespace tolvane::harness
