#pragma once
// A stand-in for the cloud control plane: tolvane.v1.CloudControlPlane over grpc++ with TLS on
// 127.0.0.1, the cluster's CA made at start, answers chosen per call by a script, and a record of
// everything received. Used in-process by tests and as the program tolvane-control-plane-sim.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::sim::control_plane {

struct RegisterScript {
  enum class Mode {
    Accept,       // signs the CSR and answers the bundle values (plus fields the agent ignores)
    Refuse,       // ok false with `message`
    Status,       // ends the call with `code` and `message`
    Hang,         // never answers
    Drop,         // reads the request, then closes every connection and stops serving
    Key31,        // accept, but a cluster key of 31 bytes
    Key33,        // ... of 33 bytes
    EmptyNodeId,  // ... with an empty node id
    OtherKey,     // ... with a certificate for another key
    EmptyChain,   // ... with no CA chain
    Raw,          // answers the bytes of `hex` as they stand
  };
  Mode mode = Mode::Accept;
  int code = 14;
  std::string message;
  std::string hex;
  // How long the call waits (recorded at once) before it answers as its mode says: a slow control plane.
  std::chrono::milliseconds delay{0};
  // After the delay, the call goes on waiting while this file exists: a control plane that stays slow
  // for exactly as long as a test needs, whatever the machine's load.
  std::string hold_file;
};

struct ResyncScript {
  enum class Mode {
    Empty,        // metadata with no identity
    Matching,     // the request's own cluster and node
    Conflicting,  // another cluster
    OtherNode,    // the request's cluster, another node
    Status,
    Hang,
    Raw,
  };
  Mode mode = Mode::Matching;
  int code = 14;
  std::string message;
  std::string hex;
};

// A downstream message: "hex:" followed by its bytes in hex, or a DownstreamMessage in protobuf text form.
struct CommandChannelScript {
  std::vector<std::string> at_open;
  // (k, message): sent after the k-th upstream message (counted from 1).
  std::vector<std::pair<int, std::string>> after_upstream;
  // What happens once every scripted message is out.
  enum class End { StayOpen, Ok, Status, Drop };
  End end = End::StayOpen;
  int code = 14;
  std::string message;
};

// The ProxyChannel streams: messages are ProxyDownstream (hex or text form), counted against the
// tunnel's upstream messages; the simulator reads upstream normally, `read_delay` apart, or not at all
// (until resume_tunnel_reading).
inline constexpr std::size_t kKeptChunkData = 1024;

struct ProxyChannelScript : CommandChannelScript {
  enum class Reading { Normal, Slow, Never };
  Reading reading = Reading::Normal;
  std::chrono::milliseconds read_delay{0};
  // Returns one response credit for every answer chunk it reads, as a control plane passing the bytes on
  // to a client that keeps up would.
  bool return_credits = false;
  // When false, answer chunks over kKeptChunkData bytes are recorded without their data (the record tells
  // the size): a long transfer would otherwise keep every byte it moved. Short answers stay readable.
  bool record_data = true;
  // Request bodies fed under the agent's grants: the head (a ProxyDownstream with a head) goes at open,
  // then one piece of `bytes` for every frame the agent grants, then the end.
  struct Upload {
    std::string head;
    std::uint64_t bytes = 0;
    std::size_t piece = 32768;
  };
  std::vector<Upload> uploads;
};

// What the simulator has read of one tunnelled request's answer.
struct TunnelProgress {
  std::uint64_t body_bytes = 0;  // answer chunk bytes
  bool ended = false;            // an end or an error came
  std::string error;             // the error's code
};

struct PushEventsScript {
  enum class Mode {
    Echo,        // acknowledges each batch with its cursor
    Changed,     // ... with the cursor plus one
    SevenBytes,  // ... with the first seven bytes of the cursor
    Never,       // never acknowledges
    End,         // ends the stream with OK at the first batch
  };
  Mode mode = Mode::Echo;
};

struct PushTelemetryScript {
  enum class Mode { Ok, NotOk, Never, End };
  Mode mode = Mode::Ok;
};

struct Script {
  RegisterScript register_call;
  ResyncScript resync_call;
  CommandChannelScript command_channel;
  PushEventsScript push_events;
  PushTelemetryScript push_telemetry;
  ProxyChannelScript proxy_channel;
};

// {"register": {"mode": "accept", "code": 14, "message": "...", "hex": "...", "delay_ms": N,
//               "hold_file": PATH}, "resync":
// {...},
//  "command_channel": {"at_open": [MESSAGE...], "after_upstream": [[K, MESSAGE]...],
//                      "end": "stay_open"|"ok"|"status"|"drop", "code": N, "message": "..."},
//  "push_events": {"mode": "echo"|"changed"|"seven_bytes"|"never"|"end"},
//  "push_telemetry": {"mode": "ok"|"not_ok"|"never"|"end"},
//  "proxy_channel": {as command_channel, with ProxyDownstream messages, and
//                    "reading": "normal"|"slow"|"never", "read_delay_ms": N, "return_credits": BOOL,
//                    "record_data": BOOL, "uploads": [{"head": MESSAGE, "bytes": N, "piece": N}...]}};
// every member may be left out.
[[nodiscard]] std::expected<Script, std::string> parse_script(std::string_view json_text);

// What the appliance gets on acceptance.
struct ClusterValues {
  std::string cluster_uuid = "cluster-sim-1";
  std::string node_id = "node-sim-1";
  std::string cluster_secret_key = std::string(32, '\x5a');
};

// One message (or call) received.
struct Received {
  std::string call;  // "Register", "Resync", ...
  std::int64_t unix_ms = 0;
  std::string text;  // the decoded message in protobuf text form, or the decoder's error
  std::string hex;   // the bytes received
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<std::int64_t> deadline_ms;  // time left when the call arrived; none without a deadline
  std::string client_certificate;           // PEM of the client's leaf, empty when none was presented
  std::string csr_check;                    // Register: "ok" or why the CSR is not what the agent sends
  std::optional<std::uint64_t> data_bytes;  // ProxyChannel: the size of a chunk recorded without its data
  [[nodiscard]] std::string json_line() const;
};

struct Options {
  std::vector<std::string> dns_names = {"cp.tolvane.test"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  int port = 0;  // 0: any free port
  // When set, the script is read from this file at every call (a missing file is the default script).
  std::optional<std::filesystem::path> script_file;
  // When set, every record is appended to this file as a JSON line.
  std::optional<std::filesystem::path> record_file;
  ClusterValues cluster;
};

class Simulator {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Simulator>, std::string> start(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  [[nodiscard]] int port() const;
  [[nodiscard]] std::string endpoint() const;  // "https://127.0.0.1:PORT"
  [[nodiscard]] std::string ca_pem() const;  // the cluster CA: signs the server's and the nodes' certificates
  // A client certificate (leaf PEM) and its key (PKCS#8 PEM) issued by the cluster CA.
  [[nodiscard]] std::pair<std::string, std::string> issue_client(const std::string& common_name) const;

  void set_script(Script script);
  // Sends a downstream message (the form of CommandChannelScript) on every open CommandChannel stream;
  // returns how many streams took it, or the message's fault.
  [[nodiscard]] std::expected<int, std::string> send_downstream(const std::string& message);
  // The same for the open ProxyChannel streams, with a ProxyDownstream message.
  [[nodiscard]] std::expected<int, std::string> send_tunnel(const std::string& message);
  // Starts an upload (the form of ProxyChannelScript::uploads) on every open ProxyChannel stream.
  [[nodiscard]] std::expected<int, std::string> start_tunnel_upload(const ProxyChannelScript::Upload& upload);
  // Ends every open ProxyChannel stream: with OK when `code` is 0, else with that status.
  void end_tunnels(int code = 0, const std::string& message = "");
  // Sets whether the open ProxyChannel streams read their upstream messages (a peer that stops reading
  // holds the agent at its queue sizes).
  void set_tunnel_reading(bool reading);
  [[nodiscard]] int open_tunnels() const;
  // What has come of one tunnelled request so far (nothing yet: all zero).
  [[nodiscard]] TunnelProgress tunnel_progress(const std::string& request_id) const;
  [[nodiscard]] std::vector<Received> received() const;
  // How many messages have been received, without copying them (for load that waits on a count).
  [[nodiscard]] std::size_t received_count() const;
  // Blocks until the server has stopped (after `drop`, or shutdown()).
  void wait();
  void shutdown();

  struct State;

 private:
  explicit Simulator(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A TCP port on 127.0.0.1 that completes connections (in the kernel's backlog) and never speaks.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tolvane::sim::control_plane
