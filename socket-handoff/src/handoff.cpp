/*
 * Moves a listening TCP socket from one process to another over a stream link. The sending side
 * reads the socket's family, type and protocol into a fixed-size record, then writes it with the
 * descriptor attached to its first byte. The receiving side counts stream offsets as it reads,
 * queues arriving descriptors with the offsets of their read, and matches one to the record by
 * where that record began. The record's claims are then checked against the descriptor itself
 * before the caller gets it. Failures come back as values, and descriptors held in `UniqueFd` are
 * released on those paths.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/socket-handoff/handoff.hpp>

namespace tolvane::socket_handoff {
namespace {

HandoffError os_error(int error_number) {
  return HandoffError{HandoffError::Kind::Os, error_number, platform::os_error_text(error_number)};
}

HandoffError invalid_data(std::string message) {
  return HandoffError{HandoffError::Kind::InvalidData, 0, std::move(message)};
}

// Stores the value lowest byte first by shifting, so the host's byte order does not matter: 23
// becomes 17 00 00 00 in hex. `get_u32` is the exact inverse.
void put_u32(HandoffRecord& record, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    record[offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const HandoffRecord& record, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= std::to_integer<std::uint32_t>(record[offset + i]) << (8 * i);
  return value;
}

// The error side holds errno. An option value of 0 is still a success, so callers must test the
// result first and the value second.
std::expected<int, int> socket_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return std::unexpected(errno);
  return value;
}

std::expected<void, int> set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(errno);
  return {};
}

// Waits until `fd` is ready for `events`; used when a non-blocking link has to be read or written whole.
std::expected<void, HandoffError> wait_ready(int fd, short events) {
  // The timeout of -1 waits without limit. Poll also returns on a hang-up or error, so success
  // here only means that the caller should try its read or write again, and that call reports the
  // real state.
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return {};
}

// The record's family number for a socket domain, or none for domains a listener cannot have.
std::optional<std::int32_t> record_family(int domain) {
  // The record uses Windows numbers, which differ from the host's for IPv6: Linux has AF_INET6 as
  // 10, and the record carries 23.
  if (domain == AF_INET) return kRecordAfInet;
  if (domain == AF_INET6) return kRecordAfInet6;
  return std::nullopt;
}

}  // namespace

std::expected<UniqueFd, HandoffError> bind_exclusive_listener(const SocketAddress& address) {
  const bool v6 = address.is_v6();
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return std::unexpected(os_error(errno));
  // Both options are set before bind; an IPv6 listener never also takes IPv4 traffic.
  if (v6) {
    if (auto set = set_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1); !set) {
      return std::unexpected(os_error(set.error()));
    }
  }
  // SO_REUSEADDR only lets a restarted supervisor bind over connections left in TIME_WAIT; without
  // SO_REUSEPORT no other socket can bind the port while this one listens.
  if (auto set = set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1); !set) {
    return std::unexpected(os_error(set.error()));
  }
  if (auto set = platform::set_nonblocking(fd.get()); !set) return std::unexpected(os_error(set.error()));

  // `sockaddr_storage` has room for either family; the returned length tells bind how much of it
  // is used.
  sockaddr_storage sa{};
  const unsigned length = address.to_sockaddr(sa);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), length) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(os_error(errno));
  return fd;
}

// Every described property is read from the socket, not taken from the caller, so the record
// agrees with the descriptor that the receiver will check it against. The pid is stored as given;
// `hand_off_listener` is where zero is refused.
std::expected<HandoffRecord, HandoffError> duplicate_socket(int socket, std::uint32_t target_pid) {
  auto domain = socket_option(socket, SOL_SOCKET, SO_DOMAIN);
  if (!domain) return std::unexpected(os_error(domain.error()));
  auto type = socket_option(socket, SOL_SOCKET, SO_TYPE);
  if (!type) return std::unexpected(os_error(type.error()));
  auto protocol = socket_option(socket, SOL_SOCKET, SO_PROTOCOL);
  if (!protocol) return std::unexpected(os_error(protocol.error()));
  auto family = record_family(*domain);
  if (!family) return std::unexpected(os_error(EAFNOSUPPORT));

  // Zero-filled, so the fields not set below go out as zeros and not as leftover memory.
  HandoffRecord record{};
  for (std::size_t i = 0; i < kPosixProviderId.size(); ++i) {
    record[record_field::kProviderId + i] = static_cast<std::byte>(kPosixProviderId[i]);
  }
  put_u32(record, record_field::kVersion, 2);
  put_u32(record, record_field::kAddressFamily, static_cast<std::uint32_t>(*family));
  // Both sizes are the same because each family has one fixed address size: 16 bytes for IPv4, 28
  // for IPv6. `socket_from_protocol_info` does not read them, nor the version.
  put_u32(record, record_field::kMaxSockaddr,
          *family == kRecordAfInet6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  put_u32(record, record_field::kMinSockaddr,
          *family == kRecordAfInet6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  put_u32(record, record_field::kSocketType, static_cast<std::uint32_t>(*type));
  put_u32(record, record_field::kProtocol, static_cast<std::uint32_t>(*protocol));
  put_u32(record, record_field::kTargetPid, target_pid);
  return record;
}

// Blocks until the whole record is written, however long the worker takes to read. If the link
// takes 200 bytes first, the next call starts at 200 with 428 left. An error after a partial write
// leaves a cut record on the link, so the link cannot simply be reused for a new one.
std::expected<void, HandoffError> hand_off_listener(int socket, int link, std::uint32_t worker_pid) {
  if (worker_pid == 0)
    return std::unexpected(HandoffError{HandoffError::Kind::InvalidInput, 0, "invalid worker PID"});
  auto record = duplicate_socket(socket, worker_pid);
  if (!record) return std::unexpected(record.error());

  std::size_t sent = 0;
  while (sent < record->size()) {
    auto n = send_handoff_bytes(socket, link, *record, sent);
    if (!n) {
      if (n.error().kind == HandoffError::Kind::WouldBlock) {
        if (auto ready = wait_ready(link, POLLOUT); !ready) return ready;
        // `sent` is unchanged, so a retry at 0 attaches the descriptor again; nothing was
        // delivered by the refused attempt.
        continue;
      }
      return std::unexpected(n.error());
    }
    sent += *n;
  }
  return {};
}

// `sent` must be below the record size, since an empty remainder would be reported as WriteZero.
std::expected<std::size_t, HandoffError> send_handoff_bytes(int socket, int link, const HandoffRecord& record,
                                                            std::size_t sent) {
  // The descriptor goes with the first bytes of the record; the rest of a partial write follows plainly.
  iovec io{const_cast<std::byte*>(record.data()) + sent, record.size() - sent};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // Only the call that starts at byte 0 carries control data. Attaching it to later pieces would
  // give the worker an extra descriptor for each piece.
  if (sent == 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &socket, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed link into an EPIPE error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT keeps this one call from blocking even when the link itself is in
    // blocking mode.
    const ssize_t n = ::sendmsg(link, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(
            HandoffError{HandoffError::Kind::WouldBlock, errno, platform::os_error_text(errno)});
      return std::unexpected(os_error(errno));
    }
    if (n == 0)
      return std::unexpected(HandoffError{HandoffError::Kind::WriteZero, 0, "failed to write whole buffer"});
    return static_cast<std::size_t>(n);
  }
}

LinkReader::LinkReader(int link) : link_(link) {}

std::expected<std::size_t, HandoffError> LinkReader::read_some(std::span<std::byte> out) {
  // Room for many descriptors: a sender may attach more than the one a record carries, and whatever the
  // kernel cannot deliver into this buffer it closes rather than leaking.
  constexpr std::size_t kMaxDescriptors = 64;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  iovec io{out.data(), out.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // The close-on-exec flag is set as the descriptor is received, leaving no gap in which another
    // thread's fork and exec could inherit it.
    n = ::recvmsg(link_, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(
          HandoffError{HandoffError::Kind::WouldBlock, errno, platform::os_error_text(errno)});
    }
    return std::unexpected(os_error(errno));
  }
  const std::uint64_t begin = position_;
  position_ += static_cast<std::uint64_t>(n);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // `cmsg_len` includes the header. With a 16-byte header and 4-byte ints, a length of 24 means
    // two descriptors.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      // Ownership is taken at once. Appending in read order keeps the queue sorted by offset,
      // which the functions that pop only from the front rely on.
      descriptors_.push_back(Passed{UniqueFd(fd), begin, position_});
    }
  }
  return static_cast<std::size_t>(n);
}

// An empty span returns at once without touching the link. On failure the bytes already read are
// consumed and `position_` stays advanced, so the call cannot be repeated from the start.
std::expected<void, HandoffError> LinkReader::read_exact(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = read_some(out.subspan(done));
    if (!got) {
      if (got.error().kind == HandoffError::Kind::WouldBlock) {
        if (auto ready = wait_ready(link_, POLLIN); !ready) return ready;
        continue;
      }
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return std::unexpected(
          HandoffError{HandoffError::Kind::UnexpectedEof, 0, "failed to fill whole buffer"});
    }
    done += *got;
  }
  return {};
}

UniqueFd LinkReader::take_descriptor_for(std::uint64_t at) {
  // A record's descriptor rides on its first bytes, so the read that delivered it covered the record's
  // first byte; one whose read ended before the record came with other bytes and belongs to nothing.
  while (!descriptors_.empty() && descriptors_.front().end <= at)
    descriptors_.pop_front();
  // For a record starting at 100, a descriptor from read [90, 100) was dropped above, and one from
  // [100, 400) is claimed here. If the front came from [400, 728), it stays queued and the result
  // is empty.
  if (!descriptors_.empty() && descriptors_.front().begin <= at) {
    UniqueFd fd = std::move(descriptors_.front().fd);
    descriptors_.pop_front();
    return fd;
  }
  return UniqueFd();
}

// Tests where a read began, not where it ended, so a read that straddles `end` loses its
// descriptors too.
void LinkReader::discard_descriptors_before(std::uint64_t end) {
  while (!descriptors_.empty() && descriptors_.front().begin < end)
    descriptors_.pop_front();
}

// Takes the descriptor by value, so each refusal below closes it on return. The provider id is
// checked first because the other fields have this meaning only in our form of the record.
std::expected<UniqueFd, HandoffError> socket_from_protocol_info(const HandoffRecord& record,
                                                                UniqueFd descriptor) {
  if (!std::equal(kPosixProviderId.begin(), kPosixProviderId.end(),
                  record.begin() + record_field::kProviderId,
                  [](std::uint8_t a, std::byte b) { return a == std::to_integer<std::uint8_t>(b); })) {
    return std::unexpected(invalid_data("hand-off record is not of this host's form"));
  }
  if (!descriptor) return std::unexpected(invalid_data("hand-off record arrived without its socket"));
  const int fd = descriptor.get();
  auto domain = socket_option(fd, SOL_SOCKET, SO_DOMAIN);
  if (!domain) return std::unexpected(invalid_data("hand-off descriptor is not a socket"));
  auto family = record_family(*domain);
  if (!family || static_cast<std::uint32_t>(*family) != get_u32(record, record_field::kAddressFamily)) {
    return std::unexpected(invalid_data("hand-off record family does not match its socket"));
  }
  auto type = socket_option(fd, SOL_SOCKET, SO_TYPE);
  // Agreement is not enough: a datagram socket with a matching record is refused too. The protocol
  // check below is equally strict about TCP.
  if (!type || *type != SOCK_STREAM ||
      static_cast<std::uint32_t>(*type) != get_u32(record, record_field::kSocketType)) {
    return std::unexpected(invalid_data("hand-off record type does not match its socket"));
  }
  auto protocol = socket_option(fd, SOL_SOCKET, SO_PROTOCOL);
  if (!protocol || *protocol != IPPROTO_TCP ||
      static_cast<std::uint32_t>(*protocol) != get_u32(record, record_field::kProtocol)) {
    return std::unexpected(invalid_data("hand-off record protocol does not match its socket"));
  }
  // SO_ACCEPTCONN reads 1 only after listen, so a connected or merely bound TCP socket stops here.
  auto listening = socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN);
  if (!listening || *listening != 1) return std::unexpected(invalid_data("hand-off socket is not listening"));
  // Compares with this process's own getpid, so sender and receiver must see the same pid
  // numbering.
  if (get_u32(record, record_field::kTargetPid) != static_cast<std::uint32_t>(::getpid())) {
    return std::unexpected(invalid_data("hand-off record was made for another process"));
  }
  // The address itself is not used; the call only has to succeed.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(os_error(errno));
  // The non-blocking flag belongs to the open file description, which a passed descriptor shares
  // with the sender's, so setting it here affects both.
  if (auto set = platform::set_nonblocking(fd); !set) return std::unexpected(os_error(set.error()));
  return descriptor;
}

std::expected<UniqueFd, HandoffError> receive_handoff_socket(LinkReader& reader) {
  // Taken before the read, because `read_exact` advances the position and the descriptor is looked
  // up by the record's first byte.
  const std::uint64_t start = reader.position();
  HandoffRecord record{};
  if (auto read = reader.read_exact(record); !read) {
    // A cut record: whatever descriptor came with its bytes is closed here, not left for the next reader.
    reader.discard_descriptors_before(reader.position());
    return std::unexpected(read.error());
  }
  return socket_from_protocol_info(record, reader.take_descriptor_for(start));
}

}  // namespace tolvane::socket_handoff
