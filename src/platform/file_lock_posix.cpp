#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file_lock.h"

namespace zarn::platform {

std::expected<LockOutcome, std::string> lock_for_process_life(const std::filesystem::path& path) {
  // Close-on-exec: a child holding the descriptor would hold the lock past the launcher's end.
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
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
