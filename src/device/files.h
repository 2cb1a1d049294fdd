// Files in the working directory: a bounded read of a regular file, and a replacement of a
// file's contents that never leaves it half written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The first `limit` bytes of the regular file `name`; nothing when no regular file is there or
// it cannot be opened. A directory, a pipe or a device under the name is never opened, so the
// read cannot block or touch a device.
std::optional<std::string> readRegularFile(std::string_view name, size_t limit);

// Replace the contents of `name` by `bytes` through a temporary file beside it and a rename,
// keeping the old file's permissions. False when it cannot be done; the old file then stays
// whole and no temporary file is left.
bool replaceFileContents(std::string_view name, std::string_view bytes);

}  // namespace kl
