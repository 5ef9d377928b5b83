#pragma once
// Error texts for operating-system failures, in the one form the launcher reports them:
// the system's message, then " (os error N)".
#include <string>

namespace zarn::platform {

std::string os_error_text(int code);
// The calling thread's last OS error (errno / GetLastError), captured by the caller right after the failing
// call.
int last_os_error();

}  // namespace zarn::platform
