/*
 * Converts worker commands, envelopes and replies to and from JSON text, and builds the IoError
 * values the link reports. Writers append to one string in a fixed key order, while readers accept
 * keys in whatever order they come, ignore unknown ones and refuse duplicates and missing fields.
 * A command's fields sit beside its `type` tag in one object, so the reader holds them as raw text
 * until the tag is known. The command table, the variant's order and the reader's switch must
 * agree.
 */
#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <utility>

#include <tolvane/json/input.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/proxy-control/link/messages.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::proxy_control {

// Other leaves the switch and shares the final return, which also covers a value outside the enum.
std::string_view IoError::kind_name() const {
  switch (kind) {
    case Kind::BrokenPipe:
      return "BrokenPipe";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::InvalidInput:
      return "InvalidInput";
    case Kind::InvalidData:
      return "InvalidData";
    case Kind::UnexpectedEof:
      return "UnexpectedEof";
    case Kind::WriteZero:
      return "WriteZero";
    case Kind::NotFound:
      return "NotFound";
    case Kind::PermissionDenied:
      return "PermissionDenied";
    case Kind::WouldBlock:
      return "WouldBlock";
    case Kind::Other:
      break;
  }
  return "Other";
}

// Escapes quotes and backslashes so the message stays inside its quotes: a"b is shown as a\"b.
// Other characters, line breaks included, are copied unchanged.
std::string IoError::debug() const {
  std::string quoted;
  for (char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Custom { kind: " + std::string(kind_name()) + ", error: \"" + quoted + "\" }";
}

IoError supervisor_error(std::string_view message) {
  return IoError{IoError::Kind::Other, std::string(message), 0};
}

IoError snapshot_rejected_error() {
  return supervisor_error(messages::kSnapshotRejected);
}

// Sorts an errno number into the few kinds callers decide by. Unlisted numbers become Other, but
// the number and its system text are kept in the result.
IoError os_io_error(int error_number) {
  IoError::Kind kind = IoError::Kind::Other;
  switch (error_number) {
    // A write to a closed peer and a reset connection both mean the peer is gone, so callers see
    // one kind.
    case EPIPE:
    case ECONNRESET:
      kind = IoError::Kind::BrokenPipe;
      break;
    case ETIMEDOUT:
      kind = IoError::Kind::TimedOut;
      break;
    // A missing path and an address where nobody listens are reported alike.
    case ENOENT:
    case ECONNREFUSED:
      kind = IoError::Kind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = IoError::Kind::PermissionDenied;
      break;
    // EWOULDBLOCK has the same value on Linux, where a second case label for it would not compile.
    case EAGAIN:
      kind = IoError::Kind::WouldBlock;
      break;
    case EINVAL:
      kind = IoError::Kind::InvalidInput;
      break;
    default:
      break;
  }
  return IoError{kind, platform::os_error_text(error_number), error_number};
}

// Text that stops too early gets the same kind as a stream that ends too early; other JSON errors
// are InvalidData. There is no system error behind either, hence the 0.
IoError json_io_error(const json::Error& error) {
  return IoError{
      error.kind == json::Error::Kind::Eof ? IoError::Kind::UnexpectedEof : IoError::Kind::InvalidData,
      error.display(), 0};
}

namespace {

// The order is part of the code: command_type indexes this table with the variant's index, and
// read_command switches on the position. "drain" is entry 5, so Drain must be alternative 5 and
// case 5. A new command has to be added in all three places.
constexpr std::array<std::string_view, 7> kCommandTypes = {"bootstrap", "install", "pause",   "resume",
                                                           "status",    "drain",   "shutdown"};

template <class T>
void append_record(std::string& out, const T& value) {
  // Only a path can fail to be written, and these records hold none.
  auto text = json::to_json(value);
  out += text ? *text : std::string("null");
}

}  // namespace

// Orders v4 before v6, then by address, then by port, so port 80 sorts before 443 on the same
// address. For v6, flowinfo and scope id break the remaining ties; without them, two addresses
// differing just there would count as one key in an ordered container.
bool AddressOrder::operator()(const proxy::SocketAddress& a, const proxy::SocketAddress& b) const {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) {
    if (a.v4_octets() != b.v4_octets()) return a.v4_octets() < b.v4_octets();
    return a.port() < b.port();
  }
  if (a.v6_bytes() != b.v6_bytes()) return a.v6_bytes() < b.v6_bytes();
  if (a.port() != b.port()) return a.port() < b.port();
  if (a.flowinfo() != b.flowinfo()) return a.flowinfo() < b.flowinfo();
  return a.scope_id() < b.scope_id();
}

std::string_view command_type(const WorkerCommand& command) {
  return kCommandTypes[command.value.index()];
}

// Writes the tag first and the fields next to it, not in a nested object. The key names must match
// those read_command asks for. Commands without fields skip the whole chain, so Pause gives
// {"type":"pause"}.
std::string write_worker_command(const WorkerCommand& command) {
  std::string out = "{\"type\":";
  json::append_string(out, command_type(command));
  if (const auto* bootstrap = std::get_if<Bootstrap>(&command.value)) {
    out += ",\"snapshot\":";
    proxy::snapshot_to_json(bootstrap->snapshot, out);
    out += ",\"added\":";
    append_record(out, bootstrap->added);
    out += ",\"fenced\":";
    append_record(out, bootstrap->fenced);
  } else if (const auto* install = std::get_if<Install>(&command.value)) {
    out += ",\"snapshot\":";
    proxy::snapshot_to_json(install->snapshot, out);
    out += ",\"added\":";
    append_record(out, install->added);
  } else if (const auto* drain = std::get_if<Drain>(&command.value)) {
    out += ",\"incarnation\":";
    json::append_string(out, drain->incarnation);
  }
  out += '}';
  return out;
}

// A Status command with id 2 becomes {"major":1,"request_id":2,"command":{"type":"status"}} when
// major is 1.
std::string write_worker_envelope(const WorkerEnvelope& envelope) {
  std::string out = "{\"major\":" + std::to_string(envelope.major) +
                    ",\"request_id\":" + std::to_string(envelope.request_id) + ",\"command\":";
  out += write_worker_command(envelope.command);
  out += '}';
  return out;
}

// The result is written even when it is null or the reply is a refusal, because
// worker_reply_from_json requires the key.
std::string write_worker_reply_json(const WorkerReply& reply) {
  std::string out = "{\"major\":" + std::to_string(reply.major) +
                    ",\"request_id\":" + std::to_string(reply.request_id) +
                    ",\"ok\":" + (reply.ok ? "true" : "false") + ",\"result\":";
  json::append_compact(out, reply.result);
  out += '}';
  return out;
}

namespace {

// The reader is chosen by the member's C++ type, so changing a field's type also changes which
// JSON values it accepts.
template <class T>
json::Result<void> read_kind(json::Input& in, T& out) {
  return json::kind_of<T>().read(in, out);
}

// Keys of one object, each allowed once whether the reader knows it or not.
class SeenKeys {
 public:
  [[nodiscard]] json::Result<void> add(json::Input& in, std::string_view key) {
    // emplace reports false when the key is already in the set, which makes the second occurrence
    // the error.
    if (!seen_.emplace(key).second)
      return std::unexpected(in.error("duplicate field `" + std::string(key) + "`"));
    return {};
  }

 private:
  std::set<std::string, std::less<>> seen_;
};

// Reads one object named `type_name` in errors: each key allowed once, whether known or not, and its value
// read by `member(in, key)`.
template <class Member>
json::Result<void> read_members(json::Input& in, std::string_view type_name, Member&& member) {
  // Looking at the token before opening the object lets the error name the expected type.
  auto token = in.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != json::Token::Object) return std::unexpected(in.invalid_type(std::string(type_name)));
  if (auto r = in.begin_object(); !r) return r;
  SeenKeys seen;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // An empty key marks the end of the object and is the one successful way out of the loop.
    if (!*key) return {};
    // Copied so that the name does not depend on the input while the value is being read.
    const std::string name(**key);
    // The duplicate test runs before the value is read, so a second occurrence cannot overwrite
    // the first.
    if (auto r = seen.add(in, name); !r) return r;
    // `member` must consume exactly one value, even for a key it does not know; otherwise the next
    // key would be looked for in the wrong place.
    if (auto r = member(name); !r) return r;
  }
}

// The first of the required fields that the object did not have, as the error.
json::Result<void> require_fields(json::Input& in,
                                  std::initializer_list<std::pair<bool, std::string_view>> fields) {
  // The list's order decides which field is named when several are missing. Flags are needed
  // because a default such as 0 or false looks the same as a value that was sent.
  for (auto [present, key] : fields)
    if (!present) return std::unexpected(in.error("missing field `" + std::string(key) + "`"));
  return {};
}

// A field of the command read from the text it had in the document, with the positions of the document.
template <class T>
json::Result<void> read_held(const json::TextInput& document, const json::RawValue& raw, T& out) {
  json::TextInput in = document.input_for(raw);
  if (auto r = read_kind(in, out); !r) return r;
  // Fails if something is left after the value, so a field's text must be used up completely.
  return in.finish();
}

// Names in the held list are unique, since read_members refuses duplicates before a field is
// stored.
struct HeldField {
  std::string key;
  json::RawValue raw;
};

// Works in two passes because the tag may come last, as in {"incarnation":"a","type":"drain"}. The
// first pass finds the tag and holds the other fields; the second reads the ones that command
// needs.
json::Result<void> read_command(json::TextInput& in, WorkerCommand& out) {
  std::optional<std::size_t> type;
  std::vector<HeldField> held;
  auto members = read_members(
      in, "internally tagged enum WorkerCommand", [&](const std::string& name) -> json::Result<void> {
        if (name == "type") {
          // Peeking first gives a number or an object in this place a wrong-type error instead of
          // a string-reading one.
          auto peeked = in.peek();
          if (!peeked) return std::unexpected(std::move(peeked.error()));
          if (*peeked != json::Token::String) return std::unexpected(in.invalid_type("variant identifier"));
          auto word = in.read_string();
          if (!word) return std::unexpected(std::move(word.error()));
          auto found = std::find(kCommandTypes.begin(), kCommandTypes.end(), *word);
          // An unknown command fails at once, before later keys are looked at, and the error lists
          // the accepted names.
          if (found == kCommandTypes.end()) {
            return std::unexpected(in.error(
                "unknown variant `" + std::string(*word) + "`, expected " +
                json::one_of(std::vector<std::string_view>(kCommandTypes.begin(), kCommandTypes.end()))));
          }
          type = static_cast<std::size_t>(found - kCommandTypes.begin());
          return {};
        }
        // Kept as text until the tag is known: each field is then read by its own strict rules.
        auto raw = in.read_raw();
        if (!raw) return std::unexpected(std::move(raw.error()));
        held.push_back(HeldField{name, *raw});
        return {};
      });
  if (!members) return members;
  if (!type) return std::unexpected(in.error("missing field `type`"));

  // Finds a held field and reads it into `member` by that member's type. Held fields that no case
  // asks for are ignored, so a pause carrying an `incarnation` is still a pause.
  auto field = [&](std::string_view key, auto& member) -> json::Result<void> {
    for (const HeldField& h : held)
      if (h.key == key) return read_held(in, h.raw, member);
    return std::unexpected(in.error("missing field `" + std::string(key) + "`"));
  };
  // The numbers are positions in kCommandTypes.
  switch (*type) {
    case 0: {
      Bootstrap bootstrap;
      if (auto r = field("snapshot", bootstrap.snapshot); !r) return r;
      if (auto r = field("added", bootstrap.added); !r) return r;
      if (auto r = field("fenced", bootstrap.fenced); !r) return r;
      // `out` is assigned after the last field has been read, so a failure leaves it as it was.
      // The other cases with fields do the same.
      out.value = std::move(bootstrap);
      return {};
    }
    case 1: {
      Install install;
      if (auto r = field("snapshot", install.snapshot); !r) return r;
      if (auto r = field("added", install.added); !r) return r;
      out.value = std::move(install);
      return {};
    }
    case 2:
      out.value = Pause{};
      return {};
    case 3:
      out.value = Resume{};
      return {};
    case 4:
      out.value = Status{};
      return {};
    case 5: {
      Drain drain;
      if (auto r = field("incarnation", drain.incarnation); !r) return r;
      out.value = std::move(drain);
      return {};
    }
    // This is position 6, shutdown; the lookup above has ruled out larger values.
    default:
      out.value = Shutdown{};
      return {};
  }
}

}  // namespace

// Checks the shape of the envelope but not its version: `major` is returned as read, for the
// caller to judge.
json::Result<WorkerEnvelope> worker_envelope_from_json(std::string_view text) {
  json::TextInput in(text);
  WorkerEnvelope envelope;
  bool major = false, request_id = false, command = false;
  auto members =
      read_members(in, "struct WorkerEnvelope", [&](const std::string& name) -> json::Result<void> {
        if (name == "major") {
          major = true;
          return read_kind(in, envelope.major);
        }
        if (name == "request_id") {
          request_id = true;
          return read_kind(in, envelope.request_id);
        }
        if (name == "command") {
          command = true;
          return read_command(in, envelope.command);
        }
        // Unknown keys are accepted, but their value still has to be stepped over to reach the
        // next key.
        return in.skip();
      });
  if (!members) return std::unexpected(members.error());
  if (auto r = require_fields(in, {{major, "major"}, {request_id, "request_id"}, {command, "command"}}); !r)
    return std::unexpected(r.error());
  // Text after the closing brace is refused. This comes after the field check, so a missing field
  // is the error reported if both apply.
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return envelope;
}

// Like the envelope reader, it leaves the version, the id and `ok` for the caller to judge;
// check_worker_reply does so on the supervisor's side.
json::Result<WorkerReply> worker_reply_from_json(std::string_view text) {
  json::TextInput in(text);
  WorkerReply reply;
  bool major = false, request_id = false, ok = false, result = false;
  auto members = read_members(in, "struct WorkerReply", [&](const std::string& name) -> json::Result<void> {
    if (name == "major") {
      major = true;
      return read_kind(in, reply.major);
    }
    if (name == "request_id") {
      request_id = true;
      return read_kind(in, reply.request_id);
    }
    if (name == "ok") {
      ok = true;
      return read_kind(in, reply.ok);
    }
    if (name == "result") {
      // Set by the key's presence, so "result":null is accepted while a reply without the key
      // fails with a missing field error.
      result = true;
      // The result may be any JSON value, since its shape depends on the command that was sent.
      auto value = in.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      reply.result = std::move(*value);
      return {};
    }
    return in.skip();
  });
  if (!members) return std::unexpected(members.error());
  if (auto r =
          require_fields(in, {{major, "major"}, {request_id, "request_id"}, {ok, "ok"}, {result, "result"}});
      !r)
    return std::unexpected(r.error());
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return reply;
}

}  // namespace tolvane::proxy_control
