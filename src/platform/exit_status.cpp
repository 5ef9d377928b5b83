#include <cstdio>
#include <string>

#include "platform/process.h"

namespace zarn::platform {

std::string exit_status_text(const ExitStatus& status) {
  if (status.signal != 0) {
    std::string text = "terminated by signal " + std::to_string(status.signal);
    if (const char* abbrev = signal_abbrev(status.signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  if (status.code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", status.code);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(status.code);
}

}  // namespace zarn::platform
