#pragma once
// Opening a file of the launcher's own (its log, its lock) in a folder others may write to.
// Private to the POSIX platform files.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zarn::platform::posix {

struct OpenedFile {
  int fd = -1;
  std::uintmax_t size = 0;
};

// Opens `path` with `access` (O_WRONLY | O_APPEND, O_RDWR, ...), creating it with `mode` if
// missing. Never through a symbolic link: one put in the file's place would have us create, write
// or lock its target ("it is a symbolic link, which is not followed"). A FIFO put there does not
// hang the opening, and anything but a regular file is refused ("not a regular file"). The
// descriptor is close-on-exec: a child must not hold the file past the launcher's end. Other
// errors as OS error texts.
std::expected<OpenedFile, std::string> open_own_file(const std::filesystem::path& path, int access,
                                                     mode_t mode);

}  // namespace zarn::platform::posix
