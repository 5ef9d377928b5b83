#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file_lock.h"

namespace zarn::platform {

std::expected<LockOutcome, std::string> lock_for_process_life(const std::filesystem::path& path) {
  // Close-on-exec: a child holding the descriptor would hold the lock past the launcher's end.
  // Never through a link: one put in the lock's place would have us create or lock its target.
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return std::unexpected(std::string("it is a symbolic link, which is not followed"));
    return std::unexpected(os_error_text(error));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked == 0) return LockOutcome::acquired;  // the descriptor stays open until the process ends
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return LockOutcome::held_elsewhere;
  return std::unexpected(os_error_text(error));
}

}  // namespace zarn::platform
