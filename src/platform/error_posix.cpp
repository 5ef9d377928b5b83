#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace zarn::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

int last_os_error() { return errno; }

}  // namespace zarn::platform
