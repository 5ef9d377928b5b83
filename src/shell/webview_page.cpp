#include "shell/webview_page.h"

#include "shell/bridge.h"

namespace zarn::shell {

namespace {

// The native side checks each message's source anyway, since any page can post one.
constexpr const char* webview_transport = R"JS(
    if (window.top !== window || window.location.origin !== 'http://zarn.localhost') return null;
    var webview = window.chrome && window.chrome.webview;
    if (!webview) return null;
    webview.addEventListener('message', function (event) { settle(event.data); });
    return function (request) { webview.postMessage(request); };)JS";

}  // namespace

std::string webview_bridge_script(const std::optional<std::string>& log_file) {
  return bridge_page_script(webview_transport, log_file);
}

}  // namespace zarn::shell
