// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes; with a listing of what it holds, to show that a program left it alone.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace kl::test {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kl-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  bool write(std::string_view name, std::string_view bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
  }

  // Every entry below the directory with what identifies its contents: the target of a link,
  // or the type, size and modification time of anything else.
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

}  // namespace kl::test
