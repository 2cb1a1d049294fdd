// Files in the working directory: a bounded read of a regular file, and a replacement of a
// file's contents that never leaves it half written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// Why a file operation failed when no system call gave the reason: negative, so that they never
// meet an errno.
inline constexpr int kNotARegularFile = -1;
inline constexpr int kSymlinkNotFollowed = -2;

// How a file operation ended: `error` is 0 when it succeeded, otherwise the errno of the step
// that failed or one of the reasons above.
struct FileResult {
  int error = 0;
  explicit operator bool() const { return error == 0; }
};

struct FileContents {
  std::optional<std::string> bytes;  // nothing when the file could not be read
  int error = 0;                     // as in FileResult
};

// The first `limit` bytes of the regular file `name`. A directory, a pipe or a device under the
// name is never opened (kNotARegularFile), so the read cannot block or touch a device. A read
// that fails part-way ends the contents as the end of the file would.
FileContents readRegularFile(std::string_view name, size_t limit);

// Replace the contents of `name` by `bytes` through a temporary file beside it and a rename. The
// new file takes the old one's mode AND 0666 (a new file: 0666 less the umask) and, for root, the
// old one's owner and group. A symlink under the name is saved through: its target is replaced
// and the link stays. Root follows a link only when every link on the way and the target belong
// to root, or all to the owner of the working directory (else kSymlinkNotFollowed), so that no
// link can point root's save at another file. On failure the old file stays whole and no
// temporary file is left.
FileResult replaceFileContents(std::string_view name, std::string_view bytes);

// Replace `base` in the open directory `folder` (any descriptor of it, O_PATH too) as above:
// a temporary file beside it renamed over it, the old owner and mode kept. Links are not followed
// here: a link under the name is itself replaced. 0 or the errno.
int replaceInDirectory(int folder, const std::string& base, std::string_view bytes);
// Whether two paths name one existing file (a link, another spelling of the same path).
bool sameFile(std::string_view first, std::string_view second);

// The last part of a path: "run.jsonl" for "logs/run.jsonl".
std::string fileNameOf(std::string_view path);

// The reason of a failed file operation in upper-case English, for the screen: from a fixed
// table, not the locale's, so it reads the same everywhere.
std::string fileErrorText(int error);

}  // namespace kl
