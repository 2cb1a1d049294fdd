// Two terminals that talk to each other through two of klsim's local units on one network: an
// unattended range test on unit 1 and the full screen on unit 2.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/klsim_session.h"
#include "support/kltest_run.h"

namespace kl::test {
namespace {

TEST(LocalUnitsE2e, ATerminalOnUnitOneAndATerminalOnUnitTwoTalkToEachOther) {
  KlsimSession sim(
      {"--unit", "1:./COM1", "--unit", "2:./COM2", "--remotes", "none", "--radio-time", "20"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  // The full screen on unit 2 (COM2:), sending to address 1.
  sim.writeConfiguration("\"COM2:\"\"4800\"\"1\"\r\n");
  ASSERT_TRUE(sim.startTerminal());
  ASSERT_TRUE(sim.waitForMainScreen()) << sim.diagnostics();

  // The range test on unit 1: COM2: stands for unit 1's link in its run.
  const KltestRun run =
      runKltest(sim.directory(), {"--range-test", "--com2", "./COM1", "--to", "2", "--count", "3",
                                  "--interval", "0.3", "--text", "FROM ONE {n}"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << sim.diagnostics();
  EXPECT_NE(run.out.find("delivery: 3 of 3 packets"), std::string::npos) << run.out;
  for (const char* text : {"FROM ONE 1", "FROM ONE 2", "FROM ONE 3"}) {
    EXPECT_TRUE(sim.waitForText(text)) << text << "\n" << sim.diagnostics();
  }
  EXPECT_EQ(sim.traceCount("(unit 1) unit 2 took packet"), 3) << sim.trace();
  EXPECT_EQ(sim.traceCount("(unit 2) DataPacket 21 "), 3) << sim.trace();

  // And back: the operator on unit 2 types a message to 1; the radio takes it there.
  sim.type("BACK TO ONE");
  sim.press("Enter");
  EXPECT_TRUE(sim.waitForText("RX OK")) << sim.diagnostics();
  EXPECT_TRUE(sim.waitForTrace("(unit 2) unit 1 took packet")) << sim.trace();
  EXPECT_TRUE(sim.waitForTrace("(unit 1) DataPacket 12 ")) << sim.trace();
}

}  // namespace
}  // namespace kl::test
