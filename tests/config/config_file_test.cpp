/*
 * Checks how three settings (port name, baud rate and address character) travel between
 * TerminalState and RFTST.CFG in the current directory, and on into the spec string that opens the
 * port. Load cases write a file by hand, call loadConfiguration and compare the settings and
 * errorCode; save cases go the other way through saveConfiguration and load the result into a
 * second Terminal. A load that can open its file returns without a key and needs just a Terminal,
 * while one that cannot brings up the set-up page and waits, which takes a test::Rig. The address
 * is held twice, as a character and as a number, the number being the character's code minus 48.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/services.h"
#include "device/console.h"
#include "device/virtual_devices.h"
#include "support/file_size_limit.h"
#include "support/ordinary_user.h"
#include "support/rig.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

using namespace std::string_literals;
using test::FileSizeLimit;
using test::TempDirTest;

// The line a save makes from untouched settings: three quoted items with nothing between them,
// then CR LF. Its values must match the defaults of TerminalState, which the tests below rely on
// whenever they change just one setting.
const std::string kDefaultsLine = "\"COM2:\"\"4800\"\"2\"\r\n";

// A terminal on virtual devices, for the operations that never wait for a key.
struct Terminal {
  Console console;
  VirtualDevices dev;
  // Built from the two members above, so it has to be declared after them: members are initialised
  // in the order of their declaration.
  TerminalState ts{console, dev};
};

// A case's description as a test name: letters and digits, '_' for anything else.
std::string caseName(const char* description) {
  std::string name;
  for (const char* p = description; *p != '\0'; ++p) {
    // The cast matters for bytes above 0x7F, since std::isalnum is undefined for negative values.
    // "CTRL+Z at the start" becomes "CTRL_Z_at_the_start". Two descriptions that differ only in
    // punctuation would give the same name, which GoogleTest rejects within one suite.
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

// ---- Reading hand-written files ------------------------------------------------------------

struct LoadCase {
  const char* name;
  // A std::string rather than a C string, because a case may hold NUL bytes.
  std::string bytes;
  std::string comPort;
  std::string baudRate;
  std::string toAddressChar;
  int toAddress;
  // True when the load must end with a non-zero errorCode; which code it is stays open.
  bool errorTrapped;
};

// GoogleTest prints the parameter through this when a case fails, so the report shows the
// description instead of a dump of the struct. It must stay in the namespace of LoadCase to be
// found.
std::ostream& operator<<(std::ostream& out, const LoadCase& c) {
  return out << c.name;
}

class LoadingAFile : public TempDirTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadingAFile, GivesTheItemsTheReaderFindsAndTrapsOnlyAFailedReadOrConversion) {
  const LoadCase& c = GetParam();
  writeFile("RFTST.CFG", c.bytes);
  Terminal t;
  // A leftover code from before the load: the cases that expect no error pass only if
  // loadConfiguration itself sets it back to 0.
  t.ts.errorCode = 99;
  loadConfiguration(t.ts);
  EXPECT_EQ(t.ts.comPort, c.comPort);
  EXPECT_EQ(t.ts.baudRate, c.baudRate);
  EXPECT_EQ(t.ts.toAddressChar, c.toAddressChar);
  EXPECT_EQ(t.ts.toAddress, c.toAddress);
  EXPECT_EQ(t.ts.errorCode != 0, c.errorTrapped) << "errorCode " << t.ts.errorCode;
  EXPECT_FALSE(t.dev.portOpen()) << "loading alone opens nothing";
  // Row 10, column 1 is where the set-up page starts its address prompt, so a blank there shows
  // that the page was not drawn.
  EXPECT_EQ(readCell(t.console, 10, 1), ' ') << "no set-up page for a file that opened";
  EXPECT_EQ(readFile("RFTST.CFG"), c.bytes) << "reading leaves the file as it was";
}

// Items are assigned one by one, so a file that ends early changes the settings it reached and
// leaves the rest at COM2:, 4800 and 2, with the error set. Addresses follow from the first
// character's code: "<" is 60 - 48 = 12, "A" is 65 - 48 = 17, a blank is 32 - 48 = -16, and "12"
// counts its "1" as 49 - 48 = 1. The literal with 96 and CTRL+Z is split because \x1a would
// otherwise take the zeros after it as further hex digits. The s suffix keeps the text behind a
// NUL byte.
INSTANTIATE_TEST_SUITE_P(
    HandWrittenFiles, LoadingAFile,
    ::testing::Values(
        LoadCase{"as saved", "\"COM1:\"\"9600\"\"<\"\r\n", "COM1:", "9600", "<", 12, false},
        LoadCase{"empty file keeps the defaults", "", "COM2:", "4800", "2", 2, true},
        LoadCase{"only blanks", "      ", "COM2:", "4800", "2", 2, true},
        LoadCase{"two fields", "\"COM1:\"\"9600\"\r\n", "COM1:", "9600", "2", 2, true},
        LoadCase{"no line end", "\"COM1:\"\"19200\"\"3\"", "COM1:", "19200", "3", 3, false},
        LoadCase{"unquoted with commas", "COM1:,19200,5\r\n", "COM1:", "19200", "5", 5, false},
        LoadCase{"blanks before quoted items", "  \"COM1:\" ,   \"9600\"   \"7\"\r\n",
                 "COM1:", "9600", "7", 7, false},
        LoadCase{"blanks around unquoted items", "   COM1:  ,  19200 ,   5   \r\n",
                 "COM1:", "19200", "5", 5, false},
        LoadCase{"leading tabs are removed from unquoted items", "\tCOM1:,\t\t9600,\t4\r\n",
                 "COM1:", "9600", "4", 4, false},
        LoadCase{"a tab makes a quote part of an unquoted item", "\t\"COM1:\",9600,4\r\n",
                 "\"COM1:\"", "9600", "4", 4, false},
        LoadCase{"blanks inside an unquoted item stay", "COM 1:,9600,4", "COM 1:", "9600", "4", 4,
                 false},
        LoadCase{"CTRL+Z where an item should begin", "\"COM1:\"\x1a\"9600\"\"3\"\r\n",
                 "COM1:", "4800", "2", 2, true},
        LoadCase{"CTRL+Z inside a quoted item ends it",
                 "\"COM1:\"\"96\x1a"
                 "00\"\"3\"\r\n",
                 "COM1:", "96", "2", 2, true},
        LoadCase{"CTRL+Z at the start", "\x1a\"COM1:\"\"9600\"\"3\"\r\n", "COM2:", "4800", "2", 2,
                 true},
        LoadCase{"letter A as address", "\"COM1:\"\"9600\"\"A\"\r\n", "COM1:", "9600", "A", 17,
                 false},
        LoadCase{"blank as address", "\"COM1:\"\"9600\"\" \"\r\n", "COM1:", "9600", " ", -16,
                 false},
        LoadCase{"two-character address counts its first", "\"COM1:\"\"9600\"\"12\"\r\n",
                 "COM1:", "9600", "12", 1, false},
        LoadCase{"trailing lines are ignored",
                 "\"COM1:\"\"9600\"\"3\"\r\n\"COM2:\"\"4800\"\"9\"\r\nmore,junk\r\n",
                 "COM1:", "9600", "3", 3, false},
        LoadCase{"more fields on the line are ignored", "COM1:,9600,3,COM2:,4800\r\n",
                 "COM1:", "9600", "3", 3, false},
        LoadCase{"CR LF and commas inside quotes belong to the value",
                 "\"CO\r\nM1:\"\"9,6\r\n00\"\"4\"\r\n", "CO\r\nM1:", "9,6\r\n00", "4", 4, false},
        LoadCase{"LF is dropped from unquoted items, with a CR right after it",
                 "CO\nM1:,96\n\r00,\n5\r\n", "COM1:", "9600", "5", 5, false},
        LoadCase{"CR LF ends an unquoted item", "COM1:\r\n9600\r\n6\r\n", "COM1:", "9600", "6", 6,
                 false},
        LoadCase{"a byte after a closing quote begins the next item", "\"COM1:\"x9600,3",
                 "COM1:", "x9600", "3", 3, false},
        LoadCase{"unterminated quote runs to the end of the file", "\"COM1:\"\"9600\"\"5",
                 "COM1:", "9600", "5", 5, false},
        LoadCase{"commas only give empty items", ",,,\r\n", "", "", "", 2, true},
        LoadCase{"binary junk", "\x00\x01\xff,\x80\x7f,\xfe\r\n"s, "\x00\x01\xff"s, "\x80\x7f",
                 "\xfe", 0xfe - 48, false},
        LoadCase{"a path as port name is taken as read", "\"/dev/sda\"\"9600\"\"3\"\r\n",
                 "/dev/sda", "9600", "3", 3, false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return caseName(info.param.name); });

class ConfigFile : public TempDirTest {};

TEST_F(ConfigFile, AnEmptyThirdFieldEmptiesTheAddressCharacterAndKeepsTheAddress) {
  // The third field is a pair of quotes with nothing between them: an item that is present but
  // empty, unlike a missing one, which leaves the old character in place.
  writeFile("RFTST.CFG", "\"COM1:\"\"9600\"\"\"\r\n");
  Terminal t;
  // Differs from the default 2, so that a kept address can be told from one reset to its default.
  t.ts.toAddress = 9;
  loadConfiguration(t.ts);
  EXPECT_EQ(t.ts.comPort, "COM1:");
  EXPECT_EQ(t.ts.toAddressChar, "");
  EXPECT_EQ(t.ts.toAddress, 9);
  EXPECT_NE(t.ts.errorCode, 0) << "the conversion of an empty text fails";

  saveConfiguration(t.ts);
  EXPECT_EQ(t.ts.errorCode, 0);
  EXPECT_EQ(readFile("RFTST.CFG"), "\"COM1:\"\"9600\"\"\"\r\n") << "a later save writes it empty";
}

TEST_F(ConfigFile, AGoodLoadClearsAnEarlierErrorCode) {
  writeFile("RFTST.CFG", kDefaultsLine);
  Terminal t;
  t.ts.errorCode = 5;
  loadConfiguration(t.ts);
  EXPECT_EQ(t.ts.errorCode, 0);
}

// ---- Huge files ----------------------------------------------------------------------------

TEST_F(ConfigFile, AHugeFileAfterAGoodLineReadsTheLine) {
  // Eight MiB of filler follow the line. The load has its three items before it gets there, so the
  // filler must neither change them nor count as an error.
  writeFile("RFTST.CFG", "\"COM1:\"\"19200\"\"<\"\r\n" + std::string(8 << 20, 'J'));
  Terminal t;
  loadConfiguration(t.ts);
  EXPECT_EQ(t.ts.comPort, "COM1:");
  EXPECT_EQ(t.ts.baudRate, "19200");
  EXPECT_EQ(t.ts.toAddress, 12);
  EXPECT_EQ(t.ts.errorCode, 0);
}

TEST_F(ConfigFile, AnUnquotedItemLongerThanTheReadLimitIsAssignedCutShort) {
  writeFile("RFTST.CFG", std::string(1 << 20, 'X') + ",9600,3\r\n");
  Terminal t;
  loadConfiguration(t.ts);
  // The limit counts bytes of the file. The first item uses all of them up, so its comma is never
  // reached, and the missing second and third items set the error.
  EXPECT_EQ(t.ts.comPort, std::string(kConfigReadLimit, 'X'));
  EXPECT_EQ(t.ts.baudRate, "4800") << "nothing past the limit is read";
  EXPECT_EQ(t.ts.toAddressChar, "2");
  EXPECT_NE(t.ts.errorCode, 0);
}

TEST_F(ConfigFile, AQuotedItemLongerThanTheReadLimitIsAssignedCutShort) {
  writeFile("RFTST.CFG", "\"COM1:\"\"" + std::string(1 << 20, 'Y') + "\"\"3\"\r\n");
  Terminal t;
  loadConfiguration(t.ts);
  EXPECT_EQ(t.ts.comPort, "COM1:");
  // Eight bytes go before the first Y: seven for the quoted port name and one for the quote that
  // opens the second item. The rest of the limit is left for the value.
  EXPECT_EQ(t.ts.baudRate, std::string(kConfigReadLimit - 8, 'Y'));
  EXPECT_EQ(t.ts.toAddressChar, "2");
  EXPECT_NE(t.ts.errorCode, 0);
}

TEST_F(ConfigFile, BlanksFillingTheReadLimitLeaveNoFirstItem) {
  // Skipped blanks count towards the limit too. The good line behind them lies out of reach, and
  // the port name keeps its default.
  writeFile("RFTST.CFG", std::string(1 << 20, ' ') + "\"COM1:\"\"9600\"\"3\"\r\n");
  Terminal t;
  loadConfiguration(t.ts);
  EXPECT_EQ(t.ts.comPort, "COM2:");
  EXPECT_NE(t.ts.errorCode, 0);
}

// ---- Writing -------------------------------------------------------------------------------

struct SaveCase {
  const char* name;
  std::string oldFile;  // RFTST.CFG before the save; none when empty
  std::string comPort;
  std::string baudRate;
  std::string toAddressChar;
  int toAddress;
  std::string bytes;  // the whole file after the save
};

class SavingSettings : public TempDirTest, public ::testing::WithParamInterface<SaveCase> {};

// Each save writes the one line, replaces any old file whole, leaves no temporary file, clears an
// earlier error code, and reads back as the settings it was made from.
TEST_P(SavingSettings, WritesExactlyTheLineAndReadsBackTheSameSettings) {
  const SaveCase& c = GetParam();
  if (!c.oldFile.empty()) writeFile("RFTST.CFG", c.oldFile);
  Terminal first;
  first.ts.comPort = c.comPort;
  first.ts.baudRate = c.baudRate;
  first.ts.toAddress = c.toAddress;
  // Character and number are set apart from each other, and the file holds only the character. A
  // case must therefore give a matching pair, such as "<" and 12, or the comparison after reading
  // back fails.
  first.ts.toAddressChar = c.toAddressChar;
  first.ts.errorCode = 4;
  saveConfiguration(first.ts);
  EXPECT_EQ(first.ts.errorCode, 0) << "the save clears the code before it starts";
  const std::string bytes = readFile("RFTST.CFG");
  EXPECT_EQ(bytes, c.bytes);
  EXPECT_EQ(bytes.size(), c.bytes.size());
  EXPECT_EQ(entries(), std::set<std::string>{"RFTST.CFG"}) << "no temporary file is left";

  // A fresh Terminal starts from the defaults, so values that differ from them can only have come
  // from the file.
  Terminal next;
  loadConfiguration(next.ts);
  EXPECT_EQ(next.ts.comPort, c.comPort);
  EXPECT_EQ(next.ts.baudRate, c.baudRate);
  EXPECT_EQ(next.ts.toAddressChar, c.toAddressChar);
  EXPECT_EQ(next.ts.toAddress, c.toAddress);
  EXPECT_EQ(next.ts.errorCode, 0);
}

// The sizes add up from the quoted items: 7 + 6 + 3 + 2 for CR LF makes 18 bytes for the defaults,
// and the fifth digit of 19200 makes it 19. The long old file has 520 bytes, so writing over its
// start without cutting it would leave a tail that the whole-file comparison catches.
INSTANTIATE_TEST_SUITE_P(
    Lines, SavingSettings,
    ::testing::Values(
        // Eighteen bytes, spelled out.
        SaveCase{"the defaults", "", "COM2:", "4800", "2", 2,
                 "\x22\x43\x4F\x4D\x32\x3A\x22\x22\x34\x38\x30\x30\x22\x22\x32\x22\x0D\x0A"},
        SaveCase{"19200 baud takes nineteen bytes", "", "COM1:", "19200", "?", 15,
                 "\"COM1:\"\"19200\"\"?\"\r\n"},
        SaveCase{"a longer old file is replaced whole",
                 "\"COM1:\"\"9600\"\"3\"\r\n" + std::string(500, '#') + "\r\n", "COM2:", "4800",
                 "2", 2, kDefaultsLine},
        SaveCase{"address twelve as its character", "", "COM1:", "9600", "<", 12,
                 "\"COM1:\"\"9600\"\"<\"\r\n"}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return caseName(info.param.name); });

TEST_F(ConfigFile, ASaveKeepsThePermissionsOfTheOldFile) {
  writeFile("RFTST.CFG", kDefaultsLine);
  // The save puts a new file in place of the old one, and a new file would get its mode from the
  // umask, so the old mode has to be carried over.
  ASSERT_EQ(::chmod("RFTST.CFG", 0640), 0);
  Terminal t;
  t.ts.comPort = "COM1:";
  saveConfiguration(t.ts);
  struct stat status {};
  ASSERT_EQ(::stat("RFTST.CFG", &status), 0);
  // The mask drops the file type bits and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile("RFTST.CFG"), "\"COM1:\"\"4800\"\"2\"\r\n");
}

TEST_F(ConfigFile, AWriteThatFailsPartWayKeepsTheOldFileWhole) {
  const std::string old = "\"COM1:\"\"9600\"\"3\"\r\n";
  writeFile("RFTST.CFG", old);
  Terminal t;
  t.ts.baudRate = "19200";
  {
    // The line to be saved has 19 bytes, so the write starts and then fails after 10. The inner
    // block lifts the limit again before the second save.
    FileSizeLimit limit(10);
    ASSERT_TRUE(limit.active());
    EXPECT_EQ(saveConfiguration(t.ts).error, EFBIG) << "the failed write's reason comes back";
  }
  EXPECT_NE(t.ts.errorCode, 0);
  EXPECT_EQ(readFile("RFTST.CFG"), old);
  EXPECT_EQ(entries(), std::set<std::string>{"RFTST.CFG"}) << "the partial temporary file is gone";

  saveConfiguration(t.ts);
  EXPECT_EQ(t.ts.errorCode, 0) << "with room again the save goes through";
  EXPECT_EQ(readFile("RFTST.CFG"), "\"COM2:\"\"19200\"\"2\"\r\n");
}

TEST_F(ConfigFile, ASaveOverADirectoryFailsAndLeavesItAlone) {
  std::filesystem::create_directory("RFTST.CFG");
  writeFile("RFTST.CFG/inside", "kept");
  Terminal t;
  EXPECT_EQ(saveConfiguration(t.ts).error, EISDIR);
  EXPECT_NE(t.ts.errorCode, 0);
  EXPECT_TRUE(std::filesystem::is_directory("RFTST.CFG"));
  EXPECT_EQ(readFile("RFTST.CFG/inside"), "kept");
  // The listing names just the top level, so the file inside the directory does not show up, while
  // a leftover temporary file would.
  EXPECT_EQ(entries(), std::set<std::string>{"RFTST.CFG"});
}

TEST_F(ConfigFile, ASaveInADirectoryThatIsGoneFails) {
  std::filesystem::create_directory("gone");
  std::filesystem::current_path("gone");
  // The full path is needed because the current directory is now the one being removed. From here
  // on a relative name can no longer be created, which gives ENOENT.
  std::filesystem::remove(dir_ / "gone");
  Terminal t;
  EXPECT_EQ(saveConfiguration(t.ts).error, ENOENT);
  EXPECT_NE(t.ts.errorCode, 0);
  // The process has to leave the removed directory before it works with files again.
  std::filesystem::current_path(dir_);
  EXPECT_EQ(entries(), std::set<std::string>{});
}

TEST_F(ConfigFile, AReadOnlyFileIsNotReplaced) {
  const test::UserIds user = test::ordinaryUser();
  // The user must own the directory to create the file in it. That also means the directory would
  // allow a replacement by rename, so the refusal has to come from the file's own mode.
  ASSERT_EQ(::chown(dir_.c_str(), user.uid, user.gid), 0);
  // Root passes permission checks whatever the mode says, so the save has to run as an ordinary
  // user to be refused. A failed ASSERT in the lambda leaves only the lambda, not the test.
  test::runAsOrdinaryUser([&] {
    writeFile("RFTST.CFG", kDefaultsLine);
    ASSERT_EQ(::chmod("RFTST.CFG", 0444), 0);
    Terminal t;
    t.ts.comPort = "COM1:";
    EXPECT_EQ(saveConfiguration(t.ts).error, EACCES);
    EXPECT_NE(t.ts.errorCode, 0);
    EXPECT_EQ(readFile("RFTST.CFG"), kDefaultsLine);
  });
}

TEST_F(ConfigFile, ASymlinkedFileIsSavedThroughTheLinkAndReadBackThroughIt) {
  std::filesystem::create_directory("shared");
  writeFile("shared/kltest.cfg", kDefaultsLine);
  std::filesystem::create_symlink("shared/kltest.cfg", "RFTST.CFG");
  Terminal t;
  t.ts.comPort = "COM1:";
  // Only the character is changed, and toAddress stays at 2. The 12 found after reading back is
  // worked out from the "<" in the file.
  t.ts.toAddressChar = "<";
  EXPECT_TRUE(saveConfiguration(t.ts));
  EXPECT_EQ(t.ts.errorCode, 0);
  // A rename onto the link's own name would put a plain file in its place and leave the shared
  // file as it was.
  EXPECT_TRUE(std::filesystem::is_symlink("RFTST.CFG"));
  EXPECT_EQ(readFile("shared/kltest.cfg"), "\"COM1:\"\"4800\"\"<\"\r\n");

  Terminal next;
  loadConfiguration(next.ts);
  EXPECT_EQ(next.ts.comPort, "COM1:");
  EXPECT_EQ(next.ts.toAddress, 12);
}

// ---- Opening the port ----------------------------------------------------------------------

TEST_F(ConfigFile, ThePortNameFromTheFileIsPassedOnUnchangedInTheSpecString) {
  writeFile("RFTST.CFG", "\"/dev/sda\"\"9600\"\"3\"\r\n");
  Terminal t;
  loadConfiguration(t.ts);
  openConfiguredPort(t.ts);
  // The port name and the baud rate stand side by side without a separator, as in COM1: and 19200
  // giving COM1:19200. The virtual devices just record the spec, so no real device is touched.
  EXPECT_EQ(t.dev.openedSpec(), "/dev/sda9600,N,8,1,RS,CD0,DS0,CS0");
  EXPECT_EQ(t.dev.lastRecordLength(), 2048);
}

TEST(OpenConfiguredPort, OpensWithTheSettingsAndTheStartUpRecordLength) {
  Terminal t;
  t.ts.comPort = "COM1:";
  t.ts.baudRate = "19200";
  openConfiguredPort(t.ts);
  EXPECT_TRUE(t.dev.portOpen());
  EXPECT_EQ(t.dev.openedSpec(), "COM1:19200,N,8,1,RS,CD0,DS0,CS0");
  EXPECT_EQ(t.dev.lastRecordLength(), kStartupRecordLength);
  EXPECT_EQ(t.ts.errorCode, 0);
}

TEST(OpenConfiguredPort, AnOpenPortIsLeftAsItWasAndOnlyTheErrorCodeChanges) {
  Terminal t;
  openConfiguredPort(t.ts);
  t.dev.deliver("abc");
  // Another name than the open port's, so a second open that went through would show in the
  // recorded spec.
  t.ts.comPort = "COM1:";
  openConfiguredPort(t.ts);
  EXPECT_NE(t.ts.errorCode, 0);
  EXPECT_EQ(t.dev.openedSpec(), "COM2:4800,N,8,1,RS,CD0,DS0,CS0");
  EXPECT_EQ(t.dev.openCount(), 1);
  EXPECT_EQ(t.dev.bytesInFlight(), 3u) << "the bytes waiting stay in the queue";
}

TEST(OpenConfiguredPort, APortThatCannotBeOpenedStaysClosed) {
  Terminal t;
  t.dev.openFails = true;
  openConfiguredPort(t.ts);
  EXPECT_NE(t.ts.errorCode, 0);
  EXPECT_FALSE(t.dev.portOpen());
}

// ---- A file that cannot be opened ----------------------------------------------------------

class UnopenableFile : public TempDirTest {
 protected:
  // loadConfiguration ran the set-up screen: its page is up, waiting for a key.
  void expectSetUpPage(test::Rig& rig) {
    // The run has not returned: it is suspended inside loadConfiguration, waiting for a key.
    EXPECT_FALSE(rig.finished());
    EXPECT_EQ(rig.text(10, 1, 42), "ADDRESS OF KL UNIT YOU WANT TO TALK TO:  2");
    EXPECT_EQ(rig.text(12, 1, 29), "YOUR CURRENT COM PORT - COM2:");
    EXPECT_EQ(rig.text(14, 1, 46), "YOUR CURRENT BAUD RATE IS (MATCH TO KL):  4800");
    // The code of the failed open is still set while the page is up.
    EXPECT_NE(rig.ts.errorCode, 0);
  }
};

TEST_F(UnopenableFile, NoFileShowsTheSetUpPageAndAnsweringNWritesNothing) {
  test::Rig rig;
  rig.run(loadConfiguration);
  expectSetUpPage(rig);
  // Switches the port from COM2: to COM1:. ESC then leaves the page and opens the port with the
  // new choice, and the last key answers the question about saving.
  rig.press("2");
  rig.press(keys::kEsc);
  rig.press("n");
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.comPort, "COM1:") << "the choice holds for this run";
  EXPECT_EQ(rig.dev.openedSpec(), "COM1:4800,N,8,1,RS,CD0,DS0,CS0");
  EXPECT_EQ(entries(), std::set<std::string>{});
}

TEST_F(UnopenableFile, ADirectoryUnderTheNameCountsAsNoFile) {
  // On Linux a directory can be opened for reading, so a successful open alone does not prove that
  // there is a file to read.
  std::filesystem::create_directory("RFTST.CFG");
  test::Rig rig;
  rig.run(loadConfiguration);
  expectSetUpPage(rig);
}

TEST_F(UnopenableFile, APipeUnderTheNameIsNotOpenedSoLoadingCannotBlock) {
  // Opening a pipe for reading waits until somebody opens it for writing, and nobody does here.
  // The type has to be looked at before the open.
  ASSERT_EQ(::mkfifo("RFTST.CFG", 0600), 0);
  test::Rig rig;
  rig.run(loadConfiguration);
  expectSetUpPage(rig);
}

TEST_F(UnopenableFile, ALinkToADeviceCountsAsNoFile) {
  // /dev/zero never ends. The type that counts is that of the link's target, since a link to a
  // regular file is loaded as usual.
  std::filesystem::create_symlink("/dev/zero", "RFTST.CFG");
  test::Rig rig;
  rig.run(loadConfiguration);
  expectSetUpPage(rig);
}

}  // namespace
}  // namespace kl
