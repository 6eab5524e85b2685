/*
 * Exercises the hand-off of listening TCP sockets between processes, using real kernel sockets.
 * Listeners are bound to loopback or wildcard addresses, described by a fixed-size record, sent
 * over a Unix stream pair with the descriptor attached, and taken out again through a LinkReader.
 * The small helpers read kernel state (options, inodes, ports, open descriptors) so that the tests
 * compare what the kernel holds and not only what the library returns. Refusals are checked by
 * error kind and text, and by comparing the open descriptors before and after. The last test forks
 * a worker, hands it listeners and fetches a page from it, which needs Linux's /proc and the curl
 * program; the option test also runs ss.
 */
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/socket-handoff/handoff.hpp>

namespace tolvane::socket_handoff {
namespace {

constexpr std::array<std::uint8_t, 4> kLoopback4 = {127, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Returns descriptor numbers as text. The directory iterator has a descriptor of its own, which
// appears in the listing too, but it takes the lowest free number: with 0 to 5 open it is 6 in
// both snapshots, so equal sets still mean nothing leaked. Had 6 leaked in between, the second
// snapshot would reach 7.
std::set<std::string> open_fds() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// A failed query records a test failure and still returns, so the caller's own comparison runs as
// well.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0) << std::strerror(errno);
  return value;
}

// Descriptors that refer to one socket report the same inode whatever their numbers, which is how
// the tests tell a passed socket from a newly made one.
ino_t inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Tests bind port 0 and let the kernel pick, so the real port has to be read back.
// sockaddr_storage has room for either family, and the family decides where the port is read from.
std::uint16_t local_port(int fd) {
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length), 0);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// A connected pair of blocking stream sockets, closed when the scope ends. Tests reset the sender
// early when the receiving side has to see end of file.
struct Link {
  UniqueFd sender;
  UniqueFd receiver;
  Link() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sender.reset(fds[0]);
    receiver.reset(fds[1]);
  }
};

// Writes `bytes` on the link with `fd` attached (no descriptor when fd < 0).
void send_with_fd(int link, std::span<const std::byte> bytes, int fd) {
  // iovec has no const form; sendmsg only reads from the buffer, so the cast does not lead to a
  // write.
  iovec io{const_cast<std::byte*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // CMSG_SPACE counts the padding after the payload and CMSG_LEN does not: on 64-bit Linux they
  // give 24 and 20 for one int. The buffer is sized with the first and cmsg_len is set with the
  // second. The alignment is needed because the buffer is accessed as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  // ASSERT_EQ leaves only this helper, so the calling test goes on after a failure here.
  ASSERT_EQ(::sendmsg(link, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()))
      << std::strerror(errno);
}

// Least significant byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void put_u32(HandoffRecord& record, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    record[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

// The inverse of put_u32: the bytes 17 00 00 00 (hex) give 23.
std::uint32_t get_u32(const HandoffRecord& record, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= std::to_integer<std::uint32_t>(record[offset + i]) << (8 * i);
  return value;
}

TEST(BindExclusiveListener, SetsTheOptionsOfEachFamily) {
  struct Case {
    const char* name;
    SocketAddress address;
    int domain;
  };
  const Case cases[] = {
      {"ipv4 loopback", SocketAddress::v4(kLoopback4, 0), AF_INET},
      {"ipv6 loopback", SocketAddress::v6(kLoopback6, 0), AF_INET6},
      {"ipv6 any", SocketAddress::v6({}, 0), AF_INET6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = bind_exclusive_listener(c.address);
    ASSERT_TRUE(listener) << listener.error().display();
    const int fd = listener->get();
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_DOMAIN), c.domain);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    // On Linux this lets a restarted program bind while old connections linger in TIME_WAIT, but
    // it does not let two listeners share an address. SO_REUSEPORT would allow that, so it has to
    // stay off.
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_REUSEPORT), 0);
    // The option exists only on IPv6 sockets; asking an IPv4 one would fail inside option().
    if (c.domain == AF_INET6) {
      EXPECT_EQ(option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    }
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // A listening socket's send queue column in ss is its backlog.
    const auto port = std::to_string(local_port(fd));
    auto ss = harness::run_program({"ss", "-Hltn", "sport = :" + port});
    ASSERT_EQ(ss.exit_code, 0) << ss.err;
    // The surrounding spaces keep a longer number such as 10240 from matching. The kernel caps a
    // backlog at net.core.somaxconn, so the host's limit must be at least 1024.
    EXPECT_NE(ss.out.find(" 1024 "), std::string::npos) << ss.out;
  }
}

TEST(BindExclusiveListener, IpV4AndIpV6ShareAPortButNeverOneAddress) {
  auto v4 = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(v4) << v4.error().display();
  const std::uint16_t port = local_port(v4->get());
  // The IPv6 listener is IPv6 only, so the same port on [::1] and even on [::] is free.
  auto v6 = bind_exclusive_listener(SocketAddress::v6(kLoopback6, port));
  ASSERT_TRUE(v6) << v6.error().display();
  auto any6 = bind_exclusive_listener(SocketAddress::v6({}, port));
  EXPECT_FALSE(any6);  // [::1]:port is taken

  // Taken after the attempt on [::], so the set holds the two listeners that must remain and the
  // comparison below covers the three attempts in the loop.
  const auto before = open_fds();
  for (const auto& taken : {SocketAddress::v4(kLoopback4, port), SocketAddress::v4({}, port),
                            SocketAddress::v6(kLoopback6, port)}) {
    auto second = bind_exclusive_listener(taken);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, HandoffError::Kind::Os);
    EXPECT_EQ(second.error().os_error, EADDRINUSE);
    EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(BindExclusiveListener, UnknownScopeIsABindError) {
  // A link-local address with a scope that names no interface must fail at bind, not bind elsewhere.
  std::array<std::uint8_t, 16> link_local{0xfe, 0x80};
  // Completes the address fe80::1.
  link_local[15] = 1;
  auto listener = bind_exclusive_listener(SocketAddress::v6(link_local, 0).with_scope_id(999999));
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().kind, HandoffError::Kind::Os);
}

TEST(HandoffRecord, KeepsTheFieldsAtTheirOffsets) {
  auto listener = bind_exclusive_listener(SocketAddress::v6(kLoopback6, 0));
  ASSERT_TRUE(listener);
  // Four different bytes make a wrong byte order visible. The record is only inspected here, so
  // the id need not belong to a running process.
  auto record = duplicate_socket(listener->get(), 0x01020304);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->size(), 628u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(std::to_integer<std::uint8_t>((*record)[20 + i]), kPosixProviderId[i]);
  }
  // Linux numbers AF_INET6 as 10, so the family must be translated when the record is made. IPv4
  // is 2 in both numberings, which is why the IPv6 record is the telling case.
  EXPECT_EQ(get_u32(*record, 76), 23u);  // AF_INET6 as Windows numbers it
  EXPECT_EQ(get_u32(*record, 88), 1u);   // SOCK_STREAM
  EXPECT_EQ(get_u32(*record, 92), 6u);   // IPPROTO_TCP
  EXPECT_EQ(get_u32(*record, 80), 28u);
  // Little-endian target process id in dwProviderReserved.
  EXPECT_EQ(std::to_integer<int>((*record)[112]), 0x04);
  EXPECT_EQ(std::to_integer<int>((*record)[115]), 0x01);

  auto v4 = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(v4);
  auto record4 = duplicate_socket(v4->get(), 7);
  ASSERT_TRUE(record4);
  EXPECT_EQ(get_u32(*record4, 76), 2u);
  EXPECT_EQ(get_u32(*record4, 80), 16u);
}

TEST(HandOffListener, ProcessIdZeroWritesNothing) {
  auto listener = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(listener);
  Link link;
  auto sent = hand_off_listener(listener->get(), link.sender.get(), 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, HandoffError::Kind::InvalidInput);
  EXPECT_EQ(sent.error().display(), "invalid worker PID");
  char byte;
  // The link is blocking, so MSG_DONTWAIT keeps an empty one from hanging the test. The sender is
  // still open, hence EAGAIN means that no byte was written, where a closed peer would give 0.
  EXPECT_EQ(::recv(link.receiver.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// The non-blocking form never waits: a full link takes nothing and says so; once there is room the rest
// of the record follows, and the descriptor, sent with its first bytes, arrives once.
TEST(SendHandoffBytes, AFullLinkWouldBlockAndTheRecordResumes) {
  auto listener = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(listener);
  Link link;
  ASSERT_EQ(::fcntl(link.sender.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  // A partial send still counts as progress; the loop ends once the link's buffer accepts nothing
  // more.
  while (::send(link.sender.get(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  auto record = duplicate_socket(listener->get(), static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(record);
  auto full = send_handoff_bytes(listener->get(), link.sender.get(), *record, 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, HandoffError::Kind::WouldBlock);

  // Another thread reads the link to its end while this one sends the record piece by piece.
  std::size_t descriptors = 0;
  // The filler has to be drained before the record fits, so reading must run alongside the sending
  // loop. The count is written by this thread and read after join, which orders the two accesses.
  std::thread reader([&] {
    LinkReader r(link.receiver.get());
    std::vector<std::byte> chunk(4096);
    for (;;) {
      auto got = r.read_some(chunk);
      // End of file arrives only after the sender is reset below.
      if (!got || *got == 0) break;
    }
    descriptors = r.pending_descriptors();
  });
  std::size_t sent = 0;
  // Bounds the retries, so that a link that never drains ends in a failed size check instead of a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent < kRecordSize && std::chrono::steady_clock::now() < deadline) {
    // The offset tells the sender where to resume: if the first call took 200 of the 628 bytes,
    // the next starts at 200 and has 428 left.
    auto n = send_handoff_bytes(listener->get(), link.sender.get(), *record, sent);
    if (n) {
      sent += *n;
    } else {
      ASSERT_EQ(n.error().kind, HandoffError::Kind::WouldBlock);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(sent, kRecordSize);
  // Must come before join: the reader stops at end of file, and with the sender still open both
  // threads would wait for each other.
  link.sender.reset();
  reader.join();
  EXPECT_EQ(descriptors, 1u);
}

TEST(ReceiveHandoffSocket, ReceivesTheSameSocketTwice) {
  auto listener = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(listener);
  Link link;
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Both records are queued before the first read, so the reader has to split the stream at the
  // record boundary and pair each descriptor with its own record.
  ASSERT_TRUE(hand_off_listener(listener->get(), link.sender.get(), self));
  ASSERT_TRUE(hand_off_listener(listener->get(), link.sender.get(), self));
  LinkReader reader(link.receiver.get());
  for (int i = 0; i < 2; ++i) {
    auto socket = receive_handoff_socket(reader);
    ASSERT_TRUE(socket) << socket.error().display();
    EXPECT_NE(socket->get(), listener->get());
    EXPECT_EQ(inode(socket->get()), inode(listener->get()));
    // Close-on-exec belongs to a single descriptor and does not travel with it, so the receiving
    // side has to set it. Non-blocking mode belongs to the open socket that both descriptors
    // share.
    EXPECT_TRUE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(socket->get(), F_GETFL) & O_NONBLOCK);
  }
  EXPECT_EQ(reader.position(), 2 * kRecordSize);
  EXPECT_EQ(reader.pending_descriptors(), 0u);
}

// Every refused or cut record leaves the process with exactly the descriptors it had before.
TEST(ReceiveHandoffSocket, RefusedRecordsLeakNoDescriptor) {
  auto listener = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(listener);
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Bound below but never put into listening state, for the "not listening" case.
  UniqueFd unlistening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(unlistening.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto good = *duplicate_socket(listener->get(), self);

  struct Case {
    const char* name;
    HandoffRecord record;
    int fd;              // descriptor attached to the record, or -1
    std::size_t length;  // bytes written before the link is closed
    HandoffError::Kind kind;
    const char* message;
  };
  // Changes one 32-bit field in a copy of the valid record, so a case built with it differs from
  // an accepted record in that field alone.
  auto with = [&](std::size_t offset, std::uint32_t value) {
    HandoffRecord r = good;
    put_u32(r, offset, value);
    return r;
  };
  const Case cases[] = {
      {"foreign provider id", with(record_field::kProviderId, 0), listener->get(), kRecordSize,
       HandoffError::Kind::InvalidData, "hand-off record is not of this host's form"},
      {"no descriptor", good, -1, kRecordSize, HandoffError::Kind::InvalidData,
       "hand-off record arrived without its socket"},
      {"family differs", with(record_field::kAddressFamily, kRecordAfInet6), listener->get(), kRecordSize,
       HandoffError::Kind::InvalidData, "hand-off record family does not match its socket"},
      {"datagram socket", *duplicate_socket(udp.get(), self), udp.get(), kRecordSize,
       HandoffError::Kind::InvalidData, "hand-off record type does not match its socket"},
      {"not a socket", good, file.get(), kRecordSize, HandoffError::Kind::InvalidData,
       "hand-off descriptor is not a socket"},
      {"not listening", *duplicate_socket(unlistening.get(), self), unlistening.get(), kRecordSize,
       HandoffError::Kind::InvalidData, "hand-off socket is not listening"},
      {"another process", with(record_field::kTargetPid, self + 1), listener->get(), kRecordSize,
       HandoffError::Kind::InvalidData, "hand-off record was made for another process"},
      {"cut after 300 bytes", good, listener->get(), 300, HandoffError::Kind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"empty link", good, -1, 0, HandoffError::Kind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the link exists; the inner scope then closes the link, the reader and the
    // result before the second snapshot.
    const auto before = open_fds();
    {
      Link link;
      // The descriptor travels with the first bytes. In the 300-byte case it therefore arrives
      // although the record never completes, and it still has to be closed.
      if (c.length > 0) send_with_fd(link.sender.get(), std::span(c.record).first(c.length), c.fd);
      // Turns the missing bytes, 328 in the cut case, into end of file; otherwise the blocking
      // read would wait for them.
      link.sender.reset();
      LinkReader reader(link.receiver.get());
      auto socket = receive_handoff_socket(reader);
      ASSERT_FALSE(socket);
      EXPECT_EQ(socket.error().kind, c.kind);
      EXPECT_EQ(socket.error().display(), c.message);
      EXPECT_EQ(reader.pending_descriptors(), 0u);
    }
    EXPECT_EQ(open_fds(), before);
  }
}

TEST(ReceiveHandoffSocket, DescriptorSentWithOtherBytesIsNotTakenForARecord) {
  auto listener = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(listener);
  auto other = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(other);
  const auto before = open_fds();
  {
    Link link;
    // Frame bytes that smuggle a descriptor, then a record without one, then a proper record.
    const std::array<std::byte, 10> frame{};
    send_with_fd(link.sender.get(), frame, other->get());
    // Both records have identical bytes; only the attached descriptor sets the accepted one apart.
    const auto record = *duplicate_socket(listener->get(), static_cast<std::uint32_t>(::getpid()));
    send_with_fd(link.sender.get(), record, -1);
    send_with_fd(link.sender.get(), record, listener->get());

    LinkReader reader(link.receiver.get());
    std::array<std::byte, 10> head{};
    // Moves the reader past the 10 frame bytes, so the bare record covers stream positions 10 to
    // 637 and the proper one starts at 638.
    ASSERT_TRUE(reader.read_exact(head));
    auto bare = receive_handoff_socket(reader);
    // The descriptor that came with the frame must not be paired with this record. The refusal
    // still consumes the record's bytes, so the next call begins at the proper one.
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().display(), "hand-off record arrived without its socket");
    auto socket = receive_handoff_socket(reader);
    ASSERT_TRUE(socket) << socket.error().display();
    EXPECT_EQ(inode(socket->get()), inode(listener->get()));
    EXPECT_EQ(reader.pending_descriptors(), 0u);
  }
  EXPECT_EQ(open_fds(), before);
}

// Serves two connections on whichever handed-off listeners they reach, answering with its own pid.
[[noreturn]] void serve_handed_off(int link) {
  LinkReader reader(link);
  // The order must match the sending order in the test below: IPv4, IPv6, then IPv4 again. Each
  // call blocks until its record arrives.
  auto v4 = receive_handoff_socket(reader);
  auto v6 = receive_handoff_socket(reader);
  auto again = receive_handoff_socket(reader);
  // _exit skips the exit handlers and buffered output inherited from the test process. The codes 2
  // to 5 differ so that the parent's status check shows which step failed.
  if (!v4 || !v6 || !again) ::_exit(2);
  struct stat a {
  }, b{};
  if (::fstat(v4->get(), &a) != 0 || ::fstat(again->get(), &b) != 0 || a.st_ino != b.st_ino) ::_exit(3);
  // The socket pair carries data both ways, so the ready byte goes back over the link that brought
  // the records.
  if (::write(link, "R", 1) != 1) ::_exit(4);
  const std::string body = "served by " + std::to_string(::getpid());
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
  for (int served = 0; served < 2;) {
    pollfd fds[2] = {{v4->get(), POLLIN, 0}, {v6->get(), POLLIN, 0}};
    // Zero is a timeout and a negative value an error; both end the worker. The 20 seconds exceed
    // curl's limit of 10, so one slow request does not end it early.
    if (::poll(fds, 2, 20000) <= 0) ::_exit(5);
    for (auto& entry : fds) {
      if (!(entry.revents & POLLIN)) continue;
      int connection = ::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
      // The listeners are non-blocking, so a connection that vanished after poll gives an error
      // here. It is not counted, and the loop polls again.
      if (connection < 0) continue;
      // The request is read but not parsed. Closing a TCP connection with unread data sends a
      // reset, which could cost the client its response.
      char request[4096];
      (void)::recv(connection, request, sizeof request, 0);
      (void)::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(connection);
      ++served;
    }
  }
  ::_exit(0);
}

TEST(SocketHandoff, WorkerProcessServesHandedOffListeners) {
  auto v4 = bind_exclusive_listener(SocketAddress::v4(kLoopback4, 0));
  ASSERT_TRUE(v4) << v4.error().display();
  const std::uint16_t port = local_port(v4->get());
  auto v6 = bind_exclusive_listener(SocketAddress::v6(kLoopback6, port));
  ASSERT_TRUE(v6) << v6.error().display();

  Link link;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops its copy of the sending end; while it held one, it would see no end of file
    // if the parent went away.
    link.sender.reset();
    serve_handed_off(link.receiver.get());
  }
  // With the parent's copy closed, the death of the worker ends the read below with end of file
  // instead of leaving it waiting.
  link.receiver.reset();
  // The records name their target process, so they can be made only after fork has returned the
  // child's id.
  const auto pid = static_cast<std::uint32_t>(child);
  ASSERT_TRUE(hand_off_listener(v4->get(), link.sender.get(), pid));
  ASSERT_TRUE(hand_off_listener(v6->get(), link.sender.get(), pid));
  ASSERT_TRUE(hand_off_listener(v4->get(), link.sender.get(), pid));
  char ready = 0;
  // Waits until the worker has taken all three records, so its descriptor table is complete before
  // it is listed.
  ASSERT_EQ(::read(link.sender.get(), &ready, 1), 1);

  // The worker holds the supervisor's very sockets, not copies bound anew.
  std::set<std::string> child_sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code ec;
    // Links of socket descriptors read "socket:[inode]". With the error code overload, a
    // descriptor that closes during the listing yields an empty string instead of an exception.
    child_sockets.insert(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  EXPECT_TRUE(child_sockets.contains("socket:[" + std::to_string(inode(v4->get())) + "]"));
  EXPECT_TRUE(child_sockets.contains("socket:[" + std::to_string(inode(v6->get())) + "]"));

  const std::string expected = "served by " + std::to_string(child);
  // Two hosts make two requests, exactly the number after which the worker exits; a different
  // count would leave it polling or leave a request unanswered.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    // Proxy settings in the environment could otherwise divert the loopback requests.
    auto curl = harness::run_program({"curl", "-sS", "--noproxy", "*", "--max-time", "10",
                                      "http://" + host + ":" + std::to_string(port) + "/"});
    EXPECT_EQ(curl.exit_code, 0) << host << ": " << curl.err;
    EXPECT_EQ(curl.out, expected) << host;
  }
  int status = 0;
  // Reaps the worker, which exits by itself after the second response.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolvane::socket_handoff
