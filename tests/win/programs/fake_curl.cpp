// Stands in for curl.exe on a machine without the network: "https://host/a/b" is served from
// %ZARN_FAKE_SERVED%\host\a\b. It honours -o, exits 22 (as curl does under -f) for a missing
// file and 1 for an address that is not HTTPS, and logs every invocation.
#include "fake_common.h"

using namespace zarn::fake;

int main() {
  log_invocation(L"curl");
  std::wstring out, url;
  const auto a = args();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == L"-o" && i + 1 < a.size()) out = a[++i];
    else if ((a[i] == L"--proto" || a[i] == L"--proto-redir") && i + 1 < a.size()) ++i;
    else if (!a[i].starts_with(L"-")) url = a[i];
  }
  if (!url.starts_with(L"https://")) {
    say_err("curl: (1) Protocol not supported: " + narrow(url) + "\n");
    return 1;
  }
  if (out.empty()) {
    say_err("curl: no -o given\n");
    return 2;
  }
  auto served = env(L"ZARN_FAKE_SERVED");
  std::wstring source = widen(served.value_or("")) + L"\\" + url.substr(8);
  for (auto& c : source)
    if (c == L'/') c = L'\\';
  auto data = read_whole_file(source);
  if (!data) {
    say_err("curl: (22) The requested URL returned error: 404\n");
    return 22;
  }
  if (!write_whole_file(out, *data)) {
    say_err("curl: (23) Failure writing output to destination\n");
    return 23;
  }
  say_err("fetched " + narrow(url) + "\n");
  return 0;
}
