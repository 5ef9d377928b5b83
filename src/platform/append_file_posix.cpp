#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/append_file.h"
#include "platform/error.h"

namespace zarn::platform {

std::expected<AppendFile, std::string> open_append_file(const std::filesystem::path& path) {
  int fd;
  // O_NONBLOCK: a FIFO put in the log's place must not hang the opening. O_NOFOLLOW: a link put
  // there must not have us append to whatever it points at.
  do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return std::unexpected(std::string("it is a symbolic link, which is not followed"));
    return std::unexpected(os_error_text(error));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  return AppendFile{.handle = fd, .size = static_cast<std::uintmax_t>(st.st_size)};
}

std::expected<void, std::string> append_to_file(AppendFile& file, std::string_view bytes) {
  const int fd = static_cast<int>(file.handle);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    file.size += static_cast<std::uintmax_t>(n);
  }
  return {};
}

void close_append_file(AppendFile& file) {
  if (file.handle >= 0) ::close(static_cast<int>(file.handle));
  file.handle = -1;
}

}  // namespace zarn::platform
