/*
 * Checks how raw terminal bytes become key and paste events. The clock is not real: the tests hand
 * their own time points to feed and next, so timeouts are exact and nothing sleeps. One table of
 * byte strings and expected events runs through decode whole, split in two at each position, and
 * byte by byte. The later tests drive a decoder directly where the moment between two reads
 * matters.
 */
#include "tolvane/tui/input.hpp"

#include <gtest/gtest.h>

namespace tolvane::tui::input_tests {
namespace {

using namespace std::chrono_literals;
using TP = InputDecoder::TimePoint;

// For function keys ch carries the key's number, so K(KeyCode::F, 0, 5) is F5. The last two
// arguments are in the opposite order to KeyEvent's.
KeyEvent K(KeyCode code, std::uint8_t mods = kNoModifier, char32_t ch = 0) {
  return KeyEvent{code, ch, mods};
}
KeyEvent C(char32_t ch, std::uint8_t mods = kNoModifier) {
  return KeyEvent{KeyCode::Char, ch, mods};
}

// Every event the bytes give when fed in one piece and the clock then runs past the Esc timeout.
std::vector<Event> decode(const std::vector<std::string>& reads) {
  InputDecoder d;
  TP t{};
  std::vector<Event> out;
  for (const auto& r : reads) {
    d.feed(r, t);
    while (auto e = d.next(t))
      out.push_back(*e);
    // Reads come 1ms apart and next is drained after each, so an unfinished sequence has to
    // survive a call that finds nothing.
    t += 1ms;
  }
  // Bytes still waiting for more come out only now: a lone \x1b[ ends as Alt+[.
  t += kEscTimeout;
  while (auto e = d.next(t))
    out.push_back(*e);
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<Event> events;
};

const std::vector<Case>& cases() {
  // The Ctrl+Space entry passes its length of 3, since the leading zero byte would otherwise end
  // the string at once. The entries for dropped sequences finish with a plain key, which shows
  // that decoding picks up again right after them.
  static const std::vector<Case> table = {
      {"ASCII", "aZ", {C(U'a'), C(U'Z')}},
      {"UTF-8 letters", "é漢😀", {C(U'é'), C(U'漢'), C(U'😀')}},
      {"malformed UTF-8", "\xff", {C(U'\uFFFD')}},
      {"Ctrl+C is a key", "\x03", {C(U'c', kCtrl)}},
      {"Ctrl+A and Ctrl+Z", "\x01\x1a", {C(U'a', kCtrl), C(U'z', kCtrl)}},
      {"Ctrl+Space, Ctrl+\\ .. Ctrl+_",
       std::string("\0\x1c\x1f", 3),
       {C(U' ', kCtrl), C(U'4', kCtrl), C(U'7', kCtrl)}},
      {"Enter, Tab", "\r\t", {K(KeyCode::Enter), K(KeyCode::Tab)}},
      {"Backspace as DEL and BS", "\x7f\x08", {K(KeyCode::Backspace), K(KeyCode::Backspace)}},
      {"Esc alone", "\x1b", {K(KeyCode::Esc)}},
      {"Esc Esc", "\x1b\x1b", {K(KeyCode::Esc), K(KeyCode::Esc)}},
      {"BackTab", "\x1b[Z", {K(KeyCode::BackTab, kShift)}},
      {"Alt+q", "\x1bq", {C(U'q', kAlt)}},
      {"Alt+é", "\x1b\xc3\xa9", {C(U'é', kAlt)}},
      {"Alt+Backspace", "\x1b\x7f", {K(KeyCode::Backspace, kAlt)}},
      {"Alt+[ alone", "\x1b[", {C(U'[', kAlt)}},
      {"Alt+O alone", "\x1bO", {C(U'O', kAlt)}},
      {"arrows CSI",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {K(KeyCode::Up), K(KeyCode::Down), K(KeyCode::Right), K(KeyCode::Left)}},
      {"arrows SS3", "\x1bOA\x1bOD", {K(KeyCode::Up), K(KeyCode::Left)}},
      {"Home and End in every form",
       "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {K(KeyCode::Home), K(KeyCode::End), K(KeyCode::Home), K(KeyCode::End), K(KeyCode::Home),
        K(KeyCode::End), K(KeyCode::Home), K(KeyCode::End)}},
      {"Insert Delete PageUp PageDown",
       "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {K(KeyCode::Insert), K(KeyCode::Delete), K(KeyCode::PageUp), K(KeyCode::PageDown)}},
      {"modifiers on CSI",
       "\x1b[1;5A\x1b[1;2D\x1b[1;3H\x1b[3;5~\x1b[1;8B",
       {K(KeyCode::Up, kCtrl), K(KeyCode::Left, kShift), K(KeyCode::Home, kAlt), K(KeyCode::Delete, kCtrl),
        K(KeyCode::Down, kShift | kAlt | kCtrl)}},
      {"function keys",
       "\x1bOP\x1bOS\x1b[15~\x1b[24~\x1b[1;5P",
       {K(KeyCode::F, 0, 1), K(KeyCode::F, 0, 4), K(KeyCode::F, 0, 5), K(KeyCode::F, 0, 12),
        K(KeyCode::F, kCtrl, 1)}},
      {"unknown sequences are dropped", "\x1b[I\x1b[O\x1b[99~\x1b[?1;2cx", {C(U'x')}},
      {"a stray paste end is dropped", "\x1b[201~y", {C(U'y')}},
      {"bracketed paste is one event", "\x1b[200~a\rb\x1b[201~", {PasteEvent{"a\rb"}}},
      {"paste keeps controls and escapes as text",
       "\x1b[200~\x1b[A\x03\x1b[201~q",
       {PasteEvent{"\x1b[A\x03"}, C(U'q')}},
      {"empty paste", "\x1b[200~\x1b[201~", {PasteEvent{""}}},
  };
  return table;
}

TEST(TuiInput, DecoderTableInOneRead) {
  for (const auto& c : cases())
    EXPECT_EQ(decode({c.bytes}), c.events) << c.name;
}

// A terminal's write can be split by the pty anywhere; a split inside a sequence changes nothing when
// the rest comes within the timeout.
TEST(TuiInput, DecoderTableSplitAtEveryByte) {
  for (const auto& c : cases()) {
    // Both pieces are non-empty: \x1b[Z is cut after one byte and after two, and a one-byte entry
    // has no split.
    for (std::size_t at = 1; at < c.bytes.size(); ++at)
      EXPECT_EQ(decode({c.bytes.substr(0, at), c.bytes.substr(at)}), c.events)
          << c.name << " split at " << at;
    std::vector<std::string> bytes;
    for (char b : c.bytes)
      bytes.emplace_back(1, b);
    EXPECT_EQ(decode(bytes), c.events) << c.name << " byte by byte";
  }
}

TEST(TuiInput, EscWaitsForTheRestOfASequenceOnlyUntilTheTimeout) {
  InputDecoder d;
  TP t{};
  d.feed("\x1b", t);
  // One millisecond short of the timeout the Esc may still begin a sequence, so nothing comes out
  // yet.
  EXPECT_FALSE(d.next(t + kEscTimeout - 1ms));
  ASSERT_TRUE(d.deadline());
  EXPECT_EQ(*d.deadline(), t + kEscTimeout);
  EXPECT_EQ(d.next(t + kEscTimeout), Event{K(KeyCode::Esc)});
  EXPECT_FALSE(d.deadline());
  // An Esc, then a key typed later, are two keys, not Alt+key.
  d.feed("\x1b", t);
  // The Esc is fetched before q is fed; the same two bytes in one read are Alt+q in the table.
  // This also requires the timeout to be no longer than 60ms.
  EXPECT_EQ(d.next(t + 60ms), Event{K(KeyCode::Esc)});
  d.feed("q", t + 60ms);
  EXPECT_EQ(d.next(t + 60ms), Event{C(U'q')});
  // A half-received UTF-8 letter waits too.
  d.feed("\xc3", t);
  EXPECT_FALSE(d.next(t));
  d.feed("\xa9", t + 1ms);
  EXPECT_EQ(d.next(t + 1ms), Event{C(U'é')});
}

TEST(TuiInput, PasteSpansReadsAndWaitsForItsEndWithoutTimeout) {
  InputDecoder d;
  TP t{};
  d.feed("\x1b[200~first ", t);
  // An open paste sets no deadline, unlike a lone Esc, so even ten seconds bring out no partial
  // text.
  EXPECT_FALSE(d.next(t + 10s));
  EXPECT_FALSE(d.deadline());
  // The end marker \x1b[201~ is cut after its 20; that first part must not end up in the pasted
  // text.
  d.feed("second\x1b[20", t + 10s);
  EXPECT_FALSE(d.next(t + 20s));
  d.feed("1~z", t + 20s);
  EXPECT_EQ(d.next(t + 20s), Event{PasteEvent{"first second"}});
  EXPECT_EQ(d.next(t + 20s), Event{C(U'z')});
}

TEST(TuiInput, PasteKeepsAtMostOneMebibyteAndDropsTheRestUpToItsEnd) {
  InputDecoder d;
  TP t{};
  d.feed("\x1b[200~", t);
  // Twenty chunks of 65,536 bytes make 1,310,720, which is 262,144 over one mebibyte.
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 20; ++i) {
    d.feed(chunk, t);
    EXPECT_FALSE(d.next(t));
  }
  d.feed("\x1b[201~k", t);
  auto e = d.next(t);
  ASSERT_TRUE(e);
  // std::get throws on the wrong alternative, so the kind is asserted first.
  ASSERT_TRUE(std::holds_alternative<PasteEvent>(*e));
  EXPECT_EQ(std::get<PasteEvent>(*e).text.size(), kMaxPasteBytes);
  EXPECT_EQ(d.next(t), Event{C(U'k')});
}

TEST(TuiInput, AnEndlessUnknownSequenceIsDropped) {
  InputDecoder d;
  TP t{};
  // An x could itself end a CSI sequence, so it arrives as a key only if the decoder has already
  // given up on the hundred digits.
  d.feed("\x1b[" + std::string(100, '1'), t);
  EXPECT_FALSE(d.next(t));
  d.feed("x", t);
  EXPECT_EQ(d.next(t), Event{C(U'x')});
}

}  // namespace
}  // namespace tolvane::tui::input_tests
