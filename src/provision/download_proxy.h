#pragma once
// Which proxy a download goes through, told to the downloader and the Python manager in the forms
// they read. The user's own proxy variables always rule; where there are none, the system's own
// settings (Windows' Internet Options, platform/proxy.h) are asked for each address.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proxy.h"

namespace zarn::provision {

struct ProxyRoute {
  // For curl: {"-x", proxy}, {"--noproxy", "*"} for a direct connection, or nothing (curl reads
  // the environment).
  std::vector<std::string> curl_args;
  // For uv: HTTPS_PROXY and HTTP_PROXY, the bypass list as NO_PROXY; NO_PROXY=* for a direct
  // connection (uv would otherwise take a manual system proxy that the automatic one overrides).
  std::vector<std::pair<std::string, std::string>> uv_env;
  // For the log: which proxy and why, never with a user name or password.
  std::string description;
};

// The proxy variables curl and uv read, in either case, that the user has set (non-empty), as
// "NAME=value" with any user name and password left out.
std::vector<std::string> proxy_variables_set();

// The rule, apart from the system: WinHTTP's answer for `url` in curl's and uv's terms.
ProxyRoute route_from_system(const platform::SystemProxy& system, std::string_view url);

// The route for `url`: the user's variables (nothing to add), else the system's answer.
ProxyRoute proxy_route(std::string_view url);

// "http://user:secret@proxy:8080" -> "http://proxy:8080".
std::string without_credentials(std::string_view proxy);

}  // namespace zarn::provision
