#pragma once
// The controller's protocol records: one `Request` from a client, one `Response` from the controller, each
// the JSON payload of one frame on the controller pipe. Writers are compact with keys in declaration order
// ("type" first in a command) and free values with their keys in byte order. The `Request` reader is
// strict: keys it does not know and keys given twice are refused at every level, a command's "type" may
// stand anywhere, and the kinds without fields drop whatever stands beside "type". The `Response` reader
// skips keys it does not know, so newer controllers can say more.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tolvane/json/json.hpp>

namespace tolvane::proxy_control {

inline constexpr std::uint16_t kControllerMajor = 1;
inline constexpr std::uint16_t kControllerMinor = 0;

struct Hello {
  bool operator==(const Hello&) const = default;
};
struct AcquireController {
  std::uint64_t previous_epoch = 0;
  bool operator==(const AcquireController&) const = default;
};
struct GetStatus {
  bool operator==(const GetStatus&) const = default;
};
struct WatchStatus {
  std::uint64_t after_sequence = 0;
  bool operator==(const WatchStatus&) const = default;
};
struct PrepareSnapshot {
  std::string digest;
  json::Value snapshot;  // held as it came; validated and digested by the controller
  bool operator==(const PrepareSnapshot&) const = default;
};
struct CommitSnapshot {
  std::string token;
  bool operator==(const CommitSnapshot&) const = default;
};
struct AbortPrepared {
  std::string token;
  bool operator==(const AbortPrepared&) const = default;
};
struct DrainUpstream {
  std::string incarnation;
  bool operator==(const DrainUpstream&) const = default;
};
struct GetDrainStatus {
  bool operator==(const GetDrainStatus&) const = default;
};
struct StageWorker {
  std::string artifact;
  bool operator==(const StageWorker&) const = default;
};
struct ActivateWorker {
  std::string token;
  bool operator==(const ActivateWorker&) const = default;
};

// The controller command, in the order of its "type" words.
struct Command {
  std::variant<Hello, AcquireController, GetStatus, WatchStatus, PrepareSnapshot, CommitSnapshot,
               AbortPrepared, DrainUpstream, GetDrainStatus, StageWorker, ActivateWorker>
      value;
  bool operator==(const Command&) const = default;
};

// "hello", "acquire_controller", ...
[[nodiscard]] std::string_view command_type(const Command& command);

struct Request {
  std::uint16_t major = kControllerMajor;
  std::uint16_t minor = kControllerMinor;
  std::uint64_t request_id = 0;
  std::uint64_t controller_epoch = 0;
  std::uint64_t operation_id = 0;
  std::uint64_t expected_generation = 0;
  Command command;
  bool operator==(const Request&) const = default;
};

struct Response {
  std::uint16_t major = kControllerMajor;
  std::uint16_t minor = kControllerMinor;
  std::uint64_t request_id = 0;
  bool ok = false;
  std::string code;    // "ok", or a refusal code such as "unsupported_version"
  json::Value result;  // null for a refusal other than "activation_pending"
  bool operator==(const Response&) const = default;
};

[[nodiscard]] std::string write_request_json(const Request& request);
[[nodiscard]] json::Result<Request> read_request_json(std::string_view payload);
[[nodiscard]] std::string write_response_json(const Response& response);
[[nodiscard]] json::Result<Response> read_response_json(std::string_view payload);

// The command as a free object: "type" and the kind's fields; its text has the keys in byte order. The
// controller digests it to recognise a repeated operation.
[[nodiscard]] json::Value command_to_value(const Command& command);

// \\.\pipe\tolvane-proxy, the one name both the proxy service and every client take.
[[nodiscard]] std::string proxy_control_pipe_name();

}  // namespace tolvane::proxy_control
