// The real kltest in a real terminal (tmux, 80 x 25) against the real klsim: what the operator
// sees on the screen, what goes down the line as klsim traces it, and what the terminal rings.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/klsim_session.h"
#include "support/screen_texts.h"
#include "support/tmux_session.h"

namespace kl::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The unit's address is one the terminal never assumes; remote units answer at once. The unit
// hands its bytes over one at a time at the line's rate, as a real one does.
const std::vector<std::string> kUnit = {"--address", "7", "--radio-time", "0", "--seed", "1"};

// The colours of the text console as the terminal shows them.
constexpr int kBlack = 0;
constexpr int kBlue = 4;
constexpr int kLightGrey = 7;
constexpr int kWhite = 15;

constexpr const char* kStx = "\u263B";  // the glyph of byte 2
constexpr const char* kEtx = "\u2665";  // the glyph of byte 3

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Texts of the DataPackets the unit handed to the terminal, joined in the order they went.
std::string incomingText(const std::string& trace) {
  static const std::regex packet(R"re(U>T +DataPacket [0-9A-F ]+ "(.*)"  packet)re");
  std::string text;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, packet)) text += match[1].str();
  }
  for (const std::string mark : {"<STX>", "<ETX>"}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, mark.size());
  }
  return text;
}

class KlsimE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  }

  void TearDown() override {
    if (!sim_) return;
    if (HasFailure()) std::cout << sim_->diagnostics();
    const KlsimSession::StopResult stopped = sim_->stop();
    EXPECT_TRUE(stopped.ended) << "klsim did not end on SIGTERM";
    EXPECT_EQ(stopped.exitStatus, 0);
    EXPECT_TRUE(stopped.linkRemoved) << "klsim left its link behind";
    EXPECT_EQ(childrenLeft(), "") << "processes left behind";
    const std::filesystem::path directory = sim_->directory();
    sim_.reset();
    EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
  }

  // The children of this process still there (zombies included), as "pid:name ...".
  static std::string childrenLeft() {
    std::string left;
    const auto deadline = SteadyClock::now() + 2s;
    do {
      left.clear();
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (int pid = 0; children >> pid;) {
          std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
          std::string name;
          std::getline(comm, name);
          left += std::to_string(pid) + ":" + name + " ";
        }
      }
      if (left.empty()) break;
      std::this_thread::sleep_for(20ms);
    } while (SteadyClock::now() < deadline);
    return left;
  }

  // klsim with `options`, and with RFTST.CFG holding `configuration` unless it is empty.
  void startUnit(const std::vector<std::string>& options,
                 std::string_view configuration = kDefaultConfiguration) {
    sim_ = std::make_unique<KlsimSession>(options);
    ASSERT_TRUE(sim_->ready()) << sim_->error();
    if (!configuration.empty()) sim_->writeConfiguration(configuration);
  }

  // kltest against a unit with the common options and `more`, up to its main screen.
  void startOnMainScreen(const std::vector<std::string>& more = {}) {
    ASSERT_NO_FATAL_FAILURE(startUnit(join(kUnit, more)));
    ASSERT_TRUE(sim_->startTerminal()) << sim_->error();
    ASSERT_TRUE(sim_->waitForMainScreen()) << sim_->diagnostics();
  }

  // Types a message and sends it with ENTER.
  void send(const std::string& message) {
    sim_->type(message);
    sim_->press("Enter");
  }

  // Waits until the message has ended: the entry rows blank and the cursor back on row 23.
  bool waitForIdle(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      const std::string blank(80, ' ');
      if (sim_->cursor() == "1,23,1" && sim_->row(22) == blank && sim_->row(23) == blank)
        return true;
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Positive markers that everything so far has landed: kltest echoes a key typed now (whatever
  // it wrote before is in its output by then) and klsim traces a marker (whatever the terminal
  // wrote to the line before is in the trace by then). Leaves `key` on the entry line.
  void catchUp(char key) {
    const size_t written = sim().terminalOutput().size();
    sim().type(std::string(1, key));
    ASSERT_TRUE(sim().waitForTextAt(kEntryRow, 1, std::string(1, key))) << sim().diagnostics();
    ASSERT_TRUE(sim().waitForOutput(std::string(1, key), written)) << sim().diagnostics();
    ASSERT_TRUE(sim().simulatorTime()) << sim().diagnostics();
  }

  KlsimSession& sim() { return *sim_; }

  std::unique_ptr<KlsimSession> sim_;
};

// ---- Start-up ----

using StartupE2e = KlsimE2eTest;

TEST_F(StartupE2e, PollsUntilTheUnitAnswersThenGreetsInBlueAndShowsTheUnitsAddressAsFrom) {
  ASSERT_NO_FATAL_FAILURE(startUnit(join(kUnit, {"--silent"})));
  ASSERT_TRUE(sim().startTerminal());
  // The unit is silent at first: the poll goes on try after try.
  ASSERT_TRUE(sim().waitForTextAt(10, 20, kPollingText)) << sim().diagnostics();
  ASSERT_TRUE(sim().waitForTrace("address poll  00 00 01 31", 2)) << sim().diagnostics();
  const std::string tries = sim().text(10, 59, 3);
  EXPECT_TRUE(std::regex_match(tries, std::regex(" [1-8] "))) << '"' << tries << '"';
  ASSERT_TRUE(sim().control("silent off"));

  ASSERT_TRUE(sim().waitForTextAt(10, 20, kGreetingText)) << sim().diagnostics();
  EXPECT_EQ(sim().text(12, 20, 31), " Double check your TO Address!!");
  const PaneCell letter = sim().cell(10, 20);
  EXPECT_EQ(letter.foreground, kWhite);
  EXPECT_EQ(letter.background, kBlue);
  EXPECT_EQ(sim().cell(1, 1).background, kBlue) << "the whole screen turns blue";
  EXPECT_EQ(sim().cell(25, 80).background, kBlue);
  EXPECT_TRUE(sim().waitForBells(1, 3s)) << "the greeting rings";

  ASSERT_TRUE(sim().waitForMainScreen()) << sim().diagnostics();
  EXPECT_EQ(sim().text(1, 1, 33), "TO:  2    FROM (My address):  7  ");
  for (const int column : {4, 8, 29, 33}) {
    EXPECT_EQ(sim().cell(1, column).foreground, kBlack) << column;
    EXPECT_EQ(sim().cell(1, column).background, kLightGrey) << column;
  }
  EXPECT_EQ(sim().cell(1, 11).background, kBlack) << "the label stands in the normal colours";
  EXPECT_EQ(sim().text(4, 1, 17), kReceivedHeadingText);
  EXPECT_EQ(sim().text(21, 1, 21), kEntryHeadingText);
  EXPECT_EQ(sim().row(3), std::string(80, ' '));
  // The poll the unit answered, and the address it gave.
  EXPECT_GE(sim().traceCount("address poll  00 00 01 31"), 3);
  EXPECT_EQ(sim().traceCount("AddressReply"), 1);
  EXPECT_EQ(sim().traceCount("  address 7"), 1);
}

// ---- Messages ----

using MessageE2e = KlsimE2eTest;

// How the unit hands its bytes to the terminal: one at a time at the line's rate, or each frame
// in one piece.
struct LineCase {
  const char* name;
  std::vector<std::string> options;
};

void PrintTo(const LineCase& c, std::ostream* out) {
  *out << c.name;
}

class MessageLineE2e : public KlsimE2eTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(MessageLineE2e, OnePacketMessageGetsRxOkAndUnitTwosEchoLandsInTheReceivedWindow) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen(GetParam().options));
  send("HELLO UNIT 2");

  ASSERT_TRUE(sim().waitForTextAt(16, 62, "RX OK")) << sim().diagnostics();
  EXPECT_EQ(sim().text(16, 1, 14), std::string(kStx) + "HELLO UNIT 2" + kEtx);
  EXPECT_EQ(sim().text(16, 42, 3), " 1 ");
  EXPECT_EQ(sim().text(16, 62, 19), "RX OK" + std::string(14, ' '));
  EXPECT_EQ(sim().cell(16, 62).foreground, kBlack);
  EXPECT_EQ(sim().cell(16, 62).background, kLightGrey);
  EXPECT_EQ(sim().row(17), std::string(80, ' '));
  EXPECT_TRUE(waitForIdle()) << sim().diagnostics();

  // The line: the lead byte alone, its echo, then the rest of the frame.
  EXPECT_EQ(sim().traceCount("T>U    lead byte 27  to 2 from 7"), 1);
  EXPECT_EQ(sim().traceCount("U>T    AddressAck 27"), 1);
  EXPECT_EQ(sim().traceCount("T>U    DataPacket 27 01 0E  \"<STX>HELLO UNIT 2<ETX>\""), 1);
  EXPECT_EQ(sim().traceCount("StatusReply 72 01 EE  RX OK"), 1);

  ASSERT_TRUE(sim().waitForTextAt(5, 1, "HELLO UNIT 2")) << sim().diagnostics();
  EXPECT_EQ(sim().text(5, 13, 68), std::string(68, ' '));
  EXPECT_EQ(sim().cell(5, 1).foreground, kBlack);
  EXPECT_EQ(sim().cell(5, 1).background, kLightGrey);
  EXPECT_EQ(sim().row(6), std::string(80, ' '));
  EXPECT_EQ(sim().cursor(), "1,23,1") << "the echo leaves the cursor where it was";
}

TEST_P(MessageLineE2e, SeventyNineCharactersSendThemselvesInThreePacketsEachWithRxOk) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen(GetParam().options));
  std::string message = "THREE PACKETS:";
  for (char c = 'A'; message.size() < 79; c = c == 'Z' ? 'A' : static_cast<char>(c + 1)) {
    message.push_back(c);
  }
  sim().type(message);  // no ENTER: the full line goes by itself

  for (const int row : {16, 17, 18}) {
    ASSERT_TRUE(sim().waitForTextAt(row, 62, "RX OK")) << row << "\n" << sim().diagnostics();
  }
  EXPECT_EQ(sim().text(16, 1, 32), kStx + message.substr(0, 31));
  EXPECT_EQ(sim().text(17, 1, 32), message.substr(31, 32));
  EXPECT_EQ(sim().text(18, 1, 17), message.substr(63) + kEtx);
  EXPECT_EQ(sim().text(16, 42, 3), " 1 ");
  EXPECT_EQ(sim().text(17, 42, 3), " 2 ");
  EXPECT_EQ(sim().text(18, 42, 3), " 3 ");
  EXPECT_EQ(sim().row(19), std::string(80, ' '));
  EXPECT_TRUE(waitForIdle()) << sim().diagnostics();

  EXPECT_EQ(sim().traceCount("T>U    lead byte 27"), 3);
  EXPECT_EQ(sim().traceCount("T>U    DataPacket 27 01 20  \"<STX>" + message.substr(0, 31)), 1);
  EXPECT_EQ(sim().traceCount("T>U    DataPacket 27 02 20  \"" + message.substr(31, 32) + "\""), 1);
  EXPECT_EQ(sim().traceCount("T>U    DataPacket 27 03 11  \"" + message.substr(63) + "<ETX>\""), 1);
  EXPECT_EQ(sim().traceCount("RX OK (packet"), 3);

  // Unit 2 echoes the whole message: one row of 79 characters.
  ASSERT_TRUE(sim().waitForTextAt(5, 1, message)) << sim().diagnostics();
  EXPECT_EQ(sim().row(6), std::string(80, ' '));
}

INSTANTIATE_TEST_SUITE_P(Lines, MessageLineE2e,
                         ::testing::Values(LineCase{"ByteByByte", {}},
                                           LineCase{"WholeFrames", {"--delivery", "frames"}}),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                           return info.param.name;
                         });

TEST_F(MessageE2e, MessagesRemoteUnitsSendTakeOneRowEachInTheReceivedWindow) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen({"--no-echo"}));
  ASSERT_TRUE(sim().control("send 3 GOOD MORNING FROM UNIT 3"));
  ASSERT_TRUE(sim().waitForTextAt(5, 1, "GOOD MORNING FROM UNIT 3")) << sim().diagnostics();
  ASSERT_TRUE(sim().control("send 2 AND FROM UNIT 2"));
  ASSERT_TRUE(sim().waitForTextAt(6, 1, "AND FROM UNIT 2")) << sim().diagnostics();
  EXPECT_EQ(sim().text(5, 1, 80), "GOOD MORNING FROM UNIT 3" + std::string(56, ' '));
  EXPECT_EQ(sim().row(7), std::string(80, ' '));
  EXPECT_EQ(sim().cursor(), "1,23,1");
  EXPECT_EQ(sim().row(16), std::string(80, ' ')) << "nothing was sent";
}

// ---- The port lost ----

using PortLostE2e = KlsimE2eTest;

TEST_F(PortLostE2e, RowTwoSaysSoWhileThePortIsLostAndNothingElseChanges) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen());
  // The device the port holds, as klsim made it.
  const std::string trace = sim().trace();
  const std::string linkMark = "link ./COM2 -> ";
  const size_t link = trace.find(linkMark);
  ASSERT_NE(link, std::string::npos) << trace;
  const size_t deviceStart = link + linkMark.size();
  const std::string device = trace.substr(deviceStart, trace.find('\n', deviceStart) - deviceStart);

  const auto otherRows = [this] {
    std::vector<std::string> rows;
    for (int row = 1; row <= 25; ++row) {
      if (row != 2) rows.push_back(sim().row(row));
    }
    return rows;
  };
  const std::vector<std::string> before = otherRows();
  const std::string cursor = sim().cursor();
  ASSERT_EQ(sim().row(2), std::string(80, ' '));

  ASSERT_TRUE(sim().control("unplug 3"));
  const std::string shown = "PORT LOST: COM2: " + device + " - reopening";
  ASSERT_TRUE(sim().waitForTextAt(2, 1, shown)) << sim().diagnostics();
  EXPECT_EQ(sim().row(2), shown + std::string(80 - shown.size(), ' '));
  const PaneCell lost = sim().cell(2, 1);
  const PaneCell heading = sim().cell(4, 1);  // MESSAGES RECEIVED, in the normal colours
  EXPECT_EQ(lost.foreground, heading.foreground);
  EXPECT_EQ(lost.background, heading.background);
  EXPECT_EQ(otherRows(), before);
  EXPECT_EQ(sim().cursor(), cursor);

  ASSERT_TRUE(sim().waitForTextAt(2, 1, std::string(80, ' '), 15s)) << sim().diagnostics();
  EXPECT_EQ(otherRows(), before);
  EXPECT_EQ(sim().cursor(), cursor);
}

TEST_F(MessageE2e, SilentUnitGetsTenLeadBytesThenTheTimeOutText) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen());
  const int bellsBefore = sim().bells();
  ASSERT_TRUE(sim().control("silent on"));
  ASSERT_TRUE(sim().waitForTrace("control: silent on"));

  const auto sent = SteadyClock::now();
  send("ANYONE THERE");
  ASSERT_TRUE(sim().waitForTextAt(17, 5, kTimeOutText, 15s)) << sim().diagnostics();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - sent).count();
  EXPECT_GE(seconds, 9.0);
  EXPECT_LE(seconds, 15.0);
  EXPECT_EQ(sim().cell(17, 5).foreground, kBlack);
  EXPECT_EQ(sim().cell(17, 5).background, kLightGrey);
  EXPECT_EQ(sim().row(16), std::string(80, ' ')) << "the packet listing is gone";
  EXPECT_TRUE(waitForIdle()) << sim().diagnostics();
  EXPECT_TRUE(sim().waitForBells(bellsBefore + 1, 2s));

  // Nothing more goes out after the tenth lead byte: klsim has read the line for two and a half
  // lead-byte periods after it.
  const std::optional<double> tenth = sim().traceTime("T>U    lead byte 27  to 2 from 7", 10);
  ASSERT_TRUE(tenth) << sim().diagnostics();
  ASSERT_TRUE(sim().waitForSimulatorTime(*tenth + 2.5)) << sim().diagnostics();
  EXPECT_EQ(sim().traceCount("T>U    lead byte 27  to 2 from 7"), 10);
  EXPECT_EQ(sim().traceCount("T>U    DataPacket"), 0);
}

// ---- Status faults ----

struct LinkFaultCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> keys;  // pressed before the message is sent
  std::string toField;            // the header's TO value afterwards
  int row;
  int column;
  std::string status;
};
void PrintTo(const LinkFaultCase& c, std::ostream* out) {
  *out << c.name;
}

class LinkFaultE2e : public KlsimE2eTest, public ::testing::WithParamInterface<LinkFaultCase> {};

TEST_P(LinkFaultE2e, FaultStatusIsShownWithABeepAndEndsTheMessage) {
  const LinkFaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen(c.options));
  for (const std::string& key : c.keys) sim().press(key);
  ASSERT_TRUE(sim().waitForTextAt(1, 4, c.toField)) << sim().diagnostics();
  const int bellsBefore = sim().bells();
  sim().type(std::string(40, 'F'));
  sim().press("Enter");  // two packets: the fault ends the message after the first

  ASSERT_TRUE(sim().waitForTextAt(c.row, c.column, c.status)) << sim().diagnostics();
  EXPECT_TRUE(sim().waitForBells(bellsBefore + 1, 2s));
  EXPECT_TRUE(waitForIdle()) << sim().diagnostics();
  // klsim has read the line for a second after the message ended.
  const std::optional<double> ended = sim().simulatorTime();
  ASSERT_TRUE(ended) << sim().diagnostics();
  ASSERT_TRUE(sim().waitForSimulatorTime(*ended + 1.0)) << sim().diagnostics();
  EXPECT_EQ(sim().traceCount("T>U    DataPacket"), 1) << "the second packet is dropped";
  EXPECT_EQ(sim().text(16, 62, 5), c.row == 16 ? c.status.substr(0, 5) : "     ");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LinkFaultE2e,
    ::testing::Values(
        // TO 4 with remote units 2 and 3 only: nobody answers that address.
        LinkFaultCase{"NoUnitAtTheToAddress",
                      {"--remotes", "2,3"},
                      {"M-i", "M-i"},
                      "  4  ",
                      16,
                      62,
                      "RF LINK FAULT"},
        // Unit 2 takes the packet but its answer never comes back; the longer text does not fit
        // after column 62 and is written from the start of the next row.
        LinkFaultCase{"RemoteAnswerLost",
                      {"--answer-loss", "100"},
                      {},
                      "  2  ",
                      17,
                      1,
                      "RF LINK FAULT (REMOTE)"}),
    [](const ::testing::TestParamInfo<LinkFaultCase>& info) { return info.param.name; });

using BroadcastE2e = KlsimE2eTest;

TEST_F(BroadcastE2e, BroadcastModeSendsToAllAndEndsInBroadcastFinished) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen());
  sim().press("M-b");
  ASSERT_TRUE(sim().waitForTextAt(3, 30, " BROADCAST MODE ENABLED ")) << sim().diagnostics();
  EXPECT_EQ(sim().cell(3, 30).foreground, kBlack);
  EXPECT_EQ(sim().cell(3, 30).background, kLightGrey);
  EXPECT_EQ(sim().cursor(), "1,23,1");
  const int bellsBefore = sim().bells();

  send("TO ALL UNITS");
  ASSERT_TRUE(sim().waitForTextAt(16, 62, "BROADCAST FINISHED")) << sim().diagnostics();
  EXPECT_EQ(sim().text(16, 1, 14), std::string(kStx) + "TO ALL UNITS" + kEtx);
  EXPECT_TRUE(sim().waitForBells(bellsBefore + 1, 2s));
  EXPECT_TRUE(waitForIdle()) << sim().diagnostics();
  EXPECT_EQ(sim().traceCount("T>U    lead byte 00  broadcast"), 1);
  EXPECT_EQ(sim().traceCount("T>U    DataPacket 00 01 0E  \"<STX>TO ALL UNITS<ETX>\""), 1);
  EXPECT_EQ(sim().traceCount("taken by 2 3"), 1);

  // ALT+B again: the banner goes, and the next message is for unit 2 alone.
  sim().press("M-b");
  ASSERT_TRUE(sim().waitForTextAt(3, 30, std::string(24, ' '))) << sim().diagnostics();
  EXPECT_EQ(sim().cell(3, 30).background, kBlack);
  send("ONLY UNIT 2");
  ASSERT_TRUE(sim().waitForTextAt(16, 62, "RX OK")) << sim().diagnostics();
  EXPECT_EQ(sim().traceCount("T>U    lead byte 27  to 2 from 7"), 1);
}

// ---- Lost packets ----

using LostPacketE2e = KlsimE2eTest;

TEST_F(LostPacketE2e, OverlongMessageIsReportedAndItsLast79BytesShownOnTheNextRow) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen());
  const int bellsBefore = sim().bells();
  ASSERT_TRUE(sim().control("lost 3"));
  ASSERT_TRUE(sim().waitForTextAt(5, 1, " PACKET LOST @ 3 ")) << sim().diagnostics();
  EXPECT_EQ(sim().cell(5, 1).foreground, kLightGrey) << "the report stands out in the window";
  EXPECT_EQ(sim().cell(5, 1).background, kBlack);
  EXPECT_EQ(sim().cell(5, 18).background, kLightGrey);
  EXPECT_TRUE(sim().waitForBells(bellsBefore + 1, 2s));

  ASSERT_TRUE(sim().waitForTrace("<ETX>\"  packet")) << sim().diagnostics();
  const std::string message = incomingText(sim().trace());
  ASSERT_GT(message.size(), 79u) << message;
  EXPECT_EQ(sim().row(6), message.substr(message.size() - 79) + " ");
  EXPECT_EQ(sim().cell(6, 1).foreground, kBlack);
  EXPECT_EQ(sim().cell(6, 1).background, kLightGrey);
  EXPECT_EQ(sim().cursor(), "1,23,1");
}

struct BrokenSequenceCase {
  const char* name;
  const char* command;
};
void PrintTo(const BrokenSequenceCase& c, std::ostream* out) {
  *out << c.name;
}

class BrokenSequenceE2e : public KlsimE2eTest,
                          public ::testing::WithParamInterface<BrokenSequenceCase> {};

// What stays for the operator of the two broken sequences: a beep, and a redrawn screen whose
// received window starts empty again.
TEST_P(BrokenSequenceE2e, BeepsAndStartsTheReceivedWindowAfresh) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen({"--no-echo"}));
  ASSERT_TRUE(sim().control("send 2 AN EARLIER MESSAGE"));
  ASSERT_TRUE(sim().waitForTextAt(5, 1, "AN EARLIER MESSAGE")) << sim().diagnostics();
  const int bellsBefore = sim().bells();

  ASSERT_TRUE(sim().control(GetParam().command));
  ASSERT_TRUE(sim().waitForTrace("<ETX>\"  packet", 2)) << sim().diagnostics();
  EXPECT_TRUE(sim().waitForBells(bellsBefore + 1, 3s));
  ASSERT_TRUE(sim().waitForTextAt(5, 1, std::string(80, ' '))) << sim().diagnostics();
  // The restart has ended when the main screen stands again with the cursor parked.
  ASSERT_TRUE(sim().waitForMainScreen()) << sim().diagnostics();
  for (int row = 5; row <= 14; ++row) {
    EXPECT_EQ(sim().row(row), std::string(80, ' ')) << row;
  }
  EXPECT_EQ(sim().cell(5, 1).background, kLightGrey);
  EXPECT_EQ(sim().text(1, 1, 33), "TO:  2    FROM (My address):  7  ");
  EXPECT_EQ(sim().cursor(), "1,23,1");

  // The terminal goes on: a message still gets through.
  send("STILL HERE");
  ASSERT_TRUE(sim().waitForTextAt(16, 62, "RX OK")) << sim().diagnostics();
  // Its status came down the line after every packet of the broken sequence, and nothing of
  // them reached the window after the restart.
  for (int row = 5; row <= 14; ++row) {
    EXPECT_EQ(sim().row(row), std::string(80, ' ')) << row;
  }
}

// The restart after a broken sequence blanks the window: the report must still reach the
// operator's terminal, with its bell, before that.
TEST_P(BrokenSequenceE2e, ReportReachesTheTerminal) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen({"--no-echo"}));
  ASSERT_TRUE(sim().control(GetParam().command));
  ASSERT_TRUE(sim().waitForTrace("<ETX>\"  packet")) << sim().diagnostics();
  const std::string report = std::string(" PACKET LOST @ ") + GetParam().command[5] + " ";
  const auto deadline = SteadyClock::now() + 3s;
  while (sim().terminalOutput().find(report) == std::string::npos &&
         SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(sim().terminalOutput().find(report), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BrokenSequenceE2e,
                         ::testing::Values(
                             // A new message begins while one is still open.
                             BrokenSequenceCase{"NewMessageInsideAnOpenOne", "lost 1"},
                             // The end of a message arrives without its beginning.
                             BrokenSequenceCase{"EndWithoutBeginning", "lost 2"}),
                         [](const ::testing::TestParamInfo<BrokenSequenceCase>& info) {
                           return info.param.name;
                         });

// ---- Unit commands ----

struct UnitTestCase {
  const char* name;
  std::vector<std::string> options;
  std::string key;
  std::vector<std::pair<int, std::string>> waiting;  // rows and texts at column 30
  std::string outcome;                               // at row 17, column 30
  bool beeps;
  std::string traced;  // the command frame as klsim traces it
};
void PrintTo(const UnitTestCase& c, std::ostream* out) {
  *out << c.name;
}

class UnitCommandE2e : public KlsimE2eTest, public ::testing::WithParamInterface<UnitTestCase> {};

TEST_P(UnitCommandE2e, ShowsTheOutcomeForASecondInTheSentWindow) {
  const UnitTestCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen(c.options));
  const int bellsBefore = sim().bells();
  sim().press(c.key);
  for (const auto& [row, text] : c.waiting) {
    ASSERT_TRUE(sim().waitForTextAt(row, 30, text, 3s)) << text << "\n" << sim().diagnostics();
  }
  ASSERT_TRUE(sim().waitForTextAt(17, 30, c.outcome, 5s)) << sim().diagnostics();
  EXPECT_EQ(sim().cell(17, 30).foreground, kLightGrey);
  EXPECT_EQ(sim().cell(17, 30).background, kBlack);
  EXPECT_EQ(sim().cell(17, 29).background, kLightGrey);
  EXPECT_EQ(sim().row(18), std::string(80, ' ')) << "the waiting texts are gone";

  // After a second the window is blank again and the cursor back on the entry line.
  ASSERT_TRUE(sim().waitForTextAt(17, 1, std::string(80, ' '), 4s)) << sim().diagnostics();
  EXPECT_TRUE(waitForIdle(2s)) << sim().diagnostics();
  ASSERT_NO_FATAL_FAILURE(catchUp('Q'));
  EXPECT_EQ(sim().bells(), bellsBefore + (c.beeps ? 1 : 0));
  EXPECT_EQ(sim().traceCount(c.traced), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Tests, UnitCommandE2e,
    ::testing::Values(UnitTestCase{"BatteryOk",
                                   {},
                                   "M-v",
                                   {{17, " TESTING BATTERY "}},
                                   " BATTERY OK ",
                                   false,
                                   "battery test  77 00 01 32"},
                      UnitTestCase{"BatteryLow",
                                   {"--battery", "low"},
                                   "M-v",
                                   {{17, " TESTING BATTERY "}},
                                   " LOW BATTERY ",
                                   true,
                                   "battery test  77 00 01 32"},
                      UnitTestCase{"SelfTestPassed",
                                   {},
                                   "M-t",
                                   {{17, " TESTING KL UNIT "}, {18, " RESET KL AFTER SELF TEST "}},
                                   " KL UNIT TEST OK ",
                                   false,
                                   "self test  77 00 01 33"},
                      UnitTestCase{"SelfTestFailed",
                                   {"--self-test", "fail"},
                                   "M-t",
                                   {{17, " TESTING KL UNIT "}, {18, " RESET KL AFTER SELF TEST "}},
                                   " KL FAILED SELF TEST ",
                                   true,
                                   "self test  77 00 01 33"}),
    [](const ::testing::TestParamInfo<UnitTestCase>& info) { return info.param.name; });

TEST_F(UnitCommandE2e, BatteryResultFollowsTheUnitFromOneTestToTheNext) {
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen());
  sim().press("M-v");
  ASSERT_TRUE(sim().waitForTextAt(17, 30, " BATTERY OK ", 5s)) << sim().diagnostics();
  ASSERT_TRUE(waitForIdle(4s)) << sim().diagnostics();
  ASSERT_TRUE(sim().control("battery low"));
  ASSERT_TRUE(sim().waitForTrace("control: battery low"));
  sim().press("M-v");
  EXPECT_TRUE(sim().waitForTextAt(17, 30, " LOW BATTERY ", 5s)) << sim().diagnostics();
}

// ---- Set-up screen ----

struct BaudCase {
  const char* name;
  int presses;
  std::string rate;
};
void PrintTo(const BaudCase& c, std::ostream* out) {
  *out << c.name;
}

class SetupE2e : public KlsimE2eTest, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(SetupE2e, NewBaudRateHoldsOnBothSidesOfTheLine) {
  const BaudCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startOnMainScreen());
  sim().press("M-s");
  ASSERT_TRUE(sim().waitForTextAt(14, 1, std::string(kSetupBaudText) + "4800"))
      << sim().diagnostics();
  EXPECT_EQ(sim().text(10, 1, 42), std::string(kSetupAddressText) + "2");
  EXPECT_EQ(sim().text(12, 1, 29), std::string(kSetupPortText) + "COM2:");
  EXPECT_EQ(sim().text(16, 50, 5), "<ESC>");
  for (int i = 0; i < c.presses; ++i) sim().type("3");
  ASSERT_TRUE(sim().waitForTextAt(14, 43, c.rate + " ")) << sim().diagnostics();

  sim().press("Escape");
  ASSERT_TRUE(sim().waitForTextAt(10, 10, kSaveQuestionText)) << sim().diagnostics();
  sim().type("n");
  ASSERT_TRUE(sim().waitForMainScreen()) << sim().diagnostics();
  EXPECT_EQ(sim().text(1, 1, 33), "TO:  2    FROM (My address):  7  ");
  EXPECT_EQ(sim().traceCount("address poll"), 1) << "the set-up does not poll again";
  EXPECT_EQ(sim().configuration(), std::string(kDefaultConfiguration)) << "N saves nothing";

  send("AT " + c.rate);
  ASSERT_TRUE(sim().waitForTextAt(16, 62, "RX OK")) << sim().diagnostics();
  // The unit notices the new speed with the first byte that comes at it.
  const std::string trace = sim().trace();
  const size_t speed = trace.find("line speed " + c.rate + " baud, set by the terminal");
  ASSERT_NE(speed, std::string::npos) << trace;
  EXPECT_LT(speed, trace.find("T>U    lead byte 27")) << trace;
  EXPECT_EQ(sim().traceCount("garbled"), 0);
  ASSERT_TRUE(sim().waitForTextAt(5, 1, "AT " + c.rate)) << sim().diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Rates, SetupE2e,
                         ::testing::Values(BaudCase{"To9600", 1, "9600"},
                                           BaudCase{"To19200", 2, "19200"}),
                         [](const ::testing::TestParamInfo<BaudCase>& info) {
                           return info.param.name;
                         });

// ---- Configuration file ----

struct FirstStartCase {
  const char* name;
  std::vector<std::string> keys;    // on the set-up page, before ESC
  const char* answer;               // to the save question
  std::optional<std::string> file;  // RFTST.CFG afterwards
  std::string toField;              // the header's TO value at the next start
};
void PrintTo(const FirstStartCase& c, std::ostream* out) {
  *out << c.name;
}

class FirstStartE2e : public KlsimE2eTest, public ::testing::WithParamInterface<FirstStartCase> {};

TEST_P(FirstStartE2e, SetUpScreenComesFirstAndTheNextStartReadsWhatWasSaved) {
  const FirstStartCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startUnit(kUnit, /*configuration=*/""));
  ASSERT_TRUE(sim().startTerminal(/*underShell=*/true));
  ASSERT_TRUE(sim().waitForTextAt(10, 1, std::string(kSetupAddressText) + "2"))
      << sim().diagnostics();
  EXPECT_EQ(sim().text(12, 1, 29), std::string(kSetupPortText) + "COM2:");
  EXPECT_EQ(sim().text(14, 1, 46), std::string(kSetupBaudText) + "4800");
  EXPECT_EQ(sim().traceCount("address poll"), 0) << "nothing is polled before the set-up";
  for (const std::string& key : c.keys) {
    if (key.size() > 1) {
      sim().press(key);
    } else {
      sim().type(key);
    }
  }
  sim().press("Escape");
  ASSERT_TRUE(sim().waitForTextAt(10, 10, std::string(kSaveQuestionText) + "   "))
      << sim().diagnostics();
  sim().type(c.answer);
  ASSERT_TRUE(sim().waitForMainScreen()) << sim().diagnostics();
  EXPECT_EQ(sim().configuration(), c.file);
  EXPECT_EQ(sim().traceCount("AddressReply"), 1) << "the poll follows the set-up";

  sim().press("M-x");
  ASSERT_TRUE(sim().waitForTextAt(17, 30, kExitQuestionText)) << sim().diagnostics();
  sim().type("y");
  ASSERT_TRUE(sim().waitForText("kltest-exit=0")) << sim().diagnostics();

  // The next start: with a file it goes straight to the poll (the set-up page would wait for a
  // key), without one the set-up page comes again.
  ASSERT_TRUE(sim().startTerminal());
  if (!c.file) {
    ASSERT_TRUE(sim().waitForTextAt(10, 1, std::string(kSetupAddressText) + "2"))
        << sim().diagnostics();
    sim().press("Escape");
    ASSERT_TRUE(sim().waitForTextAt(10, 10, std::string(kSaveQuestionText) + "   "))
        << sim().diagnostics();
    sim().type("n");
  }
  ASSERT_TRUE(sim().waitForMainScreen()) << sim().diagnostics();
  EXPECT_EQ(sim().text(1, 4, static_cast<int>(c.toField.size())), c.toField);
  EXPECT_EQ(sim().traceCount("AddressReply"), 2);
  EXPECT_EQ(sim().configuration(), c.file) << "reading changes nothing";

  sim().press("M-x");
  ASSERT_TRUE(sim().waitForTextAt(17, 30, kExitQuestionText)) << sim().diagnostics();
  sim().type("Y");
  ASSERT_TRUE(sim().pane().waitForExit()) << sim().diagnostics();
  EXPECT_EQ(sim().pane().exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FirstStartE2e,
    ::testing::Values(
        FirstStartCase{"DefaultsSaved", {}, "Y", std::string(kDefaultConfiguration), "  2  "},
        FirstStartCase{"AddressTwelveSaved",
                       {"1", "1", "2", "Enter"},
                       "y",
                       std::string("\"COM2:\"\"4800\"\"<\"\r\n"),
                       "  12  "},
        FirstStartCase{"NothingSaved", {}, "n", std::nullopt, "  2  "}),
    [](const ::testing::TestParamInfo<FirstStartCase>& info) { return info.param.name; });

// ---- Exit ----

using ExitE2e = KlsimE2eTest;

TEST_F(ExitE2e, ExitQuestionAnsweredNoGoesOnAnsweredYesEndsWithStatusZeroAndTheTerminalRestored) {
  ASSERT_NO_FATAL_FAILURE(startUnit(kUnit));
  ASSERT_TRUE(sim().startTerminal(/*underShell=*/true));
  ASSERT_TRUE(sim().waitForMainScreen()) << sim().diagnostics();
  EXPECT_EQ(sim().pane().format("#{alternate_on}"), "1");

  sim().press("M-x");
  ASSERT_TRUE(sim().waitForTextAt(17, 30, kExitQuestionText)) << sim().diagnostics();
  EXPECT_EQ(sim().cell(17, 30).background, kBlack);
  sim().type("n");
  ASSERT_TRUE(sim().waitForTextAt(17, 1, std::string(80, ' '))) << sim().diagnostics();
  EXPECT_TRUE(waitForIdle(2s));
  send("NOT YET");
  ASSERT_TRUE(sim().waitForTextAt(16, 62, "RX OK")) << sim().diagnostics();
  ASSERT_TRUE(waitForIdle()) << sim().diagnostics();

  sim().press("M-x");
  ASSERT_TRUE(sim().waitForTextAt(17, 30, kExitQuestionText)) << sim().diagnostics();
  sim().type("y");
  ASSERT_TRUE(sim().waitForText("kltest-exit=")) << sim().diagnostics();
  ASSERT_TRUE(sim().waitForText("tty: ")) << sim().diagnostics();
  const std::string screen = sim().pane().capture();
  EXPECT_NE(screen.find("kltest-exit=0"), std::string::npos) << screen;
  EXPECT_EQ(sim().pane().format("#{alternate_on}"), "0");
  EXPECT_EQ(sim().pane().format("#{cursor_flag}"), "1");
  const std::string tty = screen.substr(screen.find("tty: "));
  for (const char* mode : {" icanon ", " echo ", " isig ", " icrnl ", " opost ", " onlcr "}) {
    EXPECT_NE(tty.find(mode), std::string::npos) << mode << "is off: " << tty;
  }
}

}  // namespace
}  // namespace kl::test
