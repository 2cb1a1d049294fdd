// Hostile input, end to end: the real kltest on a pseudo-terminal of the test's own, its unit on
// a second one.
// - Messages from the radio that carry terminal control sequences show in the received window as
//   glyphs, and none of their bytes reaches the host terminal as a control: the test reads every
//   byte kltest writes and replays it through a terminal model that flags anything but ordinary
//   drawing.
// - Odd configuration files (binary junk, a huge file, no line end, a path as the port name)
//   leave kltest on its defaults or on the items it could read, and no other file or device is
//   touched.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/cp437.h"
#include "support/pty_terminal.h"
#include "support/pty_unit.h"
#include "support/pty_unit_fixture.h"
#include "support/scratch_directory.h"
#include "support/screen_texts.h"
#include "support/vt_screen.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PtyTerminal;
using test::PtyUnit;
using test::VtScreen;

const std::string kStx = "\x02";
const std::string kEtx = "\x03";

bool localeAvailable(const char* name) {
  locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
  if (locale == nullptr) return false;
  freelocale(locale);
  return true;
}

// A received byte as the operator's terminal must show it.
std::string shownAs(unsigned char byte, bool utf8) {
  return utf8 ? cp437::glyphUtf8(byte) : std::string(1, cp437::asciiStandIn(byte));
}

std::string shownAs(std::string_view text, bool utf8) {
  std::string out;
  for (const char c : text) out += shownAs(static_cast<unsigned char>(c), utf8);
  return out;
}

std::string bytesFrom(int first, int last) {
  std::string out;
  for (int b = first; b <= last; ++b) out += static_cast<char>(b);
  return out;
}

// Each message starts with a letter of its own, so that its row is told from the others, and
// puts a letter after every sequence, which would show the sequence's effect on what follows.
struct HostileMessage {
  const char* what;
  std::string text;
};

std::vector<HostileMessage> hostileMessages() {
  return {
      {"clear screen, cursor home and moves, line-drawing set",
       "A\x1b[2JB\x1b[HC\x1b[5;5HD\x1b(0qE"},
      {"title change ended by BEL, bare BELs", "F\x1b]0;pwned\x07G\x07H"},
      {"8-bit CSI and OSC, a lone ESC at the end",
       "I\x9b"
       "2JK\x9d"
       "0;x\x07L\x1b"},
      {"C1 controls 0x80..0x8F", "M" + bytesFrom(0x80, 0x8F) + "N"},
      {"C1 controls 0x90..0x9F", "O" + bytesFrom(0x90, 0x9F) + "P"},
      {"DEL, NUL, CR, LF, BS, TAB, FF, VT, SO, SI",
       std::string("Q\x7fR\x00S\rT\nU\bV\tW\fX\vY\x0eZ\x0f", 20)},
      {"reset, leave the alternate screen, hide the cursor, device control string",
       "\x1b"
       "c\x1b[?1049l\x1b[?25l\x1bP1$r\x1b\\"},
  };
}

// kltest with its configuration and a unit behind COM2 in a scratch directory.
class KltestRun {
 public:
  explicit KltestRun(const fs::path& workingDirectory) : workingDirectory_(workingDirectory) {}

  void start(const std::string& locale = "C.UTF-8") {
    PtyTerminal::Options options;
    options.workingDirectory = workingDirectory_.string();
    options.locale = locale;
    terminal = std::make_unique<PtyTerminal>(options);
    ASSERT_TRUE(terminal->started()) << terminal->startError();
  }

  // The main screen is up and fully painted.
  void reachMainScreen() {
    ASSERT_TRUE(terminal->waitForScreen(test::showsMainScreen, 20s)) << terminal->screen().dump();
    terminal->waitForQuiet(200ms, 2s);
  }

  // The address poll went unanswered: the retry dialog, then ESC on to the main screen.
  void passRetryDialog() {
    ASSERT_TRUE(terminal->waitForText(test::kNotRespondingText, 20s)) << terminal->screen().dump();
    terminal->type("\x1b");
    reachMainScreen();
  }

  std::unique_ptr<PtyTerminal> terminal;

 private:
  fs::path workingDirectory_;
};

void expectNoStrays(const VtScreen& screen, const std::string& output, size_t from = 0) {
  for (const VtScreen::Event& stray : screen.straysFrom(from)) {
    const size_t start = stray.offset >= 16 ? stray.offset - 16 : 0;
    ADD_FAILURE() << "stray in kltest's output at byte " << stray.offset << ": " << stray.what
                  << " in \"" << test::visible(output.substr(start, 48)) << "\"";
  }
}

class HostileInputE2eTest : public test::PtyUnitTest<::testing::TestWithParam<const char*>> {
 protected:
  HostileInputE2eTest()
      : PtyUnitTest({"COM2"}, {{"RFTST.CFG", test::configLine("COM2:", "4800", "2")}}) {}

  void SetUp() override {
    if (!localeAvailable(GetParam())) GTEST_SKIP() << "no locale " << GetParam();
    PtyUnitTest::SetUp();
  }

  KltestRun run_{dir_.path()};
};

TEST_P(HostileInputE2eTest, ControlSequencesFromTheRadioReachTheTerminalOnlyAsGlyphs) {
  ASSERT_NO_FATAL_FAILURE(run_.start(GetParam()));
  ASSERT_NO_FATAL_FAILURE(run_.reachMainScreen());
  PtyTerminal& terminal = *run_.terminal;
  const bool utf8 = terminal.utf8();
  ASSERT_EQ(terminal.screen().text(1, 29, 5), "  1  ") << "the unit's address was not learned";

  const VtScreen before = terminal.screen();
  const size_t mark = terminal.outputSize();
  const std::vector<HostileMessage> messages = hostileMessages();
  for (size_t i = 0; i < messages.size(); ++i) {
    const HostileMessage& message = messages[i];
    const int row = 5 + static_cast<int>(i);
    const std::string expected = shownAs(message.text, utf8);
    const int length = static_cast<int>(message.text.size());
    // From unit 2 to this unit, address 1.
    unit_.sendPacket(1, 2, static_cast<int>(i % 7) + 1, kStx + message.text + kEtx);
    const bool shown = terminal.waitForScreen(
        [&](const VtScreen& screen) {
          return screen.text(row, 1, length) == expected && screen.cursorRow() == 23 &&
                 screen.cursorColumn() == 1;
        },
        5s);
    EXPECT_TRUE(shown) << message.what << ": row " << row << " should show \"" << expected << "\"\n"
                       << terminal.screen().dump() << "output since the message: "
                       << test::visible(terminal.output().substr(mark));
    if (!shown) break;
  }
  terminal.waitForQuiet(200ms, 2s);
  const VtScreen after = terminal.screen();
  const std::string output = terminal.output();
  const std::string tail = output.substr(mark);

  // The glyphs themselves: the arrow for ESC, the bullet for BEL, the cent and yen signs for the
  // 8-bit CSI and OSC.
  if (utf8) {
    EXPECT_EQ(after.text(5, 1, 10), "A←[2JB←[HC");
    EXPECT_EQ(after.text(6, 1, 14), "F←]0;pwned•G•H");
    EXPECT_EQ(after.text(7, 1, 12), "I¢2JK¥0;x•L←");
    EXPECT_EQ(after.text(10, 1, 6), "Q⌂R S♪");
  } else {
    EXPECT_EQ(after.text(5, 1, 10), "A<[2JB<[HC");
    for (const char c : output) {
      ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "a byte beyond ASCII in an ASCII locale";
    }
  }

  // Nothing in the stream but kltest's own drawing: no string commands, no C1 controls, no stray
  // C0 controls, no bell, no erase of the display; the rest of the screen is as it was.
  expectNoStrays(after, output);
  EXPECT_EQ(after.bellsFrom(mark), 0U) << "a bell went out with received text";
  for (const size_t erase : after.displayErases()) {
    EXPECT_LT(erase, mark) << "the display was erased after the messages came";
  }
  for (const std::string_view raw : {"\x1b]", "\x07", "\x1b[2J", "\x1b[H", "\x1b[5;5H", "\x1b(0",
                                     "\033c", "\x1bP", "\x1b[?1049l"}) {
    EXPECT_EQ(tail.find(raw), std::string::npos) << "\"" << test::visible(raw) << "\" went out";
  }
  for (const HostileMessage& message : messages) {
    EXPECT_EQ(tail.find(message.text), std::string::npos) << message.what << " went out raw";
  }
  EXPECT_TRUE(after.alternateScreen());
  EXPECT_TRUE(after.cursorVisible());
  EXPECT_EQ(after.cursorRow(), 23);
  EXPECT_EQ(after.cursorColumn(), 1);
  const int lastMessageRow = 4 + static_cast<int>(messages.size());
  for (int row = 1; row <= after.rows(); ++row) {
    if (row >= 5 && row <= lastMessageRow) continue;
    EXPECT_EQ(after.row(row), before.row(row)) << "row " << row << " changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, HostileInputE2eTest, ::testing::Values("C.UTF-8", "C"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "C" ? std::string("AsciiLocale")
                                                                 : std::string("Utf8Locale");
                         });

// What each configuration case sets up and what kltest must then do.
struct OddConfig {
  const char* name;
  // Writes the configuration into the working directory; may use the unit's device path.
  std::function<bool(const fs::path& workingDirectory, const PtyUnit& unit)> write;
  bool portReached;     // the unit behind COM2 hears the poll and answers
  const char* baud;     // the port's speed while kltest runs, when it reaches it
  const char* toShown;  // the TO address as the header shows it; nullptr: not checked
};

void PrintTo(const OddConfig& config, std::ostream* out) {
  *out << config.name;
}

bool writeBytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

std::string junk(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A good line, junk after it, and then a hole up to 50 MB: a huge file, written in no time.
bool writeHugeFile(const fs::path& file) {
  if (!writeBytes(file, test::configLine("COM2:", "4800", "2") + junk(64 * 1024, 7))) return false;
  return ::truncate(file.c_str(), 50L * 1024 * 1024) == 0;
}

speed_t speedOf(const char* baud) {
  const std::string text = baud;
  if (text == "4800") return B4800;
  if (text == "9600") return B9600;
  return B19200;
}

std::vector<OddConfig> oddConfigs() {
  auto line = [](std::string bytes) {
    return [bytes](const fs::path& dir, const PtyUnit&) {
      return writeBytes(dir / "RFTST.CFG", bytes);
    };
  };
  auto portName = [](std::function<std::string(const PtyUnit&)> name) {
    return [name](const fs::path& dir, const PtyUnit& unit) {
      return writeBytes(dir / "RFTST.CFG", test::configLine(name(unit), "4800", "2"));
    };
  };
  return {
      // Binary: the first item is junk, so no port of that name exists.
      {"BinaryJunk", line("\xff" + junk(4096, 1)), false, nullptr, nullptr},
      {"HugeFileAfterAGoodLine",
       [](const fs::path& dir, const PtyUnit&) { return writeHugeFile(dir / "RFTST.CFG"); }, true,
       "4800", "  2  "},
      {"QuotedLineWithoutLineEnd", line("\"COM2:\"\"9600\"\"5\""), true, "9600", "  5  "},
      {"UnquotedLineWithoutLineEnd", line("COM2:,19200,7"), true, "19200", "  7  "},
      // CTRL+Z ends the file after the first item: the rest stays on the defaults.
      {"EndOfFileMarkAfterThePort", line("\"COM2:\"\x1a\"9600\"\"5\"\r\n"), true, "4800", "  2  "},
      {"DevicePathAsPort", portName([](const PtyUnit& unit) { return unit.devicePath(); }), false,
       nullptr, "  2  "},
      {"DevicePathWithColonAsPort",
       portName([](const PtyUnit& unit) { return unit.devicePath() + ":"; }), false, nullptr,
       "  2  "},
      {"RelativePathAsPort", portName([](const PtyUnit&) { return std::string("../COM2"); }), false,
       nullptr, "  2  "},
      {"RelativePathWithColonAsPort",
       portName([](const PtyUnit&) { return std::string("../COM2:"); }), false, nullptr, "  2  "},
  };
}

// The working directory is a subdirectory, so that "../COM2" names the unit's link beside it; the
// working directory holds a COM2 link to the unit as well, so that a name read as COM2 reaches it.
class OddConfigE2eTest : public test::PtyUnitTest<::testing::TestWithParam<OddConfig>> {
 protected:
  OddConfigE2eTest() : PtyUnitTest({"COM2", "work/COM2"}) {}

  fs::path work_ = dir_ / "work";
  KltestRun run_{work_};
};

TEST_P(OddConfigE2eTest, StartsOnWhatItCouldReadAndTouchesNothingElse) {
  const OddConfig& config = GetParam();
  ASSERT_TRUE(config.write(work_, unit_));
  const auto listingBefore = dir_.listing();

  ASSERT_NO_FATAL_FAILURE(run_.start());
  PtyTerminal& terminal = *run_.terminal;
  if (config.portReached) {
    ASSERT_NO_FATAL_FAILURE(run_.reachMainScreen());
    EXPECT_GE(unit_.pollsHeard(), 1);
    EXPECT_EQ(terminal.screen().text(1, 29, 5), "  1  ") << terminal.screen().dump();
    const termios port = unit_.modesNow();
    EXPECT_EQ(cfgetospeed(&port), speedOf(config.baud))
        << "the port does not run at " << config.baud << " baud";
  } else {
    ASSERT_NO_FATAL_FAILURE(run_.passRetryDialog());
    EXPECT_EQ(unit_.opens(), 0) << "the unit's device was opened";
    EXPECT_EQ(unit_.heard(), "") << "bytes reached the unit's device";
    EXPECT_EQ(terminal.screen().text(1, 29, 5), "  0  ");
  }
  const VtScreen screen = terminal.screen();
  if (config.toShown != nullptr) {
    EXPECT_EQ(screen.text(1, 4, 5), config.toShown);
  }
  const std::string output = terminal.output();
  EXPECT_EQ(output.find(test::kSetupPortText), std::string::npos) << "the set-up screen ran";
  expectNoStrays(screen, output);

  ASSERT_TRUE(terminal.signal(SIGTERM));
  ASSERT_TRUE(terminal.waitForExit(5s));
  EXPECT_EQ(dir_.listing(), listingBefore) << "a file was made, changed or removed";
  if (!config.portReached) {
    EXPECT_EQ(unit_.opens(), 0);
    EXPECT_EQ(unit_.heard(), "");
  }
  const termios port = unit_.modesNow();
  EXPECT_EQ(cfgetospeed(&port), cfgetospeed(&unit_.modesMade()));
}

INSTANTIATE_TEST_SUITE_P(Files, OddConfigE2eTest, ::testing::ValuesIn(oddConfigs()),
                         [](const ::testing::TestParamInfo<OddConfig>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kl
