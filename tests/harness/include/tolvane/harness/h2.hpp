#pragma once
// Raw HTTP/2 for tests that must send or see exact frames, which the command-line clients cannot: stay
// silent, hold back WINDOW_UPDATE, answer a PING by hand, never read. Frames built and read by hand, header
// blocks of literal fields, and a blocking client over the harness's raw socket client, whose every wait
// is bounded.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/harness/http.hpp>

namespace tolvane::harness::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Type : std::uint8_t {
  Data = 0x0,
  Headers = 0x1,
  Priority = 0x2,
  RstStream = 0x3,
  Settings = 0x4,
  PushPromise = 0x5,
  Ping = 0x6,
  Goaway = 0x7,
  WindowUpdate = 0x8,
  Continuation = 0x9,
};

inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;

inline constexpr std::uint16_t kInitialWindowSize = 0x4;
// The largest window a WINDOW_UPDATE may open (2^31 - 1).
inline constexpr std::uint32_t kMaxWindow = 0x7fffffff;
// Every window starts at this size, whatever SETTINGS say of the streams' windows.
inline constexpr std::uint32_t kDefaultWindow = 65535;

struct Frame {
  Type type = Type::Data;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;

  [[nodiscard]] bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// One frame's bytes.
[[nodiscard]] std::string frame(Type type, std::uint8_t flags, std::uint32_t stream,
                                std::string_view payload);
// A SETTINGS frame with these (identifier, value) pairs.
[[nodiscard]] std::string settings(
    std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> values = {});
[[nodiscard]] std::string window_update(std::uint32_t stream, std::uint32_t increment);
// Four bytes, most significant first, and back (of the first four bytes of `bytes`).
[[nodiscard]] std::string u32(std::uint32_t value);
[[nodiscard]] std::uint32_t read_u32(std::string_view bytes);

// The whole frames at the start of `bytes`; `consumed`, when given, is set to the bytes they took.
[[nodiscard]] std::vector<Frame> parse_frames(std::string_view bytes, std::size_t* consumed = nullptr);
// The frames in `bytes` as "type@stream" words (a run of DATA frames as one word with its count) and the
// byte count, for a failure's account.
[[nodiscard]] std::string describe(std::string_view bytes);

// An HPACK header block of literal fields without indexing (names and values shorter than 127 bytes, not
// Huffman coded).
[[nodiscard]] std::string literal_block(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
// The block of a request on the "http" scheme.
[[nodiscard]] std::string request_block(std::string_view method, std::string_view path,
                                        std::string_view authority);

// What a client with prior knowledge sends to ask for one GET on stream 1: the preface, SETTINGS and one
// HEADERS frame. With `wide_windows` the client opens its stream and connection windows as far as they go,
// so that only its socket can hold the server back. `path` and `authority` are shorter than 127 bytes.
[[nodiscard]] std::string prior_knowledge_get(std::string_view path, std::string_view authority,
                                              bool wide_windows);

// How a stream ended as its client saw it.
struct StreamEnd {
  enum class Kind : std::uint8_t {
    Ended,            // HEADERS or DATA with END_STREAM: answered whole
    Reset,            // RST_STREAM for the stream
    ConnectionEnded,  // GOAWAY, or the connection closed or reset, before either
  };
  Kind kind = Kind::Ended;
  // The DATA payload bytes the stream carried until then.
  std::size_t data = 0;
};
[[nodiscard]] const char* name_of(StreamEnd::Kind kind);

// How `stream` ends in `frames`, or none when they do not say yet.
[[nodiscard]] std::optional<StreamEnd> stream_end_in(const std::vector<Frame>& frames, std::uint32_t stream);

// A blocking HTTP/2 client speaking frames itself on a loopback connection.
class Client {
 public:
  explicit Client(std::uint16_t port, RawClient::Options options = {}) : raw_(port, options) {}
  explicit Client(RawClient raw) : raw_(std::move(raw)) {}

  [[nodiscard]] bool connected() const { return raw_.connected(); }
  [[nodiscard]] RawClient& raw() { return raw_; }
  // How long one read_frame() waits at most.
  void set_timeout(std::chrono::milliseconds limit) { timeout_ = limit; }

  bool send(std::string_view bytes) { return raw_.send(bytes); }
  bool send_frame(Type type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    return raw_.send(frame(type, flags, stream, payload));
  }
  // The preface and `settings_frame`, then the server's SETTINGS are acknowledged once they come.
  bool start(const std::string& settings_frame = settings());

  // The next frame; none at the end of the connection, on an error or when the timeout passes.
  [[nodiscard]] std::optional<Frame> read_frame();
  // The next frame of `type`, the others passed over.
  [[nodiscard]] std::optional<Frame> read_until(Type type);
  // How `stream` ends within `limit`, the other frames passed over; none when `limit` passes first.
  [[nodiscard]] std::optional<StreamEnd> stream_end(std::uint32_t stream, std::chrono::milliseconds limit);
  // Whether the connection ended (or was reset) by the last read.
  [[nodiscard]] bool ended() const { return raw_.ended(); }
  // Closes the connection.
  void close() { raw_ = RawClient(platform::UniqueFd()); }

  // One line per frame read: type, flags, stream and length.
  std::string log;

 private:
  [[nodiscard]] std::optional<Frame> read_frame(std::chrono::milliseconds limit);

  RawClient raw_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(5)};
};

}  // namespace tolvane::harness::h2
