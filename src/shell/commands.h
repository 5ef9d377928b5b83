#pragma once
// The launcher's wiring into the shell: boot threads, the page's one command, the exit handler.
#include <optional>
#include <string_view>

#include "shell/app.h"

namespace zarn::shell {

// Starts a detached boot thread running one boot attempt with `app`.
void spawn_boot_thread(AppHandle app);
// `retry_boot` starts a boot attempt and answers at once; any other name is not ours.
std::optional<CommandReply> handle_command(std::string_view name, const AppHandle& app);

}  // namespace zarn::shell
