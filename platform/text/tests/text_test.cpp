/*
 * Checks the text helpers mainly through tables of inputs and expected results, each run by one
 * loop, with single assertions for further boundaries. Where two ways to an answer exist, both are
 * held to the same expectation: UTF-8 validity by whole string and by sequence, and file contents
 * by the plain and the secret reader. The file test also needs a temporary directory, a pipe fed
 * by a second thread, and /proc, so it is bound to Linux.
 */
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::platform {
namespace {

TEST(Utf8, ValidityRefusesOverlongSurrogatesAndTruncation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Cases of eight bytes or more reach the word-sized steps of valid_utf8, the shorter ones only
  // its byte-wise paths. The literal after \xFF is split because a hex escape swallows every hex
  // digit that follows, and 'a' is one.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC2\xA0", true},              // U+00A0
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC0\x80", false},             // overlong NUL
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x9F\xBF", false},         // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},     // overlong four-byte form
      {"\xED\xA0\x80", false},         // U+D800, a surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},     // no such lead byte
      {"\xE2\x82", false},             // truncated
      {"\x80", false},                 // a lone continuation byte
      {"abcdefgh\xE2\x82\xAC", true},  // after an eight-byte ASCII run
      {"abcdefgh\xFF"
       "abcdefgh",
       false},                             // a bad byte between ASCII runs
      {"abcdefghijklmnopqrs\xC3", false},  // truncated at the very end
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, so a failure message stays readable for ill-formed input.
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // Walks the same bytes one sequence at a time, without the ASCII short cuts, so that a fault
    // in those would show as a difference between the two results. Empty input never enters the
    // loop and counts as valid.
    bool by_sequence = true;
    for (std::size_t i = 0; i < c.bytes.size();) {
      const std::size_t n = utf8_sequence_length(p + i, p + c.bytes.size());
      if (n == 0) {
        by_sequence = false;
        break;
      }
      i += n;
    }
    EXPECT_EQ(by_sequence, c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  // "a", the truncated three-byte sequence E2 82 (one replacement), "b", a lone continuation byte, the
  // surrogate ED A0 80 (ED, then A0 and 80 each alone), and U+20AC.
  const std::u32string decoded = decode_utf8_lossy(
      "a\xE2\x82"
      "b\x80\xED\xA0\x80\xE2\x82\xAC");
  // The 'b' survives because the byte that breaks a sequence is not counted in its length. ED
  // stands alone since A0 lies above the 9F allowed after it.
  EXPECT_EQ(decoded, U"a\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD\u20AC");
  // One character of each encoded width, from one byte to four.
  EXPECT_EQ(encode_utf8(U"x\u00A0\u20AC\U0001F600"), "x\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80");
  // F0 asks for three more bytes and only two are there, so the fault is met at the end of the
  // input and the length covers all three bytes.
  const DecodedCodePoint d = decode_utf8_at("\xF0\x9F\x98", 0);
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.length, 3u);
}

TEST(Text, TrimmingWhiteSpaceAndBlanks) {
  struct Case {
    std::string input, white_space_trimmed, blank_trimmed;
  };
  // Each input is trimmed by both functions, which shows where they part: line breaks, vertical
  // tabs, form feeds and non-ASCII spaces are white space but not blanks. In " \xC2 " the last
  // space is no continuation byte, so C2 is decoded alone and the space after it is still trimmed.
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n", "", "\r\n"},
      {"  a b  ", "a b", "a b"},
      {"\t x\t", "x", "x"},
      {"\xC2\xA0name\xE3\x80\x80", "name", "\xC2\xA0name\xE3\x80\x80"},  // U+00A0, U+3000
      {"\xE2\x80\xA8x\xC2\x85", "x", "\xE2\x80\xA8x\xC2\x85"},           // U+2028, U+0085
      {"\vx\f", "x", "\vx\f"},
      {" \xC2 ", "\xC2", "\xC2"},  // an ill-formed byte is kept, not taken as white space
      {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.white_space_trimmed) << testing::PrintToString(c.input);
    EXPECT_EQ(trim_blanks(c.input), c.blank_trimmed) << testing::PrintToString(c.input);
  }
  // Only the front is trimmed: the space and the two-byte U+00A0 go, the trailing space stays.
  EXPECT_EQ(trim_white_space_start(" \xC2\xA0x "), "x ");
  EXPECT_EQ(trim_white_space(std::u32string_view(U"\u3000 x\u2029")), U"x");
  // The result is a length in bytes, not a flag, and the index may point into the middle of the
  // text.
  EXPECT_EQ(white_space_at("a\xE1\x9A\x80", 1), 3u);  // U+1680
  // The first two bytes of U+1680 alone are not white space.
  EXPECT_EQ(white_space_at("\xE1\x9A", 0), 0u);
}

TEST(Text, AsciiCaseLeavesOtherBytes) {
  // C3 84 is a capital letter with a lowercase form, C3 A4, yet it must come through unchanged:
  // only A to Z are mapped.
  EXPECT_EQ(ascii_lowercase("Host.EXAMPLE-1\xC3\x84"), "host.example-1\xC3\x84");
  EXPECT_TRUE(ascii_iequals("Chunked", "cHUNKED"));
  // Equal up to the shorter length is not enough.
  EXPECT_FALSE(ascii_iequals("chunked", "chunke"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));  // no Unicode folding
  EXPECT_TRUE(ascii_iequals("", ""));
}

TEST(Text, DebugQuotedEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text, quoted;
  };
  // The NUL case is built with an explicit length, because a string made from the bare literal
  // would stop before the NUL. The last case shows that bytes from 0x80 up are copied, not
  // escaped.
  const Case cases[] = {
      {"", R"("")"},
      {"a \"b\"\n", R"("a \"b\"\n")"},
      {"back\\slash\r\t", R"("back\\slash\r\t")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[1m\x7f\x01", R"("\u{1b}[1m\u{7f}\u{1}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_quoted(c.text), c.quoted);
}

TEST(Text, NormalizedAbsolutePath) {
  // Components that only begin with dots are ordinary names; just "." and ".." by themselves are
  // refused.
  for (const char* good : {"/a", "/a/b.c/..d", "/data/app", "/\xC3\xA9t\xC3\xA9", "/a/.b"})
    EXPECT_TRUE(is_normalized_absolute_path(good)) << good;
  // The bad paths fail for different reasons: too short or relative, an empty component, a dot
  // component, a control character (U+0085 takes two bytes), and ill-formed UTF-8.
  for (const char* bad : {"", "/", "a/b", "//a", "/a/", "/a//b", "/.", "/..", "/a/./b", "/a/../b", "/a\tb",
                          "/a\x7f", "/a\xC2\x85", "/a\xC3", "/a\xED\xA0\x80"})
    EXPECT_FALSE(is_normalized_absolute_path(bad)) << testing::PrintToString(std::string(bad));
  // The length is given so that the NUL is part of the path; read as a C string this would be
  // "/a", which is accepted.
  EXPECT_FALSE(is_normalized_absolute_path(std::string_view("/a\0b", 4)));
}

TEST(Text, SignedAndUnsignedDecimals) {
  struct Case {
    const char* text;
    std::expected<std::int64_t, IntegerError> value;
  };
  // The values around INT64_MAX and INT64_MIN differ only in the last digit, so they test the
  // exact limit of each sign. The long run of nines is refused at its nineteenth digit, before the
  // 'x' is seen, while "12x" stops at the 'x' and never gets to overflow.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::unexpected(IntegerError::TooLarge)},
      {"-9223372036854775809", std::unexpected(IntegerError::TooSmall)},
      {"99999999999999999999x", std::unexpected(IntegerError::TooLarge)},  // the first fault decides
      {"12x99999999999999999999", std::unexpected(IntegerError::InvalidDigit)},
      {"", std::unexpected(IntegerError::InvalidDigit)},
      {"-", std::unexpected(IntegerError::InvalidDigit)},
      {"+", std::unexpected(IntegerError::InvalidDigit)},
      {"+-1", std::unexpected(IntegerError::InvalidDigit)},
      {" 1", std::unexpected(IntegerError::InvalidDigit)},
      {"\xD9\xA1", std::unexpected(IntegerError::InvalidDigit)},  // a non-ASCII digit
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_i64(c.text), c.value) << c.text;
  EXPECT_EQ(integer_error_text(IntegerError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(integer_error_text(IntegerError::TooLarge), "number too large to fit in target type");
  EXPECT_EQ(integer_error_text(IntegerError::TooSmall), "number too small to fit in target type");

  // The maximum itself is accepted and the next number, 65536, refused; the last two checks do the
  // same at the top of the 64-bit range.
  EXPECT_EQ(parse_unsigned_decimal("+65535", 65535), 65535u);
  EXPECT_EQ(parse_unsigned_decimal("0080", 65535), 80u);
  EXPECT_FALSE(parse_unsigned_decimal("65536", 65535));
  EXPECT_FALSE(parse_unsigned_decimal("+", 65535));
  EXPECT_FALSE(parse_unsigned_decimal("-1", 65535));
  // Surrounding space is not trimmed; a caller that allows it must trim first.
  EXPECT_FALSE(parse_unsigned_decimal("1 ", 65535));
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_FALSE(parse_unsigned_decimal("18446744073709551616", UINT64_MAX));
}

TEST(Text, OsErrorTextAndWholeFiles) {
  // Depends on the C library's untranslated message for ENOENT, which is number 2 on Linux.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");

  harness::TempDir dir;
  const auto file = dir.path() / "big";
  // Larger than one read, with a NUL inside: the content comes back byte for byte.
  std::string content(200000, 'x');
  // A reader that treated its buffer as a C string would lose what follows this byte.
  content[1234] = '\0';
  harness::write_file(file, content);
  auto read = read_whole_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);

  EXPECT_EQ(read_whole_file(dir.path() / "missing").error(), ENOENT);
  // A directory can be opened for reading; it is the read that fails. This covers the error path
  // after a successful open, unlike the missing file.
  EXPECT_EQ(read_whole_file(dir.path()).error(), EISDIR);

  // The secret reader gives the same answers, also for a file that grows past its size at open (a pipe
  // reports none).
  for (auto reader : {read_whole_file, read_secret_file}) {
    auto again = reader(file);
    // Must stop the test on failure, since dereferencing an expected without a value is undefined.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, content);
  }
  EXPECT_EQ(read_secret_file(dir.path() / "missing").error(), ENOENT);
  EXPECT_EQ(read_secret_file(dir.path()).error(), EISDIR);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer needs its own thread: 200000 bytes exceed a pipe's default capacity on Linux, so
  // writing them all before reading would block forever.
  std::thread writer([&] {
    for (std::size_t at = 0; at < content.size();) {
      // Chunks of up to 5000 bytes do not line up with the reader's 4096-byte buffer. A write may
      // take fewer bytes than asked, so `at` moves by what was written.
      const ssize_t n =
          ::write(fds[1], content.data() + at, std::min<std::size_t>(5000, content.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  // Opens the pipe's read end by path. Its reported size is 0, so nothing is reserved and the
  // content has to grow through append_secret. The read ends once the writer closes its end.
  auto piped = read_secret_file("/proc/self/fd/" + std::to_string(fds[0]));
  // Joined before the assertion below, which may leave the function: destroying a joinable thread
  // terminates the program.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, content);

  std::string secret = "hunter2hunter2hunter2";
  // Taken before the wipe to look at the very same storage afterwards. wipe_string overwrites in
  // place and neither reallocates nor changes the size, so the pointer stays valid.
  const char* bytes = secret.data();
  const std::size_t size = secret.size();
  wipe_string(secret);
  EXPECT_EQ(std::string(bytes, size), std::string(size, '\0'));
}

}  // namespace
}  // namespace tolvane::platform

namespace tolvane::platform {
namespace {

TEST(Text, HexAndPercentEncodings) {
  struct Case {
    std::string_view input;
    std::string_view hex;
    std::string_view percent;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the NUL in the second case is part of the
  // input. That case also shows the differing digit case: 0xAB is "ab" in hex but "%AB" when
  // percent-encoded.
  const Case cases[] = {
      {""sv, ""sv, ""sv},
      {"\x00\xab"sv, "00ab"sv, "%00%AB"sv},
      {"a b/c"sv, "6120622f63"sv, "a%20b%2Fc"sv},
      {"AZaz09-._~"sv, "415a617a30392d2e5f7e"sv, "AZaz09-._~"sv},
      {"p@ss:w%rd"sv, "704073733a77257264"sv, "p%40ss%3Aw%25rd"sv},
      {"\xff\x7f"sv, "ff7f"sv, "%FF%7F"sv},
      {"\xc3\xa9"sv, "c3a9"sv, "%C3%A9"sv},  // UTF-8 goes byte by byte
  };
  for (const auto& c : cases) {
    // debug_quoted labels a failure with control bytes made visible.
    EXPECT_EQ(hex_encode(c.input), c.hex) << debug_quoted(c.input);
    EXPECT_EQ(percent_encode(c.input), c.percent) << debug_quoted(c.input);
  }
}

}  // namespace
}  // namespace tolvane::platform
