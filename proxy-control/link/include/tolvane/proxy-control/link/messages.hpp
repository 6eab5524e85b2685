#pragma once
// What travels on a worker link: the I/O error every link and supervisor operation fails with, the
// supervisor's envelope with its command, the worker's reply, and their compact JSON texts. The readers
// take keys in any order, skip the keys they do not know, refuse a key given twice, and read a command's
// fields only once its "type" is known, wherever it stands.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tolvane/json/json.hpp>
#include <tolvane/proxy/snapshot.hpp>

namespace tolvane::proxy_control {

struct IoError {
  enum class Kind {
    BrokenPipe,
    TimedOut,
    InvalidInput,  // on the link: a refusal that leaves the worker in service
    InvalidData,
    UnexpectedEof,
    WriteZero,
    NotFound,
    PermissionDenied,
    WouldBlock,
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
  int os_error = 0;  // errno of a failing system call, 0 for our own errors

  [[nodiscard]] std::string display() const { return message; }
  // The kind's name, for the reports that print kind and text.
  [[nodiscard]] std::string_view kind_name() const;
  // Kind and text: Custom { kind: Other, error: "invalid supervisor identity" }.
  [[nodiscard]] std::string debug() const;
};

// An error of kind Other with a fixed sentence.
[[nodiscard]] IoError supervisor_error(std::string_view message);
// The validation error is dropped (snapshots may carry secrets): "proxy snapshot rejected".
[[nodiscard]] IoError snapshot_rejected_error();
// An I/O error for a failed system call.
[[nodiscard]] IoError os_io_error(int error_number);
// A reading error of a link record: unexpected end for cut-off text, invalid data otherwise.
[[nodiscard]] IoError json_io_error(const json::Error& error);

namespace messages {
inline constexpr std::string_view kFrameLength = "invalid proxy IPC frame length";
inline constexpr std::string_view kReplyMismatch = "worker reply version or identity mismatch";
inline constexpr std::string_view kRejected = "proxy worker rejected command";
inline constexpr std::string_view kPoisoned = "proxy worker channel poisoned";
inline constexpr std::string_view kDeadline = "proxy worker deadline";
inline constexpr std::string_view kSnapshotRejected = "proxy snapshot rejected";
inline constexpr std::string_view kInvalidSupervisor = "invalid supervisor identity";
inline constexpr std::string_view kSupervisorMismatch = "worker supervisor identity mismatch";
inline constexpr std::string_view kVersionUnsupported = "worker protocol version unsupported";
inline constexpr std::string_view kBootstrapRequired = "worker bootstrap required";
inline constexpr std::string_view kListenerMismatch = "worker listener address mismatch";
inline constexpr std::string_view kDuplicateBootstrap = "duplicate worker bootstrap";
inline constexpr std::string_view kIncompleteListeners = "incomplete worker listener set";
}  // namespace messages

// The deadlines of the supervisor's side of a link; tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds exchange{15'000};  // one command, from the envelope to its reply
  std::chrono::milliseconds stop{5'000};       // a terminated worker's exit
};

// ---- commands ----

struct Bootstrap {
  proxy::Snapshot snapshot;
  std::vector<proxy::Listener> added;  // handed over right after the envelope, in this order
  std::vector<std::string> fenced;     // upstream incarnations fenced from the start
};
struct Install {
  proxy::Snapshot snapshot;
  std::vector<proxy::Listener> added;
};
struct Pause {};
struct Resume {};
struct Status {};
struct Drain {
  std::string incarnation;
};
struct Shutdown {};

struct WorkerCommand {
  std::variant<Bootstrap, Install, Pause, Resume, Status, Drain, Shutdown> value;
};

struct WorkerEnvelope {
  std::uint16_t major = 1;
  std::uint64_t request_id = 0;
  WorkerCommand command;
};

struct WorkerReply {
  std::uint16_t major = 1;
  std::uint64_t request_id = 0;
  bool ok = false;
  json::Value result;  // null when ok is false
};

// The "type" word of a command.
[[nodiscard]] std::string_view command_type(const WorkerCommand& command);

// Compact texts; a command object starts with "type", then its fields in declaration order.
[[nodiscard]] std::string write_worker_command(const WorkerCommand& command);
[[nodiscard]] std::string write_worker_envelope(const WorkerEnvelope& envelope);
// The result is written with its object keys in byte order at every level.
[[nodiscard]] std::string write_worker_reply_json(const WorkerReply& reply);

[[nodiscard]] json::Result<WorkerEnvelope> worker_envelope_from_json(std::string_view text);
[[nodiscard]] json::Result<WorkerReply> worker_reply_from_json(std::string_view text);

// Every IPv4 address before every IPv6 one, then address bytes, port, flow information, scope: the order
// of the listening sockets on both ends of a link.
struct AddressOrder {
  [[nodiscard]] bool operator()(const proxy::SocketAddress& a, const proxy::SocketAddress& b) const;
};

// ---- the worker executable a worker process runs ----

struct Artifact {
  std::filesystem::path path;  // absolute
  std::string sha256;          // 64 lower-case hexadecimal characters
};

}  // namespace tolvane::proxy_control
