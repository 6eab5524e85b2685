#pragma once
// Listening sockets owned by the supervisor and handed to worker processes.
//
// A hand-off is one 628-byte record written raw on the worker link, with the listener's descriptor attached
// to the same sendmsg (SCM_RIGHTS). The record keeps the layout of the Windows socket-duplication record
// (WSAPROTOCOL_INFOW, little-endian) so both hosts move the same bytes; our form is marked by its provider id
// and carries the socket's family, type and protocol and the process it was made for. The receiver checks
// all of that against the descriptor it actually got.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>

#include <tolvane/platform/socket.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::socket_handoff {

using platform::SocketAddress;
using platform::UniqueFd;

struct HandoffError {
  enum class Kind {
    InvalidInput,   // a caller's argument is refused ("invalid worker PID")
    UnexpectedEof,  // the link ended inside a record
    WriteZero,      // the link accepted no bytes
    InvalidData,    // a record or the descriptor with it failed a check
    WouldBlock,     // a non-blocking link has nothing to read now
    Os,             // a system call failed; os_error holds its errno
  };
  Kind kind = Kind::Os;
  int os_error = 0;
  std::string message;

  [[nodiscard]] std::string display() const { return message; }
};

inline constexpr std::size_t kRecordSize = 628;
using HandoffRecord = std::array<std::byte, kRecordSize>;

// Byte offsets of the fields our form uses, as in the Windows structure.
namespace record_field {
inline constexpr std::size_t kProviderId = 20;  // 16-byte GUID
inline constexpr std::size_t kVersion = 72;
inline constexpr std::size_t kAddressFamily = 76;
inline constexpr std::size_t kMaxSockaddr = 80;
inline constexpr std::size_t kMinSockaddr = 84;
inline constexpr std::size_t kSocketType = 88;
inline constexpr std::size_t kProtocol = 92;
inline constexpr std::size_t kTargetPid = 112;  // dwProviderReserved
}  // namespace record_field

// The provider id that marks a record made by this layer on a POSIX host.
inline constexpr std::array<std::uint8_t, 16> kPosixProviderId = {
    0x74, 0x6f, 0x6c, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x70, 0x6f, 0x73, 0x69, 0x78, 0x2d, 0x66, 0x64};

// Windows numbering of the record's family field.
inline constexpr std::int32_t kRecordAfInet = 2;
inline constexpr std::int32_t kRecordAfInet6 = 23;

inline constexpr int kListenBacklog = 1024;

// A bound, listening, non-blocking, close-on-exec TCP socket for `address`: IPV6_V6ONLY for IPv6 (never
// dual-stack), SO_REUSEADDR and never SO_REUSEPORT, so no second socket can share the port while it listens.
[[nodiscard]] std::expected<UniqueFd, HandoffError> bind_exclusive_listener(const SocketAddress& address);

// The record that lets process `target_pid` open `socket` (the descriptor itself travels beside it).
[[nodiscard]] std::expected<HandoffRecord, HandoffError> duplicate_socket(int socket,
                                                                          std::uint32_t target_pid);

// Writes the record for `socket` on `link` with the descriptor attached. The socket stays the caller's.
[[nodiscard]] std::expected<void, HandoffError> hand_off_listener(int socket, int link,
                                                                  std::uint32_t worker_pid);

// Writes what a non-blocking link takes now of `record`, from byte `sent` on, with `socket` attached to byte
// 0: the count written, or would_block when the link takes nothing now. For callers that await the link's
// writability themselves (and bound that wait), so a worker that stops reading cannot hang them.
[[nodiscard]] std::expected<std::size_t, HandoffError> send_handoff_bytes(int socket, int link,
                                                                          const HandoffRecord& record,
                                                                          std::size_t sent);

// Reads a worker link. Every byte goes through recvmsg with a control buffer, so descriptors passed with
// the bytes are never dropped. Reads never ask for more than the caller needs, so a read stops at the end
// of the frame or record being read; each descriptor is kept with the stream range of the read that
// delivered it until the record that starts in that range claims it. Descriptors nobody claims are closed.
// Does not own the link.
class LinkReader {
 public:
  explicit LinkReader(int link);
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  [[nodiscard]] int link() const { return link_; }
  // Stream offset of the next byte to be read.
  [[nodiscard]] std::uint64_t position() const { return position_; }

  // One recvmsg of at most out.size() bytes: the count read, 0 at the end of the stream, would_block when
  // the link is non-blocking and empty (for callers that wait for readiness themselves).
  [[nodiscard]] std::expected<std::size_t, HandoffError> read_some(std::span<std::byte> out);
  // Exactly out.size() bytes, waiting for the link when it is non-blocking. The end of the stream before
  // the last byte is unexpected_eof.
  [[nodiscard]] std::expected<void, HandoffError> read_exact(std::span<std::byte> out);

  // The descriptor that came with the byte at stream offset `at`, the first byte of a record. Descriptors
  // that came with earlier bytes were not part of any record and are closed.
  [[nodiscard]] UniqueFd take_descriptor_for(std::uint64_t at);
  // Closes every descriptor that came with a byte before stream offset `end`.
  void discard_descriptors_before(std::uint64_t end);
  [[nodiscard]] std::size_t pending_descriptors() const { return descriptors_.size(); }

 private:
  struct Passed {
    UniqueFd fd;
    std::uint64_t begin = 0;  // the read that delivered it covered [begin, end)
    std::uint64_t end = 0;
  };
  int link_;
  std::uint64_t position_ = 0;
  std::deque<Passed> descriptors_;
};

// Reads one record from the link and returns the listening socket that came with it, non-blocking and owned
// by the caller. A record is refused (and its descriptor closed) unless it carries our provider id, a
// descriptor came with it, the family, type and protocol match that descriptor, the descriptor is a listening
// socket with a local address, and the record was made for this process.
[[nodiscard]] std::expected<UniqueFd, HandoffError> receive_handoff_socket(LinkReader& reader);

// The checks of receive_handoff_socket on a record and the descriptor that came with it.
[[nodiscard]] std::expected<UniqueFd, HandoffError> socket_from_protocol_info(const HandoffRecord& record,
                                                                              UniqueFd descriptor);

}  // namespace tolvane::socket_handoff
