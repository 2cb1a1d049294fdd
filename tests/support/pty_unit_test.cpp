#include "support/pty_unit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/scratch_directory.h"

namespace kl::test {
namespace {

// The count answers at once: a test that asks right after an opening, or after a program that
// might have opened the device ended, needs no pause.
TEST(PtyUnitOpens, CountsEveryOpeningTheMomentItHasHappenedThroughTheDeviceOrALink) {
  ScratchDirectory dir;
  ASSERT_TRUE(dir.made());
  PtyUnit unit;
  ASSERT_TRUE(unit.ready()) << unit.error();
  ASSERT_TRUE(unit.addLink(dir / "COM2"));
  EXPECT_EQ(unit.opens(), 0);

  for (const std::string& path : {unit.devicePath(), (dir / "COM2").string()}) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  EXPECT_EQ(unit.opens(), 2);
  EXPECT_EQ(unit.opens(), 2) << "asking again counts nothing twice";
}

}  // namespace
}  // namespace kl::test
