// Named pipes on the simulated host, exercised across real processes.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/pipe.hpp>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A protected access list that grants full access to the local system, the administrators and the
// owner.
constexpr const char* kControlSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
constexpr const char* kEndpoint = R"(\\.\pipe\tolvane-test)";

// Gives each test its own host root. The variable is set before a test forks, so helper processes
// inherit it and resolve kEndpoint to the same socket as the test.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TOLVANE_HOST_ROOT"); }
  static PipeSecurity security() { return *PipeSecurity::from_sddl(kControlSddl); }
  harness::TempDir root_;
};

// A forked helper process; `body` returns the helper's exit code. A one-byte pipe lets the helper say
// it is ready and the test say it may go on.
class Helper {
 public:
  // The child runs `body` inside the constructor and leaves through _exit, so it never returns
  // into the test and does not destroy the test's objects. Locals of `body`, such as a server, are
  // destroyed normally before the exit. Both pipes are made before the fork so that the two
  // processes share them.
  explicit Helper(const std::function<int(Helper&)>& body) {
    EXPECT_EQ(::pipe2(up_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(down_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(body(*this));
  }
  ~Helper() {
    // A failed ASSERT can leave the test while the helper still waits. It is then killed and
    // reaped here. The reaped_ check keeps the signal from going to a process id that the system
    // may have given to another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    for (int fd : {up_[0], up_[1], down_[0], down_[1]})
      ::close(fd);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // In the helper.
  void ready() { (void)!::write(up_[1], "r", 1); }
  // The helper also holds a copy of the write end, so closing the test's end would not wake this
  // read. It waits for go(), or for the destructor to kill the helper.
  void await_go() {
    char c;
    (void)!::read(down_[0], &c, 1);
  }
  // In the test.
  void await_ready() {
    char c;
    ASSERT_EQ(::read(up_[0], &c, 1), 1);
  }
  void go() { (void)!::write(down_[1], "g", 1); }
  // Gives nullopt while the helper is still running. Once it has returned a code, the process is
  // reaped and cannot be waited for again.
  std::optional<int> try_wait() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    // A death by signal becomes 128 plus the signal number, which keeps it apart from the small
    // codes that the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
};

TEST(PipeSecurity, ReadsTheSystemsDescriptors) {
  struct Case {
    const char* sddl;
    bool ok;
    bool system, admins, owner;
  };
  // Rows that must be refused leave the three flags at false; the loop checks the error kind and
  // moves on before it would read them.
  const Case cases[] = {
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)", true, true, true, true},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", true, true, true, false},
      {"D:(A;;GA;;;SY)", false},   // not protected: inherited entries could widen it
      {"D:P(A;;GA;;;WD)", false},  // everyone
      {"D:P(A;;GR;;;SY)", false},  // a right this layer cannot express
      {"D:P", false},              // nobody at all
      {"D:P(A;;GA;;;SY", false},   // cut
      {"D:P(A;;GA;;;SY)garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto security = PipeSecurity::from_sddl(c.sddl);
    ASSERT_EQ(security.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(security.error().kind, PipeError::Kind::InvalidInput);
      continue;
    }
    EXPECT_EQ(security->local_system, c.system);
    EXPECT_EQ(security->administrators, c.admins);
    EXPECT_EQ(security->owner, c.owner);
  }

  const auto with_owner = *PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)");
  const auto admins_only = *PipeSecurity::from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  // The first argument is the peer's user id, the second the owner's. Id 0 passes with either
  // descriptor, whoever the owner is. Id 1000 passes as the owner, but only where the descriptor
  // has the owner entry, and 65534 matches nothing.
  EXPECT_TRUE(with_owner.admits(0, 0));
  EXPECT_TRUE(with_owner.admits(0, 1000));
  EXPECT_TRUE(with_owner.admits(1000, 1000));
  EXPECT_FALSE(with_owner.admits(65534, 0));
  EXPECT_FALSE(with_owner.admits(65534, 1000));
  EXPECT_TRUE(admins_only.admits(0, 1000));
  EXPECT_FALSE(admins_only.admits(1000, 1000));
}

TEST_F(PipeTest, SocketPathOfAnEndpoint) {
  auto path = pipe_socket_path(R"(\\.\pipe\tolvane-control)");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, root_.path() / "pipe" / "tolvane-control");

  // A Unix socket address on Linux has room for 108 bytes of path, so a name of 120 characters
  // cannot fit under any root.
  const std::string too_long = std::string(R"(\\.\pipe\)") + std::string(120, 'x');
  for (const std::string& bad :
       std::vector<std::string>{R"(\\.\pipe\)", R"(\\.\pipe\.)", R"(\\.\pipe\..)", R"(\\.\pipe\a/b)",
                                R"(\\.\pipe\a\b)", R"(C:\pipe\x)", "/tmp/x", too_long}) {
    SCOPED_TRACE(bad);
    auto refused = pipe_socket_path(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PipeError::Kind::InvalidName);
  }
}

TEST_F(PipeTest, ServerSocketModeAndCleanup) {
  // Declared outside the block because the path is still needed after the server is destroyed.
  std::filesystem::path socket;
  {
    auto server = PipeServer::create(kEndpoint, security());
    ASSERT_TRUE(server) << server.error().display();
    socket = server->socket_path();
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits. Connecting needs write
    // permission on the socket, so 0600 limits it to the owner and root. The directory's 0755 lets
    // others pass through but not replace the socket.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(::fcntl(server->fd(), F_GETFD) & FD_CLOEXEC);
  }
  // Destroying the server removes its socket file, so the next client finds no pipe at all.
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto gone = connect_pipe(kEndpoint, Clock::now() + 1s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, PipeError::Kind::NotFound);
  EXPECT_EQ(gone.error().display(), "No such file or directory (os error 2)");
}

TEST_F(PipeTest, FirstInstanceIsExclusive) {
  Helper holder([&](Helper& self) {
    auto server = PipeServer::create(kEndpoint, security());
    if (!server) return 1;
    self.ready();
    self.await_go();
    return 0;
  });
  holder.await_ready();

  auto second = PipeServer::create(kEndpoint, security());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, PipeError::Kind::AccessDenied);
  EXPECT_EQ(second.error().display(), "Permission denied (os error 13)");
  // The refused server did not disturb the first one.
  auto client = connect_pipe(kEndpoint, Clock::now() + 5s);
  ASSERT_TRUE(client) << client.error().display();
  // The helper never calls accept: the client counts as connected once it is queued, and the peer
  // id is already that of the listening process.
  EXPECT_EQ(client->peer_pid(), holder.pid());

  holder.go();
  // After this wait the helper's server has been destroyed and the name is free for a new first
  // instance.
  EXPECT_EQ(holder.wait(), 0);
  auto after = PipeServer::create(kEndpoint, security());
  ASSERT_TRUE(after) << after.error().display();
  // Two servers in one process conflict too.
  auto again = PipeServer::create(kEndpoint, security());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PipeError::Kind::AccessDenied);
}

TEST_F(PipeTest, StaleSocketOfADeadServerIsReplaced) {
  Helper doomed([&](Helper& self) {
    auto server = PipeServer::create(kEndpoint, security());
    if (!server) return 1;
    self.ready();
    self.await_go();
    return 0;
  });
  doomed.await_ready();
  ::kill(doomed.pid(), SIGKILL);
  // SIGKILL is 9, so the code is 137. No destructor runs in a killed process, which is how the
  // socket file stays behind with nobody listening.
  EXPECT_EQ(doomed.wait(), 128 + SIGKILL);

  const auto socket = *pipe_socket_path(kEndpoint);
  ASSERT_TRUE(std::filesystem::exists(socket));  // left behind
  auto refused = connect_pipe(kEndpoint, Clock::now() + 1s);
  ASSERT_FALSE(refused);
  // A socket file without a listener is reported like a missing one, so a client sees a dead
  // server and an absent one as the same case.
  EXPECT_EQ(refused.error().kind, PipeError::Kind::NotFound);

  // Here create must take over an existing file, whereas with a live server behind the file it is
  // refused, as in FirstInstanceIsExclusive. The file's existence alone cannot decide.
  auto server = PipeServer::create(kEndpoint, security());
  ASSERT_TRUE(server) << server.error().display();
  auto client = connect_pipe(kEndpoint, Clock::now() + 5s);
  ASSERT_TRUE(client) << client.error().display();
  auto accepted = server->accept(Clock::now() + 5s);
  ASSERT_TRUE(accepted && *accepted);
}

TEST_F(PipeTest, PeerProcessIdsBothWays) {
  Helper server_process([&](Helper& self) {
    auto server = PipeServer::create(kEndpoint, security());
    if (!server) return 1;
    self.ready();
    auto accepted = server->accept(Clock::now() + 10s);
    // The result has two levels: the outer one fails on an error, the inner one is empty when no
    // admitted client came before the deadline. Both must be tested before the connection is used.
    if (!accepted || !*accepted) return 2;
    const std::string pid = std::to_string((*accepted)->peer_pid());
    // Sends back the client's process id as the server saw it, so the test can compare it with its
    // own. Each failing step has its own exit code.
    if (::write((*accepted)->fd(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 3;
    return 0;
  });
  server_process.await_ready();

  auto client = connect_pipe(kEndpoint, Clock::now() + 5s);
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(client->peer_pid(), server_process.pid());
  // The helper runs under the test's own user, so this expects the test to be run as root.
  EXPECT_EQ(client->peer_uid(), 0u);
  EXPECT_TRUE(::fcntl(client->fd(), F_GETFD) & FD_CLOEXEC);
  char buffer[32] = {};
  const auto n = ::read(client->fd(), buffer, sizeof buffer - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), std::to_string(::getpid()));
  EXPECT_EQ(server_process.wait(), 0);

  // The descriptor handed to a gRPC transport is non-blocking.
  auto fd = std::move(*client).into_nonblocking_fd();
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
}

TEST_F(PipeTest, NonRootPeerIsRefused) {
  auto server = PipeServer::create(kEndpoint, security());
  ASSERT_TRUE(server) << server.error().display();
  // Lets other users pass through the root directory. Otherwise the outsider could be stopped
  // there, and the test would say nothing about the socket's mode.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);

  // The socket's mode keeps an unprivileged client out at connect.
  Helper outsider([&](Helper&) {
    // The group is changed first because the process loses the right to change it once it gives up
    // user id 0. Code 10 means that the switch itself failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    auto client = connect_pipe(kEndpoint, Clock::now() + 2s);
    if (client) return 1;
    return client.error().kind == PipeError::Kind::AccessDenied ? 0 : 2;
  });
  EXPECT_EQ(outsider.wait(), 0);

  // With the mode widened behind the server's back, the peer check still refuses the connection.
  ASSERT_EQ(::chmod(server->socket_path().c_str(), 0666), 0);
  // With mode 0666 the connect succeeds, so the refusal must show up later, as an end of file on
  // the connection.
  Helper sneaky([&](Helper&) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    auto client = connect_pipe(kEndpoint, Clock::now() + 2s);
    if (!client) return 1;
    char c;
    return ::read(client->fd(), &c, 1) == 0 ? 0 : 2;  // closed without a byte
  });
  std::optional<int> code;
  // A refused peer makes accept return empty, not fail. The short rounds of 50 ms let the loop
  // look for the helper's exit in between; the helper exits with 0 only after the server has
  // closed its connection.
  while (!code) {
    auto accepted = server->accept(Clock::now() + 50ms);
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(*accepted) << "an unprivileged peer was admitted";
    code = sneaky.try_wait();
  }
  EXPECT_EQ(*code, 0);
  // Root still gets in.
  auto client = connect_pipe(kEndpoint, Clock::now() + 2s);
  ASSERT_TRUE(client);
  auto accepted = server->accept(Clock::now() + 2s);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->peer_pid(), ::getpid());
}

// A raw client socket connected without waiting: true when the server's queue took it.
bool connect_now(const std::filesystem::path& socket, std::vector<UniqueFd>& held) {
  // A non-blocking connect to a full queue fails at once instead of waiting. On success the
  // descriptor goes into `held`, because the place in the queue must stay taken.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte before the end, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  held.push_back(std::move(fd));
  return true;
}

// A burst of clients all get in line before the server accepts any of them; only a queue full beyond
// that makes clients wait, and connect_pipe then waits until its deadline.
TEST_F(PipeTest, BurstOfClientsQueuesAndOnlyAFullQueueWaits) {
  auto server = PipeServer::create(kEndpoint, security());
  ASSERT_TRUE(server) << server.error().display();
  const auto socket = pipe_socket_path(kEndpoint);
  ASSERT_TRUE(socket);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(connect_now(*socket, queued)) << "client " << i << " refused: " << std::strerror(errno);
  // Fill the queue to its end, well beyond any burst.
  while (queued.size() < 20000 && connect_now(*socket, queued)) {
  }
  // EAGAIN is what a non-blocking Unix socket gets from a full queue. Another error would mean
  // that the loop stopped for a different reason, and the waits below would prove nothing.
  ASSERT_EQ(errno, EAGAIN);

  // The same time point is passed in and compared afterwards, so a return before the deadline is
  // noticed.
  const auto deadline = Clock::now() + 300ms;
  auto late = connect_pipe(kEndpoint, deadline);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, PipeError::Kind::TimedOut);
  EXPECT_GE(Clock::now(), deadline);

  // A client with time to spare gets in once the server takes one that waits.
  std::optional<std::expected<PipeConnection, PipeError>> patient;
  // connect_pipe blocks while the queue is full, so it needs a thread of its own. `patient` is
  // written there and read here only after join.
  std::thread waiter([&] { patient.emplace(connect_pipe(kEndpoint, Clock::now() + 10s)); });
  // Gives the waiter time to meet the full queue before accept frees a place. If the thread starts
  // later than that, it connects directly and the test still passes.
  std::this_thread::sleep_for(100ms);
  auto taken = server->accept(Clock::now() + 1s);
  ASSERT_TRUE(taken && *taken);
  waiter.join();
  ASSERT_TRUE(patient && *patient) << patient->error().display();
}

}  // namespace
}  // namespace tolvane::platform
