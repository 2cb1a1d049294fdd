// The harness's readings of /proc/PID/smaps, smaps_rollup and maps, and the libraries check, on
// small fixed texts in the kernel's own layout.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench.h"
#include "harness.h"

namespace bench {
namespace {

// Two mappings of the program, one of libc, the heap and an anonymous one; the program's figures
// are summed over both of its mappings.
const char* const kSmaps =
    "55d0a0000000-55d0a0007000 r--p 00000000 fe:00 5326623                    /opt/kl/kltest\n"
    "Size:                 28 kB\n"
    "Rss:                  28 kB\n"
    "Pss:                  28 kB\n"
    "Pss_Dirty:             0 kB\n"
    "Shared_Clean:          0 kB\n"
    "Private_Clean:        28 kB\n"
    "Private_Dirty:         0 kB\n"
    "SwapPss:               0 kB\n"
    "55d0a0007000-55d0a005c000 r-xp 00007000 fe:00 5326623                    /opt/kl/kltest\n"
    "Size:                340 kB\n"
    "Rss:                 328 kB\n"
    "Pss:                 300 kB\n"
    "Pss_Dirty:             4 kB\n"
    "Private_Clean:       296 kB\n"
    "Private_Dirty:         4 kB\n"
    "55d0a1000000-55d0a1063000 rw-p 00000000 00:00 0                          [heap]\n"
    "Size:                396 kB\n"
    "Rss:                 248 kB\n"
    "Pss:                 248 kB\n"
    "Private_Clean:         0 kB\n"
    "Private_Dirty:       248 kB\n"
    "7f1e00000000-7f1e001d5000 r-xp 00028000 fe:00 1234                       "
    "/usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "Size:               1876 kB\n"
    "Rss:                1356 kB\n"
    "Pss:                  52 kB\n"
    "Shared_Clean:       1332 kB\n"
    "Private_Clean:        24 kB\n"
    "Private_Dirty:         0 kB\n"
    "7f1e10000000-7f1e10024000 rw-p 00000000 00:00 0 \n"
    "Size:                144 kB\n"
    "Rss:                  52 kB\n"
    "Pss:                  52 kB\n"
    "Private_Clean:         0 kB\n"
    "Private_Dirty:        52 kB\n"
    "VmFlags: rd wr mr mw me ac sd\n";

// The program has two mappings and the text five, so four regions prove that mappings of one name
// are merged. The heap sits between the program and libc, which also checks that regions keep the
// order of their first mapping. The mapping without a name has to come out as "anonymous", and its
// VmFlags line, which is no kB figure, must not disturb the sums.
TEST(ProcReadings, SmapsGivesEachRegionItsSummedFiguresInAddressOrder) {
  std::istringstream smaps(kSmaps);
  const std::vector<RegionMemory> regions = regionsFromSmaps(smaps);
  // ASSERT rather than EXPECT, because the loop below indexes `expected` by the number of regions
  // and must not run past its four rows.
  ASSERT_EQ(regions.size(), 4u);
  struct Expected {
    const char* region;
    long size, rss, pss, uss;
  };
  // The program's row adds both mappings: size 28 + 340 = 368, rss 28 + 328 = 356, pss 28 + 300 =
  // 328. The uss is private clean plus private dirty, 28 + 0 + 296 + 4 = 328. For libc the same
  // rule gives 24, far below its rss, as its 1332 kB of shared pages do not count.
  const Expected expected[] = {
      {"kltest", 368, 356, 328, 328},
      {"[heap]", 396, 248, 248, 248},
      {"libc.so.6", 1876, 1356, 52, 24},
      {"anonymous", 144, 52, 52, 52},
  };
  for (size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(expected[i].region);
    EXPECT_EQ(regions[i].region, expected[i].region);
    EXPECT_EQ(regions[i].sizeKiB, expected[i].size);
    EXPECT_EQ(regions[i].rssKiB, expected[i].rss);
    EXPECT_EQ(regions[i].pssKiB, expected[i].pss);
    EXPECT_EQ(regions[i].ussKiB, expected[i].uss);
  }
}

// Guards against matching by prefix: a reader that took each line starting with "Pss" would add
// 371 twice to the 1003.
TEST(ProcReadings, RollupPssIsThePssLineAloneAndUssThePrivatePages) {
  // The Pss_ lines and SwapPss are other figures.
  const std::string rollup =
      "55d0a0000000-7ffd4a1f2000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:                3400 kB\n"
      "Pss:                1003 kB\n"
      "Pss_Dirty:           371 kB\n"
      "Pss_Anon:            371 kB\n"
      "Shared_Clean:       2512 kB\n"
      "Private_Clean:       520 kB\n"
      "Private_Dirty:       371 kB\n"
      "SwapPss:               7 kB\n";
  const SharedMemory m = memoryFromRollup(rollup);
  EXPECT_EQ(m.pssKiB, 1003);
  // Private clean plus private dirty: 520 + 371 = 891. The 2512 kB of shared pages stay out.
  EXPECT_EQ(m.ussKiB, 891);
  // Empty text gives zeros and not an error, so a caller cannot tell it from a process with no
  // memory by the figures alone.
  const SharedMemory none = memoryFromRollup("");
  EXPECT_EQ(none.pssKiB, 0);
  EXPECT_EQ(none.ussKiB, 0);
}

// The input covers each way to go wrong: the program's own file, libc mapped twice, a locale file
// that lies under /usr/lib but is no library, and the stack. The loader does count as a library.
TEST(ProcReadings, MapsListsEachSharedLibraryOnceAndNothingElse) {
  std::istringstream maps(
      "55d0a0000000-55d0a0007000 r--p 00000000 fe:00 5326623 /opt/kl/kltest\n"
      "7f1e00000000-7f1e00028000 r--p 00000000 fe:00 1234 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f1e00028000-7f1e001d5000 r-xp 00028000 fe:00 1234 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f1e20000000-7f1e20010000 r--p 00000000 fe:00 99 /usr/lib/locale/C.utf8/LC_CTYPE\n"
      "7f1e30000000-7f1e30010000 r--p 00000000 fe:00 77 /usr/lib/x86_64-linux-gnu/libm.so.6\n"
      "7f1e40000000-7f1e40002000 r--p 00000000 fe:00 55 /usr/lib/ld-linux-x86-64.so.2\n"
      "7ffd4a1d1000-7ffd4a1f2000 rw-p 00000000 00:00 0 [stack]\n");
  // The names come without their folders and in the order first mapped. Sorting them would put
  // ld-linux before libc and fail here.
  EXPECT_EQ(librariesFromMaps(maps),
            (std::vector<std::string>{"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}));
}

TEST(LibrariesCheck, OnlyLibrariesBeyondTheTerminalsOwnAreReported) {
  // These names must be accepted in each case, including the full version numbers at the end of
  // the ncurses ones.
  const std::vector<std::string> terminal{"libc.so.6", "libtinfo.so.6.4", "libncursesw.so.6.4",
                                          "ld-linux-x86-64.so.2"};
  struct Case {
    const char* what;
    std::vector<std::string> added;
    std::vector<std::string> unexpected;
  };
  // The maths library is accepted by itself, but libgcc_s.so.1 is accepted only along with
  // libstdc++. The last case checks that having the shared runtime excuses its own companions and
  // not some other library beside them.
  const Case cases[] = {
      {"the terminal's own", {}, {}},
      {"the maths library", {"libm.so.6"}, {}},
      {"the shared C++ runtime", {"libstdc++.so.6.0.30", "libm.so.6", "libgcc_s.so.1"}, {}},
      {"libgcc_s without the shared runtime", {"libgcc_s.so.1"}, {"libgcc_s.so.1"}},
      {"a library no part needs", {"libz.so.1.2.13"}, {"libz.so.1.2.13"}},
      {"one beside the shared runtime",
       {"libstdc++.so.6.0.30", "libgcc_s.so.1", "libcrypto.so.3"},
       {"libcrypto.so.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from the terminal's own list means that whatever is reported can come only from
    // what the case adds.
    std::vector<std::string> mapped = terminal;
    mapped.insert(mapped.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(unexpectedLibraries(mapped), c.unexpected);
  }
}

}  // namespace
}  // namespace bench
