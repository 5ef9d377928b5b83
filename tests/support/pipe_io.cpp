#include "support/pipe_io.h"

namespace zarn::test {

std::string read_all(platform::ReadPipe& pipe) {
  std::string out;
  char buf[4096];
  while (auto n = platform::read_pipe(pipe, buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace zarn::test
