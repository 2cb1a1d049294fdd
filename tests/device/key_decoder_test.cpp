/*
 * Feeds a KeyDecoder the bytes terminals send and checks which PC keys come out, with each read
 * and each poll stamped with a made-up time in seconds, so that no test sleeps. Bytes go in
 * through feed, keys come out of next one at a time, and an empty string means that no key is
 * ready yet. Two helpers drain a decoder to its end, one from a single read and one from a read
 * per byte, and a shared table of sequences drives the terminal tests. The rest step the clock by
 * hand around the 25 ms wait that tells a lone ESC from the start of a sequence. A last test feeds
 * random bytes and checks only the shape of the keys and that nothing stays held.
 */
#include "device/key_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/terminal_state.h"

namespace kl {
namespace {

using Keys = std::vector<std::string>;

// The key that a lone ESC gives once its wait is over. It is the same byte that starts a sequence,
// so only what follows, and when, tells the two apart.
const std::string kEscKey = "\x1b";
// The key string for a PC scan code. The codes used here go up to 133, past what a signed char
// holds, hence the unsigned cast.
std::string scan(int code) {
  return extendedKey(static_cast<uint8_t>(code));
}

// Every key that comes out of `bytes` read at once, including what a lone ESC becomes later.
Keys decodeAll(std::string_view bytes) {
  // A fresh decoder for each call, so that no held bytes or unfinished sequence carry over from
  // one case to the next.
  KeyDecoder decoder;
  decoder.feed(bytes, 100.0);
  Keys keys;
  // The poll at the time of the read takes the keys that are complete without waiting. An empty
  // string ends the loop, which works because no key is itself empty.
  for (std::string k = decoder.next(100.0); !k.empty(); k = decoder.next(100.0)) keys.push_back(k);
  // One second later the 25 ms wait is long over, so a lone ESC, or an ALT letter that could have
  // begun a longer sequence, comes out now.
  for (std::string k = decoder.next(101.0); !k.empty(); k = decoder.next(101.0)) keys.push_back(k);
  EXPECT_EQ(decoder.pending(), 0u);
  return keys;
}

// The same, with every byte in a read of its own and the keyboard polled between the reads.
Keys decodeByteByByte(std::string_view bytes) {
  KeyDecoder decoder;
  Keys keys;
  // Every read carries the same time, 100.0, so the wait never runs out between two bytes of one
  // sequence. The view covers the loop's own variable and is good for this turn only.
  for (char byte : bytes) {
    decoder.feed(std::string_view(&byte, 1), 100.0);
    for (std::string k = decoder.next(100.0); !k.empty(); k = decoder.next(100.0)) {
      keys.push_back(k);
    }
  }
  // Only this later poll may settle an unfinished ESC. If a poll inside the loop did so, the rest
  // of its sequence would be typed as letters.
  for (std::string k = decoder.next(101.0); !k.empty(); k = decoder.next(101.0)) keys.push_back(k);
  return keys;
}

// Makes the bytes of a failed case readable in its message: "\x1b[A" shows as "ESC [A".
std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast keeps them between 128
    // and 255 for the comparisons and the number printed.
    const auto b = static_cast<uint8_t>(c);
    if (b == 0x1B) {
      out += "ESC ";
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\x" + std::to_string(b) + " ";
    } else {
      out += c;
    }
  }
  return out;
}

// One key press as one terminal sends it, with the key it must give. The terminal and the key name
// serve only the failure message.
struct TerminalCase {
  const char* terminal;
  const char* keyName;
  std::string bytes;
  std::string key;
};

// Three tests share this table, so an entry must meet the demands of all three: it gives exactly
// one key, it gives none while any of its bytes are missing, and its end can be told without a
// pause after it. Different bytes may mean one key: HOME comes as ESC [H, ESC [1~ or ESC [7~, all
// scan code 71. Modifiers on arrows and function keys are dropped, so CTRL+UP equals UP.
const std::vector<TerminalCase>& terminalCases() {
  // A hex escape takes in every hex digit that follows it, so ESC and b must be written as two
  // literals, while ESC and s can share one.
  static const std::vector<TerminalCase> cases = {
      // xterm and its descendants (GNOME Terminal, Konsole, iTerm2 in xterm mode)
      {"xterm", "F1", "\x1bOP", keys::kF1},
      {"xterm", "F2", "\x1bOQ", scan(60)},
      {"xterm", "F3", "\x1bOR", scan(61)},
      {"xterm", "F4", "\x1bOS", scan(62)},
      {"xterm", "F5", "\x1b[15~", scan(63)},
      {"xterm", "F6", "\x1b[17~", scan(64)},
      {"xterm", "F7", "\x1b[18~", scan(65)},
      {"xterm", "F8", "\x1b[19~", scan(66)},
      {"xterm", "F9", "\x1b[20~", scan(67)},
      {"xterm", "F10", "\x1b[21~", scan(68)},
      {"xterm", "F11", "\x1b[23~", scan(133)},
      {"xterm", "UP", "\x1b[A", scan(72)},
      {"xterm", "DOWN", "\x1b[B", scan(80)},
      {"xterm", "RIGHT", "\x1b[C", scan(77)},
      {"xterm", "LEFT", "\x1b[D", scan(75)},
      {"xterm", "UP (application mode)", "\x1bOA", scan(72)},
      {"xterm", "LEFT (application mode)", "\x1bOD", scan(75)},
      {"xterm", "HOME", "\x1b[H", scan(71)},
      {"xterm", "END", "\x1b[F", scan(79)},
      {"xterm", "HOME (application mode)", "\x1bOH", scan(71)},
      {"xterm", "END (application mode)", "\x1bOF", scan(79)},
      {"xterm", "INS", "\x1b[2~", scan(82)},
      {"xterm", "DEL", "\x1b[3~", keys::kDel},
      {"xterm", "PAGE UP", "\x1b[5~", scan(73)},
      {"xterm", "PAGE DOWN", "\x1b[6~", scan(81)},
      {"xterm", "CTRL+UP", "\x1b[1;5A", scan(72)},
      {"xterm", "SHIFT+END", "\x1b[1;2F", scan(79)},
      {"xterm", "SHIFT+F1", "\x1b[1;2P", keys::kF1},
      {"xterm", "CTRL+F4", "\x1b[1;5S", scan(62)},
      {"xterm", "CTRL+F5", "\x1b[15;5~", scan(63)},
      {"xterm", "CTRL+DEL", "\x1b[3;5~", keys::kDel},
      {"xterm", "SHIFT+TAB", "\x1b[Z", scan(15)},
      {"xterm", "keypad ENTER", "\x1bOM", keys::kEnter},
      {"xterm", "keypad 7 (application keypad)", "\x1bOw", "7"},
      {"xterm", "keypad + (application keypad)", "\x1bOk", "+"},
      {"xterm", "BACKSPACE", "\x7f", keys::kBackspace},
      {"xterm", "ENTER", "\r", keys::kEnter},
      {"xterm", "ALT+S", "\x1bs", keys::kAltS},
      // tmux and GNU screen (TERM=screen, tmux, tmux-256color)
      {"tmux/screen", "F1", "\x1b[11~", keys::kF1},
      {"tmux/screen", "F2", "\x1b[12~", scan(60)},
      {"tmux/screen", "F3", "\x1b[13~", scan(61)},
      {"tmux/screen", "F4", "\x1b[14~", scan(62)},
      {"tmux/screen", "F5", "\x1b[15~", scan(63)},
      {"tmux/screen", "F10", "\x1b[21~", scan(68)},
      {"tmux/screen", "F1 (tmux)", "\x1bOP", keys::kF1},
      {"tmux/screen", "HOME", "\x1b[1~", scan(71)},
      {"tmux/screen", "END", "\x1b[4~", scan(79)},
      {"tmux/screen", "INS", "\x1b[2~", scan(82)},
      {"tmux/screen", "DEL", "\x1b[3~", keys::kDel},
      {"tmux/screen", "PAGE UP", "\x1b[5~", scan(73)},
      {"tmux/screen", "PAGE DOWN", "\x1b[6~", scan(81)},
      {"tmux/screen", "UP", "\x1bOA", scan(72)},
      {"tmux/screen", "DOWN", "\x1b[B", scan(80)},
      {"tmux/screen", "CTRL+RIGHT", "\x1b[1;5C", scan(77)},
      {"tmux/screen", "ALT+X", "\x1bx", keys::kAltX},
      {"tmux/screen", "BACKSPACE", "\x7f", keys::kBackspace},
      // rxvt and urxvt
      {"rxvt", "F1", "\x1b[11~", keys::kF1},
      {"rxvt", "F5", "\x1b[15~", scan(63)},
      {"rxvt", "F6", "\x1b[17~", scan(64)},
      {"rxvt", "F10", "\x1b[21~", scan(68)},
      {"rxvt", "HOME", "\x1b[7~", scan(71)},
      {"rxvt", "END", "\x1b[8~", scan(79)},
      {"rxvt", "SHIFT+UP", "\x1b[a", scan(72)},
      {"rxvt", "CTRL+LEFT", "\x1bOd", scan(75)},
      {"rxvt", "CTRL+HOME", "\x1b[7^", scan(71)},
      {"rxvt", "SHIFT+DEL", "\x1b[3$", keys::kDel},
      {"rxvt", "CTRL+SHIFT+DEL", "\x1b[3@", keys::kDel},
      {"rxvt", "ALT+UP", "\x1b\x1b[A", scan(72)},
      {"rxvt", "ALT+F1", "\x1b\x1b[11~", keys::kF1},
      {"rxvt", "BACKSPACE", "\x08", keys::kBackspace},
      {"rxvt", "ALT+H", "\x1bh", keys::kAltH},
      // the Linux console
      {"linux", "F1", "\x1b[[A", keys::kF1},
      {"linux", "F2", "\x1b[[B", scan(60)},
      {"linux", "F3", "\x1b[[C", scan(61)},
      {"linux", "F4", "\x1b[[D", scan(62)},
      {"linux", "F5", "\x1b[[E", scan(63)},
      {"linux", "F6", "\x1b[17~", scan(64)},
      {"linux", "F10", "\x1b[21~", scan(68)},
      {"linux", "HOME", "\x1b[1~", scan(71)},
      {"linux", "END", "\x1b[4~", scan(79)},
      {"linux", "DEL", "\x1b[3~", keys::kDel},
      {"linux", "UP", "\x1b[A", scan(72)},
      {"linux", "ENTER", "\r", keys::kEnter},
      {"linux", "ALT+B",
       "\x1b"
       "b",
       keys::kAltB},
  };
  return cases;
}

TEST(KeyDecoderTerminals, EachTerminalsSequenceGivesItsPcKey) {
  for (const TerminalCase& c : terminalCases()) {
    EXPECT_EQ(decodeAll(c.bytes), Keys{c.key})
        << c.terminal << " " << c.keyName << ": " << printable(c.bytes);
  }
}

// A slow line may divide a sequence anywhere. No part of it may be typed early, and no division
// may change the key.
TEST(KeyDecoderTerminals, SequencesSplitAcrossReadsAtAnyByteGiveTheSameKey) {
  for (const TerminalCase& c : terminalCases()) {
    EXPECT_EQ(decodeByteByByte(c.bytes), Keys{c.key})
        << c.terminal << " " << c.keyName << ": " << printable(c.bytes);
    // Tries each place between two bytes: "\x1b[15~" is cut after 1, 2, 3 and 4 bytes. Entries of
    // a single byte have no cut and skip the loop.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      KeyDecoder decoder;
      decoder.feed(std::string_view(c.bytes).substr(0, cut), 100.0);
      // 10 ms after the first part the decoder must still wait, even where that part could be a
      // key by itself, such as ESC alone or ESC O, which is ALT+O.
      EXPECT_FALSE(decoder.ready(100.01)) << c.keyName << " cut at " << cut;
      EXPECT_EQ(decoder.next(100.01), "") << c.keyName << " cut at " << cut;
      // The rest comes 20 ms after the start, still inside the 25 ms wait.
      decoder.feed(std::string_view(c.bytes).substr(cut), 100.02);
      EXPECT_TRUE(decoder.ready(100.02)) << c.keyName << " cut at " << cut;
      EXPECT_EQ(decoder.next(100.02), c.key) << c.keyName << " cut at " << cut;
    }
  }
}

// With all entries in one read at one time, the bytes alone must show where each sequence ends and
// the next begins.
TEST(KeyDecoderTerminals, ABurstOfSequencesGivesEveryKeyInOrder) {
  std::string burst;
  Keys expected;
  for (const TerminalCase& c : terminalCases()) {
    burst += c.bytes;
    expected.push_back(c.key);
  }
  EXPECT_EQ(decodeAll(burst), expected);
}

TEST(KeyDecoderAlt, AltWithEveryLetterGivesTheLettersScanCodeInEitherCase) {
  // Indexed by the letter's distance from a: a is 30, b is 48, z is 44.
  const int scans[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                         49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  for (int i = 0; i < 26; ++i) {
    const char lower = static_cast<char>('a' + i);
    const char upper = static_cast<char>('A' + i);
    EXPECT_EQ(decodeAll(std::string("\x1b") + lower), Keys{scan(scans[i])}) << lower;
    // Capital O, P and X after ESC also begin longer sequences, so those keys come out only in the
    // second, later poll of decodeAll.
    EXPECT_EQ(decodeAll(std::string("\x1b") + upper), Keys{scan(scans[i])}) << upper;
  }
}

TEST(KeyDecoderAlt, AltShiftOWaitsLikeALoneEscBeforeItCounts) {
  KeyDecoder decoder;
  decoder.feed("\x1bO", 10.0);
  EXPECT_FALSE(decoder.ready(10.01));
  // 30 ms after the ESC the wait is over, and ESC O counts as ALT+O, scan code 24.
  EXPECT_EQ(decoder.next(10.03), scan(24));
}

TEST(KeyDecoderAlt, AltWithADigitSignOrForeignCharacterIsDroppedWhole) {
  // The k shows that the drop stops in the right place: the ESC and the whole character after it
  // go, both bytes of é included, and the next key stays. The octal escape in the first case takes
  // three digits at most, so the 1 after it remains a character of its own.
  for (const char* bytes : {"\0331", "\x1b-", "\x1b\r", "\x1b\x7f", "\x1b\xc3\xa9", "\x1b "}) {
    EXPECT_EQ(decodeAll(std::string(bytes) + "k"), Keys{"k"}) << printable(bytes);
  }
}

TEST(KeyDecoderPlain, SingleBytesGiveTheirKeys) {
  const struct {
    std::string bytes;
    std::string key;
  } cases[] = {
      {"\r", keys::kEnter},
      {"\n", keys::kEnter},
      {"\x7f", keys::kBackspace},
      {"\x08", keys::kBackspace},
      {"\x0e", keys::kCtrlN},
      {"\x14", keys::kCtrlT},
      {"\t", "\t"},
      {"\x03", "\x03"},
      {"\x1a", "\x1a"},
      {"\x13", "\x13"},
      {"a", "a"},
      {"Z", "Z"},
      {" ", " "},
      {"~", "~"},
      {"5", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.bytes), Keys{c.key}) << printable(c.bytes);
}

TEST(KeyDecoderPlain, ANulByteIsDroppedSoNoKeyIsALoneZero) {
  // The length is given because a string built from the literal alone would end at the NUL.
  EXPECT_EQ(decodeAll(std::string("\0a", 2)), Keys{"a"});
}

TEST(KeyDecoderUtf8, TypedCharactersBecomeTheirCodePageByte) {
  EXPECT_EQ(decodeAll("é"), Keys{"\x82"});
  EXPECT_EQ(decodeAll("£"), Keys{"\x9c"});
  EXPECT_EQ(decodeAll("ß"), Keys{"\xe1"});
  EXPECT_EQ(decodeAll("█"), Keys{"\xdb"});
  // The extra parentheses keep the macro from taking the comma in the braces as the start of
  // another argument.
  EXPECT_EQ(decodeAll("Çü"), (Keys{"\x80", "\x81"}));
  EXPECT_EQ(decodeByteByByte("é"), Keys{"\x82"});
}

TEST(KeyDecoderUtf8, CharactersWithoutACodePageByteAreDropped) {
  // The last two are U+009B and U+0085, control characters in UTF-8 form. U+009B is the
  // single-character form of ESC [, yet it must not start a sequence that would swallow the x.
  for (const char* bytes : {"中", "€", "😀", "\xc2\x9b", "\xc2\x85"}) {
    EXPECT_EQ(decodeAll(std::string(bytes) + "x"), Keys{"x"}) << printable(bytes);
  }
}

TEST(KeyDecoderUtf8, SymbolsOfControlCodesDoNotActAsThoseKeys) {
  // U+2190 is the glyph of ESC, U+266B that of CTRL+N, U+00B6 that of CTRL+T.
  EXPECT_EQ(decodeAll("←♫¶x"), Keys{"x"});
}

TEST(KeyDecoderUtf8, EightBitMetaAndBrokenBytesAreDroppedWithoutEatingTheNextKey) {
  const char* cases[] = {
      "\xe1",          // ALT+a as a meta byte
      "\xf3",          // ALT+s as a meta byte
      "\xff",          // never valid
      "\xc0\xaf",      // overlong '/'
      "\xed\xa0\x80",  // a surrogate
      "\xc3",          // cut short
      "\x80\xbf",      // stray continuation bytes
  };
  for (const char* bytes : cases) {
    // A lead byte such as 0xE1 may wait for its continuation bytes, but it must be gone by the
    // later poll, as decodeAll checks that nothing is pending.
    EXPECT_EQ(decodeAll(bytes), Keys{}) << printable(bytes);
    // The q is no continuation byte, so it ends the broken character and must still count as a
    // key.
    EXPECT_EQ(decodeAll(std::string(bytes) + "q"), Keys{"q"}) << printable(bytes);
  }
}

TEST(KeyDecoderUnknown, UnknownSequencesAreConsumedWholeAndNeverTyped) {
  const char* cases[] = {
      "\x1b[99~",       // no such key
      "\x1b[200~",      // paste start marker
      "\x1b[201~",      // paste end marker
      "\x1b[<0;10;5M",  // mouse report
      "\x1b[12;40R",    // cursor position report
      "\x1b[?1;2c",     // device attributes report
      "\x1b[I",         // focus in
      "\x1b[E",         // keypad 5
      "\x1b[G",         // keypad 5 on the Linux console
      "\x1b[[Z",        // not an F key
      "\x1bOz",         // no such key
      "\x1b[1;5u",      // CSI u key report
      "\x1b[2 q",       // intermediate byte
  };
  for (const char* bytes : cases) {
    // The a follows without a pause, so the end of a sequence must be found by its form even when
    // its meaning is unknown. Ending too soon would type part of it, too late would eat the a.
    EXPECT_EQ(decodeAll(std::string(bytes) + "a"), Keys{"a"}) << printable(bytes);
    EXPECT_EQ(decodeByteByByte(std::string(bytes) + "a"), Keys{"a"}) << printable(bytes);
  }
}

// What terminals send on their own (replies to queries, mouse and focus reports): dropped whole,
// never typed, and never an ALT key, whether it comes in one read or byte by byte.
TEST(KeyDecoderReports, TerminalStringsAndReportsAreDroppedWhole) {
  // 300 characters of payload, far more than the 40 bytes below which a runaway ESC [ sequence
  // must stay, so a string needs to be dropped by other means than a short length limit.
  const std::string clipboard = "\x1b]52;c;" + std::string(300, 'Q') + "\x1b\\";
  // An X10 mouse report has no final byte of its own: three values follow ESC [M, each sent with
  // 32 added. The byte 0x84 is 132, so column 100; in UTF-8 mode 0xC2 0x80 is 128, so column 96,
  // and that one value takes two bytes.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"OSC title, ended by BEL", "\x1b]0;title\x07"},
      {"OSC colour reply, ended by ST", "\x1b]11;rgb:0000/0000/0000\x1b\\"},
      {"OSC clipboard reply", clipboard},
      {"DCS capability reply", "\x1bP1+r436f=1B5B\x1b\\"},
      {"DCS setting reply", "\x1bP1$r0m\x1b\\"},
      {"DCS ended by BEL", "\x1bPxyz\x07"},
      {"empty DCS", "\x1bP\x1b\\"},
      {"APC graphics reply", "\x1b_Gi=1;OK\x1b\\"},
      {"PM", "\x1b^privacy message\x1b\\"},
      {"SOS", "\x1bXstart of string\x1b\\"},
      {"X10 mouse press at 1,1", "\x1b[M !!"},
      {"X10 mouse release", "\x1b[M#+,"},
      {"X10 mouse beyond column 95", "\x1b[M \x84!"},
      {"X10 mouse in UTF-8 mode", "\x1b[M \xc2\x80!"},
      {"SGR mouse press", "\x1b[<0;10;5M"},
      {"SGR mouse release", "\x1b[<0;10;5m"},
      {"SGR mouse motion", "\x1b[<35;80;25M"},
      {"SGR mouse wheel", "\x1b[<64;1;1M"},
      {"urxvt mouse", "\x1b[32;10;5M"},
      {"focus in", "\x1b[I"},
      {"focus out", "\x1b[O"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAll(c.bytes + "a"), Keys{"a"}) << c.what << ": " << printable(c.bytes);
    EXPECT_EQ(decodeByteByByte(c.bytes + "a"), Keys{"a"}) << c.what << ": " << printable(c.bytes);
    // With nothing after the report, the key before it must survive, and the report's end must be
    // found without a next byte.
    EXPECT_EQ(decodeAll("b" + c.bytes), Keys{"b"}) << c.what << ": " << printable(c.bytes);
  }
}

TEST(KeyDecoderReports, ALoneAltPOrAltXIsStillTheKeyAndSoIsOneFollowedAtOnceByASequence) {
  EXPECT_EQ(decodeAll("\x1bP"), Keys{scan(25)});
  EXPECT_EQ(decodeAll("\x1bX"), Keys{keys::kAltX});
  // The ESC that follows is not part of ESC backslash, the end of a string, so there is no string
  // here and ALT+X counts. An empty string, ESC P ESC backslash, is dropped instead.
  EXPECT_EQ(decodeAll("\x1bX\x1b[A"), (Keys{keys::kAltX, scan(72)}));
  EXPECT_EQ(decodeAll("\x1bP\x1bs"), (Keys{scan(25), keys::kAltS}));
  // ALT+SHIFT+P typed, then a letter after the wait: two keys, no string.
  KeyDecoder decoder;
  decoder.feed("\x1bP", 10.0);
  EXPECT_FALSE(decoder.ready(10.01));
  // The k arrives 300 ms after ESC P, past the wait, so it cannot be the first byte of a string.
  decoder.feed("k", 10.3);
  EXPECT_EQ(decoder.next(10.3), scan(25));
  EXPECT_EQ(decoder.next(10.3), "k");
}

TEST(KeyDecoderReports, AStringLongerThanWhatIsHeldIsDroppedAsItComesAndNothingOfItIsTyped) {
  KeyDecoder decoder;
  // About 20,000 bytes, read 512 at a time, with the clock standing still so that no wait can end
  // the string early. The z after the BEL proves that typing resumes right behind it.
  std::string bytes = "\x1b]52;c;" + std::string(20000, 'W') + "\x07" + "z";
  Keys keys;
  size_t most = 0;
  for (size_t at = 0; at < bytes.size(); at += 512) {
    decoder.feed(std::string_view(bytes).substr(at, 512), 100.0);
    for (std::string k = decoder.next(100.0); !k.empty(); k = decoder.next(100.0)) {
      keys.push_back(k);
    }
    most = std::max(most, decoder.pending());
  }
  EXPECT_EQ(keys, Keys{"z"});
  // The limit leaves room for about one read of 512 bytes, whereas a string that was kept would
  // grow with every read.
  EXPECT_LT(most, 600u) << "the string was held instead of dropped";
}

TEST(KeyDecoderReports, AStringSplitAcrossReadsIsDroppedUpToItsEnd) {
  KeyDecoder decoder;
  decoder.feed("\x1b]0;ti", 10.0);
  EXPECT_EQ(decoder.next(10.0), "");
  // This read ends between the two bytes of the string's end. The ESC must neither count as a key
  // nor be forgotten, or the backslash in the next read would be typed.
  decoder.feed("tle\x1b", 10.01);
  EXPECT_EQ(decoder.next(10.01), "");
  decoder.feed("\\a", 10.02);
  EXPECT_EQ(decoder.next(10.02), "a");
  EXPECT_EQ(decoder.next(10.5), "");
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(KeyDecoderReports, AStringThatNeverEndsIsGivenUpAfterTheWaitAndTypingGoesOn) {
  KeyDecoder decoder;
  decoder.feed("\x1b]0;abc", 10.0);
  EXPECT_EQ(decoder.next(10.0), "");
  // 500 ms of silence gives the string up. Without that, one lost end mark would swallow all later
  // typing.
  decoder.feed("hi", 10.5);
  EXPECT_EQ(decoder.next(10.5), "h");
  EXPECT_EQ(decoder.next(10.5), "i");
  // The same when the string's start has already been dropped as it came.
  decoder.feed("\x1bPpayload", 11.0);
  EXPECT_EQ(decoder.next(11.0), "");
  EXPECT_FALSE(decoder.deadline().has_value()) << "nothing waits to become a key";
  decoder.feed("ok", 11.5);
  EXPECT_EQ(decoder.next(11.5), "o");
  EXPECT_EQ(decoder.next(11.5), "k");
}

TEST(KeyDecoderReports, AnotherSequenceBreaksAStringOffAndStillCounts) {
  // An ESC inside a string is its end only if a backslash follows. Here [A follows, so the string
  // is dropped and UP counts.
  EXPECT_EQ(decodeAll("\x1b]0;abc\x1b[A"), Keys{scan(72)});
  EXPECT_EQ(decodeAll("\x1bPq#0;2;0;0;0\x1bs"), Keys{keys::kAltS});
  KeyDecoder decoder;
  decoder.feed("\x1b]0;abc", 10.0);
  EXPECT_EQ(decoder.next(10.0), "");
  decoder.feed("\x1b[B", 10.01);
  EXPECT_EQ(decoder.next(10.01), scan(80));
}

TEST(KeyDecoderUnknown, IncompleteSequencesLeftHangingAreDroppedOnceTheWaitIsOver) {
  // The last case starts with an ESC that may count as a key of its own, so the check below allows
  // ESC keys but nothing else: no [ or 5 may be typed.
  for (const char* bytes : {"\x1b[", "\x1b[1;5", "\x1bO5", "\x1b[[", "\x1b\x1b["}) {
    KeyDecoder decoder;
    decoder.feed(bytes, 10.0);
    EXPECT_FALSE(decoder.ready(10.01)) << printable(bytes);
    Keys keys;
    for (std::string k = decoder.next(10.5); !k.empty(); k = decoder.next(10.5)) keys.push_back(k);
    EXPECT_EQ(decoder.pending(), 0u) << printable(bytes);
    for (const std::string& k : keys) EXPECT_EQ(k, kEscKey) << printable(bytes);
  }
}

TEST(KeyDecoderUnknown, AControlByteBreaksASequenceOffAndStillCounts) {
  // The ENTER comes through although it cuts the sequence short, and the 1 before it is dropped
  // with the sequence.
  EXPECT_EQ(decodeAll("\x1b[1\r"), Keys{keys::kEnter});
  EXPECT_EQ(decodeAll("\x1b[1\x1b[A"), Keys{scan(72)});
  EXPECT_EQ(decodeAll("\x1b[\x0e"), Keys{keys::kCtrlN});
}

TEST(KeyDecoderUnknown, ARunawaySequenceIsCutOff) {
  // 202 bytes without a final byte. Fewer than 40 may stay held, so line noise cannot make the
  // buffer grow.
  const std::string noise = "\x1b[" + std::string(200, '9');
  KeyDecoder decoder;
  decoder.feed(noise, 10.0);
  EXPECT_EQ(decoder.next(10.0), "");
  EXPECT_LT(decoder.pending(), 40u);
}

TEST(KeyDecoderUnknown, ARunawaySequenceTypesNothingOfItsTailHoweverTheReadsDivideIt) {
  // The tail holds bytes that would count elsewhere: 0x13 is a key by itself, and $ and A are
  // plain characters. Once a sequence has run away, they are still part of its noise.
  const std::string noise = "\x1b[" + std::string(100, '"') + "\x13$A";
  EXPECT_EQ(decodeAll(noise), Keys{});
  EXPECT_EQ(decodeByteByByte(noise), Keys{});
  KeyDecoder decoder;
  // The first read holds ESC [ and 34 quotes. The rest comes 1 ms later, so the line has not been
  // quiet and the dropping must carry over from one read to the next.
  decoder.feed(noise.substr(0, 36), 10.0);
  EXPECT_EQ(decoder.next(10.0), "");
  decoder.feed(noise.substr(36), 10.001);
  EXPECT_EQ(decoder.next(10.001), "");
  EXPECT_EQ(decoder.next(11.0), "");
  EXPECT_EQ(decoder.pending(), 0u);
  // After the line has been quiet, keys count again.
  decoder.feed("a", 12.0);
  EXPECT_EQ(decoder.next(12.0), "a");
}

TEST(KeyDecoderEsc, ALoneEscCountsOnlyAfterTheShortWait) {
  KeyDecoder decoder;
  EXPECT_EQ(decoder.deadline(), std::nullopt);
  decoder.feed("\x1b", 10.0);
  EXPECT_FALSE(decoder.ready(10.0));
  EXPECT_EQ(decoder.next(10.0), "");
  ASSERT_TRUE(decoder.deadline().has_value());
  // 25 ms after the ESC arrived. A caller can sleep until this time and then poll again; the
  // tolerance allows for rounding in the sum.
  EXPECT_NEAR(*decoder.deadline(), 10.025, 1e-9);
  EXPECT_FALSE(decoder.ready(10.02));
  EXPECT_EQ(decoder.next(10.02), "");
  // The wait ends at the deadline itself, so a caller that wakes exactly then gets the key.
  EXPECT_TRUE(decoder.ready(10.025));
  EXPECT_EQ(decoder.next(10.025), kEscKey);
  EXPECT_EQ(decoder.pending(), 0u);
  EXPECT_EQ(decoder.deadline(), std::nullopt);
}

TEST(KeyDecoderEsc, ALetterArrivingWithinTheWaitMakesAnAltKey) {
  KeyDecoder decoder;
  decoder.feed("\x1b", 10.0);
  EXPECT_EQ(decoder.next(10.01), "");
  // 15 ms after the ESC. The poll in between returned nothing and must not have used the ESC up.
  decoder.feed("s", 10.015);
  EXPECT_EQ(decoder.next(10.015), keys::kAltS);
}

TEST(KeyDecoderEsc, ALetterTypedAfterTheWaitIsItsOwnKeyEvenIfNobodyPolledBetween) {
  // ESC and X pressed while the terminal was busy: they are two keys, not ALT+X.
  KeyDecoder decoder;
  decoder.feed("\x1b", 10.0);
  // Both bytes are held when next is first called, so only their arrival times, 300 ms apart, can
  // show that they are two keys.
  decoder.feed("x", 10.3);
  EXPECT_EQ(decoder.next(10.3), kEscKey);
  EXPECT_EQ(decoder.next(10.3), "x");
  EXPECT_EQ(decoder.next(10.3), "");
}

TEST(KeyDecoderEsc, TwoEscsAtOnceWaitForAPossibleAltSequenceThenCountTwice) {
  KeyDecoder decoder;
  decoder.feed("\x1b\x1b", 10.0);
  // A second ESC may begin an ALT sequence such as ESC ESC [A, so neither counts yet.
  EXPECT_EQ(decoder.next(10.0), "");
  EXPECT_EQ(decoder.next(10.03), kEscKey);
  EXPECT_EQ(decoder.next(10.03), kEscKey);
  EXPECT_EQ(decoder.next(10.03), "");
}

TEST(KeyDecoderEsc, EscFollowedAtOnceByAnotherKeyCountsWithoutWaiting) {
  KeyDecoder decoder;
  decoder.feed(
      "\x1b\x1b"
      "a",
      10.0);
  // ESC a is ALT+A, which settles that the first ESC stands alone, so both keys come without any
  // wait.
  EXPECT_EQ(decoder.next(10.0), kEscKey);
  EXPECT_EQ(decoder.next(10.0), keys::kAltA);
}

TEST(KeyDecoderEsc, AClockThatWrapsAtMidnightDoesNotHoldTheEscForever) {
  KeyDecoder decoder;
  // The clock counts seconds since midnight and starts again after 86400. Only 15 ms really pass
  // until the next reading, but it lies almost a day behind the arrival, and such a jump back ends
  // the wait at once.
  decoder.feed("\x1b", 86399.99);
  EXPECT_EQ(decoder.next(0.005), kEscKey);
}

TEST(KeyDecoderEsc, AReadingSlightlyBehindTheArrivalDoesNotEndTheWait) {
  // A tick-rounded clock may read a little earlier than the time the ESC was stamped with.
  KeyDecoder decoder;
  decoder.feed("\x1b", 10.05);
  // The reading is 22.5 ms behind the arrival. A step back this small must not be taken for
  // midnight, or the ESC would count too soon.
  EXPECT_FALSE(decoder.ready(10.0275));
  EXPECT_EQ(decoder.next(10.0275), "");
  EXPECT_EQ(decoder.next(10.0824), kEscKey);
}

TEST(KeyDecoderEsc, KeysAheadOfAPendingEscAreReadyAndTheDeadlineIsTheEscs) {
  KeyDecoder decoder;
  decoder.feed("ab\x1b", 10.0);
  // The waiting ESC must not hold back the letters typed before it.
  EXPECT_TRUE(decoder.ready(10.0));
  ASSERT_TRUE(decoder.deadline().has_value());
  EXPECT_NEAR(*decoder.deadline(), 10.025, 1e-9);
  EXPECT_EQ(decoder.next(10.0), "a");
  EXPECT_EQ(decoder.next(10.0), "b");
  EXPECT_FALSE(decoder.ready(10.0));
  EXPECT_EQ(decoder.next(10.05), kEscKey);
}

TEST(KeyDecoderNoise, ArbitraryBytesOnlyEverGiveWellFormedKeysAndNothingStaysHeld) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The second part
  // of the alphabet needs its length, 8, because it begins with a NUL.
  std::mt19937 random(20240601);
  // Biased towards the bytes that start and fill sequences.
  const std::string alphabet =
      std::string("\x1b\x1b\x1b[[O~;0123456789ABCDPSabc\x7f\r\n\x08]X^_\\\x07M<") +
      std::string("\0\xc3\xa9\xe2\x86\x90\xff\x80", 8);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) {
      // One byte in four is drawn from all 256 values, the others from the alphabet.
      bytes += (random() % 4 == 0) ? static_cast<char>(random() % 256)
                                   : alphabet[random() % alphabet.size()];
    }
    KeyDecoder decoder;
    size_t fed = 0;
    double now = 100.0;
    Keys keys;
    while (fed < bytes.size()) {
      // Reads of 1 to 4 bytes, never past the end, so that sequences are cut in arbitrary places.
      const size_t piece = std::min<size_t>(1 + random() % 4, bytes.size() - fed);
      decoder.feed(std::string_view(bytes).substr(fed, piece), now);
      fed += piece;
      // One step in three is 30 ms, longer than the wait; the others are 1 ms. Sequences are thus
      // both continued in time and left hanging.
      now += (random() % 3 == 0) ? 0.03 : 0.001;
      for (std::string k = decoder.next(now); !k.empty(); k = decoder.next(now)) keys.push_back(k);
    }
    // A full second after the last read, everything still held must become a key or be dropped.
    for (std::string k = decoder.next(now + 1); !k.empty(); k = decoder.next(now + 1)) {
      keys.push_back(k);
    }
    EXPECT_EQ(decoder.pending(), 0u) << printable(bytes);
    EXPECT_FALSE(decoder.deadline().has_value()) << printable(bytes);
    for (const std::string& k : keys) {
      // A key is either one byte other than NUL, or a NUL and a code that is not zero. This check
      // stops the test on failure because the lines below index into the string.
      ASSERT_TRUE(k.size() == 1 || k.size() == 2) << printable(bytes);
      if (k.size() == 2) {
        EXPECT_EQ(k[0], '\0') << printable(bytes);
        EXPECT_NE(k[1], '\0') << printable(bytes);
      } else {
        EXPECT_NE(k[0], '\0') << printable(bytes);
      }
    }
  }
}

}  // namespace
}  // namespace kl
