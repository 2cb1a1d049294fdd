// The port's changes as the host's serial side reports them, on a pseudo-terminal behind the
// COM2 link: a lost port names the device it had open, even once the name leads elsewhere.
#include "device/host_link.h"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "device/virtual_devices.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSpec = "COM2:4800,N,8,1,RS,CD0,DS0,CS0";

class HostLinkChanges : public test::TempDirTest {
 protected:
  // A pseudo-terminal behind ./COM2; its device path.
  std::string plugIn() {
    char name[256] = {};
    EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    std::error_code ignored;
    fs::remove("COM2", ignored);
    fs::create_symlink(name, "COM2");
    return fs::canonical(name).string();
  }
  // The far side goes away and its link with it; the next poll of the port finds the hang-up.
  void unplug(HostLink& link) {
    ::close(master_);
    ::close(slave_);
    master_ = slave_ = -1;
    fs::remove("COM2");
    std::optional<pollfd> entry = link.watch(true);
    ASSERT_TRUE(entry);
    ASSERT_EQ(::poll(&*entry, 1, 5000), 1);
    link.afterPoll(*entry);
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    test::TempDirTest::TearDown();
  }

  VirtualDevices services;
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(HostLinkChanges, ALostPortNamesTheDeviceItHadOpenAndAReturnTheNewOne) {
  const std::string first = plugIn();
  HostLink link(services);
  ASSERT_EQ(link.open(kSpec, 128), kNoError);
  unplug(link);
  ASSERT_EQ(services.portChanges().size(), 2u);
  EXPECT_EQ(services.portChanges()[0].state, PortState::opened);
  const PortChange& lost = services.portChanges()[1];
  EXPECT_EQ(lost.state, PortState::lost);
  EXPECT_EQ(lost.portName, "COM2:");
  EXPECT_EQ(lost.device, first) << "not what the name leads to now";

  // A second pseudo-terminal may take another number: the return names it, as a later loss does.
  int keepFirstNumberTaken = -1;
  int keepSlave = -1;
  ASSERT_EQ(::openpty(&keepFirstNumberTaken, &keepSlave, nullptr, nullptr, nullptr), 0);
  const std::string second = plugIn();
  for (int look = 0; look < 250 && services.portChanges().size() < 3; ++look) {
    link.revive();
    if (services.portChanges().size() < 3) ::usleep(20000);
  }
  ASSERT_EQ(services.portChanges().size(), 3u) << "the port never came back";
  EXPECT_EQ(services.portChanges()[2].state, PortState::reopened);
  EXPECT_EQ(services.portChanges()[2].device, second);
  unplug(link);
  ASSERT_EQ(services.portChanges().size(), 4u);
  EXPECT_EQ(services.portChanges()[3].device, second);
  ::close(keepFirstNumberTaken);
  ::close(keepSlave);
}

}  // namespace
}  // namespace kl
