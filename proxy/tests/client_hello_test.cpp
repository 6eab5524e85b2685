#include "client_hello.hpp"

#include <gtest/gtest.h>

#include "hello_bytes.hpp"
#include "loopback.hpp"

namespace tolvane::proxy {
namespace {

using testing::extension;
using testing::hello_message;
using testing::records;
using testing::server_name_extension;
using Status = ClientHelloParser::Status;
using testing::IoThread;
using testing::socket_pair;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

struct Parsed {
  Status status;
  std::optional<std::string> name;
};

Parsed parse(const std::string& bytes, std::size_t step = 0) {
  ClientHelloParser parser;
  if (step == 0) {
    parser.feed(bytes);
  } else {
    for (std::size_t at = 0; at < bytes.size(); at += step)
      parser.feed(std::string_view(bytes).substr(at, step));
  }
  return {parser.status(), parser.server_name()};
}

TEST(ClientHelloParser, ReadsTheServerNameOfRealClientsInEveryFeedSize) {
  // OpenSSL's own hellos: a small one, and one padded past a single record and past one read.
  for (const std::size_t padding : {std::size_t{0}, std::size_t{20000}}) {
    const std::string hello = testing::openssl_client_hello("Api.Example.Test", padding);
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << "padding " << padding << " step " << step);
      const Parsed parsed = parse(hello, step);
      EXPECT_EQ(parsed.status, Status::Complete);
      // The name as sent; lower-casing is the caller's business.
      EXPECT_EQ(parsed.name, "Api.Example.Test");
    }
  }
  const Parsed anonymous = parse(testing::openssl_client_hello(""));
  EXPECT_EQ(anonymous.status, Status::Complete);
  EXPECT_EQ(anonymous.name, std::nullopt);
}

TEST(ClientHelloParser, JudgesFramingAndExtensions) {
  const std::string sni = server_name_extension("shop.example.test");
  std::string hello_type_2 = hello_message(sni);
  hello_type_2[0] = 2;
  std::string bad_list_length = sni;
  bad_list_length[5] = static_cast<char>(bad_list_length[5] + 1);
  std::string two_host_names;
  {
    std::string entry = std::string(1, '\0') + std::string("\x00\x01", 2) + "a";
    std::string list;
    testing::put16(list, 2 * entry.size());
    two_host_names = extension(0, list + entry + entry);
  }
  std::string zero_length_record = records(hello_message(sni));
  zero_length_record.insert(0, std::string("\x16\x03\x01\x00\x00", 5));
  std::string oversized_record = "\x16\x03\x01";
  testing::put16(oversized_record, 16385);
  oversized_record += std::string(16385, '\x01');

  // The extensions block claims five bytes more than the message holds.
  std::string overrun = hello_message(sni);
  overrun[46] = static_cast<char>(overrun[46] + 5);

  struct Case {
    const char* name;
    std::string bytes;
    Status status;
    std::optional<std::string> server_name;
  };
  const Case cases[] = {
      {"one record", records(hello_message(sni)), Status::Complete, "shop.example.test"},
      {"split over records of 10 bytes", records(hello_message(sni), 10), Status::Complete,
       "shop.example.test"},
      {"bytes after the hello stay outside it", records(hello_message(sni)) + "\x17\x03\x03garbage",
       Status::Complete, "shop.example.test"},
      {"no extensions block", records(hello_message(std::nullopt)), Status::Complete, std::nullopt},
      {"other extensions only", records(hello_message(extension(10, std::string("\x00\x02\x00\x1d", 4)))),
       Status::Complete, std::nullopt},
      {"unknown name type beside the host name",
       records(hello_message(extension(0, std::string("\x00\x08\x01\x00\x01z\x00\x00\x01y", 10)))),
       Status::Complete, "y"},
      {"half a record header", records(hello_message(sni)).substr(0, 3), Status::Incomplete, std::nullopt},
      {"half a hello", records(hello_message(sni)).substr(0, 40), Status::Incomplete, std::nullopt},
      {"an alert record", records(hello_message(sni), 16384, 21), Status::Invalid, std::nullopt},
      {"application data", records(hello_message(sni), 16384, 23), Status::Invalid, std::nullopt},
      {"a ServerHello", records(hello_type_2), Status::Invalid, std::nullopt},
      {"an empty handshake record", zero_length_record, Status::Invalid, std::nullopt},
      {"a record longer than allowed", oversized_record, Status::Invalid, std::nullopt},
      {"a duplicated extension", records(hello_message(sni + extension(10, "ab") + extension(10, "ab"))),
       Status::Invalid, std::nullopt},
      {"a server name list of the wrong length", records(hello_message(bad_list_length)), Status::Invalid,
       std::nullopt},
      {"two host names", records(hello_message(two_host_names)), Status::Invalid, std::nullopt},
      {"an empty host name", records(hello_message(server_name_extension(""))), Status::Invalid,
       std::nullopt},
      {"a host name with a blank", records(hello_message(server_name_extension("a b"))), Status::Invalid,
       std::nullopt},
      {"an empty server_name extension", records(hello_message(extension(0, ""))), Status::Invalid,
       std::nullopt},
      {"extensions overrunning the message", records(overrun), Status::Invalid, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed whole = parse(c.bytes);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.name, c.server_name);
    // Byte by byte gives the same verdict.
    EXPECT_EQ(parse(c.bytes, 1).status, c.status);
  }
}

TEST(ClientHelloParser, RefusesAMessageWhoseLengthDisagreesWithItsBody) {
  // The hello's own length says 10 bytes more than its fields use: trailing garbage inside the message.
  std::string message = hello_message(server_name_extension("a.test")) + std::string(10, '\0');
  const std::size_t length = message.size() - 4;
  message[1] = static_cast<char>((length >> 16) & 0xff);
  message[2] = static_cast<char>((length >> 8) & 0xff);
  message[3] = static_cast<char>(length & 0xff);
  EXPECT_EQ(parse(records(message)).status, Status::Invalid);
}

TEST(PeekClientHello, ReadsTheHelloInChunksWithinTheCap) {
  const std::string small = testing::openssl_client_hello("Shop.EXAMPLE.test");
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string error;  // empty: success
    std::string server_name;
  };
  const Case cases[] = {
      {"upper case name, reported lower case", small, false, "", "shop.example.test"},
      {"bytes after the hello are kept", small + "\x17\x03\x03\x00\x02hi", false, "", "shop.example.test"},
      {"a hello of several reads and records", testing::openssl_client_hello("big.example.test", 30000),
       false, "", "big.example.test"},
      {"exactly the cap", testing::hello_of_size("cap.example.test", kClientHelloMaxBytes), false, "",
       "cap.example.test"},
      {"one byte over the cap", testing::hello_of_size("cap.example.test", kClientHelloMaxBytes + 1), false,
       std::string(messages::kHelloTooLarge), ""},
      {"end of stream inside the hello", small.substr(0, 100), true, std::string(messages::kTruncatedHello),
       ""},
      {"end of stream before anything", "", true, std::string(messages::kTruncatedHello), ""},
      {"no server name", testing::openssl_client_hello(""), false, std::string(messages::kSniRequired), ""},
      {"not TLS at all", "\x16GET / HTTP/1.1\r\n\r\n", false, std::string(messages::kInvalidHello), ""},
  };
  IoThread loop;
  asio::io_context test_io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = socket_pair(test_io, loop.io());
    std::thread writer([&client, &c] {
      boost::system::error_code ignored;
      asio::write(client, asio::buffer(c.bytes), ignored);
      if (c.close_after) client.shutdown(tcp::socket::shutdown_send, ignored);
    });
    auto result =
        loop.run([](tcp::socket socket) -> asio::awaitable<std::expected<ClientHelloCapture, ProxyError>> {
          co_return co_await peek_client_hello_sni(socket);
        }(std::move(server)));
    writer.join();
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(result->server_name, c.server_name);
      EXPECT_TRUE(result->consumed == c.bytes);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.error);
      EXPECT_EQ(result.error().kind, ProxyError::Kind::InvalidInput);
    }
  }
}

}  // namespace
}  // namespace tolvane::proxy
