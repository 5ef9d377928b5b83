// Stands in for uv: logs its arguments; "venv ... <dir>" makes <dir>\Scripts\python.exe (a copy
// of %ZARN_FAKE_PYTHON%, the fixture backend); "pip install ..." succeeds unless the file
// %ZARN_FAKE_PIP_FAILS% exists.
#include "fake_common.h"

using namespace zarn::fake;

int main() {
  log_invocation(L"uv");
  const auto a = args();
  if (a.empty()) return 2;
  if (a[0] == L"venv") {
    const std::wstring dir = a.back();
    say_out("Creating virtual environment at: " + narrow(dir) + "\n");
    const std::wstring scripts = dir + L"\\Scripts";
    auto python = env(L"ZARN_FAKE_PYTHON");
    if (!make_dirs(scripts) || !python || !CopyFileW(widen(*python).c_str(), (scripts + L"\\python.exe").c_str(), FALSE)) {
      say_err("error: could not create the environment\n");
      return 2;
    }
    return 0;
  }
  if (a[0] == L"pip") {
    auto fails = env(L"ZARN_FAKE_PIP_FAILS");
    if (fails && file_exists(widen(*fails))) {
      say_err("error: Failed to fetch: network unreachable\n");
      return 2;
    }
    say_out("Resolved packages\n");
    say_err("Installed packages\n");
    return 0;
  }
  say_err("uv: unexpected command " + narrow(a[0]) + "\n");
  return 2;
}
