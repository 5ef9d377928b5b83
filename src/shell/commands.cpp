#include "shell/commands.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "sequences/boot.h"

namespace zarn::shell {

void spawn_boot_thread(AppHandle app) {
  try {
    std::thread([app = std::move(app)]() mutable { sequences::run_boot(std::move(app)); }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
}

std::optional<CommandReply> handle_command(std::string_view name, const AppHandle& app) {
  if (name != "retry_boot") return std::nullopt;
  spawn_boot_thread(app);
  return CommandReply{"null"};
}

}  // namespace zarn::shell
