#pragma once
// The launcher's wiring into the shell: boot threads, the page's one command, the exit handler.
#include <optional>
#include <string_view>

#include "shell/app.h"

namespace zarn::shell {

// Starts a detached boot thread running one boot attempt with `app`, unless an attempt of the
// same application is still running: two attempts at once would install into the same folders
// and fail on each other's half-written files, so then it starts nothing.
void spawn_boot_thread(AppHandle app);
// As spawn_boot_thread, for an attempt that first removes the broken runtime and then installs it
// afresh.
void spawn_repair_thread(AppHandle app);
// `retry_boot` starts a boot attempt, `repair_runtime` a repair, and each answers at once; any
// other name is not ours.
std::optional<CommandReply> handle_command(std::string_view name, const AppHandle& app);

// On a boot thread: its attempt has reached its last event and no longer holds off the next one.
// Elsewhere: nothing.
void end_boot_attempt_of_this_thread();

}  // namespace zarn::shell
