// The output files' rule: where a path may lead a write, what is written in place and what is
// replaced, and that a line goes into the log whole or not at all.
#include "device/record_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/file_size_limit.h"
#include "support/ordinary_user.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using test::TempDirTest;

// A user id that owns nothing on this machine: the other user of the link cases.
constexpr uid_t kOtherUser = 4242;

bool isRoot() {
  return ::geteuid() == 0;
}

// An owner other than the current user needs root. The ASSERTs end this helper alone, so the
// caller has to check for fatal failures, as the parameterized test does around prepare.
void makeLink(const std::string& target, const std::string& link, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
  if (owner != ::geteuid()) {
    // lchown changes the link itself, where chown would follow it and give away the target.
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link << ": " << std::strerror(errno);
  }
}

// A world-writable sticky directory, as /tmp is.
void makeStickyDirectory(const std::string& name) {
  ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
  // The mode given to mkdir is cut by the umask, 0777 to 0755 with the usual 022, so the full mode
  // with the sticky bit is set separately.
  ASSERT_EQ(::chmod(name.c_str(), 01777), 0);
}

std::string fileType(const std::string& path) {
  struct stat status {};
  // lstat does not follow a link, so a link is told apart from what it leads to. Any failure of
  // the call counts as missing.
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  if (S_ISREG(status.st_mode)) return "regular";
  if (S_ISCHR(status.st_mode)) return "character device";
  if (S_ISFIFO(status.st_mode)) return "fifo";
  if (S_ISLNK(status.st_mode)) return "link";
  if (S_ISDIR(status.st_mode)) return "directory";
  return "other";
}

// ---- Where a path may lead ------------------------------------------------------------------

struct PathCase {
  // One row of the table below. prepare sets up the working directory, then path is opened in the
  // manner of how. The last four fields may be left out, and an empty shown or victim means that
  // it is not checked.
  const char* name;
  std::function<void()> prepare;  // in the working directory
  const char* path;
  OutputWrite how;
  // 0 for an accepted path, an errno value, or one of the module's own codes such as
  // kForeignSymlink.
  int error;                // what openOutputFile gives
  bool needsRoot = false;   // links of another user can only be made by root
  const char* shown = "";   // the part named in the refusal
  const char* victim = "";  // a file that must be left exactly as it was
};

// Lets the test framework print a failing case by its name and not as raw bytes.
std::ostream& operator<<(std::ostream& out, const PathCase& c) {
  return out << c.name;
}

class OutputPath : public TempDirTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(OutputPath, IsAcceptedOrRefusedWithTheReason) {
  const PathCase& c = GetParam();
  if (c.needsRoot && !isRoot()) GTEST_SKIP() << "only root can make another user's link";
  // A failed ASSERT inside prepare would otherwise let the test run on with half a setup.
  ASSERT_NO_FATAL_FAILURE(c.prepare());
  // Read after prepare, which creates the victim, and before the open, so that even a change made
  // by the check itself would be noticed.
  const std::string victimBefore = *c.victim ? readFile(c.victim) : "";
  OutputFile file;
  std::string shown;
  const int error = openOutputFile(c.path, c.how, file, shown);
  EXPECT_EQ(error, c.error) << outputErrorText(error, shown);
  if (*c.shown) {
    EXPECT_EQ(shown, c.shown);
  }
  // An accepted path must also take the write, so a case with error 0 covers both the check and
  // the output itself.
  if (error == 0) {
    EXPECT_EQ(c.how == OutputWrite::append ? appendOutputLine(file, "{\"event\":\"x\"}\n")
                                           : replaceOutputContents(file, "<svg/>"),
              0);
  }
  if (*c.victim) {
    EXPECT_EQ(readFile(c.victim), victimBefore) << "the victim was written";
  }
  // The check of a replaced file may make a trial file named after the target and the process,
  // chart.svg.1234.tmp for process 1234. It must be gone whether the path was accepted or refused.
  EXPECT_EQ(entries().count(std::string{"chart.svg."} + std::to_string(::getpid()) + ".tmp"), 0u)
      << "the trial file is gone";
}

// The rows run from plain paths through directories and devices to links and files of other users.
// Add new cases here; the name becomes part of the test's name.
const PathCase kPathCases[] = {
    {"ANewLog", [] {}, "new.jsonl", OutputWrite::append, 0},
    {"ANewChart", [] {}, "chart.svg", OutputWrite::replace, 0},
    {"AMissingFolder", [] {}, "no/such/chart.svg", OutputWrite::replace, ENOENT},
    {"AMissingFolderOfTheLog", [] {}, "no/such/log.jsonl", OutputWrite::append, ENOENT},
    {"ADirectory", [] { fs::create_directory("runs"); }, "runs", OutputWrite::replace, EISDIR},
    {"ADirectoryWithItsSlash", [] { fs::create_directory("runs"); }, "runs/", OutputWrite::append,
     EISDIR},
    {"TheWorkingDirectory", [] {}, ".", OutputWrite::replace, EISDIR},
    {"TheRoot", [] {}, "/", OutputWrite::append, EISDIR},
    {"AFileTakenForAFolder", [] { test::writeWholeFile("plain", "x"); }, "plain/chart.svg",
     OutputWrite::replace, ENOTDIR, false, "plain"},
    {"TheNullDeviceForTheChart", [] {}, "/dev/null", OutputWrite::replace, 0},
    {"TheNullDeviceForTheLog", [] {}, "/dev/null", OutputWrite::append, 0},
    {"ThePtyMultiplexer", [] {}, "/dev/ptmx", OutputWrite::append, kOutputIsTerminal},
    {"AnOwnLinkToAFile",
     [] {
       // A link of the user's own is followed, so the write goes to target.svg.
       test::writeWholeFile("target.svg", "old");
       makeLink("target.svg", "chart.svg", ::geteuid());
     },
     "chart.svg", OutputWrite::replace, 0},
    {"AnOwnLinkToAFolder",
     [] {
       fs::create_directory("real");
       makeLink("real", "runs", ::geteuid());
     },
     "runs/chart.svg", OutputWrite::replace, 0},
    {"AnotherUsersLinkInAStickyDirectory",
     [] {
       // The link's target is relative to sticky, so it leads back to the victim in the working
       // directory. Following it would append to a file the other user chose.
       makeStickyDirectory("sticky");
       test::writeWholeFile("victim", "root's own\n");
       makeLink("../victim", "sticky/range.jsonl", kOtherUser);
     },
     "sticky/range.jsonl", OutputWrite::append, kForeignSymlink, true, "sticky/range.jsonl",
     "victim"},
    {"AnotherUsersLinkedFolderInAStickyDirectory",
     [] {
       // Here the foreign link is a folder on the way and not the last part of the path, and the
       // refusal names that folder.
       makeStickyDirectory("sticky");
       fs::create_directory("victimdir");
       test::writeWholeFile("victimdir/chart.svg", "root's own\n");
       makeLink("../victimdir", "sticky/runs", kOtherUser);
     },
     "sticky/runs/chart.svg", OutputWrite::replace, kForeignSymlink, true, "sticky/runs",
     "victimdir/chart.svg"},
    {"AnotherUsersLinkFurtherOnTheWay",
     [] {
       // The path starts with an own link, which is allowed, and meets the foreign one as the
       // second step. Checking just the path as given would miss it; the refusal names
       // sticky/inner, not outer.jsonl.
       makeStickyDirectory("sticky");
       test::writeWholeFile("victim", "root's own\n");
       makeLink("../victim", "sticky/inner", kOtherUser);
       makeLink("sticky/inner", "outer.jsonl", ::geteuid());
     },
     "outer.jsonl", OutputWrite::append, kForeignSymlink, true, "sticky/inner", "victim"},
    {"AnotherUsersFileInAStickyDirectory",
     [] {
       // No link is involved: the file itself belongs to someone else, and appending would put the
       // log into it.
       makeStickyDirectory("sticky");
       test::writeWholeFile("sticky/range.jsonl", "theirs\n");
       ASSERT_EQ(::chown("sticky/range.jsonl", kOtherUser, kOtherUser), 0);
     },
     "sticky/range.jsonl", OutputWrite::append, kForeignFile, true, "sticky/range.jsonl",
     "sticky/range.jsonl"},
    {"AHardLinkInAStickyDirectory",
     [] {
       // The file has the right owner, so ownership alone would let it pass. Its second name gives
       // it away, and no root is needed to set this up.
       makeStickyDirectory("sticky");
       test::writeWholeFile("victim", "root's own\n");
       ASSERT_EQ(::link("victim", "sticky/range.jsonl"), 0);
     },
     "sticky/range.jsonl", OutputWrite::append, kForeignFile, false, "sticky/range.jsonl",
     "victim"},
    {"AnotherUsersFileInAStickyDirectoryIsRenamedOver",
     [] {
       // The same setup as the refused append, but a replacement puts a new file under the name
       // and writes nothing into the old one, so it is accepted.
       makeStickyDirectory("sticky");
       test::writeWholeFile("sticky/chart.svg", "theirs\n");
       ASSERT_EQ(::chown("sticky/chart.svg", kOtherUser, kOtherUser), 0);
     },
     "sticky/chart.svg", OutputWrite::replace, 0, true},
    {"AnOwnFileInAStickyDirectory",
     [] {
       // The counterpart to the refusals: a sticky directory is no obstacle to one's own file with
       // a single name.
       makeStickyDirectory("sticky");
       test::writeWholeFile("sticky/range.jsonl", "mine\n");
     },
     "sticky/range.jsonl", OutputWrite::append, 0},
    {"ALinkOfTheDirectorysOwner",
     [] {
       // The directory is neither sticky nor writable by others, and the link belongs to the
       // directory's owner, so the foreign link is followed here.
       ASSERT_EQ(::mkdir("theirs", 0755), 0);
       ASSERT_EQ(::chown("theirs", kOtherUser, kOtherUser), 0);
       test::writeWholeFile("theirs/data.jsonl", "");
       makeLink("data.jsonl", "theirs/log.jsonl", kOtherUser);
     },
     "theirs/log.jsonl", OutputWrite::append, 0, true},
};

// Names of parameterized tests must be unique and made of letters and digits, so the name of a row
// has to keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, OutputPath, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string{info.param.name}; });

class OutputChecks : public TempDirTest {};

TEST_F(OutputChecks, AReadOnlyMountIsRefusedAtTheCheck) {
  if (!isRoot()) GTEST_SKIP() << "a mount needs root";
  fs::create_directory("ro");
  std::fflush(stdout);
  // The mount is made in a child so that the test program keeps its own view of the file systems.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit in every branch, so it does not run the fixture's cleanup on
  // the directory it shares with the parent. Status 77 means that the mount could not be made, 0
  // that both opens gave EROFS, 1 that one did not.
  if (child == 0) {
    // A mount of our own, seen by nobody else and gone with this process.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      ::_exit(77);
    }
    if (::mount("tmpfs", "ro", "tmpfs", MS_RDONLY, nullptr) != 0) ::_exit(77);
    OutputFile file;
    std::string shown;
    ::_exit(openOutputFile("ro/chart.svg", OutputWrite::replace, file, shown) == EROFS &&
                    openOutputFile("ro/log.jsonl", OutputWrite::append, file, shown) == EROFS
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Having root is not always enough, in a container for instance, so a refused mount skips the
  // test and does not fail it.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a read-only mount was taken as writable";
}

TEST_F(OutputChecks, AFolderWithoutTheRightToWriteIsRefusedAtTheCheck) {
  ASSERT_EQ(::mkdir("locked", 0555), 0);
  // Permission bits do not hold root back, so the check has to run as an ordinary user to get
  // EACCES.
  test::runAsOrdinaryUser([] {
    OutputFile file;
    std::string shown;
    EXPECT_EQ(openOutputFile("locked/chart.svg", OutputWrite::replace, file, shown), EACCES);
  });
}

TEST(OutputTerminal, APseudoTerminalIsRefusedAsOutput) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave cannot be opened before grantpt and unlockpt have been called, and the refusal would
  // then have another reason.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string device = ::ptsname(master);
  for (const OutputWrite how : {OutputWrite::append, OutputWrite::replace}) {
    OutputFile file;
    std::string shown;
    const int error = openOutputFile(device, how, file, shown);
    EXPECT_EQ(error, kOutputIsTerminal) << device;
    EXPECT_EQ(outputErrorText(error, shown), "a terminal, not a file");
    // The terminal may have been opened to find out what it is, but a refused file must not keep a
    // descriptor.
    EXPECT_EQ(file.fd, -1) << "nothing is held open on the terminal";
  }
  ::close(master);
}

// ---- What is written in place and what is replaced ------------------------------------------

class OutputWrites : public TempDirTest {};

TEST_F(OutputWrites, ADeviceIsWrittenInPlaceAndStaysADevice) {
  OutputFile null;
  std::string shown;
  ASSERT_EQ(openOutputFile("/dev/null", OutputWrite::replace, null, shown), 0);
  EXPECT_TRUE(null.inPlace);
  EXPECT_EQ(replaceOutputContents(null, "<svg/>"), 0);
  EXPECT_EQ(fileType("/dev/null"), "character device");

  OutputFile full;
  // /dev/full opens like any device and fails each write with ENOSPC, so the check passes and the
  // error has to come from the replacement.
  ASSERT_EQ(openOutputFile("/dev/full", OutputWrite::replace, full, shown), 0);
  EXPECT_EQ(replaceOutputContents(full, "<svg/>"), ENOSPC) << "the failure at the end is told";
  EXPECT_EQ(fileType("/dev/full"), "character device");
}

TEST_F(OutputWrites, AFifoIsWrittenInPlaceToItsReaderAndRefusedWithoutOne) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  OutputFile file;
  std::string shown;
  EXPECT_EQ(openOutputFile("pipe", OutputWrite::replace, file, shown), kFifoWithoutReader)
      << "no reader: the check does not wait for one";

  // A non-blocking open for reading succeeds without a writer, so the test can hold both ends in
  // one thread.
  const int reader = ::open("pipe", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(openOutputFile("pipe", OutputWrite::replace, file, shown), 0);
  EXPECT_TRUE(file.inPlace);
  EXPECT_EQ(replaceOutputContents(file, "<svg/>"), 0);
  // Filled with zeros, so the six bytes read are followed by the terminator that EXPECT_STREQ
  // needs.
  char got[16] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 6);
  EXPECT_STREQ(got, "<svg/>");
  EXPECT_EQ(fileType("pipe"), "fifo");
  ::close(reader);
}

// /dev/stdout and its kin: the descriptor's own file, written as it is, never replaced.
TEST_F(OutputWrites, ADescriptorsLinkIsWrittenThroughTheDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  OutputFile piped;
  std::string shown;
  // With the write end at descriptor 7 the path is /proc/self/fd/7. A pipe has no directory in
  // which a new file could take its place, so it can be written in place only.
  ASSERT_EQ(openOutputFile("/proc/self/fd/" + std::to_string(ends[1]), OutputWrite::replace, piped,
                           shown),
            0);
  EXPECT_TRUE(piped.inPlace);
  EXPECT_EQ(replaceOutputContents(piped, "<svg/>"), 0);
  char got[16] = {};
  EXPECT_EQ(::read(ends[0], got, sizeof got), 6);
  EXPECT_STREQ(got, "<svg/>");
  ::close(ends[0]);
  ::close(ends[1]);

  // Standard output sent to a file: the chart follows what is there, in the same file.
  const int redirected = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(redirected, 0);
  // Moves the descriptor's offset to 8, which is where the chart has to begin.
  ASSERT_EQ(::write(redirected, "summary\n", 8), 8);
  struct stat before {};
  ASSERT_EQ(::stat("out.txt", &before), 0);
  OutputFile file;
  ASSERT_EQ(
      openOutputFile("/dev/fd/" + std::to_string(redirected), OutputWrite::replace, file, shown),
      0);
  EXPECT_EQ(replaceOutputContents(file, "<svg/>"), 0);
  // The chart starts at the descriptor's own offset: 8 bytes of summary and then 6 of chart. A
  // fresh open of out.txt would start at 0 and overwrite the summary.
  EXPECT_EQ(readFile("out.txt"), "summary\n<svg/>");
  struct stat after {};
  ASSERT_EQ(::stat("out.txt", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced under the descriptor";
  ::close(redirected);
}

TEST_F(OutputWrites, AFileIsReplacedWholeWithItsModeAndALinkToItStays) {
  writeFile("target.svg", "old contents");
  ::chmod("target.svg", 0640);
  // The chart is asked for through this link. The replacement must take place at target.svg, or
  // the link would turn into a regular file.
  ASSERT_EQ(::symlink("target.svg", "chart.svg"), 0);
  OutputFile file;
  std::string shown;
  ASSERT_EQ(openOutputFile("chart.svg", OutputWrite::replace, file, shown), 0);
  EXPECT_FALSE(file.inPlace);
  // The open decides whether the path can be written and leaves the old contents alone, so a run
  // that ends early keeps the previous chart.
  EXPECT_EQ(readFile("target.svg"), "old contents") << "nothing is written at the check";
  ASSERT_EQ(replaceOutputContents(file, "<svg/>"), 0);
  EXPECT_EQ(readFile("target.svg"), "<svg/>");
  EXPECT_EQ(fileType("chart.svg"), "link");
  struct stat status {};
  ASSERT_EQ(::stat("target.svg", &status), 0);
  // The replacement is a new file, so the mode of the old one has to be carried over to it.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  // Exactly two names: no temporary file is left beside the chart.
  EXPECT_EQ(entries(), (std::set<std::string>{"chart.svg", "target.svg"}));
}

// The directory found at the start is the one written at the end, whatever is put on the way
// meanwhile.
TEST_F(OutputWrites, AFolderSwappedForALinkAfterTheCheckDoesNotMoveTheChart) {
  fs::create_directory("runs");
  fs::create_directory("elsewhere");
  OutputFile file;
  std::string shown;
  ASSERT_EQ(openOutputFile("runs/chart.svg", OutputWrite::replace, file, shown), 0);
  // The swap falls between the check and the write. The output holds on to the directory itself
  // and not its path, so the chart follows it to its new name.
  fs::rename("runs", "moved");
  ASSERT_EQ(::symlink("elsewhere", "runs"), 0);
  ASSERT_EQ(replaceOutputContents(file, "<svg/>"), 0);
  EXPECT_EQ(readFile("moved/chart.svg"), "<svg/>");
  EXPECT_FALSE(fs::exists("elsewhere/chart.svg"));
}

TEST_F(OutputWrites, TwoOutputsOnOneFileAreKnownByPathAndByInode) {
  writeFile("a.jsonl", "");
  // A hard link shares the inode under another name, so comparing resolved paths would not find
  // it; the symbolic link and the path with ".." lead to the same name in the end.
  ASSERT_EQ(::link("a.jsonl", "hard.jsonl"), 0);
  ASSERT_EQ(::symlink("a.jsonl", "soft.jsonl"), 0);
  fs::create_directory("sub");
  std::string shown;
  // An ASSERT in the lambda ends the lambda alone; the path in its message tells which of the
  // seven opens failed.
  const auto opened = [&](const char* path, OutputWrite how, OutputFile& file) {
    ASSERT_EQ(openOutputFile(path, how, file, shown), 0) << path;
  };
  OutputFile log, hard, soft, viaDot, other, newChart, newChartViaSub;
  opened("a.jsonl", OutputWrite::append, log);
  opened("hard.jsonl", OutputWrite::replace, hard);
  opened("soft.jsonl", OutputWrite::replace, soft);
  opened("./sub/../a.jsonl", OutputWrite::replace, viaDot);
  opened("b.svg", OutputWrite::replace, other);
  opened("new.svg", OutputWrite::replace, newChart);
  // new.svg does not exist yet and has no inode, so both outputs have to be matched by directory
  // and file name.
  opened("sub/../new.svg", OutputWrite::replace, newChartViaSub);
  EXPECT_TRUE(sameOutputFile(log, hard));
  EXPECT_TRUE(sameOutputFile(log, soft));
  EXPECT_TRUE(sameOutputFile(log, viaDot));
  EXPECT_TRUE(sameOutputFile(newChart, newChartViaSub)) << "not made yet: its directory and name";
  EXPECT_FALSE(sameOutputFile(log, other));
  // The same directory but different names, so the directory alone must not make two outputs
  // equal.
  EXPECT_FALSE(sameOutputFile(other, newChart));
}

// ---- Lines of the log -----------------------------------------------------------------------

class LogLines : public TempDirTest {};

TEST_F(LogLines, ALogWhoseLastLineHasNoEndGetsOneBeforeTheNextLine) {
  // An empty file must not get a blank first line, a complete last line needs nothing, and a torn
  // one is ended first so that the new line stands alone. The torn text itself is kept.
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "{\"n\":1}\n"},
      {"{\"old\":1}\n", "{\"old\":1}\n{\"n\":1}\n"},
      {"{\"torn\":", "{\"torn\":\n{\"n\":1}\n"},
  };
  for (const auto& c : cases) {
    writeFile("log.jsonl", c.before);
    OutputFile file;
    std::string shown;
    ASSERT_EQ(openOutputFile("log.jsonl", OutputWrite::append, file, shown), 0);
    EXPECT_EQ(appendOutputLine(file, "{\"n\":1}\n"), 0);
    EXPECT_EQ(readFile("log.jsonl"), c.after) << "after " << c.before;
  }
}

TEST_F(LogLines, ALineThatDoesNotFitIsCutBackToItsStart) {
  writeFile("log.jsonl", "{\"first\":1}\n");
  OutputFile file;
  std::string shown;
  ASSERT_EQ(openOutputFile("log.jsonl", OutputWrite::append, file, shown), 0);
  // The file holds 12 bytes, so a limit of 20 leaves room for 8.
  test::FileSizeLimit limit(20);
  ASSERT_TRUE(limit.active());
  // Part of the long line can still go in before the limit stops the write. Those bytes have to be
  // removed again, which brings the file back to 12 bytes.
  EXPECT_EQ(appendOutputLine(file, "{\"second\":\"too long for the limit\"}\n"), EFBIG);
  EXPECT_EQ(readFile("log.jsonl"), "{\"first\":1}\n") << "no torn line is left";
  // This line is 8 bytes long and fills the file to exactly 20. It would not fit if even one byte
  // of the failed line had stayed.
  EXPECT_EQ(appendOutputLine(file, "{\"s\":2}\n"), 0) << "a line that fits still goes in";
  EXPECT_EQ(readFile("log.jsonl"), "{\"first\":1}\n{\"s\":2}\n");
}

}  // namespace
}  // namespace kl
