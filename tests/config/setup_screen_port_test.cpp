// The set-up page's row 13: under the port name, the device it leads to and what is known of it.
#include <gtest/gtest.h>

#include <string>

#include "config/setup_screen.h"
#include "core/services.h"
#include "support/rig.h"

namespace kl {
namespace {

const std::string kPortLabel = "YOUR CURRENT COM PORT - ";
const std::string kBaudLabel = "YOUR CURRENT BAUD RATE IS (MATCH TO KL):  ";
const std::string kUnder = std::string(24, ' ');  // row 13 up to the port name's column

std::string withChangeKey(std::string left, const std::string& right) {
  left.resize(49, ' ');
  return left + right;
}

class SetupPortRow : public ::testing::Test {
 protected:
  SetupPortRow() {
    rig.dev.portChecks["COM1:"].device = "/dev/ttyS0";
    rig.dev.portChecks["COM2:"].device = "/dev/ttyUSB0";
  }
  void start() { rig.run(runSetupScreen); }
  // The rows around row 13 are where the page puts them.
  void expectPortAndBaudRows(const std::string& port) {
    EXPECT_EQ(rig.trimmedRow(12), withChangeKey(kPortLabel + port, "<2> TO CHANGE."));
    EXPECT_EQ(rig.trimmedRow(14), withChangeKey(kBaudLabel + "4800", "<3> TO CHANGE."));
    EXPECT_EQ(rig.cursorRow(), 20);
    EXPECT_EQ(rig.cursorColumn(), 1);
  }

  test::Rig rig;
};

TEST_F(SetupPortRow, ThePortOpenNowShowsItsDeviceAndOkInNormalColours) {
  openSerial(rig.ts, "COM2:4800,N,8,1,RS,CD0,DS0,CS0", kStartupRecordLength);
  setColors(rig.console, 0, 7);
  start();
  EXPECT_EQ(rig.trimmedRow(13), kUnder + "/dev/ttyUSB0: OK");
  for (int c = 1; c <= kScreenColumns; ++c) EXPECT_EQ(rig.colors(13, c), kNormalColors) << c;
  expectPortAndBaudRows("COM2:");
}

TEST_F(SetupPortRow, AnotherPortNameShowsWhatALookFindsMarkedNotOpenedYetCutToTheRow) {
  openSerial(rig.ts, "COM2:4800,N,8,1,RS,CD0,DS0,CS0", kStartupRecordLength);
  PortDiagnosis& com1 = rig.dev.portChecks["COM1:"];
  com1.reason = kPermissionDenied;
  com1.group = "dialout";
  start();
  rig.press("2");
  const std::string said =
      "/dev/ttyS0 (not opened yet): permission denied - add your user to the group dialout";
  EXPECT_EQ(rig.row(13), kUnder + said.substr(0, 56));
  expectPortAndBaudRows("COM1:");

  com1 = PortDiagnosis{};
  com1.device = "/dev/ttyS0";
  rig.press("2");
  EXPECT_EQ(rig.trimmedRow(13), kUnder + "/dev/ttyUSB0: OK") << "back to the port open now";
  rig.press("2");
  EXPECT_EQ(rig.trimmedRow(13), kUnder + "/dev/ttyS0 (not opened yet)");
}

TEST_F(SetupPortRow, ALastFailedOpenOfTheNameShowsItsReason) {
  rig.dev.openFailure.reason = kPortInUse;
  rig.dev.openFailure.holderPid = 8;
  rig.dev.openFailure.holderName = "tio";
  start();
  rig.press(keys::esc);  // the reopen fails: the other program holds the device
  rig.press("x");        // not an answer: the next key counts as a key of the page
  rig.press("3");
  EXPECT_EQ(rig.trimmedRow(13),
            kUnder + "/dev/ttyUSB0: in use by another program (tio, process 8)");
  rig.press("2");
  EXPECT_EQ(rig.trimmedRow(13), kUnder + "/dev/ttyS0 (not opened yet)") << "COM1 was never tried";
}

}  // namespace
}  // namespace kl
