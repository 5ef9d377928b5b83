#include "platform/proxy.h"

namespace zarn::platform {

// curl and uv read the proxy variables themselves, and there is no other place to look.
SystemProxy system_proxy_for(const std::string&, std::chrono::milliseconds) { return {}; }

}  // namespace zarn::platform
