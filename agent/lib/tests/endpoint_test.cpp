/*
 * Checks three text helpers: one reduces an HTTPS endpoint to its host, one picks an appliance
 * name, and a pair cleans log bytes for display. Most tests walk a table of inputs and expected
 * results. The endpoint helper is also compared with node's URL parser, which a test starts as a
 * child process, feeds a JSON array on standard input and reads back one line per input. Both
 * sides are reduced to the same "H host" or "E message" strings, so the message texts in the C++
 * constants, in the script and in the helper have to stay equal. That comparison needs a node
 * program that the harness can run.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/endpoint.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {
namespace {

// The script in AgreesWithNode spells out these two messages again, so a change of wording has to
// be made there too.
constexpr std::string_view kInvalid = "invalid HTTPS endpoint";
constexpr std::string_view kNotOrigin = "expected an HTTPS origin";

// Folds the host or the error into one string, so a table row and a line printed by node can be
// compared with a plain equality. The letter in front keeps a host from ever being equal to a
// message.
std::string result_of(std::string_view endpoint) {
  auto host = https_endpoint_host(endpoint);
  return host ? "H " + *host : "E " + host.error().message;
}

TEST(HttpsEndpointHost, Cases) {
  struct Case {
    std::string_view endpoint;
    std::string result;  // "H host" or "E message"
  };
  const Case cases[] = {
      {"https://ZOR.Example.COM", "H zor.example.com"},
      {"https://zor.example.com:8443/", "H zor.example.com"},
      {"https://zor.example.com:443", "H zor.example.com"},
      {"https://zor.example.com/v1", "E " + std::string(kNotOrigin)},
      {"https://zor.example.com/?x=1", "E " + std::string(kNotOrigin)},
      {"https://zor.example.com/?", "E " + std::string(kNotOrigin)},
      {"https://zor.example.com/#top", "E " + std::string(kNotOrigin)},
      {"https://user@zor.example.com/", "E " + std::string(kNotOrigin)},
      {"https://:secret@zor.example.com/", "E " + std::string(kNotOrigin)},
      {"http://zor.example.com/", "E " + std::string(kNotOrigin)},
      {"mailto:ops@example.com", "E " + std::string(kNotOrigin)},
      {"not a url", "E " + std::string(kInvalid)},
      {"", "E " + std::string(kInvalid)},
      {"https://", "E " + std::string(kInvalid)},
      {"https://exa mple.com/", "E " + std::string(kInvalid)},
      {"https://example.com:99999/", "E " + std::string(kInvalid)},
      {"https://[::1]:8443/", "H [::1]"},
      {"https://0x7f.1/", "H 127.0.0.1"},
      {"https://b\u00fccher.example/", "H xn--bcher-kva.example"},
      {"https://a/b/..", "H a"},
      {"  https://a\t.example/  ", "H a.example"},
      // A label of Arabic-Indic digits alone breaks the bidi rule (it must begin with a letter of a
      // direction); node 20's parser lets it pass, so this row stays out of the comparison with node.
      {"https://\u0661\u0662.com/", "E " + std::string(kInvalid)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result_of(c.endpoint), c.result) << c.endpoint;
}

// node's WHATWG URL parser judges the same inputs by the same three rules.
TEST(HttpsEndpointHost, AgreesWithNode) {
  // No expected results stand here because node supplies them, so a new row is just one string.
  // The literal with \x7f is split in two because a hex escape takes in all hex digits that
  // follow, and the a of "ample" would become part of it.
  const std::vector<std::string> inputs = {
      "https://example.com",
      "https://example.com/",
      "HTTPS://EXAMPLE.COM/",
      "https://example.com.",
      "https://example.com:0/",
      "https://example.com:00443/",
      "https://example.com:/",
      "https://example.com:65536/",
      "https://example.com:-1/",
      "https://example.com:8a/",
      "https:example.com",
      "https:/example.com",
      "https:\\\\example.com\\",
      "https:///example.com",
      "https://\\example.com",
      "https://example.com\\",
      "https://example.com/.",
      "https://example.com/./",
      "https://example.com/%2e",
      "https://example.com/%2E%2e",
      "https://example.com/..",
      "https://example.com/a/..",
      "https://example.com/a/../",
      "https://example.com//",
      "https://example.com/%2f",
      "https://example.com/#",
      "https://example.com#",
      "https://example.com?",
      "https://example.com/?#",
      "https://@example.com/",
      "https://:@example.com/",
      "https://a:b@example.com/",
      "https://a@b@example.com/",
      "https://@/",
      "https://a@/",
      "https://user:pass@",
      "https://exa%41mple.com/",
      "https://exa%2Emple.com/",
      "https://exa%25mple.com/",
      "https://exa%zzmple.com/",
      "https://ex<ample.com/",
      "https://ex^ample.com/",
      "https://ex|ample.com/",
      "https://ex_ample.com/",
      "https://ex*ample.com/",
      "https://ex%00ample.com/",
      "https://ex\x7f"
      "ample.com/",
      "https://-example-.com/",
      "https://a..b/",
      "https://.example.com/",
      "https://xn--bcher-kva.example/",
      "https://XN--BCHER-KVA.example/",
      "https://xn--/",
      "https://xn--a.com/",
      "https://xn--zca.com/",
      "https://B\u00dcCHER.example/",
      "https://fa\u00df.de/",
      "https://a\u200db.com/",
      "https://\uff21.com/",
      "https://example\u3002com/",
      "https://\u2260.com/",
      "https://\ufffd.com/",
      "https://\u00ad.com/",
      "https://1.2.3.4/",
      "https://1.2.3/",
      "https://1.2/",
      "https://1/",
      "https://0x1.0x2.0x3.0x4/",
      "https://01.02.03.04/",
      "https://09.1.1.1/",
      "https://0x/",
      "https://4294967295/",
      "https://4294967296/",
      "https://1.2.3.256/",
      "https://256.1.1.1/",
      "https://1.2.3.4./",
      "https://1.2.3.4../",
      "https://1.2.3.4.5/",
      "https://1.2.3.a/",
      "https://a.1/",
      "https://1.a/",
      "https://0x1g/",
      "https://999999999999999999999/",
      "https://[::]/",
      "https://[::1]/",
      "https://[1:2:3:4:5:6:7:8]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[1::2::3]/",
      "https://[::ffff:1.2.3.4]/",
      "https://[::ffff:1.2.3]/",
      "https://[::ffff:01.2.3.4]/",
      "https://[0:0:1:0:0:0:0:0]/",
      "https://[1:0:0:2:0:0:0:3]/",
      "https://[FE80::1]/",
      "https://[fe80::1%25eth0]/",
      "https://[::1/",
      "https://::1]/",
      "https://[::1]x/",
      "https://[12345::]/",
      "https://[1:]/",
      "https://[:1]/",
      "https://[1:2:3:4:5:6:1.2.3.4]/",
      "https://[1:2:3:4:5:6:7:1.2.3.4]/",
      "https://[::1.2.3.4.5]/",
      "http://example.com/",
      "wss://example.com/",
      "ftp://example.com/",
      "file:///etc/hosts",
      "file://host/x",
      "file://exa mple/x",
      "foo://bar",
      "foo://exa mple",
      "foo://[::1",
      "foo:",
      "1https://x/",
      "+https://x/",
      "ht tps://x/",
      "https//example.com",
      "//example.com",
      "example.com",
      " \t https://example.com/ \n",
      "https://exa\nmple.com/",
      "https://example.com/\r",
      "\x01https://example.com/\x02",
      "https://example.com /",
      "https://example.com/ ",
      "https://example.com/?a#b",
      "https://example.com/#a?b",
      "https://example.com:443",
      "https://example.com:8443",
      "https://localhost/",
      "https://LOCALHOST:1/",
      "https://a%2Fb/",
      "https://a%3Ab/",
  };
  // The array is built by hand and goes to node as one JSON text, which lets inputs hold line
  // feeds and other control characters without upsetting the pairing of inputs and answers.
  std::string json = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i) json += ",";
    json += "\"";
    // The bytes are taken as unsigned because a signed char would make UTF-8 bytes negative: 0xC3
    // would be -61, pass the test for less than 0x20 and be escaped as a control character.
    for (unsigned char c : inputs[i]) {
      if (c == '"' || c == '\\') {
        json += '\\';
        json += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        json += buf;
      } else {
        // Bytes from 0x80 up go out as they are, since the script decodes its input as UTF-8.
        json += static_cast<char>(c);
      }
    }
    json += "\"";
  }
  json += "]";
  const std::string script = R"(
    const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
    for (const input of inputs) {
      let u;
      try { u = new URL(input); } catch (e) { console.log('E invalid HTTPS endpoint'); continue; }
      const beforeHash = u.href.split('#')[0];
      const origin = u.protocol === 'https:' && u.username === '' && u.password === '' &&
                     !u.href.includes('#') && !beforeHash.includes('?') && u.pathname === '/';
      if (!origin) console.log('E expected an HTTPS origin');
      else if (u.hostname === '') console.log('E endpoint host missing');
      else console.log('H ' + u.hostname);
    })";
  harness::RunOptions options;
  options.input = json;
  const auto node = harness::run_program({"node", "-e", script}, options);
  // If node fails there are no usable answers, so the test stops here and shows node's error
  // output instead of reporting a mismatch for each input.
  ASSERT_EQ(node.exit_code, 0) << node.err;
  std::istringstream lines(node.out);
  // Answers carry no key: the first line belongs to the first input, and so on in order.
  for (const auto& input : inputs) {
    std::string expected;
    // Running out of lines ends the test, because the remaining inputs would have nothing to be
    // compared with.
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(result_of(input), expected) << input;
  }
}

TEST(ApplianceNameOrDefault, Cases) {
  struct Case {
    std::string_view preferred, fallback, result;
  };
  // The preferred name wins if anything is left after trimming, then the fallback, which is
  // trimmed as well, then the fixed name "platform". Trimming covers Unicode white space such as
  // U+3000, U+00A0 and U+2028, not just ASCII. White space inside a name stays, as in "a b".
  const Case cases[] = {
      {"  edge-1 \n", "fallback", "edge-1"},
      {"\u3000edge\u00a0", "", "edge"},
      {"   ", " site ", "site"},
      {"\t", "\u2028", "platform"},
      {"", "", "platform"},
      {"a b", "c", "a b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(appliance_name_or_default(c.preferred, c.fallback), c.result);
}

TEST(PrintableLogText, Cases) {
  struct Case {
    std::string bytes;
    std::string text;
    bool truncated;
  };
  // Carriage returns and control characters are dropped, while line feeds and tabs stay. Of a
  // colour sequence just the escape byte goes, so its printable rest "[31m" remains in the text.
  // Bytes that are not valid UTF-8 turn into U+FFFD instead of vanishing.
  const Case cases[] = {
      {"line\r\nnext\n", "line\nnext\n", false},
      {"a\x1b[31mred\x07\tx", "a[31mred\tx", false},
      {"\xff", "\uFFFD", false},
      {"\xe1\x80"
       "A",
       "\uFFFD"
       "A",
       false},                                        // one replacement for the maximal invalid subpart
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD", false},  // overlong: each byte on its own
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", false},  // a surrogate
      {"\xf0\x9f\x98", "\uFFFD", false},              // cut short at the end
      {"\xc2\x85|\xc2\x9f|\xc2\xa0|\x7f", "||\u00a0|", false},  // C1 controls and DEL go, NBSP stays
      {"\xf0\x9f\x98\x80", "\U0001F600", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printable_log_text(c.bytes), (PrintableLogText{c.text, c.truncated}));

  // The limit is 262,144 bytes, which is 256 * 1024, so 37,856 of these 300,000 bytes are cut from
  // the end.
  const auto big = printable_log_text(std::string(300'000, 'a'));
  EXPECT_EQ(big.text, std::string(262'144, 'a'));
  EXPECT_TRUE(big.truncated);
  // A text that fills the limit exactly is whole and must not be flagged as truncated.
  const auto exact = printable_log_text(std::string(262'144, 'a'));
  EXPECT_EQ(exact.text.size(), 262'144u);
  EXPECT_FALSE(exact.truncated);
  // A two-byte character that would end at byte 262,145 is dropped with everything after it.
  const auto cut = printable_log_text(std::string(262'143, 'a') + "\u00e9bc");
  // One byte of room is left, and the two-byte character needs two. The b after it would fit, but
  // taking it would leave an unmarked gap in the middle of the text.
  EXPECT_EQ(cut.text, std::string(262'143, 'a'));
  EXPECT_TRUE(cut.truncated);
  // Dropped characters do not count against the limit.
  const auto filtered = printable_log_text(std::string(262'144, 'a') + "\r\r\x1b");
  // The input is 262,147 bytes long, three over the limit, but those three are the dropped ones.
  EXPECT_FALSE(filtered.truncated);
}

// The tail form cleans alike but keeps the end: the newest lines of a long log survive the cut, which falls
// on a line boundary, or on a character boundary inside one line longer than the limit.
TEST(PrintableLogTail, KeepsTheEndCutAtALineBoundary) {
  // The length 7 is passed because the literal holds a zero byte, at which the string would
  // otherwise end. That byte and the carriage return are dropped, and 0xff becomes U+FFFD.
  EXPECT_EQ(printable_log_tail(std::string("a\r\nb\0\xff\n", 7)), (PrintableLogText{"a\nb\uFFFD\n", false}));
  const std::string exact(262'144, 'a');
  EXPECT_EQ(printable_log_tail(exact), (PrintableLogText{exact, false}));

  std::string log;
  // These lines add up to 428,890 bytes. The last 30,000 are 11 bytes each, so at most 23,831
  // whole lines fit under the limit and the cut falls among the five-digit numbers.
  for (int i = 0; i < 40'000; ++i)
    log += "line " + std::to_string(i) + "\n";
  // Guards the test itself: with a log that fits, the checks below would show nothing about
  // cutting.
  ASSERT_GT(log.size(), 262'144u);
  const auto tail = printable_log_tail(log);
  EXPECT_TRUE(tail.truncated);
  EXPECT_LE(tail.text.size(), 262'144u);
  EXPECT_TRUE(tail.text.starts_with("line ")) << tail.text.substr(0, 20);
  EXPECT_TRUE(tail.text.ends_with("line 39999\n"));
  // The log has no characters that cleaning would change, so the tail must be an exact suffix of
  // it. The next check then looks at the byte just before that suffix, which is a line feed if the
  // cut fell between two lines.
  EXPECT_EQ(log.substr(log.size() - tail.text.size()), tail.text);
  EXPECT_EQ(log[log.size() - tail.text.size() - 1], '\n');

  // The cut falls just after a line feed: nothing of the line that follows is lost.
  const std::string boundary = "x\n" + std::string(262'143, 'b') + "\n";
  // The log is 262,146 bytes, so the last 262,144 start right at the first b. Code that skipped
  // ahead to the next line feed from there would throw away the entire long line.
  EXPECT_EQ(printable_log_tail(boundary), (PrintableLogText{std::string(262'143, 'b') + "\n", true}));

  // One line longer than the limit: its last 256 KiB, not starting inside a character.
  const auto wide = printable_log_tail(std::string(200'000, 'c') + std::string(100'000, '\xC3'));
  // Each lone 0xC3 becomes a three-byte U+FFFD, so the 100,000 of them make 300,000 bytes, more
  // than the limit. As 262,144 is not a multiple of three, a cut at exactly that size would split
  // a character, which the UTF-8 check below would catch.
  EXPECT_TRUE(wide.truncated);
  EXPECT_LE(wide.text.size(), 262'144u);
  EXPECT_TRUE(platform::valid_utf8(wide.text));
}

}  // namespace
}  // namespace tolvane::agent
