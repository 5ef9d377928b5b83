#pragma once
// What the system's own settings say about the proxy for one address, for the programs the
// launcher downloads with (curl, uv), which do not read those settings themselves. On Windows:
// the current user's Internet Options, with the automatic configuration (WPAD, a PAC script)
// evaluated for the address. Elsewhere proxies live in the environment alone.
#include <chrono>
#include <string>

namespace zarn::platform {

// WinHTTP's answer, as Windows gives it.
struct SystemProxy {
  bool consulted = false;  // false: the system has no settings of its own; the environment rules
  // Proxies, ";" or white space between them, each "host:port" or "<scheme>=host:port" (for
  // addresses of that scheme only); empty: no proxy, connect directly.
  std::string proxy;
  // Addresses that bypass the proxy: host patterns with "*", and "<local>" for names without a dot.
  std::string bypass;
  bool auto_config = false;  // the answer came from the automatic configuration (auto-detect or PAC)
  // Why the automatic configuration gave no answer (it failed or ran out of time), for the log;
  // the manual settings then stand.
  std::string note;
};

// Asks the system which proxy serves `url`. An automatic configuration may fetch a script from
// the network: it gets at most `limit`. Never fails: what cannot be learnt counts as not set.
SystemProxy system_proxy_for(const std::string& url, std::chrono::milliseconds limit);

}  // namespace zarn::platform
