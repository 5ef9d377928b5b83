#pragma once
// The launcher page as the Windows shell hands it to the web view runtime: the private host it is
// served under and the bridge script added to every document. Plain text with no system call, so
// that any build can print it and a browser of the runtime's engine can run it.
#include <optional>
#include <string>

#include "shell/script_queue.h"

namespace zarn::shell {

inline constexpr LauncherOrigin webview_launcher{
    .prefix = "http://zarn.localhost/",
    .page_check = "window.location.origin === \"http://zarn.localhost\"",
};

// The bridge over the runtime's web messages: window.zarnShell exists only in a top-level
// document of the launcher's own origin, and requests leave through window.chrome.webview.
std::string webview_bridge_script(const std::optional<std::string>& log_file);

}  // namespace zarn::shell
