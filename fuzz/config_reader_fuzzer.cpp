// Any bytes as RFTST.CFG: the item reader must stay within its bound and the loader must leave
// the settings on the defaults or on what it could read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "core/terminal_state.h"
#include "device/virtual_devices.h"
#include "fuzz_input.h"

namespace {

using kl::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kl;
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  // The loader reads no more than this much of the file.
  const std::string_view readable = contents.substr(0, kConfigReadLimit);

  bool readFailed = false;
  const auto items = readConfigItems(readable, 3, readFailed);
  if (items.size() > 3) fail("more items than asked for");
  if (!readFailed && items.size() != 3) fail("fewer items without a read failure");
  size_t held = 0;
  for (const auto& item : items) held += item.size();
  if (held > kConfigReadLimit) fail("items hold more than the reader may read");

  // The loader on a real file in the working directory (the fuzz runner gives it a scratch one).
  {
    std::ofstream file(std::string{kConfigFileName}, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  Console console;
  VirtualDevices dev;
  TerminalState ts(console, dev);
  loadConfiguration(ts);
  const size_t readCount = items.size();
  if (readCount < 1 && ts.comPort != "COM2:") fail("port changed without an item");
  if (readCount < 2 && ts.baudRate != "4800") fail("baud rate changed without an item");
  if (readCount < 3 && (ts.toAddressChar != "2" || ts.toAddress != 2)) {
    fail("address changed without an item");
  }
  if (readCount >= 1 && ts.comPort != items[0]) fail("port differs from its item");
  if (readCount >= 3 && !items[2].empty() &&
      ts.toAddress != static_cast<uint8_t>(items[2][0]) - 48) {
    fail("address not derived from the first character of its item");
  }
  if (readFailed && ts.errorCode == 0) fail("a read failure left errorCode 0");
  if (!readFailed && !items[2].empty() && ts.errorCode != 0) fail("a clean read set errorCode");
  return 0;
}
