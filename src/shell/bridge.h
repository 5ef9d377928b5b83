#pragma once
// The command bridge's wire format and its checks, shared by both shells. The page sends a
// request as JSON text {"id":N,"name":"retry_boot","args":{}}; the shell answers with
// {"id":N,"ok":true,"value":<JSON>} or {"id":N,"ok":false,"error":"text"}.
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/script_queue.h"

namespace zarn::shell {

// Answers one request that the document at `source` sent. Only the launcher page may command the
// launcher: any other source, a malformed request and a command the handler does not know are
// answered with an error and reach no handler.
std::string answer_bridge_request(const LauncherOrigin& origin, std::string_view source,
                                  std::string_view request, const CommandHandler& handler,
                                  const AppHandle& app);

}  // namespace zarn::shell
