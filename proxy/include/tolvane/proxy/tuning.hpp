#pragma once
// Limits and timeouts of the proxy workers. The agent's configuration file carries the same record in its
// ingress section, so this header stays free of everything else of the proxy.
#include <cstdint>
#include <optional>

namespace tolvane::proxy {

struct Tuning {
  // Largest request body accepted on HTTP routes; 0 means no limit and no buffering (bodies stream).
  std::uint64_t max_request_body_bytes = 0;
  // Body bytes held in memory before a buffered body is spooled to a file.
  std::uint64_t request_buffer_bytes = 1048576;
  // Total bytes of spooled request bodies in one worker.
  std::uint64_t max_spool_bytes = 1073741824;
  // Client connections one worker serves at a time (a machine word, "usize" in reading errors).
  std::uint64_t max_connections = 4096;
  std::uint64_t connect_timeout_seconds = 10;
  std::uint64_t handshake_timeout_seconds = 10;
  std::uint64_t idle_timeout_seconds = 180;
  std::optional<std::uint64_t> read_timeout_seconds;
  std::optional<std::uint64_t> write_timeout_seconds;

  bool operator==(const Tuning&) const = default;
};

}  // namespace tolvane::proxy
