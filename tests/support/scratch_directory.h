// Fresh directories for tests that read and write files: a directory under the system's
// temporary directory that is removed with everything in it when the object goes (whatever
// modes a test left on it), a change of working directory undone at the end of its scope, and a
// fixture for tests that run inside a directory of their own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kl::test {

// The whole contents of a file; empty when it cannot be read.
inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file `path` with `bytes`; false when that failed.
inline bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kl-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    // A test may have taken the write permission away to see a save fail.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  bool write(std::string_view name, std::string_view bytes) const {
    return writeWholeFile(path_ / name, bytes);
  }
  std::string read(std::string_view name) const { return readWholeFile(path_ / name); }

  // The names directly in the directory.
  std::set<std::string> names() const {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  // Every entry below the directory with what identifies its contents: the target of a link,
  // or the type, size and modification time of anything else. Shows that a program left the
  // directory alone.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const std::filesystem::path& entry = it->path();
      const std::string name = std::filesystem::relative(entry, path_).string();
      struct stat info {};
      if (::lstat(entry.c_str(), &info) != 0) continue;
      if (S_ISLNK(info.st_mode)) {
        entries[name] = "link to " + std::filesystem::read_symlink(entry, error).string();
      } else {
        entries[name] = "mode " + std::to_string(info.st_mode) + " size " +
                        std::to_string(info.st_size) + " modified " +
                        std::to_string(info.st_mtim.tv_sec) + "." +
                        std::to_string(info.st_mtim.tv_nsec);
      }
    }
    return entries;
  }

 private:
  std::filesystem::path path_;
};

// The process works in `directory` until the object goes, then where it was before.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& directory)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// A test that runs in a fresh, empty working directory of its own, for code that reads and
// writes files there by name.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    ASSERT_TRUE(scratch_.made()) << "no scratch directory";
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

  static void writeFile(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(writeWholeFile(name, bytes)) << "could not write " << name;
  }
  static std::string readFile(const std::string& name) { return readWholeFile(name); }

  // The names in the working directory: shows that nothing was left behind.
  std::set<std::string> entries() const { return scratch_.names(); }

  ScratchDirectory scratch_;
  const std::filesystem::path& dir_ = scratch_.path();

 private:
  std::filesystem::path previous_;
};

}  // namespace kl::test
