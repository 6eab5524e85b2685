/*
 * Checks that socket addresses survive every conversion they go through: text to value to
 * canonical text, and value to sockaddr and back. Tables of inputs drive the parser, first with
 * accepted spellings and the one form each is written in, then with near misses that must be
 * refused. The later tests rely on that parser to build their values, so a parsing failure shows
 * up there too. Flow labels have no place in the text form, so they are set by name and checked
 * through the sockaddr fields instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <tolvane/platform/socket_address.hpp>

namespace tolvane::platform {
namespace {

TEST(SocketAddress, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", "127.0.0.1:9090"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:0080", "10.0.0.1:80"},  // port digits may carry leading zeros
      {"[::1]:9090", "[::1]:9090"},
      {"[::]:80", "[::]:80"},
      {"[fe80::1%3]:8080", "[fe80::1%3]:8080"},
      {"[fe80::1%0]:8080", "[fe80::1]:8080"},  // a zero scope is not written
      {"[fe80::1%007]:1", "[fe80::1%7]:1"},
      {"[FE80:0:0:0:0:0:0:1]:1", "[fe80::1]:1"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},     // the first of equal runs
      {"[2001:db8:0:1:0:0:0:1]:1", "[2001:db8:0:1::1]:1"},       // the longest run
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // a single zero group stays
      {"[::102:304]:1", "[::102:304]:1"},                        // not written as ::1.2.3.4
      {"[::1.2.3.4]:1", "[::102:304]:1"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"[::ffff:7f00:1]:1", "[::ffff:127.0.0.1]:1"},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[::2:3:4:5:6:7:8]:1", "[0:2:3:4:5:6:7:8]:1"},
      {"[1:2:3:4:5:6:1.2.3.4]:1", "[1:2:3:4:5:6:102:304]:1"},
      {"[0001:02:3::]:1", "[1:2:3::]:1"},
      {"[ff02::1%4294967295]:65535", "[ff02::1%4294967295]:65535"},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddress::parse(c.input);
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(parsed->to_string(), c.canonical) << c.input;
    // Reading the canonical text again must give an equal value, so nothing the parser took in is
    // lost by writing it.
    auto again = SocketAddress::parse(parsed->to_string());
    ASSERT_TRUE(again) << c.canonical;
    EXPECT_EQ(*again, *parsed) << c.canonical;
  }
}

TEST(SocketAddress, RefusesEverythingElse) {
  // The ports and scopes 65536 and 4294967296 are one past their limits. A signed port such as
  // "+80" is refused, although parse_unsigned_decimal in text.hpp would take the plus. A dotted
  // tail counts as two groups, so seven groups before it make nine, and "::" after eight full
  // groups has nothing left to stand for. Without brackets, "::1:80" could not be split into
  // address and port with certainty.
  const char* cases[] = {
      "",
      "localhost:80",
      "example.com:443",
      " 127.0.0.1:80",
      "127.0.0.1:80 ",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "01.0.0.1:80",  // octets carry no leading zero
      "256.0.0.1:80",
      "1.2.3:80",
      "1.2.3.4.5:80",
      "1.2.3.1234:80",
      "::1:80",
      "[::1]",
      "[::1]:",
      "[::1]:65536",
      "[::1%]:80",
      "[::1%4294967296]:80",
      "[::1%eth0]:80",
      "[1:2:3:4:5:6:7:8:9]:80",
      "[1:2:3:4:5:6:7]:80",
      "[1::2::3]:80",
      "[:::1]:80",
      "[1:2:3:4:5:6:7:8::]:80",
      "[00001::]:80",
      "[1.2.3.4::]:80",  // an embedded IPv4 address only ends the address
      "[::1.2.3.4:1]:80",
      "[1:2:3:4:5:6:7:1.2.3.4]:80",
      "[::g]:80",
      "[::1] :80",
      "[ ::1]:80",
      "127.0.0.1:80\n",
  };
  for (const char* c : cases)
    EXPECT_FALSE(SocketAddress::parse(c)) << '"' << c << '"';
}

TEST(SocketAddress, Classification) {
  struct Case {
    const char* address;
    bool unspecified, multicast, loopback;
  };
  const Case cases[] = {
      {"0.0.0.0:1", true, false, false},
      {"[::]:1", true, false, false},
      {"127.1.2.3:1", false, false, true},
      {"[::1]:1", false, false, true},
      {"[::ffff:127.0.0.1]:1", false, false, false},
      {"224.0.0.1:1", false, true, false},
      {"239.255.255.255:1", false, true, false},
      {"240.0.0.1:1", false, false, false},
      {"[ff02::1]:1", false, true, false},
      {"10.0.0.5:1", false, false, false},
      {"[fe80::1%3]:1", false, false, false},
  };
  for (const auto& c : cases) {
    auto a = SocketAddress::parse(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(a->is_unspecified(), c.unspecified) << c.address;
    EXPECT_EQ(a->is_multicast(), c.multicast) << c.address;
    EXPECT_EQ(a->is_loopback(), c.loopback) << c.address;
  }
}

TEST(SocketAddress, SockaddrRoundTripKeepsScopeAndPort) {
  for (const char* text : {"192.0.2.7:8443", "[fe80::1%3]:8080", "[::]:80"}) {
    auto a = SocketAddress::parse(text);
    ASSERT_TRUE(a);
    // Left uninitialized on purpose of the check: sockaddr_storage has room for either family, and
    // to_sockaddr must fill whatever from_sockaddr reads back, or the comparison below could fail.
    sockaddr_storage storage;
    // The returned length depends on the family and has to be handed on with the storage.
    const unsigned length = a->to_sockaddr(storage);
    auto back = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *a) << text;
  }
}

// Scope id and flow label are both 32-bit numbers: each is set by name and lands in its own sockaddr field.
TEST(SocketAddress, ScopeAndFlowLabelAreSetByName) {
  const std::array<std::uint8_t, 16> link_local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Each with_ call returns a changed address and leaves its source alone, so the calls chain, and
  // the comparison below shows that their order does not matter.
  const auto a = SocketAddress::v6(link_local, 8080).with_scope_id(3).with_flowinfo(0x12345);
  EXPECT_EQ(a.scope_id(), 3u);
  EXPECT_EQ(a.flowinfo(), 0x12345u);
  EXPECT_EQ(a, SocketAddress::v6(link_local, 8080).with_flowinfo(0x12345).with_scope_id(3));
  // The scope appears in the text but the flow label does not, so a flow label is lost when an
  // address passes through its text form.
  EXPECT_EQ(a.to_string(), "[fe80::1%3]:8080");

  sockaddr_storage storage;
  ASSERT_EQ(a.to_sockaddr(storage), sizeof(sockaddr_in6));
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  EXPECT_EQ(in6->sin6_scope_id, 3u);
  // sin6_flowinfo is kept in network byte order and needs ntohl, whereas sin6_scope_id is in host
  // order and is compared directly.
  EXPECT_EQ(ntohl(in6->sin6_flowinfo), 0x12345u);
  auto back = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), sizeof(sockaddr_in6));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);

  // An IPv4 address has neither; asking for one leaves it as it was.
  const auto v4 = SocketAddress::v4({127, 0, 0, 1}, 80);
  // Callers can therefore chain both setters without first asking which family the address has.
  EXPECT_EQ(v4.with_scope_id(3).with_flowinfo(9), v4);
}

}  // namespace
}  // namespace tolvane::platform
