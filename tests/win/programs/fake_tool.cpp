// Stands in for a tool that is only run for its exit code (nvidia-smi, ffmpeg, ffprobe): prints
// one line, appends its arguments to %ZARN_FAKE_LOG_DIR%\<name>.log, and exits with the code in
// %ZARN_FAKE_EXIT_<NAME>% (default 0), NAME being its own file name without ".exe".
#include <windows.h>

#include <cstdlib>
#include <string>

#include "fake_common.h"

int main() {
  const std::wstring name = zarn::fake::own_stem();
  zarn::fake::log_invocation(name);
  zarn::fake::say_out(zarn::fake::narrow(name) + " (test stand-in)\n");
  auto code = zarn::fake::env(L"ZARN_FAKE_EXIT_" + name);
  return code ? std::atoi(code->c_str()) : 0;
}
