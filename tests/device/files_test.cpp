/*
 * Exercises reading a regular file up to a limit and replacing a file's contents as a whole, using
 * real files in a scratch directory. Replacement is checked for what it leaves behind as much as
 * for what it writes: bytes, mode, owner, symlinks, and no temporary file. Since root passes
 * permission checks, many tests first hand the directory to an ordinary user and then run their
 * body as that user. Some ownership tests need root to set them up and skip themselves otherwise.
 * Refusals are compared by error number, either an errno value or one of two extra codes for
 * symlinks and non-regular files.
 */
#include "device/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/file_size_limit.h"
#include "support/ordinary_user.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

using test::FileSizeLimit;
using test::ordinaryUser;
using test::runAsOrdinaryUser;
using test::TempDirTest;
using test::UserIds;

// A relative name, so it refers to whatever directory is current when a call is made.
constexpr const char* kName = "SETTINGS.TXT";

// ---- Reading -------------------------------------------------------------------------------

struct ReadCase {
  // Free text; the name generator below turns it into a valid test name.
  const char* name;
  // Puts what the case needs under kName in the working directory.
  std::function<void()> prepare;
  // The largest number of bytes to read. A longer file is cut there, not refused.
  size_t limit;
  // No value means that nothing was read, which differs from the empty string of an empty file.
  std::optional<std::string> expected;
  int error = 0;  // the reason a read that gives nothing reports
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
  return out << c.name;
}

class ReadingAFile : public TempDirTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadingAFile, GivesTheFirstBytesOfARegularFileAndNothingForAnythingElse) {
  const ReadCase& c = GetParam();
  c.prepare();
  const FileContents read = readRegularFile(kName, c.limit);
  EXPECT_EQ(read.bytes, c.expected);
  EXPECT_EQ(read.error, c.error) << fileErrorText(read.error);
}

// Returns void because ASSERT_TRUE needs that. A failure leaves this function but does not by
// itself stop the caller.
void write(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "could not write " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadingAFile,
    ::testing::Values(
        ReadCase{"a short file whole", [] { write(kName, "one line\r\n"); }, 64, "one line\r\n"},
        ReadCase{"an empty file as empty contents", [] { write(kName, ""); }, 64, ""},
        ReadCase{"a long file up to the limit", [] { write(kName, std::string(9000, 'x')); }, 4096,
                 std::string(4096, 'x')},
        ReadCase{"a file of exactly the limit", [] { write(kName, "abcd"); }, 4, "abcd"},
        ReadCase{"a link to a regular file is followed",
                 [] {
                   // A link stores its target as plain text, and this one is resolved from the
                   // directory the link is in.
                   write("target", "through the link");
                   std::filesystem::create_symlink("target", kName);
                 },
                 64, "through the link"},
        ReadCase{"no file", [] {}, 64, std::nullopt, ENOENT},
        ReadCase{"a directory", [] { std::filesystem::create_directory(kName); }, 64, std::nullopt,
                 kNotARegularFile},
        // Opened, a pipe without a writer would block the reader.
        ReadCase{"a pipe", [] { ASSERT_EQ(::mkfifo(kName, 0600), 0); }, 64, std::nullopt,
                 kNotARegularFile},
        ReadCase{"a link to a device", [] { std::filesystem::create_symlink("/dev/zero", kName); },
                 64, std::nullopt, kNotARegularFile},
        ReadCase{"a dangling link", [] { std::filesystem::create_symlink("nowhere", kName); }, 64,
                 std::nullopt, ENOENT}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      std::string name;
      // googletest rejects blanks in a case name, so "a short file whole" becomes
      // "a_short_file_whole".
      for (const char* p = info.param.name; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

// Shared helpers for the replacement tests. expectReplaced and expectRefused perform the
// replacement themselves, so a test that calls one after its own attempt makes a second attempt.
class Files : public TempDirTest {
 protected:
  // The working directory becomes the ordinary user's own, as a user's directory would be.
  void handOverDirectory() const {
    // Needs the right to give files away, so it has to run before switching to the ordinary user,
    // not inside that part.
    ASSERT_EQ(::chown(dir_.c_str(), user_.uid, user_.gid), 0) << std::strerror(errno);
  }
  static struct stat statusOf(const std::string& name) {
    struct stat status {};
    // lstat describes a link itself rather than its target, so a test that wants the target's mode
    // or owner must name the target.
    EXPECT_EQ(::lstat(name.c_str(), &status), 0) << name << ": " << std::strerror(errno);
    return status;
  }
  static void expectReplaced(const std::string& name, std::string_view bytes) {
    const FileResult result = replaceFileContents(name, bytes);
    EXPECT_TRUE(result) << fileErrorText(result.error);
  }
  static void expectRefused(const std::string& name, int error) {
    EXPECT_EQ(replaceFileContents(name, "new").error, error) << "expected " << fileErrorText(error);
  }

  const UserIds user_ = ordinaryUser();
};

// Run as the ordinary user because root could read the file in spite of mode 0. The directory is
// handed over first so that this user can create the file in it.
TEST_F(Files, AFileThatCannotBeReadGivesNothing) {
  handOverDirectory();
  runAsOrdinaryUser([&] {
    writeFile(kName, "secret");
    ASSERT_EQ(::chmod(kName, 0), 0);
    const FileContents read = readRegularFile(kName, 64);
    EXPECT_EQ(read.bytes, std::nullopt);
    EXPECT_EQ(read.error, EACCES);
  });
}

// ---- Replacing -----------------------------------------------------------------------------

TEST_F(Files, AReplacementCreatesAMissingFileWithExactlyTheBytes) {
  // The explicit length of 8 is needed because the text contains a zero byte, which would
  // otherwise end it after five characters.
  const std::string bytes{"\"A\"\r\n\0\x1a\xff", 8};
  EXPECT_TRUE(replaceFileContents(kName, bytes));
  EXPECT_EQ(readFile(kName), bytes);
  EXPECT_EQ(entries(), std::set<std::string>{kName}) << "no temporary file is left";
}

TEST_F(Files, AReplacementOfALongerFileLeavesNothingOfTheOld) {
  // Writing over the old bytes without shortening the file would leave 4995 of the '#' behind
  // "short".
  writeFile(kName, std::string(5000, '#'));
  EXPECT_TRUE(replaceFileContents(kName, "short"));
  EXPECT_EQ(readFile(kName), "short");
}

TEST_F(Files, AReplacementKeepsThePermissionsOfTheOldFile) {
  writeFile(kName, "old");
  // A mode unlikely to arise from a default and a umask, so finding it afterwards shows that it
  // was carried over.
  ASSERT_EQ(::chmod(kName, 0604), 0);
  EXPECT_TRUE(replaceFileContents(kName, "new"));
  struct stat status {};
  ASSERT_EQ(::stat(kName, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  EXPECT_EQ(readFile(kName), "new");
}

TEST_F(Files, ATemporaryFileLeftByAnEarlierRunOfTheSameProcessIdIsTakenOver) {
  // The name a replacement uses for its temporary file: the target's name, the process id and
  // ".tmp". Process ids are reused, so such a file may already exist, and it must neither block
  // the save nor remain afterwards.
  const std::string leftover = std::string(kName) + "." + std::to_string(::getpid()) + ".tmp";
  writeFile(leftover, "half written long ago");
  writeFile(kName, "old");
  EXPECT_TRUE(replaceFileContents(kName, "new"));
  EXPECT_EQ(readFile(kName), "new");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

// The limit of 4 bytes makes the write fail after the replacement has begun. The old contents must
// survive that, so they can't be overwritten in place, and the half-written temporary file has to
// be removed. The limit object lives for the inner block alone.
TEST_F(Files, AWriteThatFailsPartWayKeepsTheOldFileWholeAndLeavesNoTemporaryFile) {
  writeFile(kName, "old contents");
  {
    FileSizeLimit limit(4);
    ASSERT_TRUE(limit.active());
    const FileResult result = replaceFileContents(kName, "new contents, too long for the limit");
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, EFBIG) << "the write's own errno: " << fileErrorText(result.error);
  }
  EXPECT_EQ(readFile(kName), "old contents");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

TEST_F(Files, ADirectoryUnderTheNameIsNotReplaced) {
  std::filesystem::create_directory(kName);
  // A file inside makes any damage to the directory visible.
  writeFile(std::string(kName) + "/inside", "kept");
  EXPECT_FALSE(replaceFileContents(kName, "new"));
  expectRefused(kName, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(kName));
  EXPECT_EQ(readFile(std::string(kName) + "/inside"), "kept");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

// On POSIX systems a rename over a read-only file succeeds if the directory is writable, and here
// the directory is the user's own. The refusal therefore has to come from the permissions of the
// file itself.
TEST_F(Files, AReadOnlyFileIsNotReplaced) {
  handOverDirectory();
  runAsOrdinaryUser([&] {
    writeFile(kName, "old");
    ASSERT_EQ(::chmod(kName, 0444), 0);
    EXPECT_FALSE(replaceFileContents(kName, "new"));
    expectRefused(kName, EACCES);
    EXPECT_EQ(readFile(kName), "old");
    EXPECT_EQ(entries(), std::set<std::string>{kName});
  });
}

// The reverse of the read-only file: its owner may write the file, but the directory accepts no
// new entry, so no temporary file can be made beside it.
TEST_F(Files, AFileInADirectoryThatTakesNoNewFilesIsNotReplaced) {
  handOverDirectory();
  runAsOrdinaryUser([&] {
    writeFile(kName, "old");
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    EXPECT_FALSE(replaceFileContents(kName, "new"));
    expectRefused(kName, EACCES);
    // Write permission comes back before the checks, because an ordinary user can't delete entries
    // from a directory without it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    EXPECT_EQ(readFile(kName), "old");
    EXPECT_EQ(entries(), std::set<std::string>{kName});
  });
}

TEST_F(Files, ANameUnderAFileIsNotADirectory) {
  writeFile("plain", "kept");
  // "plain" is a regular file used as if it were a directory, so the path fails before any file
  // can be made.
  expectRefused("plain/" + std::string(kName), ENOTDIR);
  EXPECT_EQ(readFile("plain"), "kept");
}

TEST_F(Files, ADirectoryThatIsGoneTakesNoFile) {
  std::filesystem::create_directory("gone");
  // The process stands in a directory that is then removed, so the relative name has no place to
  // be created in. The test must step back to dir_ before it can list entries again.
  std::filesystem::current_path("gone");
  std::filesystem::remove(dir_ / "gone");
  expectRefused(kName, ENOENT);
  std::filesystem::current_path(dir_);
  EXPECT_EQ(entries(), std::set<std::string>{});
}

// ---- Mode and owner ------------------------------------------------------------------------

struct ModeCase {
  // Permission bits as given to chmod, with set-ID and sticky bits in the leading octal digit.
  mode_t old;
  mode_t kept;
};

std::ostream& operator<<(std::ostream& out, const ModeCase& c) {
  return out << std::oct << "0" << c.old << " gives 0" << c.kept;
}

class ModeOfAReplacement : public Files, public ::testing::WithParamInterface<ModeCase> {};

// What a settings file may carry of the old mode: read and write bits, never execute, set-ID or
// sticky bits, for root and for the owner alike.
TEST_P(ModeOfAReplacement, IsTheOldModeWithoutExecuteAndSetIdBits) {
  const ModeCase c = GetParam();
  // Run twice, first with the identity the test started with and then as the ordinary user, on a
  // file which that user creates.
  auto check = [&] {
    writeFile(kName, "old");
    ASSERT_EQ(::chmod(kName, c.old), 0);
    // chmod may silently drop a bit such as set-group-ID for an ordinary user. Without this check
    // a case could pass though the bit had never been set.
    ASSERT_EQ(statusOf(kName).st_mode & 07777, c.old) << "the old mode is set";
    expectReplaced(kName, "new");
    EXPECT_EQ(statusOf(kName).st_mode & 07777, c.kept);
    EXPECT_EQ(readFile(kName), "new");
  };
  SCOPED_TRACE("as root");
  check();
  handOverDirectory();
  // The file left by the first pass has to go, or the second pass would start from a file the
  // ordinary user does not own.
  ASSERT_EQ(::unlink(kName), 0);
  SCOPED_TRACE("as the file's owner");
  runAsOrdinaryUser(check);
}

// The kept mode is the old one masked with 0666: 04755 gives 0644 and 0700 gives 0600. 0622 must
// come through unchanged, which also shows that the umask is not applied: 0022 would turn it into
// 0600.
INSTANTIATE_TEST_SUITE_P(Modes, ModeOfAReplacement,
                         ::testing::Values(ModeCase{06777, 0666}, ModeCase{04755, 0644},
                                           ModeCase{02640, 0640}, ModeCase{01666, 0666},
                                           ModeCase{0700, 0600}, ModeCase{0640, 0640},
                                           ModeCase{0622, 0622}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Mode0%o", info.param.old);
                           return std::string(name);
                         });

// The umask of the process for the life of the object.
class Umask {
 public:
  // umask returns the mask it replaces, which is how the old value is obtained for the destructor.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  // A copy would restore the old mask a second time, perhaps in the middle of another object's
  // life.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

TEST_F(Files, ANewFileGetsReadAndWriteLessTheUmask) {
  auto check = [&] {
    // Without an old file the mode starts from 0666, so a mask of 0027 gives 0640. The file is
    // removed before each round, because an existing one would pass on its own mode instead.
    for (const mode_t mask : {0000, 0022, 0027, 0077}) {
      // Printed in decimal, so 0022 appears as 18.
      SCOPED_TRACE(mask);
      Umask umask(mask);
      ::unlink(kName);
      expectReplaced(kName, "new");
      EXPECT_EQ(statusOf(kName).st_mode & 07777, 0666u & ~mask);
    }
  };
  check();
  handOverDirectory();
  ::unlink(kName);
  runAsOrdinaryUser(check);
}

TEST_F(Files, RootSavingOverAnotherUsersFileGivesItBackToThatUserAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  writeFile(kName, "old");
  ASSERT_EQ(::chown(kName, user_.uid, user_.gid), 0);
  // Comes after chown, which can clear the set-ID bits. 06770 then has to end as 0660.
  ASSERT_EQ(::chmod(kName, 06770), 0);
  expectReplaced(kName, "new");
  const struct stat status = statusOf(kName);
  EXPECT_EQ(status.st_uid, user_.uid);
  EXPECT_EQ(status.st_gid, user_.gid);
  EXPECT_EQ(status.st_mode & 07777, 0660u) << "no set-ID bits, and the owner's own access";
  EXPECT_EQ(readFile(kName), "new");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

TEST_F(Files, RootSavingItsOwnFileKeepsItRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "the case of root";
  writeFile(kName, "old");
  expectReplaced(kName, "new");
  EXPECT_EQ(statusOf(kName).st_uid, 0u);
  EXPECT_EQ(statusOf(kName).st_gid, 0u);
}

// The user can't hand a new file to root, so the saved file belongs to the user. The mode is still
// carried over from the old one.
TEST_F(Files, AnOrdinaryUserSavingAFileOfAnotherOwnerMakesItTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another owner";
  handOverDirectory();
  writeFile(kName, "old");  // root's, writable by all, in the user's directory
  ASSERT_EQ(::chmod(kName, 0666), 0);
  runAsOrdinaryUser([&] {
    expectReplaced(kName, "new");
    EXPECT_EQ(statusOf(kName).st_uid, ::geteuid()) << "only root can give a file away";
    EXPECT_EQ(statusOf(kName).st_mode & 07777, 0666u);
  });
}

// ---- Symlinks ------------------------------------------------------------------------------

// A link under kName to a settings file elsewhere, as an operator keeps one file for several
// working directories.
class SymlinkedFile : public Files {
 protected:
  void SetUp() override {
    // The base class goes first, since "shared" is created relative to the working directory.
    Files::SetUp();
    std::filesystem::create_directory("shared");
  }
  void makeLink(const std::string& target, const std::string& link = kName) const {
    std::filesystem::create_symlink(target, link);
  }
  // The link still names `target`, the target holds `bytes`, and no temporary file is left in
  // either directory.
  void expectSavedThrough(const std::string& target, const std::string& bytes) const {
    EXPECT_TRUE(std::filesystem::is_symlink(kName)) << "the link stays";
    // read_symlink returns the stored text unresolved, so a link rewritten to another path with
    // the same meaning would fail here.
    EXPECT_EQ(std::filesystem::read_symlink(kName).string(), target);
    EXPECT_EQ(readFile(target), bytes);
    EXPECT_EQ(entries(), (std::set<std::string>{kName, "shared"}));
    // Listed separately because the temporary file for a linked target may be made beside the
    // target instead of beside the link.
    std::set<std::string> shared;
    for (const auto& entry : std::filesystem::directory_iterator("shared")) {
      shared.insert(entry.path().filename().string());
    }
    EXPECT_EQ(shared, std::set<std::string>{"real.cfg"});
  }
};

TEST_F(SymlinkedFile, IsSavedThroughItsRelativeLinkAndTheLinkStays) {
  auto check = [&] {
    writeFile("shared/real.cfg", "old");
    ASSERT_EQ(::chmod("shared/real.cfg", 0640), 0);
    makeLink("shared/real.cfg");
    expectReplaced(kName, "new");
    expectSavedThrough("shared/real.cfg", "new");
    EXPECT_EQ(statusOf("shared/real.cfg").st_mode & 07777, 0640u) << "the target's mode";
  };
  check();
  // Removes the link itself, not its target, which the next line deletes. Both must be gone before
  // the second pass can create its own.
  std::filesystem::remove(kName);
  std::filesystem::remove("shared/real.cfg");
  handOverDirectory();
  // "shared" must belong to the user as well, because the new file is created there.
  ASSERT_EQ(::chown("shared", user_.uid, user_.gid), 0);
  runAsOrdinaryUser(check);
}

TEST_F(SymlinkedFile, IsSavedThroughAnAbsoluteLink) {
  // Built from dir_ so that the link text does not depend on the current directory.
  const std::string target = (dir_ / "shared" / "real.cfg").string();
  writeFile(target, "old");
  makeLink(target);
  expectReplaced(kName, "new");
  expectSavedThrough(target, "new");
}

// Resolving "real.cfg" from the working directory would miss the file and create a new one beside
// the first link. Both links must still be links afterwards.
TEST_F(SymlinkedFile, IsSavedThroughAChainOfLinksEachCountedFromItsOwnDirectory) {
  writeFile("shared/real.cfg", "old");
  makeLink("real.cfg", "shared/middle");  // relative to shared/, not to the working directory
  makeLink("shared/middle");
  expectReplaced(kName, "new");
  EXPECT_EQ(readFile("shared/real.cfg"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink("shared/middle"));
  EXPECT_TRUE(std::filesystem::is_symlink(kName));
}

// The target does not exist yet, so the save creates it where the link points and does not replace
// the link with a file.
TEST_F(SymlinkedFile, ADanglingLinkGetsItsTargetMadeForAnOrdinaryUser) {
  handOverDirectory();
  ASSERT_EQ(::chown("shared", user_.uid, user_.gid), 0);
  runAsOrdinaryUser([&] {
    makeLink("shared/real.cfg");
    expectReplaced(kName, "new");
    expectSavedThrough("shared/real.cfg", "new");
  });
}

// Two links name each other, so following them would have no end. Both must be left as they were.
TEST_F(SymlinkedFile, ALinkLoopIsRefused) {
  makeLink("other");
  makeLink(kName, "other");
  expectRefused(kName, ELOOP);
  EXPECT_TRUE(std::filesystem::is_symlink(kName));
  EXPECT_TRUE(std::filesystem::is_symlink("other"));
}

TEST_F(SymlinkedFile, ALinkToADirectoryLeavesTheDirectoryAlone) {
  makeLink("shared");
  expectRefused(kName, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory("shared"));
  EXPECT_EQ(entries(), (std::set<std::string>{kName, "shared"}));
}

// Root follows a link only into a file of whoever could have made the link anyway: when every
// link and the target belong to root, or all to the owner of the working directory.
struct RootLinkCase {
  const char* name;
  // In these flags true stands for the ordinary user and false for root.
  bool linkIsUsers;
  bool targetIsUsers;
  bool directoryIsUsers;
  bool followed;
};

std::ostream& operator<<(std::ostream& out, const RootLinkCase& c) {
  return out << c.name;
}

class RootFollowingALink : public SymlinkedFile,
                           public ::testing::WithParamInterface<RootLinkCase> {};

// Everything is created by root, and ownership is then given away piece by piece as the case asks.
TEST_P(RootFollowingALink, HappensOnlyWhenLinkAndTargetBelongToRootOrAllToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule for root";
  const RootLinkCase& c = GetParam();
  writeFile("shared/real.cfg", "old");
  makeLink("shared/real.cfg");
  if (c.targetIsUsers) {
    ASSERT_EQ(::chown("shared/real.cfg", user_.uid, user_.gid), 0);
  }
  if (c.linkIsUsers) {
    // lchown changes the link, where chown would follow it and change the target.
    ASSERT_EQ(::lchown(kName, user_.uid, user_.gid), 0);
  }
  if (c.directoryIsUsers) handOverDirectory();
  // Read before the replacement, so the check afterwards compares with the owner the target really
  // had.
  const uid_t targetOwner = statusOf("shared/real.cfg").st_uid;

  if (c.followed) {
    expectReplaced(kName, "new");
    expectSavedThrough("shared/real.cfg", "new");
    EXPECT_EQ(statusOf("shared/real.cfg").st_uid, targetOwner) << "the target keeps its owner";
  } else {
    expectRefused(kName, kSymlinkNotFollowed);
    expectSavedThrough("shared/real.cfg", "old");
  }
}

// A link and file of root are followed in either directory, so the directory's owner does not
// matter there. With a user's link, the file and the directory must be that user's too. A mix of
// owners for link and target is refused, as is a user's link and file in root's directory.
INSTANTIATE_TEST_SUITE_P(
    Owners, RootFollowingALink,
    ::testing::Values(
        RootLinkCase{"RootsLinkToRootsFile", false, false, false, true},
        RootLinkCase{"RootsLinkToRootsFileInAUsersDirectory", false, false, true, true},
        RootLinkCase{"UsersLinkToUsersFileInTheirDirectory", true, true, true, true},
        RootLinkCase{"UsersLinkToRootsFile", true, false, true, false},
        RootLinkCase{"UsersLinkToUsersFileInRootsDirectory", true, true, false, false},
        RootLinkCase{"UsersLinkToRootsFileInRootsDirectory", true, false, false, false},
        RootLinkCase{"RootsLinkToUsersFileInRootsDirectory", false, true, false, false},
        RootLinkCase{"RootsLinkToUsersFileInTheirDirectory", false, true, true, false}),
    [](const ::testing::TestParamInfo<RootLinkCase>& info) { return info.param.name; });

// The first link and the final file are root's, so a check of the two ends alone would let this
// chain pass. The link in the middle has to cause the refusal.
TEST_F(SymlinkedFile, RootChecksEveryLinkOfAChain) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule for root";
  writeFile("shared/real.cfg", "old");
  makeLink("real.cfg", "shared/middle");
  makeLink("shared/middle");
  ASSERT_EQ(::lchown("shared/middle", user_.uid, user_.gid), 0);  // the one link of another
  expectRefused(kName, kSymlinkNotFollowed);
  EXPECT_EQ(readFile("shared/real.cfg"), "old");
}

// A missing target has no owner to compare, so root is refused even though the link is its own. An
// ordinary user gets the file created in the same situation.
TEST_F(SymlinkedFile, RootDoesNotFollowADanglingLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule for root";
  makeLink("shared/real.cfg");
  expectRefused(kName, kSymlinkNotFollowed);
  EXPECT_FALSE(std::filesystem::exists("shared/real.cfg"));
  EXPECT_TRUE(std::filesystem::is_symlink(kName));
}

TEST_F(SymlinkedFile, AnOrdinaryUserFollowsALinkToAFileOfAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another owner";
  writeFile("shared/real.cfg", "old");  // root's, writable by all, in a directory open to all
  ASSERT_EQ(::chmod("shared/real.cfg", 0666), 0);
  // Opened to all so that the user can create and rename files in "shared", which stays root's.
  // The ownership rule tested above for root does not apply to this user.
  ASSERT_EQ(::chmod("shared", 0777), 0);
  handOverDirectory();
  runAsOrdinaryUser([&] {
    makeLink("shared/real.cfg");
    expectReplaced(kName, "new");
    expectSavedThrough("shared/real.cfg", "new");
  });
}

// ---- Reasons -------------------------------------------------------------------------------

TEST(FileErrorText, NamesTheUsualReasonsInUpperCaseEnglishAndAnyOtherByItsNumber) {
  EXPECT_EQ(fileErrorText(EROFS), "READ-ONLY FILE SYSTEM");
  EXPECT_EQ(fileErrorText(ENOSPC), "NO SPACE LEFT ON DEVICE");
  EXPECT_EQ(fileErrorText(EACCES), "PERMISSION DENIED");
  EXPECT_EQ(fileErrorText(ENOTDIR), "NOT A DIRECTORY");
  EXPECT_EQ(fileErrorText(EISDIR), "IS A DIRECTORY");
  EXPECT_EQ(fileErrorText(EFBIG), "FILE TOO LARGE");
  EXPECT_EQ(fileErrorText(EDQUOT), "DISK QUOTA EXCEEDED");
  EXPECT_EQ(fileErrorText(kSymlinkNotFollowed), "SYMLINK NOT FOLLOWED");
  EXPECT_EQ(fileErrorText(kNotARegularFile), "NOT A REGULAR FILE");
  EXPECT_EQ(fileErrorText(4321), "ERROR 4321");
}

}  // namespace
}  // namespace kl
